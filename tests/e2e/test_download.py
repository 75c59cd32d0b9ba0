"""Download mode end to end: the real program, curl and wget, with three
mirror hosts in network namespaces of their own. Each mirror runs an HTTP
server on port 80 and, with the kernel's echo replies off, the user-space
ICMP responder at a chosen delay; the catalogue is served on the device's
loopback. The mirrors are reached by name through the sandbox's /etc/hosts.

One topology serves every case; a case starts the responders it needs and
picks the mirrors' behaviour through the download URLs of its catalogue.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest
from xml.sax.saxutils import escape

import harness
import netns
from harness import run_program

HERE = os.path.dirname(os.path.abspath(__file__))
RESPONDER = os.path.join(HERE, "icmp_responder.py")

MIRRORS = ["mirror1.test", "mirror2.test", "mirror3.test"]
# The host part of each is the mirror's name.
SERVER_URLS = ["http://mirror1.test/firmware", "https://mirror2.test/", "ftp://mirror3.test"]
CATALOGUE_HOST = "catalogue.test"
MODEL, DISPLAY_MODEL = "X100", "M200"
IMAGE_NAME = "X100_4.4.0-7.pat"
OTHER_NAME = "other.pat"
# A few dot:mega lines (64 KiB a dot, 3 MiB a line) and a partial last dot.
IMAGE_SIZE = 3_500_000
DOT_BYTES = 64 * 1024
LINE_KIB = 3072

DRIVER = "fw_api"
RANKER = "get_firmware"
FETCHER = "do_get_firmware"

SILENT = "silent"       # a responder that never answers
KERNEL = "kernel"       # no responder; the host's kernel answers at once
SILENT_REPLY_TIME = 500
# Scheduling on a busy machine delays an answer a little; a wrong clock or
# unit is off by far more.
TOLERANCE_MS = 10
READY_TIMEOUT_S = 10
# Per mirror: 30 ms, 5 ms, 15 ms rank them 1, 2, 0.
STANDARD_DELAYS = (30, 5, 15)

# A stand-in for wget, first on PATH: notes the user ids and arguments it
# was started with, then becomes the real wget. It runs on the system's
# Python, which user 1000 can reach, unlike an interpreter below /root;
# a stand-in that cannot be run is passed over for the real wget.
SPY_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
SPY_RECORD = "/tmp/cnf-wget-runs"
SPY_SCRIPT = """#!{python}
import json, os, sys
with open({record!r}, "a") as record:
    record.write(json.dumps({{"euid": os.geteuid(), "uid": os.getuid(),
                              "argv": sys.argv[1:]}}) + "\\n")
