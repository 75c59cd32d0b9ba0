"""A small HTTP/1.0 server for the end-to-end tests.

Serves the files under --root and, by the first path component, a few
chosen misbehaviours:

  /404/ANY                  404 with an HTML body
  /auth/PATH                401 with a Basic challenge to a request without an
                            Authorization header; with one, PATH as if asked
                            for itself (whatever the credentials)
  /empty/ANY                200 with an empty body
  /disposition/NAME/PATH    the file PATH, with Content-Disposition naming NAME
                            (NAME is percent-decoded)
  /norange/PATH             the file PATH, always whole: Range is ignored
  /rate/N/PATH              the file PATH at about N bytes a second (a trickle
                            at 1); the body stops when the client goes
  /slowsig/PATH             the file PATH, but a name ending in ".sig" (a
                            catalogue's signature) at a byte a second
  /second/PATH              the file PATH on the first request for it, and
                            PATH.second (when there) on every later one: a
                            file that the publisher replaced meanwhile
  /replaced/PATH            the file PATH until a name ending in ".sig" has
                            been asked for, and from then on PATH.second
                            (when there): a catalogue and its signature that
                            the publisher replaced right after the device
                            asked for the signature
  /cutsig/PATH              the file PATH, but a name ending in ".sig" ends
                            after its headers: a fetch that fails
  /endlesssig/PATH          the file PATH, but for a name ending in ".sig" a
                            body that never ends, as /endless/
  /broken/N/PATH            N bytes of other content for the file PATH, sent
                            as the whole file's first bytes, then the
                            connection ends; a request with Range is answered
                            404, so that a downloader gives up at once
  /endless/PATH             a body of random bytes that never ends (until the
                            client goes, or ENDLESS_BODY_LIMIT bytes)
  /kept/PATH                the file PATH with an ETag (its content's SHA-256)
                            and a Last-Modified (its modification time);
                            answered 304 with no body when If-None-Match
                            names that ETag, or, without If-None-Match, when
                            If-Modified-Since is not before that time; sent
                            gzip-encoded to a request that accepts gzip
  /status/N/PATH            the file PATH (or an empty body) with status N

A path with no file but a file PATH.location beside it is answered 302 to the
location that file holds.

Files answer GET and HEAD, with single byte ranges ("bytes=N-" or
"bytes=N-M") so that a downloader can continue a partial file; a range is
read from the file alone, so that a large sparse file costs only the bytes
sent. Every answered request is appended to --log as "METHOD PATH STATUS",
and to --header-log as a JSON object on a line of its own: method, path,
status and headers (a list of [name, value] pairs, in the order received).
Once the socket listens, "ready" is printed on standard output.

    python3 httpd.py --bind 127.0.0.1 --port 80 --root DIR [--log FILE]
                     [--header-log FILE]
"""

