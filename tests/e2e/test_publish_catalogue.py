"""The publisher's script, scripts/publish-catalogue, end to end: it stamps
a catalogue's docRoot with serial, date, expires and name, refuses a serial
that does not rise above the one the catalogue holds, signs with each kind
of key a device accepts, and the real program in the sandbox, fetching the
pair from the catalogue server there, accepts what it published. The
publisher's keys are made with the openssl command line, as in
test_signature; the script runs as a publisher runs it, outside the
sandbox, on files in the test's work folder."""

import calendar
import os
import subprocess
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import test_check as check
import test_signature as signature
from harness import READER, TMP_PATH, load_tests  # noqa: F401

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "publish-catalogue"
HOST = signature.HOST
SCRIPT_TIMEOUT_S = 120
DAY = 86400
KIND_TEXT = {"ed25519": "Ed25519", "p256": "ECDSA P-256", "p384": "ECDSA P-384",
             "rsa2048": "RSA"}


def utc_seconds(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%SZ"))


def root_attributes(path):
    return ElementTree.parse(path).getroot().attrib


def attributes_entry(attributes):
    """The program's entry for a verified catalogue's attributes."""
    return signature.attributes_entry(attributes["serial"], attributes["date"],
                                      attributes["expires"])


def start_tag(text):
    return text[text.index("<docRoot"):text.index(">", text.index("<docRoot")) + 1]


class PublishCatalogue(signature.Publisher, unittest.TestCase):

    def new_catalogue(self, name, text=None):
        """A catalogue of the publisher's in the served folder: the full
        catalogue of the check tests, or text."""
        path = self.www / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text if text is not None else check.full_catalogue())
        return path

    def publish_catalogue(self, path, url, signer, *options):
        """The script run on path for url with signer's private key."""
        return subprocess.run([str(SCRIPT), *options, str(path), url,
                               str(self.private / f"{signer}.key")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=SCRIPT_TIMEOUT_S)

    def assert_published(self, done):
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")

    def assert_refused(self, done, path, before, message, status=1):
        """The script refused with message, and changed nothing."""
        self.assertEqual(done.returncode, status, done.stdout)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr, f"publish-catalogue: {message}\n")
        self.assertEqual(self.contents(path), before)

    def contents(self, path):
        """The catalogue's and its signature's bytes (None: not there), and
        the names in its folder that begin with its name: the script leaves
        nothing of its own beside them."""
        sig = path.with_name(path.name + ".sig")
        return (path.read_bytes(), sig.read_bytes() if sig.exists() else None,
                sorted(n for n in os.listdir(path.parent) if n.startswith(path.name)))

    def assert_accepted(self, path, url, kind, logged=None):
        """The program, trusting kind's public key, accepts the pair at url
        (logged: url as the log shows it) and reports the firmware."""
        result = self.run_check(url, self.key_folder(**{f"{kind}.pem": kind}))
        reader_log = check.storage_reader_log(logged or url, TMP_PATH % result.pid)
        self.assertEqual(result.stdout, check.STORAGE_REPORT)
        self.assertEqual(result.messages(READER),
                         reader_log[:1] + [signature.verified(kind),
                                           attributes_entry(root_attributes(path))]
                         + reader_log[1:])

    # ------------------------------------------------------------- stamping

    def test_stamps_the_four_attributes_and_prints_the_upload_order(self):
        path = self.new_catalogue("chan/stable x.xml")
        original = path.read_text()
        url = f"{HOST}/chan/stable%20x.xml?model=X100"
        before = int(time.time())
        done = self.publish_catalogue(path, url, "ed25519", "--serial", "5")
        after = int(time.time())
        self.assert_published(done)
        attributes = root_attributes(path)
        self.assertEqual(sorted(attributes), ["date", "expires", "name", "serial"])
        self.assertEqual(attributes["serial"], "5")
        date = utc_seconds(attributes["date"])
        self.assertTrue(before <= date <= after, attributes["date"])
        # 30 days by default.
        self.assertEqual(utc_seconds(attributes["expires"]) - date, 30 * DAY)
        # The URL's last path segment, decoded, without the query.
        self.assertEqual(attributes["name"], "stable x.xml")
        # Nothing else changes.
        stamped = path.read_text()
        self.assertEqual(stamped.replace(start_tag(stamped), "<docRoot>", 1), original)
        self.assertEqual(done.stdout.splitlines(), [
            f"stamped {path}: serial 5, date {attributes['date']}, "
            f"expires {attributes['expires']}, name stable x.xml",
            f"signed into {path}.sig with {self.private}/ed25519.key (Ed25519), "
            "verified with its public half",
            "upload in this order, the catalogue first, then its signature:",
            f"  1. {path} to {url}",
            f"  2. {path}.sig to {HOST}/chan/stable%20x.xml.sig?model=X100",
        ])
        self.assertEqual(len(path.with_name(path.name + ".sig").read_bytes()), 64)
        self.assert_accepted(path, url, "ed25519", f"{HOST}/chan/stable%20x.xml?model=***")

    def test_a_lifetime_the_default_serial_and_other_attributes(self):
        path = self.new_catalogue("lifetime.xml", check.full_catalogue().replace(
            "<docRoot>", "<docRoot xmlns:x='urn:x'\n  x:serial=\"99\" lang='en'>", 1))
        done = self.publish_catalogue(path, f"{HOST}/lifetime.xml", "ed25519",
                                      "--lifetime", "12h")
        self.assert_published(done)
        attributes = root_attributes(path)
        date = utc_seconds(attributes["date"])
        self.assertEqual(utc_seconds(attributes["expires"]) - date, 12 * 3600)
        # Now, in seconds since 1970, when no serial is given.
        self.assertEqual(attributes["serial"], str(date))
        self.assertEqual(start_tag(path.read_text()),
                         f'<docRoot serial="{date}" date="{attributes["date"]}" '
                         f'expires="{attributes["expires"]}" name="lifetime.xml" '
                         "xmlns:x='urn:x'\n  x:serial=\"99\" lang='en'>")
        self.assert_accepted(path, f"{HOST}/lifetime.xml", "ed25519")

    def test_a_name_that_needs_escaping(self):
        path = self.new_catalogue("a&b.xml")
        url = f"{HOST}/a%26b.xml"
        self.assert_published(self.publish_catalogue(path, url, "ed25519"))
        self.assertIn('name="a&amp;b.xml"', start_tag(path.read_text()))
        self.assertEqual(root_attributes(path)["name"], "a&b.xml")
        self.assert_accepted(path, url, "ed25519")

    # ---------------------------------------------------------- the serial

    def test_refuses_a_serial_that_does_not_rise(self):
        path = self.new_catalogue("rising.xml")
        url = f"{HOST}/rising.xml"
        # serial given, or None for the refusal that follows
        rows = [("5", None), ("5", "serial 5 does not rise above serial 5"),
                ("4", "serial 4 does not rise above serial 5"), ("6", None),
                ("0006", "serial 6 does not rise above serial 6")]
        for serial, refusal in rows:
            with self.subTest(serial=serial, refused=bool(refusal)):
                before = self.contents(path)
                done = self.publish_catalogue(path, url, "ed25519", "--serial", serial)
                if refusal:
                    self.assert_refused(done, path, before,
                                        f"{refusal}, which {path} already holds")
                else:
                    self.assert_published(done)
                    self.assertEqual(root_attributes(path)["serial"], serial)
                    self.assertEqual(self.contents(path)[2], ["rising.xml", "rising.xml.sig"])
        self.assert_accepted(path, url, "ed25519")

    def test_refuses_a_serial_that_does_not_rise_above_one_stamped_before(self):
        # Stamped by hand, with its own spelling of the serial, and
        # attributes the script replaces.
        stamped = ('<docRoot name="old.xml" serial="0010" date="2020-01-01T00:00:00Z" '
                   'expires="2020-02-01T00:00:00Z">')
        path = self.new_catalogue("stamped.xml",
                                  check.full_catalogue().replace("<docRoot>", stamped, 1))
        url = f"{HOST}/stamped.xml"
        before = self.contents(path)
        for serial in ("9", "10"):
            with self.subTest(serial=serial):
                done = self.publish_catalogue(path, url, "p256", "--serial", serial)
                self.assert_refused(done, path, before, f"serial {serial} does not rise above "
                                    f"serial 0010, which {path} already holds")
        self.assert_published(self.publish_catalogue(path, url, "p256", "--serial", "11"))
        # Each attribute once, the old ones gone.
        tag = start_tag(path.read_text())
        for attribute in ("serial", "date", "expires", "name"):
            self.assertEqual(tag.count(f" {attribute}="), 1, tag)
        self.assertEqual(root_attributes(path)["serial"], "11")
        self.assertEqual(root_attributes(path)["name"], "stamped.xml")
        self.assert_accepted(path, url, "p256")

    def test_the_default_serial_must_rise_too(self):
        path = self.new_catalogue("ahead.xml", check.full_catalogue().replace(
            "<docRoot>", '<docRoot serial="99999999999">', 1))
        before = self.contents(path)
        done = self.publish_catalogue(path, f"{HOST}/ahead.xml", "ed25519")
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^publish-catalogue: serial \d+ does not rise above "
                         r"serial 99999999999, which .* already holds\n$")
        self.assertEqual(self.contents(path), before)

    def test_serials_that_are_no_serial(self):
        path = self.new_catalogue("malformed.xml", check.full_catalogue().replace(
            "<docRoot>", '<docRoot serial="+5">', 1))
        before = self.contents(path)
        url = f"{HOST}/malformed.xml"
        self.assert_refused(self.publish_catalogue(path, url, "ed25519", "--serial", "6"), path,
                            before, f'{path} holds serial "+5", which is no serial: '
                            "no serial can be shown to rise above it")
        for serial in ("0", "-1", "9223372036854775808", "x"):
            with self.subTest(serial=serial):
                self.assert_refused(
                    self.publish_catalogue(path, url, "ed25519", "--serial", serial), path,
                    before, f"serial {serial} is not a decimal number from 1 to "
                    "9223372036854775807", status=2)

    def test_lifetimes_out_of_form(self):
        path = self.new_catalogue("spans.xml")
        before = self.contents(path)
        for lifetime in ("0d", "30", "1w", "-1d", "1.5d"):
            with self.subTest(lifetime=lifetime):
                self.assert_refused(
                    self.publish_catalogue(path, f"{HOST}/spans.xml", "ed25519",
                                           "--lifetime", lifetime), path, before,
                    f"lifetime {lifetime} is not a number of days, hours, minutes or seconds "
                    "(30d, 12h, 90m, 3600s)", status=2)
        self.assert_refused(
            self.publish_catalogue(path, f"{HOST}/spans.xml", "ed25519", "--lifetime",
                                   "3000000d"), path, before,
            "lifetime 3000000d ends after the year 9999", status=2)

    # ------------------------------------------------------------- signing

    def test_signs_with_each_kind_of_key_and_the_program_accepts_the_pair(self):
        for kind in signature.GOOD_KINDS:
            with self.subTest(kind):
                path = self.new_catalogue(f"{kind}/catalogue.xml")
                url = f"{HOST}/{kind}/catalogue.xml"
                done = self.publish_catalogue(path, url, kind, "--serial", "3",
                                              "--public-key", str(self.private / f"{kind}.pem"))
                self.assert_published(done)
                self.assertIn(f"signed into {path}.sig with {self.private}/{kind}.key "
                              f"({KIND_TEXT[kind]}), verified with {self.private}/{kind}.pem\n",
                              done.stdout)
                self.assert_accepted(path, url, kind)

    def test_refuses_keys_that_devices_refuse_and_keys_that_are_no_pair(self):
        path = self.new_catalogue("keys.xml")
        url = f"{HOST}/keys.xml"
        before = self.contents(path)
        stranger = self.private / "stranger.pem"
        cases = [
            ("RSA of 1024 bits", "rsa1024", [],
             f"{self.private}/rsa1024.key is RSA of 1024 bits, under the 2048 that devices need"),
            ("a public key of another kind", "ed25519",
             ["--public-key", str(self.private / "p256.pem")],
             f"{self.private}/p256.pem holds an ECDSA P-256 key, {self.private}/ed25519.key an "
             "Ed25519 one: not a pair"),
        ]
        for name, signer, options, message in cases:
            with self.subTest(name):
                self.assert_refused(self.publish_catalogue(path, url, signer, *options), path,
                                    before, message)
        with self.subTest("another key of the same kind"):
            done = self.publish_catalogue(path, url, "ed25519", "--public-key", str(stranger))
            self.assertEqual(done.returncode, 1)
            self.assertTrue(done.stderr.endswith(
                f"publish-catalogue: the signature does not verify with {stranger}\n"),
                done.stderr)
            self.assertEqual(self.contents(path), before)


if __name__ == "__main__":
    unittest.main()