os.execv({wget!r}, ["wget"] + sys.argv[1:])
"""

# Real user id 0, effective user id 1000, as the updater may start it.
EFFECTIVE_1000 = ["setpriv", "--euid=1000", "--"]
USER = 1000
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


def image_url(mirror, how="ok"):
    """The image's URL on a mirror: "ok" serves it, "404" answers 404,
    "refused" names a port nobody listens on, "disposition" serves it under
    another name given by Content-Disposition."""
    if how == "ok":
        return f"http://{mirror}/fw/{IMAGE_NAME}"
    if how == "404":
        return f"http://{mirror}/404/fw/{IMAGE_NAME}"
    if how == "refused":
        return f"http://{mirror}:81/fw/{IMAGE_NAME}"
    if how == "disposition":
        return f"http://{mirror}/disposition/{OTHER_NAME}/fw/{IMAGE_NAME}"
    raise ValueError(how)


def wget_args(dest, url):
    return ["-q", "-T", "30", "-t", "5", "-c", "--no-cache", "--content-disposition",
            "-P", str(dest), "--show-progress", "--progress=dot:mega", "--", url]


def catalogue(servers, urls):
    def element(name, text):
        return f"<{name}>{escape(text)}</{name}>"
    firmware = ("".join(element(n, t) for n, t in (("version", "4.4.0"), ("number", "7"),
                                                     ("buildNumber", "101")))
                + "".join(element("downloadURL", u) for u in urls))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<docRoot><storage><downloadServer>'
            + "".join(element("server", s) for s in servers)
            + "</downloadServer><model>" + element("productName", "M100,M200")
            + element("modelName", MODEL) + element("status", "active")
            + f"<firmware>{firmware}</firmware></model></storage></docRoot>\n")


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
        cls.hosts = cls.topology.hosts_lines().splitlines() + [f"127.0.0.1\t{CATALOGUE_HOST}"]

        cls.image = os.urandom(IMAGE_SIZE)
        mirror_root = harness.new_work_dir("mirror")
        (mirror_root / "fw").mkdir()
        (mirror_root / "fw" / IMAGE_NAME).write_bytes(cls.image)
        logs = harness.new_work_dir("mirror-logs")
        cls.servers = []
        for host in cls.topology.hosts:
            server = harness.HttpServer(mirror_root, host.address, 80, netns=host.netns,
                                        log=logs / f"{host.name}.log")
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
        # On a busy machine an ordinary process can run tens of milliseconds
        # after its wake-up: a responder answers late, the program reads the
        # clock late (more so emulated or sanitized), enough to reorder the
        # mirrors. Both run with real-time priority where the system allows
        # it, as in the probe's own tests.
        cls.priority = harness.REALTIME if harness.realtime_allowed() else []

    # ------------------------------------------------------------- helpers

    def answer_pings(self, delays):
        """Per mirror: a delay in ms for the responder, SILENT, or KERNEL."""
        for host, delay in zip(self.topology.hosts, delays):
            if delay == KERNEL:
                self.topology.sysctl(host, "net.ipv4.icmp_echo_ignore_all", "0")
                self.addCleanup(self.topology.sysctl, host, "net.ipv4.icmp_echo_ignore_all", "1")
                continue
            mode, delay_ms = (SILENT, 0) if delay == SILENT else ("reply", delay)
            process = self.topology.start(
                host, [*self.priority, sys.executable, RESPONDER,
                       "--address", host.address, "--mode", mode,
                       "--delay-ms", str(delay_ms), "--lifetime", "300"],
                stdout=subprocess.PIPE)
            self.addCleanup(netns.stop, process)
            netns.wait_for_line(process, "ready", READY_TIMEOUT_S)

    def write_catalogue(self, servers, urls):
        type(self).catalogues += 1
        name = f"catalogue-{self.catalogues}.xml"
        (self.www / name).write_text(catalogue(servers, urls))
        return f"http://{CATALOGUE_HOST}/{name}"

    def download(self, urls, dest, *, servers=SERVER_URLS, version="4.3.6", build="100",
                 untraceable=False, wrapper=(), **options):
        """Runs download mode into dest and asserts what holds for every run.
        The result also carries the mirrors' requests during the run and
        the stand-in's notes of each wget run. untraceable: the run changes
        its user ids, which a sanitizer build's leak checker cannot follow."""
        url = self.write_catalogue(servers, urls)
        marks = [len(server.requests()) for server in self.servers]
        result = run_program([MODEL, DISPLAY_MODEL, url, version, build, dest],
                             www=self.www, hosts=self.hosts, netns=self.topology.device,
                             path_prepend=[self.spy], collect=[SPY_RECORD],
                             wrapper=[*self.priority, *wrapper], **options)
        self.assertFalse(result.timed_out)
        if untraceable and self.sanitized:
            self.assertEqual(result.status, 1)
            self.assertIsNotNone(LEAK_CHECKER_GAVE_UP.fullmatch(result.stderr), result.stderr)
        else:
            self.assertEqual(result.status, 0)
            self.assertEqual(result.stderr, b"")
        self.assertEqual(result.requests, [("GET", "/" + url.rsplit("/", 1)[1], 200)])
        for entry in result.log:
            self.assertEqual(entry.pid, result.pid, entry)
            self.assertEqual(entry.prefix, harness.format_prefix(entry))
        result.mirror_requests = [
            {(path, status) for _, path, status in server.requests()[mark:]}
            for server, mark in zip(self.servers, marks)]
        notes = result.read(SPY_RECORD) if SPY_RECORD.rsplit("/", 1)[1] in result.tmp else None
        result.wget_runs = [json.loads(line) for line in notes.decode().splitlines()] if notes else []
        return result

    def download_log(self, result):
        """(function, message) of the download driver's entries, which must
        close the log."""
        entries = [(e.function, e.message) for e in result.log if e.function in (RANKER, FETCHER)]
        self.assertEqual([(e.function, e.message) for e in result.log[len(result.log) - len(entries):]],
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
        for reply_time, delay in zip(times, delays):
            if delay == SILENT:
                self.assertEqual(reply_time, SILENT_REPLY_TIME, times)
            elif delay == KERNEL:
                self.assertEqual(reply_time, 1, times)
            else:
                self.assertGreaterEqual(reply_time, delay, times)
                self.assertLessEqual(reply_time, delay + TOLERANCE_MS, times)
        return entries[len(delays):], times

    def assert_attempts(self, result, entries, dest, tried, got=None, euid=0):
        """Attempts on the URLs tried, in order, each with its own wget run;
        got: the URL of the last one when it succeeded."""
        expected = [(FETCHER, "download fw " + " ".join(["wget"] + wget_args(dest, url)))
                    for url in tried]
        if got:
            expected += [(FETCHER, f"file={IMAGE_NAME}"), (RANKER, f"got firmware = {got}")]
        self.assertEqual(entries, expected)
        self.assertEqual([run["argv"] for run in result.wget_runs],
                         [wget_args(dest, url) for url in tried])
        self.assertEqual([run["euid"] for run in result.wget_runs], [euid] * len(tried))
        self.assertEqual(result.stdout, f"{IMAGE_NAME}\n".encode() if got else b"")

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

    def test_fastest_mirror_first_then_fallback_after_404(self):
        # The silent mirror costs three probe time-outs: this is the one
        # case that has it.
        delays = (40, 5, SILENT)
        self.answer_pings(delays)
        dest = harness.new_work_dir("dest")
        urls = [image_url(MIRRORS[0]), image_url(MIRRORS[1], "404"), image_url(MIRRORS[2])]
        result = self.download(urls, dest)
        rest, _ = self.assert_probes(self.download_log(result), delays)
        self.assert_attempts(result, rest, dest, [urls[1], urls[0]], got=urls[0])
        self.assertEqual(os.listdir(dest), [IMAGE_NAME])
        self.assert_image(dest)
        self.assert_dot_progress(result.progress, IMAGE_SIZE)
        self.assertEqual(result.mirror_requests,
                         [{(f"/fw/{IMAGE_NAME}", 200)}, {(f"/404/fw/{IMAGE_NAME}", 404)}, set()])

    def test_every_mirror_failing(self):
        # Without the completion test's care, the partial image left by an
        # earlier run would pass for the firmware.
        partial = self.image[:IMAGE_SIZE // 3]
        ways = ("404", "refused", "404")
        self.answer_pings(STANDARD_DELAYS)
        for name, in_place in (("nothing in place", None), ("partial image in place", partial)):
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                if in_place:
                    (dest / IMAGE_NAME).write_bytes(in_place)
                urls = [image_url(mirror, how) for mirror, how in zip(MIRRORS, ways)]
                result = self.download(urls, dest)
                rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS)
                self.assert_attempts(result, rest, dest, [urls[1], urls[2], urls[0]])
                self.assertEqual(os.listdir(dest), [IMAGE_NAME] if in_place else [])
                if in_place:
                    self.assertEqual((dest / IMAGE_NAME).read_bytes(), in_place)
                # Emptied at each attempt; a quiet wget writes nothing on failure.
                self.assertEqual(result.progress, b"")
                self.assertEqual(result.mirror_requests,
                                 [{(f"/404/fw/{IMAGE_NAME}", 404)}, set(),
                                  {(f"/404/fw/{IMAGE_NAME}", 404)}])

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

    def test_other_name_by_content_disposition_fails_the_attempt(self):
        self.answer_pings(STANDARD_DELAYS)
        dest = harness.new_work_dir("dest")
        urls = [image_url(MIRRORS[0]), image_url(MIRRORS[1], "disposition"), image_url(MIRRORS[2])]
        result = self.download(urls, dest)
        rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS)
        self.assert_attempts(result, rest, dest, [urls[1], urls[2]], got=urls[2])
        self.assertEqual(sorted(os.listdir(dest)), sorted([IMAGE_NAME, OTHER_NAME]))
        self.assert_image(dest)
        self.assert_image(dest, OTHER_NAME)

    def test_sub_millisecond_mirrors_count_as_one_millisecond(self):
        delays = (KERNEL, KERNEL, KERNEL)
        self.answer_pings(delays)
        dest = harness.new_work_dir("dest")
        urls = [image_url(m) for m in MIRRORS]
        result = self.download(urls, dest)
        rest, _ = self.assert_probes(self.download_log(result), delays)
        self.assert_attempts(result, rest, dest, [urls[0]], got=urls[0])
        self.assertEqual(os.listdir(dest), [IMAGE_NAME])
        self.assert_image(dest)

    def test_unlisted_server_is_not_probed_and_its_url_ranks_first(self):
        # Two servers for three URLs: the third URL keeps reply time 0, and
        # 0 wins the second pass once the first has found a usable one.
        self.answer_pings(STANDARD_DELAYS)
        dest = harness.new_work_dir("dest")
        urls = [image_url(MIRRORS[0]), image_url(MIRRORS[1]), image_url(MIRRORS[2], "404")]
        result = self.download(urls, dest, servers=SERVER_URLS[:2])
        rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS[:2])
        self.assert_attempts(result, rest, dest, [urls[2], urls[1]], got=urls[1])
        self.assert_image(dest)

    def test_downloads_whatever_the_comparison_found(self):
        self.answer_pings(STANDARD_DELAYS)
        urls = [image_url(m) for m in MIRRORS]
        for name, version, build, driver_messages in (
                ("published is older", "4.5.0", "100", ["online_build_num = 101"]),
                ("published is the same", "4.4.0", "101", ["online_build_num = 101"] * 2),
                ("published is newer", "4.3.6", "100",
                 ["online_build_num = 101", "local_version(4.3.6) < online_version(4.4.0)"])):
            with self.subTest(name):
                dest = harness.new_work_dir("dest")
                result = self.download(urls, dest, version=version, build=build)
                self.assertEqual(result.messages(DRIVER), driver_messages)
                rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS)
                self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1])
                self.assert_image(dest)

    def test_wget_runs_with_the_effective_user_id_the_program_started_with(self):
        self.answer_pings(STANDARD_DELAYS)
        dest = harness.new_work_dir("dest")
        os.chown(dest, USER, USER)
        # A copy the other user can run wherever the build lies.
        program = harness.new_work_dir("program") / "check_new_firmware"
        shutil.copy(os.environ["CNF_BINARY"], program)
        urls = [image_url(m) for m in MIRRORS]
        result = self.download(urls, dest, wrapper=EFFECTIVE_1000, before=GRANT_LOG_AND_PROGRESS,
                               binary=program, untraceable=True)
        self.assertEqual(result.before_status, 0, result.before_output)
        # The probes could still raise their privilege: real times, not 500.
        rest, _ = self.assert_probes(self.download_log(result), STANDARD_DELAYS)
        self.assert_attempts(result, rest, dest, [urls[1]], got=urls[1], euid=USER)
        self.assertEqual([run["uid"] for run in result.wget_runs], [0])
        self.assert_image(dest)
        self.assertEqual(os.stat(dest / IMAGE_NAME).st_uid, USER)


if __name__ == "__main__":
    unittest.main()
