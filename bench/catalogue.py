#!/usr/bin/env python3
"""Writes a benchmark catalogue: MODELS entries in the storage category, the
only one that belongs to the benchmark's device (model X100, display model
M200) last, then a small surveillance category.

    catalogue.py OUT MODELS HOST [SHAPE]

HOST is where the mirrors and the image live (host:port). SHAPE is one of:

  ordinary     each entry takes about 460 bytes, so 45,000 entries make
               some 20 MB (the default)
  huge-entry   the device's entry holds 5,000,000 empty elements before its
               firmware data: 20 MB in one entry
  entities     each of the entries before the device's names one entity of
               100 kB in its productName, which matches the display model:
               2,000 entries make a 200 kB catalogue of 200 MB of text
"""

import sys

HUGE_ENTRY_ELEMENTS = 5_000_000
ENTITY_LENGTH = 100_000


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
    shape = sys.argv[4] if len(sys.argv) > 4 else "ordinary"
    device = entry("M100,M200", "X100", "4.4.0", 20261201, host)
    with open(out, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n')
        if shape == "entities":
            f.write(f'<!DOCTYPE docRoot [<!ENTITY big "{"x" * ENTITY_LENGTH}">]>\n')
        f.write("<docRoot>\n<storage>\n"
                f"<downloadServer><server>http://{host}</server>"
                f"<server>http://{host}/mirror2</server></downloadServer>\n")
        for i in range(models - 1):
            if shape == "entities":
                f.write(f"<model><productName>M200,&big;</productName><modelName>X{i:06d}"
                        "</modelName></model>\n")
            else:
                f.write(entry(f"M{i:06d},M{i:06d}plus", f"X{i:06d}", "4.3.6", 20260000 + i, host))
        if shape == "huge-entry":
            device = device.replace("<firmware>", "<firmware>" + "<x/>" * HUGE_ENTRY_ELEMENTS)
        f.write(device)
        f.write("</storage>\n<surveillance>\n"
                + entry("M200", "X100", "5.0.0", 20261201, host)
                + "</surveillance>\n</docRoot>\n")


if __name__ == "__main__":
    main()
