"""Download mode end to end: the real program, curl and wget, with three
mirror hosts in network namespaces of their own. Each mirror runs an HTTP
server on port 80 and, with the kernel's echo replies off, the user-space
ICMP responder at a chosen delay; the catalogue is served on the device's
loopback. The mirrors are reached by name through the sandbox's /etc/hosts.

One topology serves every case; a case starts the responders it needs and
picks the mirrors' behaviour through the download URLs of its catalogue.
"""

import collections
import concurrent.futures
import fcntl
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest

import harness
import icmp_responder
import netns
from catalogues import category, document, model
from harness import (DRIVER, EFFECTIVE_1000, FETCHER, NO_PRIVILEGES, PING_GROUP_RANGE,
                     PING_GROUPS_CLOSED, PING_GROUPS_OPEN, RANKER, USER, load_tests,
                     measures_round_trips, run_program, waits_on_timers)

HERE = os.path.dirname(os.path.abspath(__file__))
RESPONDER = os.path.join(HERE, "icmp_responder.py")

MIRRORS = ["mirror1.test", "mirror2.test", "mirror3.test"]
# The host part of each is the mirror's name.
SERVER_URLS = ["http://mirror1.test/firmware", "https://mirror2.test/", "ftp://mirror3.test"]
CATALOGUE_HOST = "catalogue.test"
# The third mirror by a name with its IPv6 address alone.
IPV6_NAME = "mirror3-v6.test"
# A protocols database without ICMPv6: the probe then has no ICMPv6 socket
# of either kind.
BIND_PROTOCOLS = ["/bin/sh", "-c", 'mount --bind "$0" /etc/protocols && exec "$@"']
MODEL, DISPLAY_MODEL = "X100", "M200"
IMAGE_NAME = "X100_4.4.0-7.pat"
# A file a Content-Disposition header names, already in the folder.
KEPT_NAME = "keep.cfg"
KEPT = b"keep=1\n"
# A mirror's "latest" name, answered by a redirect to the image's own.
REDIRECTED_NAME = "fw-latest.bin"
REDIRECT_TARGET = "/fw/img.bin"
# A broken mirror sends this much of other content and breaks off.
JUNK_SIZE = 300_000
# A destination on a file system with room for the image but not much more.
SMALL_FS = "8m"
# A long name: 318 bytes in the URL, 200 decoded (59 blanks as %20); and one
# of 237 bytes decoded, which is refused.
LONGEST_NAME = "fw " * 59 + "x" * 19 + ".bin"
LONGEST_NAME_IN_URL = LONGEST_NAME.replace(" ", "%20")
TOO_LONG_NAME = "y" * 233 + ".bin"
# Images past 2 GiB: a sparse one with a random tail, continued from a sparse
# partial a little short of it, so that only the tail crosses the network.
LARGE_NAME = "large.img"
LARGE_SIZE = (2 << 30) + (4 << 20)
LARGE_TAIL = 1 << 20
LARGE_PART_SIZE = LARGE_SIZE - (2 << 20)
# A few dot:mega lines (64 KiB a dot, 3 MiB a line) and a partial last dot.
IMAGE_SIZE = 3_500_000
DOT_BYTES = 64 * 1024
LINE_KIB = 3072

SILENT = "silent"       # a responder that never answers
KERNEL = "kernel"       # no responder; the host's kernel answers at once
SILENT_REPLY_TIME = 500
# Scheduling on a busy machine delays the reading of an answer a little; a
# wrong clock or unit is off by far more. Over the responder's own account
# of how long it held the answer, which a busy machine can make longer than
# the delay asked. An emulated program also translates each path of its
# code the first time it runs it, the reading of a family's first answer
# among them.
TOLERANCE_MS = 30 if harness.EMULATOR else 10
READY_TIMEOUT_S = 10
# Per mirror: 30 ms, 5 ms, 15 ms rank them 1, 2, 0.
STANDARD_DELAYS = (30, 5, 15)
# The same ranking, far enough apart that no scheduling delay reorders it:
# for the cases about what follows the probes.
RANKED_DELAYS = (200, 5, 100)

# A stand-in for wget, first on PATH: notes the user ids and arguments it
# was started with, the URL list on its standard input (read in place,
# which leaves it to wget), whether it holds the destination folder open
# (the descriptor that carries the folder's lock) and whether it leads a
# process group of its own, then becomes the real wget. It runs on the
# system's Python, which user 1000 can reach, unlike an interpreter below
# /root; a stand-in that cannot be run is passed over for the real wget.
SPY_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
SPY_RECORD = "/tmp/cnf-wget-runs"
SPY_SCRIPT = """#!{python}
import json, os, sys
dest = os.stat(os.path.dirname(sys.argv[sys.argv.index("-O") + 1]))
holds_dest = False
for fd in range(3, 64):
    try:
        st = os.fstat(fd)
    except OSError:
        continue
    holds_dest = holds_dest or (st.st_dev, st.st_ino) == (dest.st_dev, dest.st_ino)
with open({record!r}, "a") as record:
    record.write(json.dumps({{"euid": os.geteuid(), "uid": os.getuid(),
                              "argv": sys.argv[1:], "stdin": os.pread(0, 1 << 16, 0).decode(),
                              "holds_dest": holds_dest,
                              "own_group": os.getpgrp() == os.getpid()}}) + "\\n")
os.execv({wget!r}, ["wget"] + sys.argv[1:])
"""

# Another user of the destination folder's group that opens the partial for
# writing as soon as it appears, before the program's digest follows it,
# and, once the digest has read the partial's start (the partial is past
# 1 MiB), rewrites 1,000 bytes at offset 4096 through that descriptor. It
# reports what it did, and gives up after a bounded wait.
EARLY_WRITER_SCRIPT = """
import errno, os, sys, time
path = sys.argv[1]
deadline = time.monotonic() + 20
fd = None
while fd is None and time.monotonic() < deadline:
    try:
        fd = os.open(path, os.O_WRONLY)
    except FileNotFoundError:
        time.sleep(0.0005)
    except OSError as e:
        print("open:", errno.errorcode[e.errno], flush=True)
        sys.exit(0)
if fd is None:
    print("no partial", flush=True)
    sys.exit(0)
print("opened", flush=True)
while os.fstat(fd).st_size < (1 << 20) and time.monotonic() < deadline:
    time.sleep(0.01)
os.pwrite(fd, b"\\xff" * 1000, 4096)
print("rewrote", flush=True)
"""
# The mask the program is started with, through a wrapper.
def with_umask(mask):
    return ["/bin/sh", "-c", f'umask {mask:03o}; exec "$@"', "sh"]


# One silent mirror's three waits and two pauses (32 s) and the rest of the
# run; two silent mirrors probed one after the other take 64 s.
ONE_SILENT_MIRROR_S = 45
GRANT_LOG_AND_PROGRESS = ("touch /var/log/updater.log && "
                          "chown 1000 /var/log/updater.log /usr/share/updater")
# A process whose user ids differ is not dumpable: the leak checker of a
# sanitizer build can neither trace it nor read its options, and ends it
# with status 1 and these lines alone.
LEAK_CHECKER_GAVE_UP = re.compile(
    rb"==\d+==LeakSanitizer has encountered a fatal error\.\n(==\d+==HINT: [^\n]*\n)*")

PROBE_ENTRY = re.compile(r"download server\[(\d)\] = (.*), reply_time\[(\d)\] = (-?\d+)")
# "  3072K .....   100%  521M=0.007s": offset, dots, share done, rate and
# time left (" 0s") or taken ("=0.007s").
PROGRESS_LINE = re.compile(r" *(\d+)K ([. ]+?) +(\d+)% +\S+?(?: \S+|=\S+)")


# The same name, published again with other content after a run left a
# partial of the first: a longer image and a shorter one.
REPUBLISHED_SIZE = IMAGE_SIZE + 100_000
SHORTER_SIZE = IMAGE_SIZE // 4
# Paced mirrors: long enough for a signal or a second run to meet the
# download, and a trickle of a byte a second.
SLOW_RATE = 600_000
TRICKLE_RATE = 1
# A drip: over 1 KiB a minute, which the stall watch lets pass, for a small
# image whose deadline (a minute and a fraction of a second at 16 KiB/s)
# comes long before its end.
DRIP_NAME = "drip.bin"
DRIP_SIZE = 6000
DRIP_RATE = 40
DRIP_ENTRY = re.compile(r"download too slow: (.*), (\d+) of (\d+) bytes in (\d+) s")
# A catalogue of about 1 KB at this rate takes several seconds to fetch.
SLOW_CATALOGUE_RATE = 200
SHARED_CATALOGUE_PORT = 8080


