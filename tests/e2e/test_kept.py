"""The kept entry, end to end: a catalogue that has not changed since the
last run is not fetched again, and the run prints what a full fetch prints.
Without a key the catalogue server (httpd.py's /kept/ paths) sends
validators, answers a conditional request 304 and compresses when asked;
under a trusted key the signature, fetched first, tells an unchanged
catalogue, and the kept root's attributes are judged as a fetched one's.
The state folder is a folder of the test's, given to run after run."""

import gzip
import hashlib
import os
import re
import shutil
import stat
import time
import unittest

import harness
import test_check as check
import test_signature as signature
from harness import (CHECK_FAILED, DRIVER, FETCHER, OTHER_USER, RANKER, READER, TMP_PATH,
                     load_tests, run_program)  # noqa: F401
from test_signature import FAR

HOST = check.HOST
UNCHANGED = "catalogue not modified, kept entry of "


def kept_name(url, model=check.MODEL, display_model=check.DISPLAY_MODEL):
    joined = url.encode() + b"\0" + model.encode() + b"\0" + display_model.encode()
    return hashlib.sha256(joined).hexdigest() + ".kept"


def state_files(state):
    """The state folder's files but the run's outcome record, sorted."""
    return sorted(name for name in os.listdir(state) if name != "outcome")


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
        self.assertEqual(state_files(self.state), [kept.name])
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

    def test_an_entry_root_does_not_control_is_not_used(self):
        """Another user who could write the entry, or the folder, could
        make an old catalogue pass for the current one: the catalogue is
        fetched whole, and the entry replaced by root's."""
        url = self.publish("foreign.xml", check.full_catalogue())
        self.run_check(url)
        kept = self.state / kept_name(url)
        folder = harness.STATE_FOLDER
        path = f"{folder}/{kept.name}"
        open_folder = f"{folder} not trusted: writable by others"
        for name, change, judged, after in [
                ("entry owned by another user", lambda: os.chown(kept, OTHER_USER, OTHER_USER),
                 f"{path} not trusted: owned by uid {OTHER_USER}", []),
                ("entry writable by its group", lambda: kept.chmod(0o620),
                 f"{path} not trusted: writable by group", []),
                ("folder writable by others", lambda: self.state.chmod(0o777), open_folder,
                 [f"error: kept catalogue entry not saved: {open_folder}"])]:
            with self.subTest(name):
                change()
                result = self.run_check(url)
                self.assertEqual(result.messages(READER), [
                    f"error: kept catalogue entry {kept.name} not used: {judged}",
                    *check.storage_reader_log(url, TMP_PATH % result.pid), *after])
                self.assertEqual(result.stdout, check.STORAGE_REPORT)
                self.state.chmod(0o700)
                again = self.run_check(url)
                self.assertTrue(again.messages(READER)[0].startswith(UNCHANGED))
                self.assertEqual(os.stat(kept).st_uid, 0)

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
                self.assertEqual(state_files(self.state), [])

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
        names = state_files(self.state)
        self.assertEqual(len(names), 8)
        # The one just written always stays; which older ones went is the
        # unit test's to say.
        self.assertIn(kept_name(urls[-1]), names)


# ------------------------------------------------------ under a trusted key

KEPT_UNDER_KEY = "catalogue signature unchanged, kept entry of "
# The entry of a run answered from the kept entry, the time it was kept in
# its group.
KEPT_AT = re.compile(re.escape(KEPT_UNDER_KEY) + r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) used")
OTHER_DISPLAY_MODEL = "M300"


def utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def dated(serial, date, expires=FAR, name=None, text=None):
    """text (the full catalogue by default) with serial, date, expires and,
    when given, name on its docRoot."""
    attributes = f'serial="{serial}" date="{date}" expires="{expires}"'
    if name is not None:
        attributes += f' name="{name}"'
    text = text if text is not None else check.full_catalogue()
    return text.replace("<docRoot>", f"<docRoot {attributes}>", 1)


def attributes_entry(serial, date, expires=FAR):
    return signature.attributes_entry(serial, date, expires)


def key_id(pem):
    """A public key's id: the SHA-256 of its DER form, in lower-case hex."""
    return hashlib.sha256(signature.public_der(pem)).hexdigest()


def kept_texts(data):
    """The texts of a kept entry by their keys. After the version, the time
    and the outcome, each is its key, a blank and its length on a line, the
    text, a line end; the digest's line ends the file."""
    texts = {}
    rest = data.split(b"\n", 3)[3]
    while not rest.startswith(b"digest "):
        head, rest = rest.split(b"\n", 1)
        key, length = head.decode().split(" ")
        texts[key] = rest[:int(length)].decode()
        rest = rest[int(length) + 1:]
    return texts


