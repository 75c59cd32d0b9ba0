"""Secrets in URLs end to end: a catalogue URL, server URLs and download URLs
that carry a password, query values and a fragment, in check mode and in
download mode, on success and on the failures that log a URL.

The servers get the credentials and the whole query. Nothing else does:
neither what the program writes (the updater log, the progress file, what
it leaves in /tmp and in the destination folder, its standard error) nor a
child's command line; standard output carries the report's URLs as they
were published. The log shows each URL masked.

The catalogue and the images come from two hosts in network namespaces of
their own, whose servers log every request with its headers. Stand-ins for
curl and wget, first on PATH, note their arguments, their standard input and
their open descriptors, then become the real programs. Every run starts with
two more descriptors open, which no child may inherit.
"""

import base64
import dataclasses
import json
import os
import shlex
import shutil
import sys
import unittest

import harness
import netns
from catalogues import category, document, model
from harness import (CHECK_FAILED, DRIVER, FETCHER, LOG_PATH, PROGRESS_PATH, RANKER, READER,
                     TMP_PATH, load_tests, run_program)

CATALOGUE_HOST, MIRROR = "catalogue.test", "mirror.test"
MODEL, DISPLAY_MODEL = "X100", "M200"
IMAGE_NAME = "fw.bin"
IMAGE_SIZE = 200_000

CATALOGUE_USER, CATALOGUE_PASSWORD, CATALOGUE_TOKEN, CATALOGUE_FRAGMENT = (
    "catuser", "catPW", "catTOKEN", "catFRAG")
FIRMWARE_USER, FIRMWARE_PASSWORD, DOWNLOAD_TOKEN, DOWNLOAD_FRAGMENT = (
    "fwuser", "s3cretPW", "dlTOKEN", "dlFRAG")
INFO_PASSWORD, INFO_TOKEN, INFO_FRAGMENT = "infoPW", "infoTOKEN", "infoFRAG"
# In nothing the program writes, nor in a child's arguments.
SECRETS = [CATALOGUE_PASSWORD, CATALOGUE_TOKEN, CATALOGUE_FRAGMENT, FIRMWARE_PASSWORD,
           DOWNLOAD_TOKEN, DOWNLOAD_FRAGMENT]
# Those of the report's URLs: on standard output alone.
REPORTED_SECRETS = [INFO_PASSWORD, INFO_TOKEN, INFO_FRAGMENT]


@dataclasses.dataclass(frozen=True)
class Url:
    whole: str   # as published, and as the server must be asked
    logged: str  # as the log shows it


def catalogue_url(path, port="", token=CATALOGUE_TOKEN):
    """The catalogue at path on its host, behind a Basic challenge."""
    return Url(f"http://{CATALOGUE_USER}:{CATALOGUE_PASSWORD}@{CATALOGUE_HOST}{port}/auth/{path}"
               f"?token={token}#{CATALOGUE_FRAGMENT}",
               f"http://{CATALOGUE_USER}:***@{CATALOGUE_HOST}{port}/auth/{path}?token=***#***")


def image_url(path, sig=DOWNLOAD_TOKEN):
    """A download URL for path on the mirror, behind a Basic challenge."""
    return Url(f"http://{FIRMWARE_USER}:{FIRMWARE_PASSWORD}@{MIRROR}/auth/{path}"
               f"?sig={sig}&v=2#{DOWNLOAD_FRAGMENT}",
               f"http://{FIRMWARE_USER}:***@{MIRROR}/auth/{path}?sig=***&v=***#***")


def blank_before(url):
    """url with a blank before it, as a careless publisher may write it."""
    return Url(" " + url.whole, " " + url.logged)


def blank_after(url):
    """url with a blank after it: the end of its fragment, hidden with it."""
    return Url(url.whole + " ", url.logged)


# Their host parts hold the user part too, a name that never resolves: each
# server ranks as silent (500 ms), and the first URL is tried first.
SERVERS = [
    Url(f"http://{FIRMWARE_USER}:{FIRMWARE_PASSWORD}@{MIRROR}/firmware",
        f"http://{FIRMWARE_USER}:***@{MIRROR}/firmware"),
    Url(f"https://{FIRMWARE_USER}:{FIRMWARE_PASSWORD}@{MIRROR}/?key={DOWNLOAD_TOKEN}",
        f"https://{FIRMWARE_USER}:***@{MIRROR}/?key=***"),
    Url(f"ftp://{FIRMWARE_USER}:{FIRMWARE_PASSWORD}@{MIRROR}",
        f"ftp://{FIRMWARE_USER}:***@{MIRROR}"),
]
PROBES = [(RANKER, f"download server[{i}] = {FIRMWARE_USER}:***@{MIRROR}, reply_time[{i}] = 500")
          for i in range(len(SERVERS))]