def image_url(mirror, how="ok"):
    """The image's URL on a mirror: "ok" serves it, "404" answers 404,
    "refused" names a port nobody listens on, "disposition" serves it with a
    Content-Disposition header naming KEPT_NAME, "redirect" answers 302 to
    it under another name, "signed" asks for it with a long query, "broken"
    sends other content and breaks off, "endless" never ends, "norange" serves it whole
    whatever Range asks, "slow" and "trickle" pace it, "republished" and
    "shorter" serve other content under the same name, "corrupt" content of
    the image's size with one byte changed."""
    if how == "ok":
        return f"http://{mirror}/fw/{IMAGE_NAME}"
    if how == "corrupt":
        return f"http://{mirror}/corrupt/{IMAGE_NAME}"
    if how == "404":
        return f"http://{mirror}/404/fw/{IMAGE_NAME}"
    if how == "refused":
        return f"http://{mirror}:81/fw/{IMAGE_NAME}"
    if how == "disposition":
        return f"http://{mirror}/disposition/{KEPT_NAME}/fw/{IMAGE_NAME}"
    if how == "redirect":
        return f"http://{mirror}/fw/{REDIRECTED_NAME}"
    if how == "signed":
        return f"http://{mirror}/fw/{IMAGE_NAME}?token={'7e' * 200}&expires=1"
    if how == "broken":
        return f"http://{mirror}/broken/{JUNK_SIZE}/fw/{IMAGE_NAME}"
    if how == "endless":
        return f"http://{mirror}/endless/fw/{IMAGE_NAME}"
    if how == "norange":
        return f"http://{mirror}/norange/fw/{IMAGE_NAME}"
    if how == "slow":
        return f"http://{mirror}/rate/{SLOW_RATE}/fw/{IMAGE_NAME}"
    if how == "trickle":
        return f"http://{mirror}/rate/{TRICKLE_RATE}/fw/{IMAGE_NAME}"
    if how == "republished":
        return f"http://{mirror}/republished/{IMAGE_NAME}"
    if how == "shorter":
        return f"http://{mirror}/shorter/{IMAGE_NAME}"
    raise ValueError(how)


def stat_mode(path):
    return os.stat(path).st_mode & 0o7777


def failed(reason):
    return (FETCHER, "download failed: " + reason)


def wget_status(status):
    meaning = {3: "file I/O error", 4: "network failure",
               8: "server issued an error response"}[status]
    return failed(f"wget exit status {status} ({meaning})")


def stale(dest, name=IMAGE_NAME):
    return (FETCHER, f"stale {dest}/{name}.part removed")


def mismatch(dest, name=IMAGE_NAME):
    return (FETCHER, f"sha256 mismatch: {dest}/{name}.part")


def not_regular(dest, name=IMAGE_NAME):
    return failed(f"{dest}/{name}.part is not a regular file")


def no_space(dest, name=IMAGE_NAME):
    return (FETCHER, f"no space left: partial {dest}/{name}.part removed")


def stalled(url):
    return (FETCHER, f"download stalled: {logged(url)}")


def logged(url):
    """A URL of these cases as the log shows it: each query value as ***.
    None of them has a password or a fragment, which the log hides too."""
    if "@" in url or "#" in url:
        raise ValueError(f"{url}: a user part or a fragment")
    path, question, query = url.partition("?")
    if not question:
        return url
    masked = []
    for parameter in query.split("&"):
        name, equals, _ = parameter.partition("=")
        masked.append(name + "=***" if equals else "***" if parameter else "")
    return path + "?" + "&".join(masked)


def wget_args(dest, name=IMAGE_NAME):
    """wget's arguments; it reads the URL on its standard input."""
    return ["-q", "-T", "30", "-t", "5", "-c", "--no-cache", "-O", f"{dest}/{name}.part",
            "--show-progress", "--progress=dot:mega", "--input-file=-"]


def command_text(dest, url, name=IMAGE_NAME):
    """wget's command as the log shows it, as if the URL ended it, cut after
    511 bytes."""
    return " ".join(["wget"] + wget_args(dest, name)[:-1] + ["--", logged(url)])[:511]


def catalogue(servers, urls, sha256=None, size=None):
    fields = ([("version", "4.4.0"), ("number", "7"), ("buildNumber", "101")]
              + [("downloadURL", u) for u in urls] + [("sha256", sha256), ("size", size)])
    return document(category("storage", servers, [model("M100,M200", MODEL, "active", fields)]))


class DownloadModeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("CNF_BINARY"):
            raise unittest.SkipTest("CNF_BINARY is not set")
        cls.topology = netns.Topology(MIRRORS)
        cls.topology.create()
        cls.addClassCleanup(cls.topology.destroy)
        for host in cls.topology.hosts:
            cls.topology.sysctl(host, "net.ipv4.icmp_echo_ignore_all", "1")
            cls.topology.sysctl(host, "net.ipv6.icmp.echo_ignore_all", "1")
        # Probed at the same time, the mirrors' responders answer at the
        # same time too, on a machine that may be busy.
        cls.realtime = netns.realtime()
        cls.hosts = (cls.topology.hosts_lines().splitlines() + [f"127.0.0.1\t{CATALOGUE_HOST}"]
                     + [f"{cls.topology.hosts[2].address6}\t{IPV6_NAME}"])

        cls.image = os.urandom(IMAGE_SIZE)
        cls.republished = os.urandom(REPUBLISHED_SIZE)
        cls.shorter = os.urandom(SHORTER_SIZE)
        cls.corrupt = bytearray(cls.image)
        cls.corrupt[IMAGE_SIZE // 2] ^= 0xff
        cls.sha256 = hashlib.sha256(cls.image).hexdigest()
        mirror_root = cls.mirror_root = harness.new_work_dir("mirror")
        cls.drip = os.urandom(DRIP_SIZE)
        for folder, content in (("fw", cls.image), ("republished", cls.republished),
                                ("shorter", cls.shorter), ("corrupt", cls.corrupt)):
            (mirror_root / folder).mkdir()
            (mirror_root / folder / IMAGE_NAME).write_bytes(content)
        (mirror_root / "drip").mkdir()
        (mirror_root / "drip" / DRIP_NAME).write_bytes(cls.drip)
        (mirror_root / REDIRECT_TARGET.lstrip("/")).write_bytes(cls.image)
        (mirror_root / "fw" / f"{REDIRECTED_NAME}.location").write_text(REDIRECT_TARGET)
        (mirror_root / "names").mkdir()
        for name in (LONGEST_NAME, TOO_LONG_NAME):
            (mirror_root / "names" / name).write_bytes(cls.image)
        logs = harness.new_work_dir("mirror-logs")
        cls.servers = []
        for host in cls.topology.hosts:
            server = harness.HttpServer(mirror_root, host.address, 80, netns=host.netns,
                                        log=logs / f"{host.name}.log", also=[host.address6])
            cls.addClassCleanup(server.stop)
            cls.servers.append(server)

        cls.spy = harness.new_work_dir("spy")
        (cls.spy / "wget").write_text(SPY_SCRIPT.format(
            python=SPY_PYTHON, record=SPY_RECORD, wget=shutil.which("wget")))
        (cls.spy / "wget").chmod(0o755)
        cls.www = harness.new_work_dir("www")
        cls.catalogues = 0
        with open(os.environ["CNF_BINARY"], "rb") as binary:
            cls.sanitized = b"__asan_init" in binary.read()

    # ------------------------------------------------------------- helpers

    def setUp(self):
        self.responders = []

    def answer_pings(self, delays, requests=10, lifetime=300, ipv6=()):
        """Per mirror: a delay in ms for the responder, SILENT, or KERNEL;
        the responders end by themselves after that many requests or
        lifetime seconds. ipv6: the mirrors, by index, whose responders
        answer ICMPv6 at their IPv6 addresses instead."""
        self.responders = []
        for i, (host, delay) in enumerate(zip(self.topology.hosts, delays)):
            self.responders.append(None)
            if delay == KERNEL:
                self.topology.sysctl(host, "net.ipv4.icmp_echo_ignore_all", "0")
                self.addCleanup(self.topology.sysctl, host, "net.ipv4.icmp_echo_ignore_all", "1")
                continue
            mode, delay_ms = (SILENT, 0) if delay == SILENT else ("reply", delay)
            process = self.topology.start(
                host, [*self.realtime, sys.executable, RESPONDER,
                       "--address", host.address6 if i in ipv6 else host.address,
                       "--mode", mode, "--delay-ms", str(delay_ms), "--max-requests", str(requests),
                       "--lifetime", str(lifetime)],
                stdout=subprocess.PIPE)
            self.addCleanup(netns.stop, process)
            netns.wait_for_line(process, "ready", READY_TIMEOUT_S)
            self.responders[-1] = process

    def write_catalogue(self, servers, urls, sha256=None, size=None):
        type(self).catalogues += 1
        name = f"catalogue-{self.catalogues}.xml"
        (self.www / name).write_text(catalogue(servers, urls, sha256, size))
        return f"http://{CATALOGUE_HOST}/{name}"

    def download(self, urls, dest, *, servers=SERVER_URLS, version="4.3.6", build="100",
                 sha256=None, size=None, untraceable=False, path_prepend=None,
                 signal_when=None, **options):
        """Runs download mode into dest and asserts what holds for every run.
        The result also carries the mirrors' requests during the run and
        the stand-in's notes of each wget run. untraceable: the run changes
        its user ids, which a sanitizer build's leak checker cannot follow.
        signal_when: the run is ended by that signal, which it must die of.
        sha256, size: the firmware's digest and size in the catalogue."""
        url = self.write_catalogue(servers, urls, sha256, size)
        marks = [len(server.requests()) for server in self.servers]
        # What the responders say from here on is about this run's probes.
        for responder in self.responders:
            if responder:
                netns.lines_ready(responder)
        # The program measures round trips, as the responders keep delays.
        # Run through a wrapper, it runs as the harness's readable copy,
        # which user 1000 can reach wherever the build lies.
        options["wrapper"] = [*self.realtime, *options.get("wrapper", ())]
        result = run_program([MODEL, DISPLAY_MODEL, url, version, build, dest],
                             www=self.www, hosts=self.hosts, netns=self.topology.device,
                             path_prepend=[self.spy] if path_prepend is None else path_prepend,
                             collect=[SPY_RECORD, *options.pop("collect", ())],
                             signal_when=signal_when, **options)
        self.assertFalse(result.timed_out)
        if signal_when:
            self.assertTrue(result.signalled)
            self.assertEqual((result.status, result.stderr), (-signal_when[0], b""))
        elif untraceable and self.sanitized:
            self.assertEqual(result.status, 1)
            self.assertIsNotNone(LEAK_CHECKER_GAVE_UP.fullmatch(result.stderr), result.stderr)
        else:
            self.assertEqual(result.status, 0, result.stderr)
            self.assertEqual(result.stderr, b"")
        self.assertEqual(result.requests, [("GET", "/" + url.rsplit("/", 1)[1], 200)])
        for entry in result.log:
            self.assertEqual(entry.pid, result.pid, entry)
            self.assertEqual(entry.prefix, harness.format_prefix(entry))
        result.mirror_log = [server.requests()[mark:] for server, mark in zip(self.servers, marks)]
        result.mirror_requests = [{(path, status) for _, path, status in log}
                                  for log in result.mirror_log]
        self.note_wget_runs(result)
        return result

    def note_wget_runs(self, result):
        notes = result.read(SPY_RECORD) if SPY_RECORD.rsplit("/", 1)[1] in result.tmp else None
        result.wget_runs = [json.loads(line) for line in notes.decode().splitlines()] if notes else []
        self.assertEqual(result.left_behind, [])
        self.assertFalse([name for name in result.tmp if name.startswith(".fw_xml")], result.tmp)

    def download_log(self, result):
        """(function, message) of the download driver's entries, which must
        close the log."""
        entries = [(e.function, e.message) for e in result.log if e.function in (RANKER, FETCHER)]
        # A run without root's rights cannot record its outcome, and says so
        # last.
        log = result.log
        while log and log[-1].function == DRIVER and log[-1].message.startswith(
                "outcome not recorded: "):
            log = log[:-1]
        self.assertEqual([(e.function, e.message) for e in log[len(log) - len(entries):]],
                         entries)
        return entries

    def assert_probes(self, entries, delays):
        """The first entries are one per mirror, in index order, each with
        a reply time that fits the mirror's answer; returns the rest."""
        probes = entries[:len(delays)]
        self.assertEqual([function for function, _ in probes], [RANKER] * len(delays), entries)
        times = []
        for i, ((_, message), mirror, delay) in enumerate(zip(probes, MIRRORS, delays)):
            m = PROBE_ENTRY.fullmatch(message)
            self.assertIsNotNone(m, message)
            self.assertEqual((int(m[1]), m[2], int(m[3])), (i, mirror, i), message)
            times.append(int(m[4]))
        for i, (reply_time, delay) in enumerate(zip(times, delays)):
            if delay == SILENT:
                self.assertEqual(reply_time, SILENT_REPLY_TIME, times)
            elif delay == KERNEL:
                # Under a millisecond counts as one, never none; a busy or
                # emulated machine can take a millisecond or two itself.
                self.assertGreaterEqual(reply_time, 1, times)
                self.assertLessEqual(reply_time, 1 + TOLERANCE_MS, times)
            else:
                self.assert_reply_time(i, reply_time, delay, times)
        return entries[len(delays):], times

    def assert_reply_time(self, mirror, reply_time, delay, times):
        """A mirror's reply time against the delay its responder was asked
        for and the time it held the answer to the run's probe."""
        self.assertGreaterEqual(reply_time, delay, times)
        line = netns.read_line(self.responders[mirror], READY_TIMEOUT_S)
        held_ms = icmp_responder.held_ms(line)
        self.assertIsNotNone(held_ms, line)
        self.assertLessEqual(reply_time, held_ms + TOLERANCE_MS, (times, held_ms))

    def answers_held(self, runs=1):
        """Per mirror, how long in ms its responder held each of its next
        runs answers."""
        return [[icmp_responder.held_ms(netns.read_line(responder, READY_TIMEOUT_S))
                 for _ in range(runs)] for responder in self.responders]

    def assert_ranked(self, result, held=None):
        """The probe entries of RANKED_DELAYS, in that order; returns the
        entries after them. held: answers_held() for the run, read here
        when not given."""
        entries = self.download_log(result)
        probes = entries[:len(RANKED_DELAYS)]
        times = []
        for i, (function, message) in enumerate(probes):
            m = PROBE_ENTRY.fullmatch(message)
            self.assertIsNotNone(m, message)
            self.assertEqual((function, int(m[1]), m[2], int(m[3])), (RANKER, i, MIRRORS[i], i))
            times.append(int(m[4]))
        self.assertEqual(len(times), len(RANKED_DELAYS), entries)
        held = held or self.answers_held()
        for reply_time, delay, mirror_held in zip(times, RANKED_DELAYS, held):
            self.assertGreaterEqual(reply_time, delay, times)
            self.assertLessEqual(reply_time, max(mirror_held) + TOLERANCE_MS, (times, held))
        # Ranked as the delays order them, wherever the responders held the
        # answers in that order: a busy machine can hold one far longer.
        order = sorted(range(len(RANKED_DELAYS)), key=lambda i: RANKED_DELAYS[i])
        for faster, slower in zip(order, order[1:]):
            if max(held[faster]) + TOLERANCE_MS < min(held[slower]):
                self.assertLess(times[faster], times[slower], (times, held))
        return entries[len(RANKED_DELAYS):]

    def assert_attempts(self, result, entries, dest, expected, got=None, name=IMAGE_NAME, euid=0):
        """The attempts' entries: in expected, a URL stands for a wget run
        on it and its "download fw" entry, anything else for an entry of its
        own. got: the URL of the last run when the download succeeded."""
        runs = [item for item in expected if isinstance(item, str)]
        expected = [(FETCHER, "download fw " + command_text(dest, item, name))
                    if isinstance(item, str) else item for item in expected]
        if got:
            expected += [(FETCHER, f"file={name}"), (RANKER, f"got firmware = {logged(got)}")]
        self.assertEqual(entries, expected)
        self.assertEqual([run["argv"] for run in result.wget_runs],
                         [wget_args(dest, name)] * len(runs))
        self.assertEqual([run["stdin"] for run in result.wget_runs], [url + "\n" for url in runs])
        self.assertEqual([run["euid"] for run in result.wget_runs], [euid] * len(runs))
        self.assertEqual([run["holds_dest"] for run in result.wget_runs], [True] * len(runs))
        self.assertEqual([run["own_group"] for run in result.wget_runs], [True] * len(runs))
        self.assertEqual(result.stdout, f"{name}\n".encode() if got else b"")

    def assert_dot_progress(self, progress, size):
        lines = [line for line in progress.decode().split("\n") if line.strip()]
        self.assertGreater(len(lines), 1, progress)
        dots = 0
        for i, line in enumerate(lines):
            m = PROGRESS_LINE.fullmatch(line)
            self.assertIsNotNone(m, line)
            self.assertEqual(int(m[1]), i * LINE_KIB, line)
            dots += m[2].count(".")
        self.assertEqual(dots, size // DOT_BYTES, progress)
        self.assertEqual(PROGRESS_LINE.fullmatch(lines[-1])[3], "100", progress)

    def assert_image(self, dest, name=IMAGE_NAME):
        self.assertEqual((dest / name).read_bytes(), self.image)

    # --------------------------------------------------------------- cases

    @waits_on_timers
    @measures_round_trips
    def test_fastest_mirror_first_then_fallback_after_404(self):
        # A silent mirror costs three probe time-outs: this and the case of
        # two silent mirrors are the only ones that have it.
        delays = (40, 5, SILENT)
        self.answer_pings(delays)
        dest = harness.new_work_dir("dest")
        urls = [image_url(MIRRORS[0]), image_url(MIRRORS[1], "404"), image_url(MIRRORS[2])]
        result = self.download(urls, dest)
        rest, _ = self.assert_probes(self.download_log(result), delays)
        self.assert_attempts(result, rest, dest, [urls[1], wget_status(8), urls[0]], got=urls[0])
        self.assertEqual(os.listdir(dest), [IMAGE_NAME])
        self.assert_image(dest)
        self.assert_dot_progress(result.progress, IMAGE_SIZE)
        self.assertEqual(result.mirror_requests,
                         [{(f"/fw/{IMAGE_NAME}", 200)}, {(f"/404/fw/{IMAGE_NAME}", 404)}, set()])

    @measures_round_trips
    def test_every_mirror_failing(self):
        # Without the completion test's care, the partial image left by an
        # earlier run would pass for the firmware.
        partial = self.image[:IMAGE_SIZE // 3]
        ways = ("404", "refused", "404")
        self.answer_pings(STANDARD_DELAYS)
        part = f"{IMAGE_NAME}.part"
        for name, in_place in (("nothing in place", None), ("partial image in place", partial)):
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                if in_place:
                    (dest / part).write_bytes(in_place)
                urls = [image_url(mirror, how) for mirror, how in zip(MIRRORS, ways)]
                result = self.download(urls, dest)
                rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS)
                self.assert_attempts(result, rest, dest, [urls[1], wget_status(4),
                                                          urls[2], wget_status(8),
                                                          urls[0], wget_status(8)])
                # The empty partial of a wget that got nothing does not stay.
                self.assertEqual(os.listdir(dest), [part] if in_place else [])
                if in_place:
                    self.assertEqual((dest / part).read_bytes(), in_place)
                # Emptied at each attempt; a quiet wget writes nothing on failure.
                self.assertEqual(result.progress, b"")
                self.assertEqual(result.mirror_requests,
                                 [{(f"/404/fw/{IMAGE_NAME}", 404)}, set(),
                                  {(f"/404/fw/{IMAGE_NAME}", 404)}])

    @waits_on_timers
    @measures_round_trips
    def test_silent_mirrors_cost_one_wait_in_all(self):
        delays = (40, SILENT, SILENT)
        self.answer_pings(delays)
        dest = harness.new_work_dir("dest")
        urls = [image_url(m) for m in MIRRORS]
        start = time.monotonic()
        result = self.download(urls, dest)
        elapsed = time.monotonic() - start
        rest, _ = self.assert_probes(self.download_log(result), delays)
        self.assert_attempts(result, rest, dest, [urls[0]], got=urls[0])
        self.assert_image(dest)
        self.assertLess(elapsed, ONE_SILENT_MIRROR_S)

    @measures_round_trips
    def test_server_whose_name_never_resolves_ranks_as_silent_after_three_probes(self):
        # Each probe looks the name up anew, 1 s after the last one failed:
        # the phase lasts two pauses, and the mirrors probed beside it
        # measure their round trips as if alone.
        unresolvable = "nowhere.invalid"
        self.answer_pings(STANDARD_DELAYS)
        dest = harness.new_work_dir("dest")
        urls = [image_url(m) for m in MIRRORS]
        servers = [f"http://{unresolvable}/firmware", *SERVER_URLS[1:]]
        start = time.monotonic()
        result = self.download(urls, dest, servers=servers)
        elapsed = time.monotonic() - start
        entries = self.download_log(result)
        # The name is logged once, with the resolver's reason, before the
        # servers' round trips.
        self.assertEqual(entries[0][0], "get_firmware", entries)
        self.assertRegex(entries[0][1], rf"^error: {re.escape(unresolvable)} does not resolve: \S")
        self.assertEqual(sum("does not resolve" in message for _, message in entries), 1, entries)
        probes = [PROBE_ENTRY.fullmatch(message) for _, message in entries[1:4]]
        self.assertTrue(all(probes), entries)
        self.assertEqual([(int(m[1]), m[2], int(m[3])) for m in probes],
                         [(0, unresolvable, 0), (1, MIRRORS[1], 1), (2, MIRRORS[2], 2)])
        times = [int(m[4]) for m in probes]
        self.assertEqual(times[0], SILENT_REPLY_TIME, times)
        for mirror in (1, 2):
            self.assert_reply_time(mirror, times[mirror], STANDARD_DELAYS[mirror], times)
        self.assert_attempts(result, entries[4:], dest, [urls[1]], got=urls[1])
        self.assert_image(dest)
        self.assertGreaterEqual(elapsed, 1.8)

    def test_name_listed_twice_that_never_resolves_is_logged_once(self):
        # Two servers of the same name (with and without a user part and a
        # port), and a name whose URL holds no host at all: the name is
        # said once, the empty host is never looked up.
        unresolvable = "nowhere.invalid"
        self.answer_pings((SILENT, SILENT, SILENT))
        dest = harness.new_work_dir("dest")
        urls = [image_url(m) for m in MIRRORS]
        servers = [f"http://{unresolvable}/firmware", f"HTTPS://fw@{unresolvable}:8443/",
                   "ftp://[]/"]
        result = self.download(urls, dest, servers=servers)
        entries = self.download_log(result)
        self.assertRegex(entries[0][1], rf"^error: {re.escape(unresolvable)} does not resolve: \S")
        self.assertEqual([message for _, message in entries[1:4]],
                         [f"download server[0] = {unresolvable}, reply_time[0] = 500",
                          f"download server[1] = {unresolvable}, reply_time[1] = 500",
                          "download server[2] = , reply_time[2] = 500"])
        self.assertEqual(sum("does not resolve" in message for _, message in entries), 1, entries)
        self.assert_attempts(result, entries[4:], dest, [urls[0]], got=urls[0])
        self.assert_image(dest)

    @measures_round_trips
    def test_mirrors_probed_together_rank_as_one_after_another(self):
        # Logged in index order, each with its own round trip, whatever
        # order the answers came in.
        delays = (30, KERNEL, 15)
        self.answer_pings(delays)
        dest = harness.new_work_dir("dest")
        urls = [image_url(m) for m in MIRRORS]
        result = self.download(urls, dest)
        rest, _ = self.assert_probes(self.download_log(result), delays)
        self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1])
        self.assert_image(dest)

    def test_no_servers_no_probe_no_download(self):
        self.answer_pings(STANDARD_DELAYS)
        dest = harness.new_work_dir("dest")
        result = self.download([image_url(m) for m in MIRRORS], dest, servers=[])
        self.assertEqual(self.download_log(result), [])
        self.assertEqual(result.messages(DRIVER),
                         ["online_build_num = 101", "local_version(4.3.6) < online_version(4.4.0)"])
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.wget_runs, [])
        self.assertIsNone(result.progress)
        self.assertEqual(os.listdir(dest), [])
        self.assertEqual(result.mirror_requests, [set(), set(), set()])

    @measures_round_trips
    def test_sub_millisecond_mirrors_count_as_one_millisecond(self):
        delays = (KERNEL, KERNEL, KERNEL)
        self.answer_pings(delays)
        dest = harness.new_work_dir("dest")
        urls = [image_url(m) for m in MIRRORS]
        result = self.download(urls, dest)
        rest, times = self.assert_probes(self.download_log(result), delays)
        # The best of the three is the kernel's own sub-millisecond answer,
        # and the first of the best is tried.
        self.assertEqual(min(times), 1, times)
        best = times.index(1)
        self.assert_attempts(result, rest, dest, [urls[best]], got=urls[best])
        self.assertEqual(os.listdir(dest), [IMAGE_NAME])
        self.assert_image(dest)

    @measures_round_trips
    def test_unlisted_server_is_not_probed_and_its_url_ranks_first(self):
        # Two servers for three URLs: the third URL keeps reply time 0, and
        # 0 wins the second pass once the first has found a usable one.
        self.answer_pings(STANDARD_DELAYS)
        dest = harness.new_work_dir("dest")
        urls = [image_url(MIRRORS[0]), image_url(MIRRORS[1]), image_url(MIRRORS[2], "404")]
        result = self.download(urls, dest, servers=SERVER_URLS[:2])
        rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS[:2])
        self.assert_attempts(result, rest, dest, [urls[2], wget_status(8), urls[1]], got=urls[1])
        self.assert_image(dest)

    @measures_round_trips
    def test_downloads_whatever_the_comparison_found(self):
        self.answer_pings(STANDARD_DELAYS)
        urls = [image_url(m) for m in MIRRORS]
        for name, version, build, driver_messages in (
                ("published is older", "4.5.0", "100",
                 ["online_build_num = 101", "local_version(4.5.0) >= online_version(4.4.0): current"]),
                ("published is the same", "4.4.0", "101",
                 ["online_build_num = 101"] * 2
                 + ["local_build_num(101) >= online_build_num(101): current"]),
                ("published is newer", "4.3.6", "100",
                 ["online_build_num = 101", "local_version(4.3.6) < online_version(4.4.0)"])):
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                result = self.download(urls, dest, version=version, build=build)
                self.assertEqual(result.messages(DRIVER), driver_messages)
                rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS)
                self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1])
                self.assert_image(dest)

    @measures_round_trips
    def test_wget_runs_with_the_effective_user_id_the_program_started_with(self):
        self.answer_pings(STANDARD_DELAYS)
        dest = harness.new_work_dir("dest")
        os.chown(dest, USER, USER)
        urls = [image_url(m) for m in MIRRORS]
        result = self.download(urls, dest, wrapper=EFFECTIVE_1000, before=GRANT_LOG_AND_PROGRESS,
                               untraceable=True)
        self.assertEqual(result.before_status, 0, result.before_output)
        # The probes could still raise their privilege: real times, not 500.
        rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS)
        self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1], euid=USER)
        self.assertEqual([run["uid"] for run in result.wget_runs], [0])
        self.assert_image(dest)
        self.assertEqual(os.stat(dest / IMAGE_NAME).st_uid, USER)

    # ------------------------------------------- misbehaving servers, leftovers

    def test_misbehaving_mirrors_and_folders(self):
        # Mirror 1 answers first and misbehaves (its URL is the row's), mirror
        # 2 is the good one behind it and mirror 0 answers 404. Each row: what
        # the folder holds before the run (prepare(work) gives the destination
        # and the run's options), mirror 1's URL, the attempts' entries
        # ("run": a wget run on mirror 1's URL, "next": on mirror 2's, else an
        # entry), the name printed (None: nothing), what the folder then
        # holds, and further checks.
        image, head = self.image, self.image[:IMAGE_SIZE // 3]
        oversized = self.image + os.urandom(1000)
        # Without a digest nothing can tell the mix of an old partial and a
        # republished image from the image: the program names it.
        mix = head + self.republished[len(head):]
        shorter_partial = self.image[:SHORTER_SIZE + 1000]
        junk = os.urandom(len(head))
        size = str(IMAGE_SIZE)
        part = f"{IMAGE_NAME}.part"
        Row = collections.namedtuple(
            "Row", "name prepare url steps printed final left check sha256 size",
            defaults=(IMAGE_NAME, None, None, None, False, None))

        def in_folder(files):
            def prepare(work):
                dest = work / "dest"
                dest.mkdir()
                for name, content in files.items():
                    (dest / name).write_bytes(content)
                return dest, {}
            return prepare

        def part_link(work):
            (work / "outside").write_bytes(b"outside\n")
            (work / "dest").mkdir()
            (work / "dest" / part).symlink_to(work / "outside")
            return work / "dest", {}

        def part_folder(work):
            (work / "dest" / part).mkdir(parents=True)
            return work / "dest", {}

        def linked_folder(work):
            # The image's name is a second link of a file outside the folder.
            (work / "real").mkdir()
            (work / "passwd").write_bytes(b"root:x:0:0\n")
            os.link(work / "passwd", work / "real" / IMAGE_NAME)
            (work / "dest").symlink_to("real")
            return work / "dest", {}

        def small_file_system(work):
            dest = work / "dest"
            dest.mkdir()
            return dest, {"before": f"mount -t tmpfs -o size={SMALL_FS} cnf-small {dest}",
                          "collect": [str(dest)]}

        def part_hard_link(work):
            # A second link of a file outside the folder: wget -c would
            # append to that file.
            (work / "outside").write_bytes(head)
            (work / "dest").mkdir()
            os.link(work / "outside", work / "dest" / part)
            return work / "dest", {}

        def part_of_another_user(work):
            (work / "dest").mkdir()
            (work / "dest" / part).write_bytes(head)
            os.chown(work / "dest" / part, USER, USER)
            return work / "dest", {}

        def name_folder(work):
            (work / "dest" / IMAGE_NAME).mkdir(parents=True)
            return work / "dest", {}

        def logged_size(text):
            def check(work, dest, result):
                self.assertEqual(result.messages("Get_New_Fw_Info")[-1], f"size = {text}")
            return check

        def unchanged(path, content):
            def check(work, dest, result):
                self.assertEqual((work / path).read_bytes(), content)
            return check

        def fetched_whole(work, dest, result):
            self.assertEqual(result.mirror_requests[1], {(f"/fw/{IMAGE_NAME}", 200)})

        def continued_then_whole(work, dest, result):
            self.assertEqual(result.mirror_log[1], [("GET", f"/fw/{IMAGE_NAME}", 206),
                                                    ("GET", f"/fw/{IMAGE_NAME}", 200)])

        def both(*checks):
            def check(work, dest, result):
                for one in checks:
                    one(work, dest, result)
            return check

        longest_url = f"http://{MIRRORS[1]}/names/{LONGEST_NAME_IN_URL}"
        too_long_url = f"http://{MIRRORS[1]}/names/{TOO_LONG_NAME}"
        ok = lambda how="ok": image_url(MIRRORS[1], how)
        rows = (
            Row("416 on an oversized partial", in_folder({part: oversized}), ok(),
                ["run", "stale", "run"]),
            Row("complete partial of an earlier run fetched again", in_folder({part: image}), ok(),
                ["run", "stale", "run"]),
            Row("server ignoring Range continues the partial", in_folder({part: head}),
                ok("norange"), ["run"]),
            Row("server ignoring Range with an oversized partial", in_folder({part: oversized}),
                ok("norange"), ["run", "stale", "run"]),
            Row("republished shorter than the partial", in_folder({part: shorter_partial}),
                ok("shorter"), ["run", "stale", "run"], final=self.shorter),
            Row("republished longer: the partial continues", in_folder({part: head}),
                ok("republished"), ["run"], final=mix),
            Row("earlier image without a digest fetched again whole", in_folder({IMAGE_NAME: image}),
                ok(), ["run"], check=fetched_whole),
            Row("redirect to another name", in_folder({}), ok("redirect"), ["run"],
                printed=REDIRECTED_NAME),
            Row("long signed query", in_folder({}), ok("signed"), ["run"]),
            Row("long name in the URL", in_folder({}), longest_url, ["run"], printed=LONGEST_NAME),
            Row("name over 200 bytes refused", in_folder({}), too_long_url,
                [failed(f"file name longer than 200 bytes in {too_long_url}"), "next"]),
            Row("Content-Disposition naming a file in the folder", in_folder({KEPT_NAME: KEPT}),
                ok("disposition"), ["run"], left=[IMAGE_NAME, KEPT_NAME],
                check=lambda work, dest, result: self.assertEqual(
                    (dest / KEPT_NAME).read_bytes(), KEPT)),
            Row("symbolic link as the partial", part_link, ok(), ["stale", "run"],
                check=unchanged("outside", b"outside\n")),
            Row("folder as the partial", part_folder, ok(), ["not regular"] * 3, printed=None,
                left=[part]),
            Row("destination a link to a folder holding a file of the image's name",
                linked_folder, ok(), ["run"], check=unchanged("passwd", b"root:x:0:0\n")),
            Row("junk partial of a broken mirror, then a good one", in_folder({}), ok("broken"),
                ["run", wget_status(8), "next", "mismatch", "next"], sha256=True),
            Row("endless body on a small file system", small_file_system, ok("endless"),
                ["run", wget_status(3), "no space", "next"]),
            # A published size.
            Row("size published and met", in_folder({}), ok(), ["run"], size=size,
                check=logged_size(size)),
            Row("size with leading zeros", in_folder({}), ok(), ["run"], size="000" + size,
                check=logged_size("000" + size)),
            Row("mirror sending more than the size", in_folder({}), ok("republished"),
                ["run", "over", "next"], size=size),
            Row("mirror sending more than the size, sha256 published", in_folder({}),
                ok("republished"), ["run", "over", "next"], size=size, sha256=True),
            Row("endless body stopped at the size", in_folder({}), ok("endless"),
                ["run", "over", "next"], size=size),
            Row("mirror ending early with success: the shorter partial continued",
                in_folder({}), ok("shorter"), ["run", "short", "next"], size=size,
                final=self.shorter + image[SHORTER_SIZE:]),
            Row("mirror ending early with success, sha256 published", in_folder({}),
                ok("shorter"), ["run", "short", "next", "mismatch", "next"], size=size,
                sha256=True),
            Row("earlier partial longer than the size", in_folder({part: oversized}), ok(),
                ["stale", "run"], size=size, check=fetched_whole),
            Row("earlier image of another length than the size", in_folder({IMAGE_NAME: image}),
                ok(), ["run", "long", "next", "long", "first", wget_status(8)], printed=None,
                left=[IMAGE_NAME, part], size=str(IMAGE_SIZE + 1), sha256=True,
                check=unchanged(f"dest/{IMAGE_NAME}", image)),
            # The digest taken while wget writes.
            Row("server ignoring Range, partial present, sha256 published",
                in_folder({part: head}), ok("norange"), ["run"], size=size, sha256=True),
            Row("junk partial continued, then fetched whole once", in_folder({part: junk}),
                ok(), ["run", "mismatch", "run"], size=size, sha256=True,
                check=continued_then_whole),
            # The partial is the program's own.
            Row("partial hard-linked to a file outside the folder", part_hard_link, ok(),
                ["stale", "run"], check=both(unchanged("outside", head), fetched_whole)),
            Row("partial owned by another user", part_of_another_user, ok(), ["stale", "run"],
                check=fetched_whole),
            Row("image's name a folder", name_folder, ok(), ["folder"] * 3, printed=None,
                left=[IMAGE_NAME]),
        )
        # A long table: the responders must outlive it.
        self.answer_pings(RANKED_DELAYS, requests=len(rows), lifetime=600)
        for row in rows:
            with self.subTest(row.name):
                work = harness.new_work_dir("misbehaving")
                dest, options = row.prepare(work)
                urls = [image_url(MIRRORS[0], "404"), row.url, image_url(MIRRORS[2])]
                result = self.download(urls, dest, sha256=self.sha256 if row.sha256 else None,
                                       size=row.size, **options)
                self.assertEqual(result.before_status, 0 if "before" in options else None,
                                 result.before_output)
                rest = self.assert_ranked(result)
                name = row.printed or IMAGE_NAME
                entries = {"run": urls[1], "next": urls[2], "first": urls[0],
                           "stale": stale(dest, name), "mismatch": mismatch(dest, name),
                           "no space": no_space(dest, name),
                           "not regular": not_regular(dest, name),
                           "folder": failed(f"{dest}/{name} is a folder")}
                if row.size:
                    published = int(row.size)
                    entries["over"] = failed(
                        f"{dest}/{name}.part over the published size {published}")
                    entries["short"] = failed(f"{dest}/{name}.part is {SHORTER_SIZE} bytes, "
                                              f"the catalogue says {published}")
                    entries["long"] = failed(f"{dest}/{name}.part is {IMAGE_SIZE} bytes, "
                                             f"the catalogue says {published}")
                expected = [entries.get(step, step) if isinstance(step, str) else step
                            for step in row.steps]
                got = None
                if row.printed:
                    got = urls[2] if "next" in row.steps else urls[1]
                self.assert_attempts(result, rest, dest, expected, got=got, name=name)
                self.assertEqual(result.listing(str(dest)), sorted(row.left or [row.printed]))
                if row.printed:
                    self.assertEqual(result.read(str(dest / row.printed)), row.final or image)
                if row.check:
                    row.check(work, dest, result)

    # ---------------------------------------- the partial's and image's mode

    def test_partial_and_image_never_writable_by_group_or_others(self):
        # Mirror 1 answers first. Each row: the mask the program is started
        # with, the files in place (name: (content, mode)), whether an early
        # writer of the folder's group waits for the partial, mirror 1's URL,
        # the attempts' entries ("run": a wget run on mirror 1's URL), the
        # requests mirror 1 gets, the image's mode. The folder is root's, of
        # the writer's group, and new files take that group (set-group-ID).
        part = f"{IMAGE_NAME}.part"
        path = f"/fw/{IMAGE_NAME}"
        head = self.image[:IMAGE_SIZE // 3]
        Row = collections.namedtuple("Row", "name mask files writer how steps requests mode")
        rows = (
            Row("umask 002", 0o002, {}, False, "ok", ["run"], [("GET", path, 200)], 0o644),
            Row("umask 000", 0o000, {}, False, "ok", ["run"], [("GET", path, 200)], 0o644),
            Row("umask 077 stays narrower", 0o077, {}, False, "ok", ["run"],
                [("GET", path, 200)], 0o600),
            Row("umask 002 and an early writer of the folder's group", 0o002, {}, True, "slow",
                ["run"], [("GET", f"/rate/{SLOW_RATE}{path}", 200)], 0o644),
            Row("leftover partial that others can write", 0o022, {part: (head, 0o666)}, False,
                "ok", ["stale", "run"], [("GET", path, 200)], 0o644),
            Row("leftover partial that the folder's group can write", 0o022,
                {part: (head, 0o664)}, False, "ok", ["stale", "run"], [("GET", path, 200)],
                0o644),
            Row("earlier matching image that others can write", 0o022,
                {IMAGE_NAME: (self.image, 0o666)}, False, "ok", ["run"], [("GET", path, 200)],
                0o644),
        )
        self.answer_pings(RANKED_DELAYS, requests=len(rows))
        for row in rows:
            with self.subTest(row.name):
                work = harness.new_work_dir("mode")
                dest = work / "dest"
                dest.mkdir()
                os.chown(dest, 0, USER)
                dest.chmod(0o2755)
                for name, (content, mode) in row.files.items():
                    (dest / name).write_bytes(content)
                    (dest / name).chmod(mode)
                options = {}
                if row.writer:
                    script = work / "early-writer.py"
                    script.write_text(EARLY_WRITER_SCRIPT)
                    writer = shlex.join([*NO_PRIVILEGES, SPY_PYTHON, str(script),
                                         str(dest / part)])
                    options["before"] = f"{writer} > {work / 'writer.out'} 2>&1 &"
                urls = [image_url(MIRRORS[0], "404"), image_url(MIRRORS[1], row.how),
                        image_url(MIRRORS[2])]
                result = self.download(urls, dest, sha256=self.sha256,
                                       wrapper=with_umask(row.mask), **options)
                rest = self.assert_ranked(result)
                entries = {"run": urls[1], "stale": stale(dest)}
                self.assert_attempts(result, rest, dest, [entries[s] for s in row.steps],
                                     got=urls[1])
                self.assertEqual(result.mirror_log[1], row.requests)
                self.assertEqual(os.listdir(dest), [IMAGE_NAME])
                self.assert_image(dest)
                self.assertEqual(stat_mode(dest / IMAGE_NAME), row.mode)
                if row.writer:
                    self.assertEqual(result.before_status, 0, result.before_output)
                    self.assertEqual((work / "writer.out").read_text(), "open: EACCES\n")

    # ------------------------------------------------------ published digest

    def test_image_is_checked_against_the_published_digest(self):
        # name, how each mirror serves, the digest's text, the attempts'
        # entries (a URL for its wget run), the URL whose image is printed
        upper = self.sha256.upper()
        urls = {how: [image_url(m, how) for m in MIRRORS] for how in ("ok", "corrupt")}
        ok, bad = urls["ok"], urls["corrupt"]
        rows = (
            ("matching digest", ok, self.sha256, [ok[1]], ok[1]),
            ("matching digest in upper case", ok, upper, [ok[1]], ok[1]),
            ("corrupt image on the fastest mirror", [ok[0], bad[1], ok[2]], self.sha256,
             [bad[1], "mismatch", ok[2]], ok[2]),
            ("every mirror corrupt", bad, self.sha256,
             [bad[1], "mismatch", bad[2], "mismatch", bad[0], "mismatch"], None),
        )
        self.answer_pings(RANKED_DELAYS)
        for name, served, sha256, attempts, got in rows:
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                result = self.download(served, dest, sha256=sha256)
                self.assertEqual(result.messages("Get_New_Fw_Info")[-1], f"sha256 = {sha256}")
                rest = self.assert_ranked(result)
                self.assert_attempts(result, rest, dest,
                                     [mismatch(dest) if a == "mismatch" else a for a in attempts],
                                     got=got)
                self.assertEqual(os.listdir(dest), [IMAGE_NAME] if got else [])
                if got:
                    self.assert_image(dest)

    def test_malformed_digest_or_size_downloads_nothing(self):
        good = self.sha256
        not_hex = (RANKER, "error: sha256 is not 64 hex digits")
        not_count = (RANKER, "error: size is not a byte count")
        # name, sha256, size, the refusal
        rows = (
            ("63 digits", good[1:], None, not_hex),
            ("65 digits", good + "0", None, not_hex),
            ("a non-hex digit", good[:-1] + "g", None, not_hex),
            ("blanks around the digest", f" {good} ", None, not_hex),
            ("empty digest", "", None, not_hex),
            ("size zero", good, "0", not_count),
            ("size 2^63", good, "9223372036854775808", not_count),
            ("size with a sign", good, "+3500000", not_count),
            ("size with a minus", good, "-1", not_count),
            ("blanks around the size", good, f" {IMAGE_SIZE} ", not_count),
            ("size with a unit", good, f"{IMAGE_SIZE}B", not_count),
            ("size in hexadecimal", good, "0x358a0", not_count),
            ("size as a fraction", good, "3.5e6", not_count),
            ("empty size", good, "", not_count),
        )
        self.answer_pings(RANKED_DELAYS)
        for name, sha256, size, refusal in rows:
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                result = self.download([image_url(m) for m in MIRRORS], dest, sha256=sha256,
                                       size=size)
                if size is not None:
                    self.assertEqual(result.messages("Get_New_Fw_Info")[-1], f"size = {size}")
                # Refused before any server is probed.
                self.assertEqual(self.download_log(result), [refusal])
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.wget_runs, [])
                self.assertIsNone(result.progress)
                self.assertEqual(os.listdir(dest), [])
                self.assertEqual(result.mirror_requests, [set(), set(), set()])

    def test_leftover_is_judged_by_the_digest(self):
        # name, the files in place before the run, the attempts' entries (a
        # mirror's index for a wget run on it), what each mirror was asked,
        # whether the file in place becomes the image as it was
        path = f"/fw/{IMAGE_NAME}"
        part = f"{IMAGE_NAME}.part"
        rows = (
            # wget -c asks only for the bytes after the end, and gets none.
            ("complete partial that matches", {part: self.image}, [1],
             [[], [("GET", path, 416)], []], True),
            ("complete partial of other content", {part: bytes(self.corrupt)}, [1, "stale", 1],
             [[], [("GET", path, 416), ("GET", path, 200)], []], False),
            ("partial image continued", {part: self.image[:IMAGE_SIZE // 3]}, [1],
             [[], [("GET", path, 206)], []], False),
            # The partial of an image published earlier under the same name,
            # or junk: fetched again whole from the same mirror.
            ("partial of another image fetched again whole", {part: os.urandom(IMAGE_SIZE // 3)},
             [1, "mismatch", 1], [[], [("GET", path, 206), ("GET", path, 200)], []], False),
            # An image an earlier run printed: no download at all.
            ("earlier image that matches", {IMAGE_NAME: self.image}, ["earlier"],
             [[], [], []], True),
            ("earlier image of other content replaced", {IMAGE_NAME: bytes(self.corrupt)}, [1],
             [[], [("GET", path, 200)], []], False),
        )
        self.answer_pings(RANKED_DELAYS)
        urls = [image_url(m) for m in MIRRORS]
        for name, in_place, attempts, mirror_log, kept in rows:
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                for file, content in in_place.items():
                    (dest / file).write_bytes(content)
                before = os.stat(dest / next(iter(in_place)))
                result = self.download(urls, dest, sha256=self.sha256)
                rest = self.assert_ranked(result)
                entries = {"stale": stale(dest), "mismatch": mismatch(dest),
                           "earlier": (FETCHER, f"{dest}/{IMAGE_NAME} matches sha256, "
                                                "not fetched again")}
                self.assert_attempts(result, rest, dest,
                                     [entries[a] if a in entries else urls[a] for a in attempts],
                                     got=urls[1])
                self.assertEqual(result.mirror_log, mirror_log)
                self.assertEqual(os.listdir(dest), [IMAGE_NAME])
                self.assert_image(dest)
                after = os.stat(dest / IMAGE_NAME)
                self.assertEqual((after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns),
                                 kept)

    @waits_on_timers
    def test_trickling_mirror_is_left_after_a_minute_of_no_progress(self):
        # The one slow case: a byte a second never trips wget's read
        # time-out. The trickle's bytes stay in the partial and the next
        # mirror goes on from them.
        self.answer_pings(RANKED_DELAYS)
        dest = harness.new_work_dir("dest")
        urls = [image_url(MIRRORS[0], "404"), image_url(MIRRORS[1], "trickle"),
                image_url(MIRRORS[2])]
        result = self.download(urls, dest)
        rest = self.assert_ranked(result)
        self.assert_attempts(result, rest, dest, [urls[1], stalled(urls[1]), urls[2]],
                             got=urls[2])
        self.assert_image(dest)
        self.assertEqual(result.mirror_log[2], [("GET", f"/fw/{IMAGE_NAME}", 206)])

    @waits_on_timers
    def test_drip_mirror_is_left_at_its_deadline(self):
        # The drip gains more than 1 KiB a minute, so only the deadline ends
        # it, a little after a minute; the next mirror goes on from its
        # bytes, which stay. With and without the digest taken meanwhile.
        self.answer_pings(RANKED_DELAYS, requests=4)
        drip_url = f"http://{MIRRORS[1]}/rate/{DRIP_RATE}/drip/{DRIP_NAME}"
        urls = [f"http://{MIRRORS[0]}/404/drip/{DRIP_NAME}", drip_url,
                f"http://{MIRRORS[2]}/drip/{DRIP_NAME}"]
        sha256 = hashlib.sha256(self.drip).hexdigest()
        for name, digest in (("size alone", None), ("size and sha256", sha256)):
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                start = time.monotonic()
                result = self.download(urls, dest, size=str(DRIP_SIZE), sha256=digest)
                elapsed = time.monotonic() - start
                rest = self.assert_ranked(result)
                self.assertEqual(len(rest), 5, rest)
                m = DRIP_ENTRY.fullmatch(rest[1][1])
                self.assertIsNotNone(m, rest)
                self.assertEqual((rest[1][0], m[1], int(m[3])),
                                 (FETCHER, f"{dest}/{DRIP_NAME}.part", DRIP_SIZE))
                # 60.1 s allowed, looked at every 2 s at the most.
                self.assertIn(int(m[4]), (60, 61, 62))
                dripped = int(m[2])
                self.assertGreater(dripped, 1024)
                self.assertLess(dripped, DRIP_SIZE)
                self.assert_attempts(result, rest[:1] + rest[2:], dest, [urls[1], urls[2]],
                                     got=urls[2], name=DRIP_NAME)
                self.assertEqual(result.mirror_log[2], [("GET", f"/drip/{DRIP_NAME}", 206)])
                self.assertEqual((dest / DRIP_NAME).read_bytes(), self.drip)
                self.assertLess(elapsed, 90)

    def test_percent_encoded_names_decoded_once(self):
        rows = (
            ("%20 decoded to a blank", "my%20image.bin", "my image.bin", "my image.bin"),
            ("%41 decoded to a letter", "%41BC.bin", "ABC.bin", "ABC.bin"),
            ("%2F kept escaped", "a%2Fb.bin", "a/b.bin", "a%2Fb.bin"),
            ("%2541 decoded to %41", "x%2541.bin", "x%41.bin", "x%41.bin"),
            ("query left out of the name", "query.bin?v=2&p=a/b", "query.bin", "query.bin"),
        )
        self.answer_pings(RANKED_DELAYS)
        for name, in_url, served, saved in rows:
            with self.subTest(name):
                path = self.mirror_root / "names" / served
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(self.image)
                dest = harness.new_work_dir("dest")
                urls = [image_url(MIRRORS[0], "404"), f"http://{MIRRORS[1]}/names/{in_url}",
                        image_url(MIRRORS[2], "404")]
                result = self.download(urls, dest)
                rest = self.assert_ranked(result)
                self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1], name=saved)
                self.assertEqual(os.listdir(dest), [saved])
                self.assert_image(dest, saved)

    def test_failed_attempts_say_why(self):
        # Causes that do not come from a server; 404, refused, no file and
        # stall are shown above.
        only_curl = harness.new_work_dir("only-curl")
        (only_curl / "curl").symlink_to(shutil.which("curl"))
        rows = (
            ("progress file that cannot be opened",
             {"before": "mount -o remount,ro /usr/share/updater"}, False,
             failed(f"progress file {harness.PROGRESS_PATH} not opened: Read-only file system")),
            ("no wget on the search path", {"path": str(only_curl), "path_prepend": ()}, True,
             failed("wget not started: No such file or directory")),
        )
        self.answer_pings(RANKED_DELAYS)
        urls = [image_url(m) for m in MIRRORS]
        for name, options, invoked, reason in rows:
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                result = self.download(urls, dest, **options)
                rest = self.assert_ranked(result)
                expected = []
                for url in (urls[1], urls[2], urls[0]):
                    if invoked:
                        expected.append((FETCHER, "download fw " + command_text(dest, url)))
                    expected.append(reason)
                self.assertEqual(rest, expected)
                self.assertEqual(result.wget_runs, [])
                self.assertEqual(result.stdout, b"")
                self.assertEqual(os.listdir(dest), [])

    # --------------------------------------------------------- destinations

    def test_destinations(self):
        self.answer_pings(RANKED_DELAYS)
        urls = [image_url(m) for m in MIRRORS]
        as_user = {"wrapper": EFFECTIVE_1000, "before": GRANT_LOG_AND_PROGRESS,
                   "untraceable": True}

        def plain_file(work):
            (work / "dest").write_bytes(b"not a folder\n")
            return work / "dest", {}

        def missing_folder(work):
            return work / "missing" / "dest", {}

        def link_to_folder(work):
            (work / "real").mkdir()
            (work / "dest").symlink_to("real")
            return work / "dest", {}

        def unwritable_folder(work):
            (work / "dest").mkdir()
            return work / "dest", as_user

        def folder_locked_elsewhere(work):
            (work / "dest").mkdir()
            fd = os.open(work / "dest", os.O_RDONLY | os.O_DIRECTORY)
            self.addCleanup(os.close, fd)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return work / "dest", {}

        rows = (
            ("plain file", plain_file, "dest folder {} is not a folder"),
            ("missing folder", missing_folder, None),
            ("link to a folder", link_to_folder, None),
            ("unwritable folder", unwritable_folder, "dest folder {} is not writable: Permission denied"),
            ("folder locked by another run", folder_locked_elsewhere, "dest folder {} is busy"),
        )
        for name, make, refusal in rows:
            with self.subTest(name):
                work = harness.new_work_dir("destination")
                dest, options = make(work)
                before = sorted(os.listdir(work))
                result = self.download(urls, dest, **options)
                rest = self.assert_ranked(result)
                if refusal:
                    self.assertEqual(rest, [(RANKER, refusal.format(dest))])
                    self.assertEqual(result.wget_runs, [])
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(sorted(os.listdir(work)), before)
                    if dest.is_file():
                        self.assertEqual(dest.read_bytes(), b"not a folder\n")
                    else:
                        self.assertEqual(os.listdir(dest), [])
                else:
                    self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1])
                    self.assertEqual(os.listdir(dest), [IMAGE_NAME])
                    self.assert_image(dest)

    # ------------------------------------------------------------ processes

    def test_terminating_signal_during_the_catalogue_fetch(self):
        dest = harness.new_work_dir("dest")
        url = self.write_catalogue(SERVER_URLS, [image_url(m) for m in MIRRORS])
        slow = url.replace(f"{CATALOGUE_HOST}/", f"{CATALOGUE_HOST}/rate/{SLOW_CATALOGUE_RATE}/")
        # Every catchable signal whose default action ends the program; the
        # core that SIGQUIT would dump is not wanted in the working folder.
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                       signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE,
                       signal.SIGXCPU, signal.SIGPWR):
            with self.subTest(signal.Signals(signum).name):
                result = run_program([MODEL, DISPLAY_MODEL, slow, "4.3.6", "100", dest],
                                     www=self.www, hosts=self.hosts, netns=self.topology.device,
                                     path_prepend=[self.spy], collect=[SPY_RECORD],
                                     wrapper=["prlimit", "--core=0", "--"],
                                     signal_when=(signum, "requests.log", "GET /rate/"))
                self.assertTrue(result.signalled)
                self.assertEqual(result.status, -signum)
                self.assertEqual((result.stdout, harness.without_emulator_report(result.stderr),
                                  result.log), (b"", b"", []))
                self.note_wget_runs(result)
                self.assertEqual(result.wget_runs, [])

    def slow_run(self, dest, **options):
        """A run whose download from mirror 2 takes several seconds."""
        urls = [image_url(MIRRORS[0], "404"), image_url(MIRRORS[1], "slow"), image_url(MIRRORS[2])]
        return urls, self.download(urls, dest, **options)

    def test_signal_during_the_download(self):
        # SIGTERM: the program ends wget itself. SIGKILL: the system does,
        # and a run started at once goes on from the partial file alone.
        self.answer_pings(RANKED_DELAYS)
        log = self.servers[1].log
        for signum in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal.Signals(signum).name):
                dest = harness.new_work_dir("dest")
                urls, result = self.slow_run(dest, signal_when=(signum, log, "GET /rate/"))
                rest = self.assert_ranked(result)
                self.assert_attempts(result, rest, dest, [urls[1]])
                partial = dest / f"{IMAGE_NAME}.part"
                if partial.exists():
                    self.assertTrue(self.image.startswith(partial.read_bytes()))

                urls, again = self.slow_run(dest)
                rest = self.assert_ranked(again)
                self.assert_attempts(again, rest, dest, [urls[1]], got=urls[1])
                self.assertEqual(os.listdir(dest), [IMAGE_NAME])
                self.assert_image(dest)

    def test_signal_to_the_whole_process_group_during_the_download(self):
        # The updater's session ends, say: SIGHUP to every process of the
        # group. wget is in a group of its own, so only the program gets it,
        # and ends wget itself; a wget that got SIGHUP would go on in the
        # background and write wget-log into the working folder.
        self.answer_pings(RANKED_DELAYS)
        dest = harness.new_work_dir("dest")
        cwd = harness.new_work_dir("cwd")
        urls, result = self.slow_run(dest, cwd=cwd, signal_group=True,
                                     signal_when=(signal.SIGHUP, self.servers[1].log, "GET /rate/"))
        rest = self.assert_ranked(result)
        self.assert_attempts(result, rest, dest, [urls[1]])
        self.assertEqual(os.listdir(cwd), [])
        self.assertEqual(result.progress.count(b"wget-log"), 0)

    def test_closed_standard_error_does_not_lose_the_lock(self):
        # Started with descriptor 2 closed, the folder's lock would take it,
        # and wget's standard error would replace it: wget would run without
        # the lock.
        self.answer_pings(RANKED_DELAYS)
        dest = harness.new_work_dir("dest")
        urls = [image_url(m) for m in MIRRORS]
        result = self.download(urls, dest, wrapper=["/bin/sh", "-c", 'exec 2>&-; exec "$@"', "sh"])
        rest = self.assert_ranked(result)
        self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1])
        self.assert_image(dest)

    def test_image_past_2_gib_continued(self):
        # Sparse files, so that only the last 2 MiB cross the network; 32-bit
        # builds without 64-bit file offsets could not even stat them.
        self.answer_pings(RANKED_DELAYS)
        mirror_file = self.mirror_root / "large" / LARGE_NAME
        tail = os.urandom(LARGE_TAIL)
        if not mirror_file.exists():
            mirror_file.parent.mkdir(exist_ok=True)
            with open(mirror_file, "wb") as f:
                f.truncate(LARGE_SIZE - LARGE_TAIL)
                f.seek(LARGE_SIZE - LARGE_TAIL)
                f.write(tail)
        with open(mirror_file, "rb") as f:
            f.seek(LARGE_SIZE - LARGE_TAIL)
            tail = f.read()
        dest = harness.new_work_dir("dest")
        with open(dest / f"{LARGE_NAME}.part", "wb") as f:
            f.truncate(LARGE_PART_SIZE)
        urls = [image_url(MIRRORS[0], "404"), f"http://{MIRRORS[1]}/large/{LARGE_NAME}",
                image_url(MIRRORS[2], "404")]
        result = self.download(urls, dest)
        rest = self.assert_ranked(result)
        self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1], name=LARGE_NAME)
        self.assertEqual(result.mirror_requests[1], {(f"/large/{LARGE_NAME}", 206)})
        self.assertEqual(os.listdir(dest), [LARGE_NAME])
        with open(dest / LARGE_NAME, "rb") as f:
            self.assertEqual(os.fstat(f.fileno()).st_size, LARGE_SIZE)
            f.seek(LARGE_PART_SIZE)
            self.assertEqual(f.read(), bytes(LARGE_SIZE - LARGE_TAIL - LARGE_PART_SIZE) + tail)

    def test_two_runs_into_one_folder_at_once(self):
        # Two sandboxes share the device's namespace, so the catalogue comes
        # from one server of the test's own instead of one per run.
        self.answer_pings(RANKED_DELAYS)
        server = harness.HttpServer(self.www, "127.0.0.1", SHARED_CATALOGUE_PORT,
                                    netns=self.topology.device)
        self.addCleanup(server.stop)
        dest = harness.new_work_dir("dest")
        urls = [image_url(MIRRORS[0], "404"), image_url(MIRRORS[1], "slow"), image_url(MIRRORS[2])]
        url = self.write_catalogue(SERVER_URLS, urls).replace(
            CATALOGUE_HOST, f"{CATALOGUE_HOST}:{SHARED_CATALOGUE_PORT}")

        def run(_):
            return run_program([MODEL, DISPLAY_MODEL, url, "4.3.6", "100", dest],
                               hosts=self.hosts, netns=self.topology.device,
                               path_prepend=[self.spy], collect=[SPY_RECORD])

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            results = list(pool.map(run, range(2)))
        results.sort(key=lambda result: result.stdout)
        busy, done = results
        # Each responder answered both runs' probes, in either order.
        held = self.answers_held(runs=2)
        for result in results:
            self.assertEqual((result.status, result.stderr, result.timed_out), (0, b"", False))
            self.note_wget_runs(result)
        rest = self.assert_ranked(busy, held)
        self.assertEqual(rest, [(RANKER, f"dest folder {dest} is busy")])
        self.assertEqual((busy.stdout, busy.wget_runs), (b"", []))
        rest = self.assert_ranked(done, held)
        self.assert_attempts(done, rest, dest, [urls[1]], got=urls[1])
        self.assertEqual(os.listdir(dest), [IMAGE_NAME])
        self.assert_image(dest)

    @measures_round_trips
    def test_without_privileges_ping_groups_may_probe(self):
        # No raw socket without root or CAP_NET_RAW; an ICMP datagram socket
        # where ping_group_range admits the group, else no probe at all.
        self.answer_pings(STANDARD_DELAYS)
        urls = [image_url(m) for m in MIRRORS]
        # Outside the range no socket of either kind can be had: said once,
        # with the reason of the datagram socket, the last one sought.
        no_socket = [(RANKER, "error: no ICMP socket: Permission denied")]
        for name, groups, said, delays, tried in (
                ("group inside ping_group_range", PING_GROUPS_OPEN, [], STANDARD_DELAYS, urls[1]),
                ("group outside ping_group_range", PING_GROUPS_CLOSED, no_socket, (SILENT,) * 3,
                 urls[0])):
            with self.subTest(name):
                self.topology.sysctl(self.topology.device, PING_GROUP_RANGE, groups)
                self.addCleanup(self.topology.sysctl, self.topology.device, PING_GROUP_RANGE,
                                PING_GROUPS_CLOSED)
                dest = harness.new_work_dir("dest")
                os.chown(dest, USER, USER)
                result = self.download(urls, dest, wrapper=NO_PRIVILEGES,
                                       before=GRANT_LOG_AND_PROGRESS)
                self.assertEqual(result.before_status, 0, result.before_output)
                entries = self.download_log(result)
                self.assertEqual(entries[:len(said)], said, entries)
                rest, _ = self.assert_probes(entries[len(said):], delays)
                self.assert_attempts(result, rest, dest, [tried], got=tried, euid=USER)
                self.assertEqual([run["uid"] for run in result.wget_runs], [USER])
                self.assert_image(dest)

    def ipv6_servers(self):
        """The servers and image URLs: the first mirror by its IPv4 name,
        the second by its IPv6 literal (with a port), the third by a name
        with its IPv6 address alone."""
        literal = f"[{self.topology.hosts[1].address6}]"
        servers = [SERVER_URLS[0], f"http://{literal}:80/firmware", f"ftp://{IPV6_NAME}"]
        urls = [image_url(MIRRORS[0]), image_url(literal), image_url(IPV6_NAME)]
        return servers, urls

    def ipv6_probes(self, entries):
        """The probe entries of ipv6_servers(): per server the host logged
        and the reply time."""
        probes = [PROBE_ENTRY.fullmatch(message) for _, message in entries[:3]]
        self.assertTrue(all(probes), entries)
        self.assertEqual([(int(m[1]), m[2], int(m[3])) for m in probes],
                         [(0, MIRRORS[0], 0), (1, self.topology.hosts[1].address6, 1),
                          (2, IPV6_NAME, 2)])
        return [int(m[4]) for m in probes]

    @measures_round_trips
    def test_ipv4_and_ipv6_servers_ranked_together(self):
        # Each measured over its family within the same bound, and the
        # image taken from the fastest over IPv6.
        self.answer_pings(RANKED_DELAYS, ipv6={1, 2})
        servers, urls = self.ipv6_servers()
        dest = harness.new_work_dir("dest")
        result = self.download(urls, dest, servers=servers)
        entries = self.download_log(result)
        times = self.ipv6_probes(entries)
        for mirror in range(3):
            self.assert_reply_time(mirror, times[mirror], RANKED_DELAYS[mirror], times)
        self.assert_attempts(result, entries[3:], dest, [urls[1]], got=urls[1])
        self.assertIn((f"/fw/{IMAGE_NAME}", 200), result.mirror_requests[1])
        self.assert_image(dest)

    @measures_round_trips
    def test_without_an_icmpv6_socket_ipv4_servers_are_still_measured(self):
        # Said once; the IPv6 servers rank as silent and the IPv4 one,
        # measured, is the best.
        self.answer_pings(RANKED_DELAYS, ipv6={1, 2})
        servers, urls = self.ipv6_servers()
        protocols = harness.new_work_dir("protocols") / "protocols"
        with open("/etc/protocols", encoding="utf-8") as f:
            protocols.write_text("".join(line for line in f if "ipv6-icmp" not in line.lower()))
        protocols.chmod(0o644)
        dest = harness.new_work_dir("dest")
        result = self.download(urls, dest, servers=servers,
                               wrapper=[*BIND_PROTOCOLS, str(protocols)])
        entries = self.download_log(result)
        self.assertEqual(entries[0], (RANKER, "error: no ICMPv6 socket: Protocol not available"),
                         entries)
        self.assertEqual(sum("socket" in message for _, message in entries), 1, entries)
        times = self.ipv6_probes(entries[1:])
        self.assertEqual(times[1:], [SILENT_REPLY_TIME] * 2, times)
        self.assert_reply_time(0, times[0], RANKED_DELAYS[0], times)
        self.assert_attempts(result, entries[4:], dest, [urls[0]], got=urls[0])
        self.assert_image(dest)


if __name__ == "__main__":
    unittest.main()
