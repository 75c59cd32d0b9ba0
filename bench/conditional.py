#!/usr/bin/env python3
"""Counts what a check run sends and receives over HTTP: the bytes both ways,
the requests and the wall time per check of a 20 MB catalogue, when the
program has no kept entry, when the catalogue has not changed since its
last check, and when it has, without a trusted key and under one:

  cold               no kept entry, no key: the catalogue fetched whole
  unchanged          the same catalogue checked again: one 304 answer,
                     goal <= 1 KiB both ways
  cold, key          a signed catalogue and its signature, no kept entry
  unchanged, key     the same again: goal <= 1 KiB both ways (the
                     signature fetched, found unchanged, nothing more)
  changed            a new serial, served compressed: goal <= 1.10x the
                     catalogue's compressed size
  changed, key       the same signed, a new signature with it

    CNF_BINARY=PROGRAM bench/conditional.py [--runs N]

Run as root on Debian. Without CNF_BINARY it builds the program as
bench/run does, into build-bench/ (no build type given: as it ships). The
checks run inside tests/sandbox, whose state folder is private and starts
empty; the trusted key is placed as the tests place theirs (harness's
_place_keys), in the sandbox's mount namespace only. The catalogue is
bench/catalogue.py's 20 MB one (45,000 entries, the device's last), with
serial, date, expires and name on its docRoot as a publisher sets them,
signed with an Ed25519 key by openssl.

The server is this script's own (a thread of it, on 127.0.0.1:80 inside
the sandbox): it serves a folder with an ETag (inode, modification time and
size, "-gzip" added for the compressed form) and Last-Modified, answers
304 to a matching If-None-Match (or, without one, If-Modified-Since), and
gzip to an Accept-Encoding that takes it: the precompressed FILE.gz beside
a file when it is as new, else the file as it is. It counts per request
the bytes read for it (request line, headers and any body) and the bytes
written for it (status line, headers and body): HTTP's bytes, without
TCP/IP framing. Each check's row gives the largest count over the runs and
the mean wall time from the program's start to its exit. Not part of the test suite.
"""

import argparse
import email.utils
import gzip
import http.server
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
BENCH = PROJECT / "bench"
BUILD = PROJECT / "build-bench"
HOST = "127.0.0.1"
PORT = 80
DEVICE = ["X100", "M200"]
INSTALLED = ["4.3.6", "100"]
ENTRIES = 45000
NAME = "catalogue.xml"
URL = f"http://{HOST}/{NAME}"
CHUNK = 64 * 1024
GZIP_LEVEL = 6
BUILD_JOBS = min(4, os.cpu_count() or 1)
CHECK_TIMEOUT = 120.0
SETTLE_TIMEOUT = 5.0
OPENSSL_TIMEOUT = 30.0
LOG_PATH = Path("/var/log/updater.log")
STATE_FOLDER = Path(os.environ.get("CNF_STATE_DIR") or "/var/lib/check_new_firmware")
UNCHANGED_GOAL = 1024
CHANGED_GOAL = 1.10
# A log entry: date, pid, writer and line, then the message.
LOG_ENTRY = re.compile(r"^\d\d/\d\d \d\d:\d\d:\d\d\( *(\d+)\) (\S+) \d+: (.*)$")


def prepare():
    """Outside the sandbox: the build (unless CNF_BINARY names one), then
    the measurements inside."""
    if not os.environ.get("CNF_BINARY"):
        subprocess.run(["cmake", "-S", PROJECT, "-B", BUILD, "-DCNF_TESTS=OFF",
                        "-DCMAKE_BUILD_TYPE="], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, f"-j{BUILD_JOBS}"], check=True,
                       stdout=subprocess.DEVNULL)
        os.environ["CNF_BINARY"] = str(BUILD / "check_new_firmware")
    os.environ["CNF_BINARY"] = str(Path(os.environ["CNF_BINARY"]).resolve())
    sandbox = str(PROJECT / "tests/sandbox")
    os.execv(sandbox, [sandbox, "--", sys.executable, __file__, "--inside", *sys.argv[1:]])


