#!/usr/bin/env python3
"""Writes a benchmark catalogue: MODELS entries in the storage category, the
only one that belongs to the benchmark's device (model X100, display model
M200) last, then a small surveillance category.

    catalogue.py OUT MODELS HOST

HOST is where the mirrors and the image live (host:port). Each entry takes
about 460 bytes, so 45,000 entries make some 20 MB.
"""

import sys


def entry(product, model, version, build, host):
    image = f"{model}_{version}-{build}.pat"
    return (
        f"<model><productName>{product}</productName><modelName>{model}</modelName>"
        "<status>active</status>\n<firmware>"
        f"<version>{version}</version><number>{build % 100}</number>"
        f"<buildNumber>{build}</buildNumber><pubDate>2026/11/30</pubDate>\n"
        f"<downloadURL>http://{host}/fw/{image}</downloadURL>\n"
        f"<downloadURL>http://{host}/mirror2/fw/{image}</downloadURL>\n"
        f"<version_postfix>-{build % 100}</version_postfix></firmware></model>\n")


def main():
    out, models, host = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(out, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<docRoot>\n<storage>\n'
                f"<downloadServer><server>http://{host}</server>"
                f"<server>http://{host}/mirror2</server></downloadServer>\n")
        for i in range(models - 1):
            f.write(entry(f"M{i:06d},M{i:06d}plus", f"X{i:06d}", "4.3.6", 20260000 + i, host))
        f.write(entry("M100,M200", "X100", "4.4.0", 20261201, host))
        f.write("</storage>\n<surveillance>\n"
                + entry("M200", "X100", "5.0.0", 20261201, host)
                + "</surveillance>\n</docRoot>\n")


if __name__ == "__main__":
    main()
