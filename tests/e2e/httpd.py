"""A small HTTP/1.0 server for the end-to-end tests.

Serves the files under --root and, by the first path component, a few
chosen misbehaviours:

  /404/ANY                  404 with an HTML body
  /empty/ANY                200 with an empty body
  /disposition/NAME/PATH    the file PATH, with Content-Disposition naming NAME
                            (NAME is percent-decoded)
  /norange/PATH             the file PATH, always whole: Range is ignored
  /rate/N/PATH              the file PATH at about N bytes a second (a trickle
                            at 1); the body stops when the client goes
  /slowsig/PATH             the file PATH, but a name ending in ".sig" (a
                            catalogue's signature) at a byte a second

Files answer GET and HEAD, with single byte ranges ("bytes=N-" or
"bytes=N-M") so that a downloader can continue a partial file. Every answered
request is appended to --log as "METHOD PATH STATUS". Once the socket listens,
"ready" is printed on standard output.

    python3 httpd.py --bind 127.0.0.1 --port 80 --root DIR [--log FILE]
"""

import argparse
import http.server
import os
import posixpath
import re
import sys
import time
import urllib.parse

NOT_FOUND_BODY = (
    b"<!DOCTYPE html>\n"
    b"<html><head><title>404 Not Found</title></head>\n"
    b"<body><h1>Not Found</h1><p>The requested URL was not found.</p></body></html>\n"
)

RANGE = re.compile(r"bytes=(\d+)-(\d*)$")
# A paced body ends by then whatever its length.
PACED_BODY_LIMIT_S = 300


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "e2e-httpd/1"
    root = "."
    log_path = None

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def answer(self, with_body):
        path = urllib.parse.urlsplit(self.path).path
        parts = path.lstrip("/").split("/")
        if parts[0] == "404":
            self.reply(404, NOT_FOUND_BODY, "text/html", with_body)
        elif parts[0] == "empty":
            self.reply(200, b"", "application/octet-stream", with_body)
        elif parts[0] == "disposition" and len(parts) >= 3:
            name = urllib.parse.unquote(parts[1])
            self.send_file("/".join(parts[2:]), with_body,
                           {"Content-Disposition": f'attachment; filename="{name}"'})
        elif parts[0] == "norange":
            self.send_file("/".join(parts[1:]), with_body, {}, ranges=False)
        elif parts[0] == "slowsig" and len(parts) >= 2:
            slow = parts[-1].endswith(".sig")
            self.send_file("/".join(parts[1:]), with_body, {}, rate=1 if slow else None)
        elif parts[0] == "rate" and len(parts) >= 3 and parts[1].isdigit() and int(parts[1]) > 0:
            self.send_file("/".join(parts[2:]), with_body, {}, rate=int(parts[1]))
        else:
            self.send_file("/".join(parts), with_body, {})

    def reply(self, status, body, content_type, with_body, headers=(), rate=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not with_body:
            return
        if rate is None:
            self.wfile.write(body)
            return
        # Chunks ten times a second, or a byte at a time when slower.
        chunk = max(1, rate // 10)
        deadline = time.monotonic() + PACED_BODY_LIMIT_S
        try:
            for start in range(0, len(body), chunk):
                if time.monotonic() > deadline:
                    break
                self.wfile.write(body[start:start + chunk])
                self.wfile.flush()
                time.sleep(chunk / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_file(self, relative, with_body, extra, ranges=True, rate=None):
        relative = posixpath.normpath("/" + urllib.parse.unquote(relative)).lstrip("/")
        local = os.path.join(self.root, relative)
        if not relative or not os.path.isfile(local):
            self.reply(404, NOT_FOUND_BODY, "text/html", with_body)
            return
        with open(local, "rb") as f:
            data = f.read()
        content_type = "text/xml" if local.endswith(".xml") else "application/octet-stream"
        headers = list(extra.items()) + ([("Accept-Ranges", "bytes")] if ranges else [])
        wanted = RANGE.match(self.headers.get("Range", "")) if ranges else None
        if not wanted:
            self.reply(200, data, content_type, with_body, headers, rate)
            return
        first = int(wanted.group(1))
        last = int(wanted.group(2)) if wanted.group(2) else len(data) - 1
        if first >= len(data) or last < first:
            self.reply(416, b"", content_type, with_body,
                       headers + [("Content-Range", f"bytes */{len(data)}")])
            return
        last = min(last, len(data) - 1)
        self.reply(206, data[first:last + 1], content_type, with_body,
                   headers + [("Content-Range", f"bytes {first}-{last}/{len(data)}")], rate)

    def log_request(self, code="-", size="-"):
        if self.log_path:
            with open(self.log_path, "a") as log:
                log.write(f"{self.command} {self.path} {int(code)}\n")

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    options = parser.parse_args()
    Handler.root = os.path.abspath(options.root)
    Handler.log_path = options.log and os.path.abspath(options.log)
    server = http.server.ThreadingHTTPServer((options.bind, options.port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
