"""The device's scheduled-check script end to end in the sandbox: the
identity file refused unless root's and writable by root alone (nothing
run), a check with nothing new, a report with the download asked for (the
installer gets the image's path and nothing else), a failed check."""

import hashlib
import os
import unittest
from pathlib import Path

import harness
import test_outcome as outcome
from harness import EMULATOR, OTHER_USER, VALGRIND, load_tests, run_program  # noqa: F401

HOST = outcome.HOST
MODEL, DISPLAY_MODEL = outcome.MODEL, outcome.DISPLAY_MODEL
IMAGE = outcome.IMAGE
PREFIX = "check_new_firmware-run: "


def script_path():
    return Path(os.environ.get("CNF_BUILD_DIR", "")).parent / "device" / "check_new_firmware-run"


class DeviceScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("CNF_BINARY"):
            raise unittest.SkipTest("CNF_BINARY is not set")
        if EMULATOR or VALGRIND:
            # The script starts the program itself, never under the
            # emulator or valgrind.
            raise unittest.SkipTest("the script runs the program natively only")
        if not script_path().is_file():
            raise unittest.SkipTest(f"no script at {script_path()}")
        cls.www = outcome.new_www()

    def setUp(self):
        # Root's and writable by root alone, as the script wants it.
        self.etc = harness.new_work_dir("etc")
        self.etc.chmod(0o755)
        self.calls = self.etc / "installer-calls"
        self.installer = self.etc / "install-firmware"
        # Writes each argument on a line of its own, after their count, and
        # the image's bytes' digest.
        self.installer.write_text(
            "#!/bin/sh\n"
            f"{{ echo $#; for a; do echo \"$a\"; done; sha256sum < \"$1\"; }} > {self.calls}\n")
        self.installer.chmod(0o755)
        self.conf = self.etc / "device.conf"

    def write_conf(self, url=f"{HOST}/catalogue.xml", version="4.3.6", build="100",
                   download=True, mode=0o644, owner=0, extra=""):
        lines = [f"MODEL={MODEL}", f'DISPLAY_MODEL="{DISPLAY_MODEL}"', f"CATALOGUE_URL={url}",
                 f"VERSION={version}", f"BUILD={build}"]
        if download:
            lines += ["DOWNLOAD=yes", "DEST=/tmp/images", f"INSTALL_COMMAND={self.installer}"]
        self.conf.write_text("# the device's identity\n" + "\n".join(lines) + "\n" + extra)
        os.chown(self.conf, owner, owner)
        self.conf.chmod(mode)

    def run_script(self, conf=None):
        result = run_program([script_path(), conf or self.conf], binary="/bin/sh",
                             www=self.www, env={"CNF_RUN_PROGRAM": os.environ["CNF_BINARY"]},
                             collect=("/tmp/images",))
        self.assertFalse(result.timed_out)
        return result

    def lines(self, result):
        out = result.stdout.decode() + result.stderr.decode()
        return out.splitlines()

    def assert_refused(self, result, reason):
        self.assertEqual(result.status, 2, result.stdout)
        self.assertEqual(self.lines(result), [f"{PREFIX}{self.conf}: {reason}; nothing run"])
        # Nothing ran: no log, no installer.
        self.assertIsNone(result.log_text)
        self.assertFalse(self.calls.exists())

    def test_no_identity_file(self):
        result = self.run_script()
        self.assert_refused(result, "no identity file")

    def test_file_of_another_user(self):
        self.write_conf(owner=OTHER_USER)
        self.assert_refused(self.run_script(),
                            f"identity file {self.conf} is owned by uid {OTHER_USER}, not root")

    def test_group_or_others_writable_file(self):
        for mode in (0o664, 0o646):
            with self.subTest(oct(mode)):
                self.write_conf(mode=mode)
                self.assert_refused(
                    self.run_script(),
                    f"identity file {self.conf} is writable by group or others (mode {mode:o})")

    def test_writable_folder(self):
        self.write_conf()
        self.etc.chmod(0o777)
        self.assert_refused(self.run_script(),
                            f"folder {self.etc} is writable by group or others (mode 777)")

    def test_unknown_key(self):
        self.write_conf(extra="VERSION_COMMND=/bin/true\n")
        self.assert_refused(self.run_script(), "line 10: unknown key VERSION_COMMND")

    def test_nothing_new(self):
        self.write_conf(version="4.4.0", build="101")
        result = self.run_script()
        self.assertEqual(result.status, 0, result.stdout)
        self.assertEqual(self.lines(result), [
            f"{PREFIX}checking {HOST}/catalogue.xml for {MODEL} ({DISPLAY_MODEL}), "
            "installed 4.4.0 build 101",
            f"{PREFIX}the installed firmware is current"])
        self.assertFalse(self.calls.exists())
        self.assertIsNone(result.listing("/tmp/images"))

    def test_report_and_download(self):
        self.write_conf()
        result = self.run_script()
        self.assertEqual(result.status, 0, result.stdout + result.stderr)
        self.assertEqual(self.lines(result), [
            f"{PREFIX}checking {HOST}/catalogue.xml for {MODEL} ({DISPLAY_MODEL}), "
            "installed 4.3.6 build 100",
            f"{PREFIX}newer firmware published:",
            "  version = 4.4.0.7",
            "  build = 101",
            "  update info url = http://info.test/X100/4.4.0",
            "  new feature url = http://info.test/X100/features",
            "  version postfix = -7",
            "  type = firmware",
            f"{PREFIX}downloading into /tmp/images",
            f"{PREFIX}downloaded /tmp/images/X100_4.4.0-7.pat; running {self.installer}",
            f"{PREFIX}{self.installer} succeeded"])
        self.assertEqual(self.calls.read_text(), "1\n/tmp/images/X100_4.4.0-7.pat\n"
                         f"{hashlib.sha256(IMAGE).hexdigest()}  -\n")
        self.assertEqual(result.read("/tmp/images/X100_4.4.0-7.pat"), IMAGE)

    def test_report_without_download(self):
        self.write_conf(download=False)
        result = self.run_script()
        self.assertEqual(result.status, 0)
        self.assertEqual(self.lines(result)[-1], "  type = firmware")
        self.assertFalse(self.calls.exists())

    def test_failed_check(self):
        self.write_conf(url=f"{HOST}/absent.xml")
        result = self.run_script()
        self.assertEqual(result.status, 1)
        self.assertEqual(self.lines(result)[1:], [
            f"{PREFIX}check failed: error: catalogue answer HTTP 404"])
        self.assertFalse(self.calls.exists())


if __name__ == "__main__":
    unittest.main()
