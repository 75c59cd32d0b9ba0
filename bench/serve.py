#!/usr/bin/env python3
"""The benchmark's HTTP server: the files under --root, and under /fw/ (and
/mirror2/fw/) a firmware image of --image-mb MiB sent at --rate-mb MiB/s, so
that a download lasts a known time. Prints "ready" once it listens.

    serve.py --port PORT --root DIR [--image-mb N] [--rate-mb R]
"""

import argparse
import functools
import http.server
import sys
import time

CHUNK = 64 * 1024


class Handler(http.server.SimpleHTTPRequestHandler):
    image_bytes = 0
    rate = 1

    def do_GET(self):
        if self.is_image():
            self.send_image(with_body=True)
        else:
            super().do_GET()

    def do_HEAD(self):
        if self.is_image():
            self.send_image(with_body=False)
        else:
            super().do_HEAD()

    def is_image(self):
        return self.path.startswith(("/fw/", "/mirror2/fw/"))

    def send_image(self, with_body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(self.image_bytes))
        self.end_headers()
        if not with_body:
            return
        chunk = bytes(CHUNK)
        start = time.monotonic()
        sent = 0
        while sent < self.image_bytes:
            part = chunk[:min(CHUNK, self.image_bytes - sent)]
            self.wfile.write(part)
            sent += len(part)
            ahead = start + sent / self.rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--image-mb", type=int, default=64)
    parser.add_argument("--rate-mb", type=int, default=16)
    options = parser.parse_args()
    Handler.image_bytes = options.image_mb << 20
    Handler.rate = options.rate_mb << 20
    handler = functools.partial(Handler, directory=options.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