# The report's URLs: only the new feature URL is logged.
INFO_URL = f"http://info:{INFO_PASSWORD}@info.test/X100/4.4.0?lang={INFO_TOKEN}#{INFO_FRAGMENT}"
FEATURE_URL = Url(f"http://info:{INFO_PASSWORD}@info.test/X100/features?lang=en&key={INFO_TOKEN}"
                  f"#{INFO_FRAGMENT}",
                  "http://info:***@info.test/X100/features?lang=***&key=***#***")
REPORT = (f"version = 4.4.0.7\nbuild = 101\nupdate info url = {INFO_URL}\n"
          f"new feature url = {FEATURE_URL.whole}\nversion postfix = \ntype = firmware\n").encode()
NEWER = [(DRIVER, "online_build_num = 101"),
         (DRIVER, "local_version(4.3.6) < online_version(4.4.0)")]


def catalogue(download_urls):
    """The device's firmware with these download URLs and the servers; a
    tab or DEL in a URL is written as a character reference."""
    fields = ([("version", "4.4.0"), ("number", "7"), ("buildNumber", "101")]
              + [("downloadURL", url.whole) for url in download_urls]
              + [("updateInfoURL", INFO_URL), ("newFeatureURL", FEATURE_URL.whole)])
    text = document(category("storage", [server.whole for server in SERVERS],
                             [model("M100,M200", MODEL, "active", fields)]))
    return text.replace("\t", "&#9;").replace("\x7f", "&#127;")


def fetched(url, tmp):
    return (READER, f"download {url.logged} to {tmp} success")


def reading(download_urls):
    """The reader's entries after the fetch."""
    return ([(READER, "product = storage")]
            + [(READER, f"download_server[{i}] = {s.logged}") for i, s in enumerate(SERVERS)]
            + [(READER, m) for m in ("productName = M100,M200", "ptr_model = M200", "model = X100",
                                     "status = active", "version = 4.4.0", "number = 7",
                                     "build number = 101")]
            + [(READER, f"downloadURL[{i}] = {u.logged}") for i, u in enumerate(download_urls)]
            + [(READER, f"new_feature_url = {FEATURE_URL.logged}")])


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


CATALOGUE_AUTHORIZATION = basic(CATALOGUE_USER, CATALOGUE_PASSWORD)
FIRMWARE_AUTHORIZATION = basic(FIRMWARE_USER, FIRMWARE_PASSWORD)


def curl_args(tmp):
    """curl's arguments; it reads its URL from a configuration on standard
    input."""
    return ["--connect-timeout", "10", "-m", "60", "--config", "-", "--output", tmp,
            *CURL_TAIL]


# What follows the output file on curl's command line: the answer decoded,
# the meter off, the headers on standard output.
CURL_TAIL = ["--compressed", "--silent", "--dump-header", "-"]


def curl_command(url, tmp):
    """curl's command as the log shows it, as if the URL were on it."""
    return " ".join(["curl", *curl_args(tmp)[:4], "--url", url.logged, "--output", tmp,
                     *CURL_TAIL])


def wget_args(dest):
    return ["-q", "-T", "30", "-t", "5", "-c", "--no-cache", "-O", f"{dest}/{IMAGE_NAME}.part",
            "--show-progress", "--progress=dot:mega", "--input-file=-"]


def wget_entry(dest, url):
    """The attempt's entry: wget's command as if the URL ended it."""
    return (FETCHER, "download fw " + " ".join(["wget", *wget_args(dest)[:-1], "--", url.logged]))


# A stand-in for curl or wget: notes its arguments, its standard input (read
# in place, which leaves it to the real program) and its open descriptors,
# then becomes the real program. The notes go to the file that
# CNF_SPY_RECORD names, in the test's work folder: only the stand-in writes
# there.
SPY_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
SPY_SCRIPT = """#!{python} -IB
import json, os, sys
descriptors = {{}}
for fd in os.listdir("/proc/self/fd"):
    try:
        descriptors[fd] = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        pass  # the listing's own, closed by now
try:
    given = os.pread(0, 1 << 16, 0).decode("utf-8", "surrogateescape")
except OSError:
    given = None
with open(os.environ["CNF_SPY_RECORD"], "a") as record:
    record.write(json.dumps({{"program": {name!r}, "argv": sys.argv[1:], "stdin": given,
                              "fds": descriptors}}) + "\\n")
os.execv({real!r}, [{name!r}] + sys.argv[1:])
"""
# Opened by the shell that becomes the program, without close-on-exec.
INHERITED_FDS = (7, 200)


class UrlSecretsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("CNF_BINARY"):
            raise unittest.SkipTest("CNF_BINARY is not set")
        cls.topology = netns.Topology([CATALOGUE_HOST, MIRROR])
        cls.topology.create()
        cls.addClassCleanup(cls.topology.destroy)
        cls.hosts = cls.topology.hosts_lines().splitlines()

        cls.www = harness.new_work_dir("www")
        (cls.www / "wrong-root.xml").write_text(
            catalogue([image_url(IMAGE_NAME)]).replace("docRoot>", "catalogue>"))
        cls.mirror_root = harness.new_work_dir("mirror")
        cls.image = os.urandom(IMAGE_SIZE)
        (cls.mirror_root / IMAGE_NAME).write_bytes(cls.image)
        logs = harness.new_work_dir("server-logs")
        cls.catalogue_server, cls.mirror_server = [
            harness.HttpServer(root, host.address, 80, netns=host.netns,
                               header_log=logs / f"{host.name}.log")
            for root, host in zip((cls.www, cls.mirror_root), cls.topology.hosts)]
        cls.addClassCleanup(cls.catalogue_server.stop)
        cls.addClassCleanup(cls.mirror_server.stop)

        cls.spy = harness.new_work_dir("spy")
        for name in ("curl", "wget"):
            (cls.spy / name).write_text(SPY_SCRIPT.format(python=SPY_PYTHON, name=name,
                                                          real=shutil.which(name)))
            (cls.spy / name).chmod(0o755)
        cls.inherited = harness.new_work_dir("inherited") / "file"
        cls.inherited.write_text("not for the children\n")
        cls.catalogues = 0

    # ------------------------------------------------------------- helpers

    def publish(self, download_urls):
        """A catalogue of its own for a run; its URL."""
        type(self).catalogues += 1
        name = f"catalogue-{self.catalogues}.xml"
        (self.www / name).write_text(catalogue(download_urls))
        return catalogue_url(name)

    def run_with_secrets(self, url, dest=None, *, stdout=""):
        """Runs the program on the catalogue URL (check mode, or download
        mode into dest), its standard output redirected by the shell words
        in stdout, and asserts what holds for every run: nothing the
        program wrote holds a secret, and each child's command line neither;
        each child had its standard descriptors and, for wget, the lock on
        the destination folder, nothing else. The result also carries the
        children's notes and each server's requests during the run as
        (method, path, status, Authorization header or None)."""
        record = harness.new_work_dir("record") / "children"
        opened = " ".join(f"{fd}<{shlex.quote(str(self.inherited))}" for fd in INHERITED_FDS)
        # The shell fails the run when it cannot open them.
        wrapper = ["/bin/bash", "-c", f'exec {opened}; exec "$@" {stdout}', "bash"]
        servers = (self.catalogue_server, self.mirror_server)
        marks = [len(server.requests_with_headers()) for server in servers]
        args = [MODEL, DISPLAY_MODEL, url.whole, "4.3.6", "100"] + ([str(dest)] if dest else [])
        result = run_program(args, hosts=self.hosts, netns=self.topology.device,
                             path_prepend=[self.spy], env={"CNF_SPY_RECORD": str(record)},
                             wrapper=wrapper)
        self.assertFalse(result.timed_out)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.left_behind, [])
        # Nothing is left in /tmp, no secret either.
        self.assertEqual(result.tmp_names, [])
        for entry in result.log:
            self.assertEqual(entry.pid, result.pid, entry)
        result.children = ([json.loads(line) for line in record.read_text().splitlines()]
                           if record.exists() else [])
        result.catalogue_requests, result.mirror_requests = [
            [(r["method"], r["path"], r["status"], dict(r["headers"]).get("Authorization"))
             for r in server.requests_with_headers()[mark:]]
            for server, mark in zip(servers, marks)]
        result.tmp_file = TMP_PATH % result.pid
        self.assert_nothing_written_holds_a_secret(result, dest)
        for child in result.children:
            self.assert_child_descriptors(child, dest)
        return result

    def written(self, result, dest):
        """(what, bytes) of everything the program wrote, standard output
        aside: the log, the progress file, standard error, and the names
        and contents of what the destination folder holds."""
        found = [("log", result.read(LOG_PATH) or b""), ("progress file", result.progress or b""),
                 ("stderr", result.stderr)]
        for folder, subfolders, files in os.walk(dest) if dest else ():
            for name in subfolders + files:
                path = os.path.join(folder, name)
                found.append(("name", os.fsencode(path)))
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        found.append((path, f.read()))
        return found

    def assert_nothing_written_holds_a_secret(self, result, dest):
        """Each leak is shown as where it is, the secret, and the line of
        text around it."""
        written = self.written(result, dest) + [("stdout", result.stdout)]
        written += [(f"{child['program']}'s arguments", "\n".join(child["argv"]).encode())
                    for child in result.children]
        leaks = []
        for what, data in written:
            for secret in SECRETS + ([] if what == "stdout" else REPORTED_SECRETS):
                at = data.find(secret.encode())
                if at < 0:
                    continue
                end = data.find(b"\n", at)
                line = data[data.rfind(b"\n", 0, at) + 1:len(data) if end < 0 else end]
                leaks.append((what, secret, line[:300]))
        self.assertEqual(leaks, [])

    def assert_child_descriptors(self, child, dest):
        fds = {int(fd): target for fd, target in child["fds"].items()}
        self.assertTrue(fds.get(0, "").startswith("/memfd:"), fds)
        if child["program"] == "curl":
            # Its output is the answer's headers, read by the program.
            self.assertTrue(fds.get(1, "").startswith("/memfd:curl-headers"), fds)
            self.assertEqual(fds, {0: fds[0], 1: fds[1], 2: fds[1]})
            return
        lock = [fd for fd, target in fds.items() if target == str(dest)]
        self.assertEqual(len(lock), 1, fds)
        self.assertEqual(fds, {0: fds[0], 1: PROGRESS_PATH, 2: PROGRESS_PATH,
                               lock[0]: str(dest)})

    def assert_catalogue_fetched(self, result, url, status=200):
        """One curl run for the catalogue, which reached the server with
        the credentials and the whole query."""
        self.assertEqual([(c["program"], c["argv"], c["stdin"]) for c in result.children
                          if c["program"] == "curl"],
                         [("curl", curl_args(result.tmp_file), f'url = "{url.whole}"\n')])
        path = url.whole.split(CATALOGUE_HOST, 1)[1].split("#")[0]
        self.assertEqual(result.catalogue_requests,
                         [("GET", path, status, CATALOGUE_AUTHORIZATION)] if status else [])

    def entries(self, result):
        return [(e.function, e.message) for e in result.log]

    # --------------------------------------------------------------- cases

    def test_check_mode_report_keeps_the_urls_whole_and_the_log_masks_them(self):
        download_urls = [image_url(IMAGE_NAME), image_url("fw/")]
        url = self.publish(download_urls)
        result = self.run_with_secrets(url)
        self.assertEqual(result.stdout, REPORT)
        self.assertEqual(self.entries(result),
                         [fetched(url, result.tmp_file)] + reading(download_urls) + NEWER)
        self.assert_catalogue_fetched(result, url)
        self.assertIsNone(result.progress)
        self.assertEqual(result.mirror_requests, [])

    def test_failed_catalogue_fetches_log_the_url_masked(self):
        # name, catalogue URL, the reader's entries for the run's temporary
        # file, whether curl is started (and the server's answer)
        rows = [
            ("closed port", catalogue_url("cat.xml", port=":81"),
             lambda url, tmp: [f"error: cmd {curl_command(url, tmp)}"], True, None),
            ("404 page", catalogue_url("404/cat.xml"),
             lambda url, tmp: ["error: catalogue answer HTTP 404"], True, 404),
            ("wrong root element", catalogue_url("wrong-root.xml"),
             lambda url, tmp: [f"download {url.logged} to {tmp} success",
                               f"error: this is wrong file {url.logged}"], True, 200),
            # Refused before curl starts: its configuration could not carry
            # the URL as it is.
            ("tab in the path", catalogue_url("cat\t.xml"),
             lambda url, tmp: [f"error: URL not passed: {url.logged}"], False, None),
            ("DEL in a query value", catalogue_url("cat.xml", token=CATALOGUE_TOKEN + "\x7f"),
             lambda url, tmp: [f"error: URL not passed: {url.logged}"], False, None),
            # curl takes it, and refuses it.
            ("blank before the scheme", blank_before(catalogue_url("cat.xml")),
             lambda url, tmp: [f"error: cmd {curl_command(url, tmp)}"], True, None),
        ]
        for name, url, reader, started, status in rows:
            with self.subTest(name):
                result = self.run_with_secrets(url)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.entries(result),
                                 [(READER, m) for m in reader(url, result.tmp_file)]
                                 + [(DRIVER, CHECK_FAILED)])
                if started:
                    self.assert_catalogue_fetched(result, url, status)
                else:
                    self.assertEqual(result.children, [])
                    self.assertEqual(result.catalogue_requests, [])

    def test_download_mode_hands_the_secrets_to_the_servers_alone(self):
        # name, the download URLs, what each attempt does ("run": a wget
        # run on the attempt's URL, else its entry after the wget run's
        # entry, if any) and the mirror's answer to each run with the
        # credentials. The last URL is the image's.
        image = image_url(IMAGE_NAME)
        no_name = image_url("fw/")
        tab = image_url("fw\t.bin")
        delete = image_url(IMAGE_NAME, sig=DOWNLOAD_TOKEN + "\x7f")
        blank_first, blank_last = blank_before(image), blank_after(image)
        rows = [
            ("failed download and URL without a file name, then the image",
             [image_url(f"404/{IMAGE_NAME}"), no_name, image],
             [["run", (FETCHER, "download failed: wget exit status 8 "
                                "(server issued an error response)")],
              [(FETCHER, f"download failed: no file name in {no_name.logged}")],
              ["run"]],
             [404, 200]),
            # Refused before wget starts: its URL list could not carry them
            # as they are.
            ("tab in the path and DEL in a query value, then the image",
             [tab, delete, image],
             [[(FETCHER, f"error: URL not passed: {tab.logged}")],
              [(FETCHER, f"error: URL not passed: {delete.logged}")],
              ["run"]],
             [200]),
            # wget would drop them from its URL list.
            ("blank before the scheme and after the fragment, then the image",
             [blank_first, blank_last, image],
             [[(FETCHER, f"error: URL not passed: {blank_first.logged}")],
              [(FETCHER, f"error: URL not passed: {blank_last.logged}")],
              ["run"]],
             [200]),
        ]
        for name, download_urls, attempts, statuses in rows:
            with self.subTest(name):
                url = self.publish(download_urls)
                dest = harness.new_work_dir("dest")
                result = self.run_with_secrets(url, dest)
                expected = [fetched(url, result.tmp_file)] + reading(download_urls) + NEWER + PROBES
                runs = []
                for download_url, steps in zip(download_urls, attempts):
                    for step in steps:
                        if step == "run":
                            expected.append(wget_entry(dest, download_url))
                            runs.append(download_url)
                        else:
                            expected.append(step)
                expected += [(FETCHER, f"file={IMAGE_NAME}"),
                             (RANKER, f"got firmware = {download_urls[-1].logged}")]
                self.assertEqual(self.entries(result), expected)
                self.assertEqual(result.stdout, f"{IMAGE_NAME}\n".encode())
                self.assertEqual(os.listdir(dest), [IMAGE_NAME])
                self.assertEqual((dest / IMAGE_NAME).read_bytes(), self.image)
                self.assert_catalogue_fetched(result, url)
                self.assertEqual([(c["program"], c["argv"], c["stdin"]) for c in result.children
                                  if c["program"] == "wget"],
                                 [("wget", wget_args(dest), u.whole + "\n") for u in runs])
                # wget sends the credentials once challenged for them.
                expected_requests = []
                for download_url, status in zip(runs, statuses):
                    path = download_url.whole.split(MIRROR, 1)[1].split("#")[0]
                    expected_requests += [("GET", path, 401, None),
                                          ("GET", path, status, FIRMWARE_AUTHORIZATION)]
                self.assertEqual(result.mirror_requests, expected_requests)

    def test_lost_standard_output_is_logged(self):
        # name, whether in download mode, the entries that close the log
        download_urls = [image_url(IMAGE_NAME)]
        rows = [
            ("check mode's report", False,
             NEWER + [(DRIVER, "error: report not printed: No space left on device")]),
            ("download mode's file name", True,
             [(FETCHER, f"file={IMAGE_NAME}"),
              (FETCHER, "error: file name not printed: No space left on device"),
              (RANKER, f"got firmware = {download_urls[0].logged}")]),
        ]
        url = self.publish(download_urls)
        for name, download, last in rows:
            with self.subTest(name):
                dest = harness.new_work_dir("dest") if download else None
                result = self.run_with_secrets(url, dest, stdout=">/dev/full")
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.entries(result)[-len(last):], last)
                self.assert_catalogue_fetched(result, url)


if __name__ == "__main__":
    unittest.main()
