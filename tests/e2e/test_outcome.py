"""The outcome record: each run's answer in the state folder (time, mode,
result, the failure's log text), replaced whole, owner-only; standard
output and the exit status as before."""

import hashlib
import os
import re
import stat
import unittest

import harness
from catalogues import category, document, model
from harness import CHECK_FAILED, DRIVER, load_tests, run_program  # noqa: F401

HOST = "http://127.0.0.1"
MODEL, DISPLAY_MODEL = "X100", "M200"
IMAGE = b"firmware image\n" * 64
TIME = r"time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n"


def catalogue(image="fw/X100_4.4.0-7.pat"):
    return document(category("storage", ["127.0.0.1"], [model("M100,M200", MODEL, "active", [
        ("version", "4.4.0"), ("number", "7"), ("buildNumber", "101"),
        ("downloadURL", f"{HOST}/{image}"),
        ("updateInfoURL", "http://info.test/X100/4.4.0"),
        ("newFeatureURL", "http://info.test/X100/features"),
        ("version_postfix", "-7"),
        ("sha256", hashlib.sha256(IMAGE).hexdigest())])]))


def new_www():
    """A folder to serve with catalogue() as catalogue.xml and the image it
    names."""
    www = harness.new_work_dir("www")
    (www / "catalogue.xml").write_text(catalogue())
    (www / "fw").mkdir()
    (www / "fw" / "X100_4.4.0-7.pat").write_bytes(IMAGE)
    return www


class OutcomeRecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("CNF_BINARY"):
            raise unittest.SkipTest("CNF_BINARY is not set")
        cls.www = new_www()
        (cls.www / "missing-image.xml").write_text(catalogue(image="fw/missing.pat"))
        (cls.www / "other-model.xml").write_text(document(category("storage", ["127.0.0.1"], [
            model("M900", "X900", "active", [("version", "9.9.9"), ("buildNumber", "1")])])))

    def new_state(self):
        state = harness.new_work_dir("state")
        state.chmod(0o700)
        return state

    def run_once(self, state, path, version="4.3.6", build="100", dest=None):
        args = [MODEL, DISPLAY_MODEL, f"{HOST}/{path}", version, build]
        collect = ()
        if dest:
            args.append(dest)
            collect = (dest,)
        result = run_program(args, www=self.www, state=state, collect=collect)
        self.assertFalse(result.timed_out)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.stderr, b"")
        return result

    def assert_outcome(self, state, mode, result, failure=None):
        record = state / "outcome"
        st = os.lstat(record)
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_uid, 0)
        text = record.read_text()
        expected = TIME + re.escape(f"mode={mode}\nresult={result}\n")
        if failure is not None:
            expected += re.escape(f"failure={failure}\n")
        self.assertRegex(text, r"\A" + expected + r"\Z")
        # Nothing beside it but the record.
        self.assertEqual(sorted(os.listdir(state)), ["outcome"])
        return text

    def test_newer(self):
        state = self.new_state()
        result = self.run_once(state, "catalogue.xml")
        self.assertTrue(result.stdout.startswith(b"version = 4.4.0.7\nbuild = 101\n"))
        self.assert_outcome(state, "check", "newer")

    def test_current(self):
        state = self.new_state()
        for name, version, build, entry in (
                ("same version and build", "4.4.0", "101",
                 "local_build_num(101) >= online_build_num(101): current"),
                ("later version", "4.5.0", "1",
                 "local_version(4.5.0) >= online_version(4.4.0): current")):
            with self.subTest(name):
                result = self.run_once(state, "catalogue.xml", version, build)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.messages(DRIVER)[-1], entry)
                self.assert_outcome(state, "check", "current")

    def test_no_entry(self):
        state = self.new_state()
        result = self.run_once(state, "other-model.xml")
        self.assertEqual(result.stdout, b"")
        self.assert_outcome(state, "check", "no-entry")

    def test_failed_check_names_the_error_entry(self):
        state = self.new_state()
        result = self.run_once(state, "absent.xml")
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.messages(DRIVER), [CHECK_FAILED])
        errors = [m for m in result.messages() if m.startswith("error:")]
        self.assertTrue(errors, result.log_text)
        self.assert_outcome(state, "check", "failed", errors[-1])

    def test_replaced_whole_each_run(self):
        state = self.new_state()
        self.run_once(state, "absent.xml")
        failed = (state / "outcome").read_text()
        self.run_once(state, "catalogue.xml", "4.4.0", "101")
        text = self.assert_outcome(state, "check", "current")
        self.assertLess(len(text), len(failed))

    def test_download(self):
        state = self.new_state()
        dest = "/tmp/images"
        result = self.run_once(state, "catalogue.xml", dest=dest)
        self.assertEqual(result.stdout, b"X100_4.4.0-7.pat\n")
        self.assertEqual(result.read(dest + "/X100_4.4.0-7.pat"), IMAGE)
        self.assert_outcome(state, "download", "newer")
        # The same image once more, the installed firmware now current.
        result = self.run_once(state, "catalogue.xml", "4.4.0", "101", dest=dest)
        self.assertEqual(result.stdout, b"X100_4.4.0-7.pat\n")
        self.assert_outcome(state, "download", "current")

    def test_failed_download(self):
        state = self.new_state()
        result = self.run_once(state, "missing-image.xml", dest="/tmp/images")
        self.assertEqual(result.stdout, b"")
        failures = [m for m in result.messages() if m.startswith("download failed:")]
        self.assertTrue(failures, result.log_text)
        self.assert_outcome(state, "download", "failed", failures[-1])


if __name__ == "__main__":
    unittest.main()