class KeptUnderKey(signature.Publisher, unittest.TestCase):
    """The catalogues are signed by the publisher's Ed25519 key unless a row
    says otherwise, and the device trusts it as publisher.pem."""

    def setUp(self):
        self.new_state()
        # Signed an hour ago: behind the clock, never ahead of it.
        self.date = utc(time.time() - 3600)

    def new_state(self):
        self.state = harness.new_work_dir("kept-state")
        self.state.chmod(0o700)

    def run_kept(self, url, keys, display_model=check.DISPLAY_MODEL, dest=None):
        arguments = [check.MODEL, display_model, url, "4.3.6", "100"]
        result = run_program(arguments + ([str(dest)] if dest else []),
                             www=self.www, keys=keys, state=self.state)
        self.assertFalse(result.timed_out)
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(result.tmp_names, [])
        self.assertEqual(result.left_behind, [])
        return result

    def run_download(self, url, keys):
        dest = harness.new_work_dir("dest")
        return self.run_kept(url, keys, dest=dest), dest

    def publisher_keys(self, kind="ed25519", **more):
        return self.key_folder(**{"publisher.pem": kind}, **more)

    def requests_of(self, url, *names):
        """The requests the server saw, by name: "sig" for the signature
        of url, "xml" for the catalogue itself."""
        path = url[len(signature.HOST):]
        return [("GET", path + (".sig" if name == "sig" else ""), 200) for name in names]

    def assert_fetched(self, result, url, kind, attributes, walk=None):
        """The signature then the catalogue asked for; the reader's entries:
        the fetch, the signature verified, the attributes, the walk (the
        full catalogue's unless given)."""
        walk = walk if walk is not None else check.storage_reader_log(url, "")[1:]
        self.assertEqual(result.messages(READER),
                         [f"download {url} to {TMP_PATH % result.pid} success",
                          signature.verified(kind), attributes, *walk])
        self.assertEqual(result.requests, self.requests_of(url, "sig", "xml"))

    def assert_from_kept(self, result, url, attributes, *between, walk=None):
        """Only the signature asked for; the reader's entries: the kept
        entry used, its attributes, the entries between, then its fields as
        the walk logs them (the full catalogue's unless given). Returns the
        time the entry was kept, as logged."""
        walk = walk if walk is not None else kept_log()
        messages = result.messages(READER)
        used = KEPT_AT.fullmatch(messages[0]) if messages else None
        self.assertTrue(used, messages)
        self.assertEqual(messages[1:], [attributes, *between, *walk])
        self.assertEqual(result.requests, self.requests_of(url, "sig"))
        return used.group(1)

    def assert_refused(self, result):
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.messages(DRIVER), [CHECK_FAILED])

    # -------------------------------------------------- an unchanged one

    def test_an_unchanged_signature_answers_from_the_kept_entry(self):
        for kind in signature.GOOD_KINDS:
            with self.subTest(kind):
                self.new_state()
                keys = self.publisher_keys(kind)
                file = f"same-{kind}.xml"
                url = self.publish(file, dated(1, self.date, name=file), kind)
                attributes = attributes_entry(1, self.date)
                started = utc(time.time())
                first = self.run_kept(url, keys)
                ended = utc(time.time())
                self.assertEqual(first.stdout, check.STORAGE_REPORT)
                self.assert_fetched(first, url, "publisher", attributes)
                kept = self.state / kept_name(url)
                self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
                self.assertEqual(sorted(n.rsplit(".", 1)[1] for n in state_files(self.state)),
                                 ["kept", "state"])
                # The signature's digest, the key's id and the root's
                # attributes as published; no validators of an answer.
                texts = kept_texts(kept.read_bytes())
                sig = (self.www / (file + ".sig")).read_bytes()
                self.assertEqual(texts["signature_digest"], hashlib.sha256(sig).hexdigest())
                self.assertEqual(texts["key_id"], key_id(self.private / f"{kind}.pem"))
                self.assertEqual({k: texts.get(k) for k in ("serial", "date", "expires", "name")},
                                 {"serial": "1", "date": self.date, "expires": FAR, "name": file})
                self.assertNotIn("etag", texts)
                self.assertNotIn("last_modified", texts)
                written = kept.read_bytes()

                second = self.run_kept(url, keys)
                stamp = self.assert_from_kept(second, url, attributes)
                self.assertTrue(started <= stamp <= ended, (started, stamp, ended))
                self.assertEqual(second.stdout, first.stdout)
                self.assertEqual(second.messages(DRIVER), first.messages(DRIVER))
                # Nothing new was read: the entry stays as it was kept.
                self.assertEqual(kept.read_bytes(), written)

    def test_a_kept_catalogue_without_the_model_still_answers(self):
        keys = self.publisher_keys()
        other = check.document(check.category("storage", [signature.HOST + "/"], []))
        url = self.publish("unlisted.xml", dated(3, self.date, text=other), "ed25519")
        attributes = attributes_entry(3, self.date)
        walk = ["product = storage", f"download_server[0] = {signature.HOST}/"]
        first = self.run_kept(url, keys)
        self.assert_fetched(first, url, "publisher", attributes, walk)
        second = self.run_kept(url, keys)
        self.assert_from_kept(second, url, attributes, walk=walk)
        self.assertEqual((first.stdout, second.stdout), (b"", b""))
        self.assertEqual(second.messages(DRIVER), first.messages(DRIVER))

    # ---------------------------------------------------- a changed one

    def test_a_changed_signature_has_the_catalogue_fetched(self):
        newer = check.full_catalogue(check.storage_firmware("4.5.0", "8", "102"))
        # name, signer, the catalogue published next (None: the same one
        # signed again), its serial, the version it publishes
        rows = [
            ("a republished catalogue", "ed25519", newer, 2, "4.5.0.8"),
            # ECDSA signs with a fresh nonce: the same bytes, another
            # signature.
            ("the same catalogue signed again", "p256", None, 1, "4.4.0.7"),
        ]
        for n, (name, kind, text, serial, version) in enumerate(rows):
            with self.subTest(name):
                self.new_state()
                keys = self.publisher_keys(kind)
                file = f"changed-{n}.xml"
                url = self.publish(file, dated(1, self.date), kind)
                self.run_kept(url, keys)
                old_sig = (self.www / (file + ".sig")).read_bytes()
                if text is None:
                    self.sign(self.www / file, kind, self.www / (file + ".sig"))
                else:
                    self.publish(file, dated(serial, self.date, text=text), kind)
                self.assertNotEqual((self.www / (file + ".sig")).read_bytes(), old_sig)
                attributes = attributes_entry(serial, self.date)
                result = self.run_kept(url, keys)
                messages = result.messages(READER)
                self.assertEqual(messages[:3], [
                    f"download {url} to {TMP_PATH % result.pid} success",
                    signature.verified("publisher"), attributes])
                self.assertEqual(result.requests, self.requests_of(url, "sig", "xml"))
                self.assertTrue(result.stdout.startswith(f"version = {version}\n".encode()),
                                result.stdout)
                # What it published is kept in turn: the next run answers
                # from it.
                again = self.run_kept(url, keys)
                again_messages = again.messages(READER)
                self.assertRegex(again_messages[0], KEPT_AT)
                self.assertEqual(again_messages[1], attributes)
                self.assertEqual(again.requests, self.requests_of(url, "sig"))
                self.assertEqual(again.stdout, result.stdout)

    # ------------------------------------------- judged afresh each run

    def test_the_kept_catalogue_past_its_expiry_is_refused(self):
        keys = self.publisher_keys()
        # A few seconds ahead: current at the first run, past by the second.
        ahead = 4 * (harness.VALGRIND_SLOWDOWN if harness.VALGRIND else 1)
        expires_at = int(time.time()) + ahead + 1
        expires = utc(expires_at)
        url = self.publish("expiring.xml", dated(1, self.date, expires), "ed25519")
        attributes = attributes_entry(1, self.date, expires)
        first = self.run_kept(url, keys)
        self.assertLess(time.time(), expires_at, "the first run outlasted the expiry")
        self.assertEqual(first.stdout, check.STORAGE_REPORT)
        self.assert_fetched(first, url, "publisher", attributes)
        # Bounded: the expiry is at most a few seconds ahead.
        time.sleep(max(0.0, expires_at + 1 - time.time()))
        second = self.run_kept(url, keys)
        self.assert_from_kept(second, url, attributes, f"error: catalogue expired on {expires}",
                              walk=[])
        self.assert_refused(second)

    def test_a_floor_above_the_kept_serial_refuses_it(self):
        # name, the floor shipped beside the key, whether the kept serial is
        # refused, the entries after the attributes
        rows = [
            ("a floor above it", b"9\n", True, ["error: catalogue serial 5 older than 9"]),
            ("a floor equal to it", b"5\n", False, []),
            ("a floor that holds no serial", b"nine\n", False,
             [f"error: catalogue serial floor {harness.KEY_FOLDER}/publisher.serial unreadable"]),
        ]
        for n, (name, floor, refused, entries) in enumerate(rows):
            with self.subTest(name):
                self.new_state()
                keys = self.publisher_keys()
                url = self.publish(f"floor-{n}.xml", dated(5, self.date), "ed25519")
                attributes = attributes_entry(5, self.date)
                first = self.run_kept(url, keys)
                self.assert_fetched(first, url, "publisher", attributes)
                (keys / "publisher.serial").write_bytes(floor)
                result = self.run_kept(url, keys)
                if refused:
                    self.assert_from_kept(result, url, attributes, *entries, walk=[])
                    self.assert_refused(result)
                else:
                    self.assert_from_kept(result, url, attributes, *entries)
                    self.assertEqual(result.stdout, first.stdout)

    def test_a_replayed_pair_that_matches_the_kept_entry_is_refused_by_the_state(self):
        """The pair of serial 5 was kept for this device; serial 7, read for
        another display model, raised the key's floor at the URL; then whoever
        sits on the way serves the pair of serial 5 again."""
        keys = self.publisher_keys()
        url = self.publish("replayed.xml", dated(5, self.date), "ed25519")
        pair = ("replayed.xml", "replayed.xml.sig")
        kept_pair = [(self.www / name).read_bytes() for name in pair]
        attributes = attributes_entry(5, self.date)
        self.assert_fetched(self.run_kept(url, keys), url, "publisher", attributes)
        newer = check.full_catalogue(check.storage_firmware("4.5.0", "8", "102"))
        self.publish("replayed.xml", dated(7, self.date, text=newer), "ed25519")
        other = self.run_kept(url, keys, display_model=OTHER_DISPLAY_MODEL)
        self.assertIn(attributes_entry(7, self.date), other.messages(READER))
        self.assertEqual(other.requests, self.requests_of(url, "sig", "xml"))
        for name, content in zip(pair, kept_pair):
            (self.www / name).write_bytes(content)
        result = self.run_kept(url, keys)
        self.assert_from_kept(result, url, attributes, "error: catalogue serial 5 older than 7",
                              walk=[])
        self.assert_refused(result)

    # ------------------------------------------------- the key it needs

    def test_the_kept_entry_needs_the_key_that_verified_it(self):
        not_verified = [signature.CATALOGUE_FETCHED, signature.FETCHED_AGAIN,
                        signature.CATALOGUE_FETCHED, signature.NOT_VERIFIED]

        def group_writable(folder):
            (folder / "publisher.pem").chmod(0o664)

        # name, the key folder of the second run, a change to it, the
        # signer of the catalogue published anew (None: left as it was),
        # the second run's reader entries (None: the kept entry used;
        # "verified": the catalogue fetched and verified by that key file)
        rows = [
            ("the same key under another file name", {"renamed.pem": "ed25519"}, None, None,
             None),
            ("another key of the same kind instead", {"publisher.pem": "stranger"}, None, None,
             not_verified),
            ("another key of the same kind, the catalogue signed with it",
             {"publisher.pem": "stranger"}, None, "stranger", "publisher"),
            ("the key no longer trusted, another one beside it",
             {"publisher.pem": "ed25519", "spare.pem": "p256"}, group_writable, None,
             ["trusted key publisher.pem skipped: writable by group", *not_verified]),
        ]
        for n, (name, files, change, signer, entries) in enumerate(rows):
            with self.subTest(name):
                self.new_state()
                file = f"key-{n}.xml"
                url = self.publish(file, dated(1, self.date), "ed25519")
                attributes = attributes_entry(1, self.date)
                first = self.run_kept(url, self.publisher_keys())
                self.assert_fetched(first, url, "publisher", attributes)
                keys = self.key_folder(**files)
                if change:
                    change(keys)
                if signer:
                    self.sign(self.www / file, signer, self.www / (file + ".sig"))
                result = self.run_kept(url, keys)
                if entries is None:
                    self.assert_from_kept(result, url, attributes)
                    self.assertEqual(result.stdout, first.stdout)
                elif isinstance(entries, str):
                    self.assert_fetched(result, url, entries, attributes)
                    self.assertEqual(result.stdout, first.stdout)
                    # Kept anew, under the key that verified it now.
                    again = self.run_kept(url, keys)
                    self.assert_from_kept(again, url, attributes)
                else:
                    self.assertEqual(signature.fetches_shown(result.messages(READER)), entries)
                    self.assertEqual(result.requests, self.requests_of(url, "sig", "xml") * 2)
                    self.assert_refused(result)

    def test_without_a_key_the_entry_kept_under_one_is_not_used(self):
        keys = self.publisher_keys()
        url = self.publish("keyless.xml", dated(1, self.date), "ed25519")
        attributes = attributes_entry(1, self.date)
        self.assert_fetched(self.run_kept(url, keys), url, "publisher", attributes)
        for name, folder in [("no key folder", None),
                             ("a folder without pem files",
                              self.key_folder(readme_txt=b"keys go here\n"))]:
            with self.subTest(name):
                result = self.run_kept(url, folder)
                self.assertEqual(result.messages(READER),
                                 check.storage_reader_log(url, TMP_PATH % result.pid))
                self.assertEqual(result.requests, self.requests_of(url, "xml"))
                self.assertEqual(result.stdout, check.STORAGE_REPORT)
        # The key back, what was kept under it answers again.
        self.assert_from_kept(self.run_kept(url, keys), url, attributes)

    # -------------------------------------------------------- download mode

    def test_download_mode_downloads_what_the_kept_entry_names(self):
        keys = self.publisher_keys()
        digest = hashlib.sha256(signature.IMAGE).hexdigest()
        url = self.publish("download.xml", dated(1, self.date,
                                                 text=signature.download_catalogue(digest)),
                           "ed25519")
        image = ("GET", f"/fw/{signature.IMAGE_NAME}", 200)
        first, first_dest = self.run_download(url, keys)
        self.assertEqual(first.stdout, signature.IMAGE_NAME.encode() + b"\n")
        self.assertEqual(first.requests, self.requests_of(url, "sig", "xml") + [image])
        second, dest = self.run_download(url, keys)
        self.assertEqual(second.stdout, first.stdout)
        self.assertRegex(second.messages(READER)[0], KEPT_AT)
        self.assertIn(f"sha256 = {digest}", second.messages(READER))
        self.assertEqual(second.requests, self.requests_of(url, "sig") + [image])
        self.assertEqual(sorted(os.listdir(dest)), [signature.IMAGE_NAME])
        self.assertEqual((dest / signature.IMAGE_NAME).read_bytes(), signature.IMAGE)
        # The same image fetched the same way, to each run's folder (the
        # ranking's round trips left aside).
        def fetching(result, folder):
            return [e.message.replace(str(folder), "DEST") for e in result.entries(FETCHER)] \
                + result.messages(RANKER)[-1:]
        self.assertEqual(fetching(second, dest), fetching(first, first_dest))
        self.assertEqual(fetching(second, dest)[-1], f"got firmware = {signature.HOST}/fw/"
                                                     f"{signature.IMAGE_NAME}")

    # ------------------------------------------------------------ the race

    def test_a_pair_replaced_between_the_two_requests_is_fetched_again(self):
        """A catalogue was kept; the publisher puts out serial 2, and,
        right after the device asked for its signature, serial 3: the
        signature of 2 and the catalogue of 3 arrive, the pair is fetched
        again, and serial 3 is verified and kept."""
        keys = self.publisher_keys()
        www = self.www / "race.xml"
        url = self.publish("race.xml", dated(1, self.date), "ed25519")
        url = url.replace(signature.HOST, signature.HOST + "/replaced", 1)
        self.assert_fetched(self.run_kept(url, keys), url, "publisher",
                            attributes_entry(1, self.date))
        self.publish("race.xml", dated(2, self.date), "ed25519")
        third = check.full_catalogue(check.storage_firmware("4.5.0", "8", "102"))
        second = self.www / "race.xml.second"
        second.write_text(dated(3, self.date, text=third))
        self.sign(second, "ed25519", self.www / "race.xml.sig.second")
        result = self.run_kept(url, keys)
        fetch = f"download {url} to {TMP_PATH % result.pid} success"
        messages = result.messages(READER)
        self.assertEqual(messages[:5], [fetch, signature.FETCHED_AGAIN, fetch,
                                        signature.verified("publisher"),
                                        attributes_entry(3, self.date)])
        self.assertIn("version = 4.5.0", messages)
        self.assertTrue(result.stdout.startswith(b"version = 4.5.0.8\n"), result.stdout)
        self.assertEqual(result.requests, self.requests_of(url, "sig", "xml") * 2)
        # The replacement done, serial 3's signature is the one kept.
        shutil.move(second, www)
        shutil.move(self.www / "race.xml.sig.second", self.www / "race.xml.sig")
        again = self.run_kept(url, keys)
        again_messages = again.messages(READER)
        self.assertRegex(again_messages[0], KEPT_AT)
        self.assertEqual(again_messages[1], attributes_entry(3, self.date))
        self.assertEqual(again.requests, self.requests_of(url, "sig"))
        self.assertEqual(again.stdout, result.stdout)


if __name__ == "__main__":
    unittest.main()