import argparse
import email.utils
import gzip
import hashlib
import http.server
import json
import os
import posixpath
import re
import sys
import threading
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
ENDLESS_BODY_LIMIT = 1 << 30
SEND_BLOCK = 64 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "e2e-httpd/1"
    root = "."
    log_path = None
    header_log_path = None
    # Requests so far for each file of /second/, across the server's threads.
    asked = {}
    # Whether a signature of /replaced/ has been asked for.
    signature_asked = False
    lock = threading.Lock()

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def answer(self, with_body, path=None):
        if path is None:
            path = urllib.parse.urlsplit(self.path).path
        parts = path.lstrip("/").split("/")
        if parts[0] == "auth" and "Authorization" not in self.headers:
            # Said outright: a client that took the connection for one to
            # reuse would find it closed and start over without credentials.
            self.reply(401, b"", "text/html", with_body,
                       [("WWW-Authenticate", 'Basic realm="e2e"'), ("Connection", "close")])
        elif parts[0] == "auth":
            self.answer(with_body, "/" + "/".join(parts[1:]))
        elif parts[0] == "404":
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
        elif parts[0] == "second" and len(parts) >= 2:
            relative = "/".join(parts[1:])
            with Handler.lock:
                Handler.asked[relative] = Handler.asked.get(relative, 0) + 1
                again = Handler.asked[relative] > 1
            if again and os.path.isfile(self.local_file(relative)[1] + ".second"):
                relative += ".second"
            self.send_file(relative, with_body, {})
        elif parts[0] == "replaced" and len(parts) >= 2:
            relative = "/".join(parts[1:])
            with Handler.lock:
                replaced = Handler.signature_asked
                Handler.signature_asked = replaced or parts[-1].endswith(".sig")
            if replaced and os.path.isfile(self.local_file(relative)[1] + ".second"):
                relative += ".second"
            self.send_file(relative, with_body, {})
        elif parts[0] == "cutsig" and len(parts) >= 2 and parts[-1].endswith(".sig"):
            self.send_response(200)
            self.send_header("Content-Length", "64")
            self.end_headers()
            self.close_connection = True
        elif parts[0] == "cutsig":
            self.send_file("/".join(parts[1:]), with_body, {})
        elif parts[0] == "endlesssig" and len(parts) >= 2:
            if parts[-1].endswith(".sig"):
                self.send_endless(with_body)
            else:
                self.send_file("/".join(parts[1:]), with_body, {})
        elif parts[0] == "rate" and len(parts) >= 3 and parts[1].isdigit() and int(parts[1]) > 0:
            self.send_file("/".join(parts[2:]), with_body, {}, rate=int(parts[1]))
        elif parts[0] == "broken" and len(parts) >= 3 and parts[1].isdigit():
            self.send_broken(int(parts[1]), "/".join(parts[2:]), with_body)
        elif parts[0] == "endless":
            self.send_endless(with_body)
        elif parts[0] == "kept" and len(parts) >= 2:
            self.send_kept("/".join(parts[1:]), with_body)
        elif parts[0] == "status" and len(parts) >= 3 and parts[1].isdigit():
            relative, local = self.local_file("/".join(parts[2:]))
            body = b""
            if relative and os.path.isfile(local):
                with open(local, "rb") as f:
                    body = f.read()
            self.reply(int(parts[1]), body, "text/xml", with_body,
                       [("Location", "http://192.0.2.1/moved.xml")])
        else:
            self.send_file("/".join(parts), with_body, {})

    def reply(self, status, body, content_type, with_body, headers=(), rate=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if with_body:
            self.send_body(lambda start, size: body[start:start + size], len(body), rate)

    def send_body(self, read, length, rate=None):
        """Sends length bytes that read(start, size) gives, paced at rate
        bytes a second when given: chunks ten times a second, or a byte at a
        time when slower."""
        chunk = SEND_BLOCK if rate is None else max(1, rate // 10)
        deadline = time.monotonic() + PACED_BODY_LIMIT_S
        try:
            for start in range(0, length, chunk):
                if rate is not None and time.monotonic() > deadline:
                    break
                self.wfile.write(read(start, min(chunk, length - start)))
                if rate is not None:
                    self.wfile.flush()
                    time.sleep(chunk / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def local_file(self, relative):
        relative = posixpath.normpath("/" + urllib.parse.unquote(relative)).lstrip("/")
        return relative, os.path.join(self.root, relative)

    def send_file(self, relative, with_body, extra, ranges=True, rate=None):
        relative, local = self.local_file(relative)
        if relative and not os.path.isfile(local) and os.path.isfile(local + ".location"):
            with open(local + ".location") as f:
                location = f.read().strip()
            self.reply(302, b"", "text/html", with_body, [("Location", location)])
            return
        if not relative or not os.path.isfile(local):
            self.reply(404, NOT_FOUND_BODY, "text/html", with_body)
            return
        content_type = "text/xml" if local.endswith(".xml") else "application/octet-stream"
        headers = list(extra.items()) + ([("Accept-Ranges", "bytes")] if ranges else [])
        with open(local, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            wanted = RANGE.match(self.headers.get("Range", "")) if ranges else None
            first, last, status = 0, size - 1, 200
            if wanted:
                first = int(wanted.group(1))
                last = int(wanted.group(2)) if wanted.group(2) else size - 1
                if first >= size or last < first:
                    self.reply(416, b"", content_type, with_body,
                               headers + [("Content-Range", f"bytes */{size}")])
                    return
                last = min(last, size - 1)
                status = 206
                headers.append(("Content-Range", f"bytes {first}-{last}/{size}"))
            length = last - first + 1
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(length))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if with_body:
                self.send_body(lambda start, n: os.pread(f.fileno(), n, first + start), length, rate)

    def send_kept(self, relative, with_body):
        relative, local = self.local_file(relative)
        if not relative or not os.path.isfile(local):
            self.reply(404, NOT_FOUND_BODY, "text/html", with_body)
            return
        with open(local, "rb") as f:
            body = f.read()
            mtime = int(os.fstat(f.fileno()).st_mtime)
        etag = '"' + hashlib.sha256(body).hexdigest() + '"'
        modified = email.utils.formatdate(mtime, usegmt=True)
        validators = [("ETag", etag), ("Last-Modified", modified)]
        asked_tag = self.headers.get("If-None-Match")
        asked_since = self.headers.get("If-Modified-Since")
        unchanged = False
        if asked_tag is not None:
            unchanged = etag in [t.strip() for t in asked_tag.split(",")]
        elif asked_since is not None:
            try:
                since = email.utils.parsedate_to_datetime(asked_since).timestamp()
                unchanged = mtime <= since
            except (TypeError, ValueError):
                unchanged = False
        if unchanged:
            self.send_response(304)
            for name, value in validators:
                self.send_header(name, value)
            self.end_headers()
            return
        if "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(body)
            validators.append(("Content-Encoding", "gzip"))
        content_type = "text/xml" if local.endswith(".xml") else "application/octet-stream"
        self.reply(200, body, content_type, with_body, validators)

    def send_broken(self, junk, relative, with_body):
        relative, local = self.local_file(relative)
        if not relative or not os.path.isfile(local) or "Range" in self.headers:
            self.reply(404, NOT_FOUND_BODY, "text/html", with_body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(local)))
        self.end_headers()
        if with_body:
            body = os.urandom(junk)
            self.send_body(lambda start, n: body[start:start + n], junk)
        self.close_connection = True

    def send_endless(self, with_body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if with_body:
            block = os.urandom(SEND_BLOCK)
            self.send_body(lambda start, n: block[:n], ENDLESS_BODY_LIMIT)
        self.close_connection = True

    def log_request(self, code="-", size="-"):
        if self.log_path:
            with open(self.log_path, "a") as log:
                log.write(f"{self.command} {self.path} {int(code)}\n")
        if self.header_log_path:
            # A request refused before its headers were read has none.
            headers = getattr(self, "headers", None)
            with open(self.header_log_path, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "status": int(code),
                                      "headers": headers.items() if headers else []}) + "\n")

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    parser.add_argument("--header-log")
    options = parser.parse_args()
    Handler.root = os.path.abspath(options.root)
    Handler.log_path = options.log and os.path.abspath(options.log)
    Handler.header_log_path = options.header_log and os.path.abspath(options.header_log)
    server = http.server.ThreadingHTTPServer((options.bind, options.port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
