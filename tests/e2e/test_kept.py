"""The kept entry, end to end: a catalogue that has not changed since the
last run is not fetched again, and the run prints what a full fetch prints.
The catalogue server (httpd.py's /kept/ paths) sends validators, answers a
conditional request 304 and compresses when asked; the state folder is a
folder of the test's, given to run after run."""

import gzip
import hashlib
import os
import stat
import unittest

import harness
import test_check as check
from harness import CHECK_FAILED, DRIVER, READER, TMP_PATH, load_tests, run_program  # noqa: F401

HOST = check.HOST
UNCHANGED = "catalogue not modified, kept entry of "


def kept_name(url, model=check.MODEL, display_model=check.DISPLAY_MODEL):
    joined = url.encode() + b"\0" + model.encode() + b"\0" + display_model.encode()
    return hashlib.sha256(joined).hexdigest() + ".kept"


def kept_log():
    """The kept entry's fields as the run logs them: the servers, the URLs,
    the firmware fields in the record's order."""
    log = check.storage_reader_log(HOST, "")
    fields = [m for m in log[8:] if not m.startswith("downloadURL")]
    urls = [m for m in log[8:] if m.startswith("downloadURL")]
    return ["product = storage", *log[2:4], *urls, *fields]


class KeptEntry(unittest.TestCase):

    def setUp(self):
        self.www = harness.new_work_dir("kept-www")
        self.state = harness.new_work_dir("kept-state")
        self.state.chmod(0o700)

    def publish(self, name, text):
        path = self.www / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return f"{HOST}/kept/{name}"

    def run_check(self, url, **options):
        result = run_program([check.MODEL, check.DISPLAY_MODEL, url, "4.3.6", "100"],
                             www=self.www, state=self.state, **options)
        self.assertFalse(result.timed_out)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.tmp_names, [])
        return result

    def test_an_unchanged_catalogue_is_answered_304_and_the_kept_entry_used(self):
        url = self.publish("catalogue.xml", check.full_catalogue())
        first = self.run_check(url)
        self.assertEqual(first.stdout, check.STORAGE_REPORT)
        self.assertEqual(first.messages(READER),
                         check.storage_reader_log(url, TMP_PATH % first.pid))
        kept = self.state / kept_name(url)
        self.assertEqual(os.listdir(self.state), [kept.name])
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
        # The catalogue URL itself is never written there.
        self.assertNotIn(url.encode(), kept.read_bytes())

        second = self.run_check(url)
        self.assertEqual(second.stdout, first.stdout)
        messages = second.messages(READER)
        self.assertTrue(messages[0].startswith(UNCHANGED), messages)
        self.assertRegex(messages[0][len(UNCHANGED):], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ used$")
        self.assertEqual(messages[1:], kept_log())
        self.assertEqual(second.messages(DRIVER), first.messages(DRIVER))

    def test_a_changed_catalogue_is_fetched_whole(self):
        url = self.publish("changed.xml", check.full_catalogue())
        self.run_check(url)
        newer = check.full_catalogue(check.storage_firmware("4.5.0", "8", "102"))
        path = self.www / "changed.xml"
        path.write_text(newer)
        os.utime(path, (2000000000, 2000000000))
        result = self.run_check(url)
        messages = result.messages(READER)
        self.assertEqual(messages[0], f"download {url} to {TMP_PATH % result.pid} success")
        self.assertIn("version = 4.5.0", messages)
        self.assertTrue(result.stdout.startswith(b"version = 4.5.0.8\n"), result.stdout)
        # The new validators are kept: the next run is unchanged again.
        again = self.run_check(url)
        self.assertTrue(again.messages(READER)[0].startswith(UNCHANGED))
        self.assertEqual(again.stdout, result.stdout)

    def test_garbage_in_the_state_folder_is_ignored_and_replaced(self):
        url = self.publish("garbage.xml", check.full_catalogue())
        self.run_check(url)
        kept = self.state / kept_name(url)
        text = kept.read_bytes()
        for name, tampered in [
                ("garbage", b"\x00garbage\xff" * 10),
                ("empty", b""),
                ("a field changed", text.replace(b"4.4.0", b"9.9.9", 1)),
                ("cut short", text[:len(text) // 2])]:
            with self.subTest(name):
                kept.write_bytes(tampered)
                result = self.run_check(url)
                messages = result.messages(READER)
                self.assertEqual(messages[0], f"error: kept catalogue entry {kept.name} unreadable")
                self.assertEqual(messages[1:],
                                 check.storage_reader_log(url, TMP_PATH % result.pid))
                self.assertEqual(result.stdout, check.STORAGE_REPORT)
                self.assertEqual(kept.read_bytes()[:40], text[:40])
                again = self.run_check(url)
                self.assertTrue(again.messages(READER)[0].startswith(UNCHANGED))

    def test_answers_other_than_200_are_never_read(self):
        self.publish("valid.xml", check.full_catalogue())
        for status in (301, 404, 500):
            with self.subTest(status):
                url = f"{HOST}/status/{status}/valid.xml"
                result = self.run_check(url)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.messages(READER),
                                 [f"error: catalogue answer HTTP {status}"])
                self.assertEqual(result.messages(DRIVER), [CHECK_FAILED])
                self.assertEqual(os.listdir(self.state), [])

    def test_a_gzip_answer_is_read_decoded(self):
        url = self.publish("gzip.xml", check.full_catalogue())
        result = self.run_check(url)
        self.assertEqual(result.stdout, check.STORAGE_REPORT)
        self.assertEqual(result.messages(READER),
                         check.storage_reader_log(url, TMP_PATH % result.pid))
        self.assertLess(len(gzip.compress(check.full_catalogue().encode())),
                        len(check.full_catalogue()))

    def test_at_most_eight_entries_are_kept(self):
        urls = [self.publish(f"many{i}.xml", check.full_catalogue()) for i in range(10)]
        for url in urls:
            self.run_check(url)
        names = sorted(os.listdir(self.state))
        self.assertEqual(len(names), 8)
        # The one just written always stays; which older ones went is the
        # unit test's to say.
        self.assertIn(kept_name(urls[-1]), names)


if __name__ == "__main__":
    unittest.main()