# ------------------------------------------------------------------ server

class CountingReader:
    def __init__(self, raw):
        self.raw = raw
        self.count = 0

    def readline(self, *args):
        line = self.raw.readline(*args)
        self.count += len(line)
        return line

    def read(self, *args):
        data = self.raw.read(*args)
        self.count += len(data)
        return data

    def __getattr__(self, name):
        return getattr(self.raw, name)


class CountingWriter:
    def __init__(self, raw):
        self.raw = raw
        self.count = 0

    def write(self, data):
        self.count += len(data)
        return self.raw.write(data)

    def __getattr__(self, name):
        return getattr(self.raw, name)


def accepts_gzip(header):
    for item in (header or "").split(","):
        coding, _, params = item.strip().partition(";")
        if coding.strip().lower() in ("gzip", "x-gzip", "*"):
            q = params.strip().lower()
            return not (q.startswith("q=") and float(q[2:] or 0) == 0)
    return False


def etag_matches(header, etag):
    """If-None-Match's weak comparison."""
    tags = [t.strip() for t in header.split(",")]
    return "*" in tags or any(t.removeprefix("W/") == etag.removeprefix("W/") for t in tags)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.rfile = CountingReader(self.rfile)
        self.wfile = CountingWriter(self.wfile)
        with self.server.lock:
            self.server.connections += 1

    def finish(self):
        try:
            super().finish()
        finally:
            with self.server.lock:
                self.server.connections -= 1

    def handle_one_request(self):
        self.rfile.count = self.wfile.count = 0
        self.answered = None
        super().handle_one_request()
        if self.raw_requestline:
            record = dict(request=self.rfile.count, answer=self.wfile.count,
                          line=self.raw_requestline.decode(errors="replace").strip(),
                          answered=self.answered or "")
            with self.server.lock:
                self.server.records.append(record)

    def version_string(self):
        return "bench"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def answer(self, with_body):
        relative = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
        path = (self.server.root / relative).resolve()
        if self.server.root not in path.parents or not path.is_file():
            self.answered = "404"
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        stat = path.stat()
        body, coding = self.representation(path, stat)
        etag = f'"{stat.st_ino:x}-{stat.st_mtime_ns:x}-{stat.st_size:x}{"-gzip" if coding else ""}"'
        headers = [("ETag", etag),
                   ("Last-Modified", email.utils.formatdate(stat.st_mtime, usegmt=True)),
                   ("Vary", "Accept-Encoding")]
        if self.not_modified(etag, stat.st_mtime):
            self.answered = "304"
            self.send_response(304)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            return
        size = body.stat().st_size
        self.answered = f"200 {coding or 'identity'} {size:,}"
        self.send_response(200)
        self.send_header("Content-Type", "application/xml" if path.suffix == ".xml"
                         else "application/octet-stream")
        self.send_header("Content-Length", str(size))
        if coding:
            self.send_header("Content-Encoding", coding)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not with_body:
            return
        with open(body, "rb") as f:
            while chunk := f.read(CHUNK):
                self.wfile.write(chunk)

    def representation(self, path, stat):
        """The file to send and its content coding (None for the file as
        it is)."""
        if not accepts_gzip(self.headers.get("Accept-Encoding")):
            return path, None
        packed = path.with_name(path.name + ".gz")
        if packed.is_file() and packed.stat().st_mtime_ns >= stat.st_mtime_ns:
            return packed, "gzip"
        return path, None

    def not_modified(self, etag, mtime):
        tags = self.headers.get("If-None-Match")
        if tags is not None:
            return etag_matches(tags, etag)
        since = self.headers.get("If-Modified-Since")
        if since is None:
            return False
        try:
            when = email.utils.parsedate_to_datetime(since)
        except (TypeError, ValueError):
            return False
        return int(mtime) <= when.timestamp()


class CountingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root):
        super().__init__((HOST, PORT), Handler)
        self.root = Path(root).resolve()
        self.lock = threading.Lock()
        self.records = []
        self.connections = 0

    def take(self):
        """The requests answered since the last call, once every connection
        has closed (bounded)."""
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while time.monotonic() < deadline:
            with self.lock:
                if self.connections == 0:
                    break
            time.sleep(0.005)
        with self.lock:
            records, self.records = self.records, []
        return records


# --------------------------------------------------------------- catalogue

class Publisher:
    """The served catalogue: each version with its own serial, a later
    modification time, its precompressed form and, when signed, its
    signature."""

    def __init__(self, work):
        self.www = work / "www"
        self.www.mkdir()
        self.private = work / "private"
        self.private.mkdir()
        self.keys = work / "keys"
        self.keys.mkdir(mode=0o755)
        base = work / "base.xml"
        subprocess.run([sys.executable, BENCH / "catalogue.py", base, str(ENTRIES),
                        f"{HOST}:{PORT}"], check=True)
        self.base = base.read_text()
        self.key = self.private / "publisher.key"
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.key)
        openssl("pkey", "-in", self.key, "-pubout", "-out", self.keys / "publisher.pem")
        os.chmod(self.keys / "publisher.pem", 0o644)
        self.serial = 0
        self.mtime = int(time.time()) - 24 * 3600
        self.raw_size = self.packed_size = 0

    def publish(self, signed):
        self.serial += 1
        self.mtime += 2
        now = datetime.now(timezone.utc)
        stamp = "%Y-%m-%dT%H:%M:%SZ"
        attributes = (f'serial="{self.serial}" date="{now.strftime(stamp)}" '
                      f'expires="{(now + timedelta(days=30)).strftime(stamp)}" name="{NAME}"')
        text = self.base.replace("<docRoot>", f"<docRoot {attributes}>", 1).encode()
        path = self.www / NAME
        self.replace(path, text)
        packed = gzip.compress(text, GZIP_LEVEL, mtime=0)
        self.replace(path.with_name(NAME + ".gz"), packed)
        sig = path.with_name(NAME + ".sig")
        if signed:
            fresh = self.www / ".new.sig"
            openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.key, "-in", path, "-out", fresh)
            os.utime(fresh, (self.mtime, self.mtime))
            fresh.rename(sig)
        else:
            sig.unlink(missing_ok=True)
        self.raw_size, self.packed_size = len(text), len(packed)

    def replace(self, path, data):
        fresh = path.with_name(".new-" + path.name)
        fresh.write_bytes(data)
        os.utime(fresh, (self.mtime, self.mtime))
        fresh.rename(path)


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=OPENSSL_TIMEOUT)


# ------------------------------------------------------------------ checks

def clear_state():
    for entry in STATE_FOLDER.iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()


def log_size():
    return LOG_PATH.stat().st_size if LOG_PATH.exists() else 0


def check(binary, server):
    """One check run: its wall time, the requests it made, its report and
    its log's messages other than the record's fields."""
    offset = log_size()
    start = time.monotonic()
    done = subprocess.run([binary, *DEVICE, URL, *INSTALLED], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=CHECK_TIMEOUT)
    wall = time.monotonic() - start
    records = server.take()
    messages = []
    if LOG_PATH.exists():
        with open(LOG_PATH, "rb") as f:
            f.seek(offset)
            for line in f.read().decode(errors="replace").splitlines():
                entry = LOG_ENTRY.match(line)
                if entry and " = " not in entry.group(3):
                    messages.append(entry.group(3))
    if done.returncode != 0 or not done.stdout:
        sys.exit(f"bench: the check ended with status {done.returncode}, report "
                 f"{done.stdout!r}, errors {done.stderr!r}; its log: {messages}")
    return dict(wall=wall, records=records, messages=messages)


class Case:
    def __init__(self, name, goal):
        self.name, self.goal = name, goal
        self.runs = []
        self.packed_size = None

    def add(self, run, packed_size=None):
        self.runs.append(run)
        self.packed_size = packed_size

    def bytes_(self, key):
        return max(sum(r[key] for r in run["records"]) for run in self.runs)

    def row(self):
        request, answer = self.bytes_("request"), self.bytes_("answer")
        total = max(sum(r["request"] + r["answer"] for r in run["records"]) for run in self.runs)
        requests = sorted({len(run["records"]) for run in self.runs})
        last = self.runs[-1]["records"]
        answers = "; ".join(f"{r['line'].split()[1]} {r['answered']}" for r in last)
        walls = [run["wall"] for run in self.runs]
        spread = statistics.stdev(walls) if len(walls) > 1 else 0.0
        if self.goal == "unchanged":
            goal = f"<= {UNCHANGED_GOAL:,} B"
            met = "yes" if total <= UNCHANGED_GOAL else "no"
        elif self.goal == "changed":
            ratio = total / self.packed_size
            goal = f"<= {CHANGED_GOAL:.2f}x of {self.packed_size:,} B compressed"
            met = f"{'yes' if ratio <= CHANGED_GOAL else 'no'} ({ratio:.3f}x)"
        else:
            goal = met = ""
        return [self.name, "/".join(map(str, requests)), answers, f"{request:,}", f"{answer:,}",
                f"{total:,}", f"{statistics.mean(walls):.3f} ± {spread:.3f}", goal, met]


def measure(binary, runs, work):
    publisher = Publisher(work)
    server = CountingServer(publisher.www)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    cases = {name: Case(name, goal) for name, goal in [
        ("cold", None), ("unchanged", "unchanged"), ("changed", "changed"),
        ("cold, key", None), ("unchanged, key", "unchanged"), ("changed, key", "changed")]}
    notes = {}
    try:
        for keyed in (False, True):
            suffix = ", key" if keyed else ""
            if keyed:
                sys.path.insert(0, str(PROJECT / "tests" / "e2e"))
                import harness  # noqa: E402  (its key placement, as the tests use it)
                harness._place_keys(str(publisher.keys))
            publisher.publish(signed=keyed)
            for _ in range(runs):
                clear_state()
                cold = check(binary, server)
                cases["cold" + suffix].add(cold)
                unchanged = check(binary, server)
                cases["unchanged" + suffix].add(unchanged)
                publisher.publish(signed=keyed)
                changed = check(binary, server)
                cases["changed" + suffix].add(changed, publisher.packed_size)
                for name, run in (("cold", cold), ("unchanged", unchanged),
                                  ("changed", changed)):
                    notes[name + suffix] = run["messages"]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(SETTLE_TIMEOUT)
    return cases, notes, publisher


def print_table(cases, notes, publisher, runs):
    header = ["check", "requests", "answers (last run)", "request (B)", "answer (B)",
              "both ways (B)", "wall (s)", "goal", "met"]
    print(f"{ENTRIES:,}-entry catalogue: {publisher.raw_size:,} bytes, {publisher.packed_size:,} "
          f"gzip -{GZIP_LEVEL}; {runs} runs per check; bytes are the largest over the runs, "
          "requests as the server read them, answers as it wrote them")
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---:" if 3 <= i <= 6 else "---" for i in range(len(header))) + "|")
    for case in cases.values():
        print("| " + " | ".join(case.row()) + " |")
    print()
    print("The program's log per check (last run, the record's fields left out):")
    for name, messages in notes.items():
        print(f"  {name}: " + " | ".join(messages))


def main():
    parser = argparse.ArgumentParser(description="Counts a check run's HTTP bytes.")
    parser.add_argument("--runs", type=int, default=5, help="runs per check")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if not options.inside:
        prepare()
    binary = os.environ["CNF_BINARY"]
    work = Path("/tmp/cnf-conditional")  # the sandbox's own /tmp
    work.mkdir()
    print_table(*measure(binary, max(1, options.runs), work), options.runs)


if __name__ == "__main__":
    main()
