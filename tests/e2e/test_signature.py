"""Signed catalogues end to end: the real program and curl against the
catalogue server in the sandbox, with the device's folder of trusted keys
given to each run inside the sandbox's own mount namespace. The publisher's
keys and signatures are made here with the openssl command line, as a
publisher makes them."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import unittest

import harness
import test_check as check
from catalogues import category, document, model
from harness import CHECK_FAILED, DRIVER, FETCHER, RANKER, READER, TMP_PATH, run_program

HOST = "http://127.0.0.1"
IMAGE_NAME = "X100_4.4.0-7.pat"
IMAGE = bytes(range(256)) * 64
OPENSSL_TIMEOUT_S = 60

# How a publisher makes a key pair of each kind; the signing command
# follows from the kind (raw Ed25519, or a SHA-256 digest signed).
KEY_KINDS = {
    "ed25519": ["-algorithm", "ed25519"],
    "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "rsa2048": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "rsa1024": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"],
}
GOOD_KINDS = ["ed25519", "p256", "p384", "rsa2048"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=OPENSSL_TIMEOUT_S)


def verified(kind):
    return f"catalogue signature verified by {kind}.pem"


def public_der(pem):
    """The DER form of the public key in the file pem."""
    return subprocess.run(["openssl", "pkey", "-pubin", "-in", str(pem), "-outform", "DER"],
                          check=True, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=OPENSSL_TIMEOUT_S).stdout


# A date no test's clock reaches.
FAR = "2099-01-01T00:00:00Z"


def attributes_entry(serial="none", date="none", expires="none"):
    """The entry of a verified catalogue's docRoot attributes."""
    return f"catalogue serial {serial}, date {date}, expires {expires}"


# The entry of a verified catalogue whose docRoot has no attributes.
NO_ATTRIBUTES = attributes_entry()
FETCHED_AGAIN = "catalogue signature fetched again"


def refused(reason):
    return "error: catalogue signature " + reason


NOT_VERIFIED = refused("not verified by any trusted key")
NO_KEY = refused("not checked: no usable trusted key")
# Where a refusal's entries hold the catalogue's fetch: "download URL to
# /tmp/.fw_xmlPID.tmp success", whatever the URL and the process id.
CATALOGUE_FETCHED = "download ... success"
_FETCH_ENTRY = re.compile(r"download \S+ to /tmp/\.fw_xml\d+\.tmp success")


def fetches_shown(messages):
    """messages with each catalogue fetch's entry as CATALOGUE_FETCHED."""
    return [CATALOGUE_FETCHED if _FETCH_ENTRY.fullmatch(m) else m for m in messages]



def download_catalogue(sha256):
    fields = [("version", "4.4.0"), ("number", "7"), ("buildNumber", "101"),
              ("downloadURL", f"{HOST}/fw/{IMAGE_NAME}")]
    if sha256:
        fields.append(("sha256", sha256))
    return document(category("storage", [HOST + "/"], [
        model(check.DISPLAY_MODEL, check.MODEL, "active", fields)]))


class Publisher:
    """A publisher's keys and served catalogues, and the device's folders of
    trusted keys, for the test cases that mix it in."""

    @classmethod
    def setUpClass(cls):
        work = harness.new_work_dir("signature")
        cls.private = work / "private"
        cls.www = work / "www"
        cls.folders = work / "folders"
        for folder in (cls.private, cls.www, cls.folders):
            folder.mkdir()
        for kind, options in KEY_KINDS.items():
            key = cls.private / f"{kind}.key"
            openssl("genpkey", *options, "-out", str(key))
            openssl("pkey", "-in", str(key), "-pubout", "-out", str(cls.private / f"{kind}.pem"))
        # A second Ed25519 key pair, which the device does not trust.
        openssl("genpkey", "-algorithm", "ed25519", "-out", str(cls.private / "stranger.key"))
        openssl("pkey", "-in", str(cls.private / "stranger.key"), "-pubout",
                "-out", str(cls.private / "stranger.pem"))
        (cls.www / "fw").mkdir()
        (cls.www / "fw" / IMAGE_NAME).write_bytes(IMAGE)
        cls.folder_count = 0

    def publish(self, name, text, signer=None, *, signature=None):
        """Serves the catalogue name, signed by signer's private key, or with
        signature as its signature file, or with none."""
        path = self.www / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        sig = self.www / (name + ".sig")
        if signer:
            self.sign(path, signer, sig)
        elif signature is not None:
            sig.write_bytes(signature)
        return f"{HOST}/{name}"

    def key_folder(self, **files):
        """A folder of trusted keys: name -> a kind whose public key it
        holds, or bytes."""
        type(self).folder_count += 1
        folder = self.folders / f"keys-{self.folder_count}"
        folder.mkdir()
        for name, content in files.items():
            target = folder / name.replace("_", "-")
            if isinstance(content, bytes):
                target.write_bytes(content)
            else:
                shutil.copy(self.private / f"{content}.pem", target)
        return folder

    def sign(self, path, signer, sig):
        key = str(self.private / f"{signer}.key")
        if signer in ("ed25519", "stranger"):
            openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", str(path), "-out", str(sig))
        else:
            openssl("dgst", "-sha256", "-sign", key, "-out", str(sig), str(path))

    def run_check(self, url, keys, **options):
        result = run_program([check.MODEL, check.DISPLAY_MODEL, url, "4.3.6", "100"],
                             www=self.www, keys=keys, **options)
        self.assertFalse(result.timed_out)
        if "signal_when" not in options:
            self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.tmp_names, [])
        self.assertEqual(result.left_behind, [])
        return result

    def assert_signed_report(self, result, url, kind):
        """url as the log shows it."""
        reader_log = check.storage_reader_log(url, TMP_PATH % result.pid)
        self.assertEqual(result.stdout, check.STORAGE_REPORT)
        self.assertEqual(result.messages(READER),
                         reader_log[:1] + [verified(kind), NO_ATTRIBUTES] + reader_log[1:])

    def assert_refused(self, result, *entries, skipped=()):
        """Nothing reported; the skipped keys, then the entries, where
        CATALOGUE_FETCHED stands for a fetch of the catalogue; the driver's
        failure entry last."""
        self.assertEqual(result.stdout, b"")
        self.assertEqual(fetches_shown(result.messages(READER)), [*skipped, *entries])
        self.assertEqual(result.messages(DRIVER), [CHECK_FAILED])


class SignedCatalogue(Publisher, unittest.TestCase):

    # ---------------------------------------------------------- no key

    def test_without_a_trusted_key_nothing_changes(self):
        url = self.publish("plain.xml", check.full_catalogue(), "ed25519")
        for name, keys in [("no key folder", None),
                           ("a folder without pem files",
                            self.key_folder(readme_txt=b"keys go here\n", **{"key.pem.off": "p256"}))]:
            with self.subTest(name):
                result = self.run_check(url, keys)
                self.assertEqual(result.stdout, check.STORAGE_REPORT)
                self.assertEqual(result.messages(READER),
                                 check.storage_reader_log(url, TMP_PATH % result.pid))
                self.assertEqual(result.messages(DRIVER), check.COMPARISONS[0][5])
                self.assertEqual(result.requests, [("GET", "/plain.xml", 200)])

    # ------------------------------------------------------ good signatures

    def test_a_good_signature_of_each_key_kind(self):
        for kind in GOOD_KINDS:
            with self.subTest(kind):
                url = self.publish(f"good-{kind}.xml", check.full_catalogue(), kind)
                result = self.run_check(url, self.key_folder(**{f"{kind}.pem": kind}))
                self.assert_signed_report(result, url, kind)
                # The signature first, then the catalogue it is to verify.
                self.assertEqual(result.requests, [("GET", f"/good-{kind}.xml.sig", 200),
                                                   ("GET", f"/good-{kind}.xml", 200)])

    def test_any_one_trusted_key_verifies(self):
        # A rotation: the old key and the new one side by side, with a key
        # that does not parse beside them.
        url = self.publish("rotated.xml", check.full_catalogue(), "ed25519")
        keys = self.key_folder(**{"a-old.pem": "p256", "broken.pem": b"-----BEGIN PUBLIC KEY-----\n",
                                  "ed25519.pem": "ed25519"})
        result = self.run_check(url, keys)
        reader_log = check.storage_reader_log(url, TMP_PATH % result.pid)
        self.assertEqual(result.stdout, check.STORAGE_REPORT)
        self.assertEqual(result.messages(READER),
                         ["trusted key broken.pem skipped: holds no PEM public key"]
                         + reader_log[:1] + [verified("ed25519"), NO_ATTRIBUTES] + reader_log[1:])

    def test_the_signature_of_a_url_with_a_query(self):
        self.publish("query.xml", check.full_catalogue(), "p384")
        # The log hides the query's values and the fragment.
        for suffix, logged in (("?model=X100&lang=en", "?model=***&lang=***"),
                               ("?model=X100#top", "?model=***#***"), ("#top", "#***")):
            with self.subTest(suffix):
                url = f"{HOST}/query.xml{suffix}"
                result = self.run_check(url, self.key_folder(**{"p384.pem": "p384"}))
                self.assert_signed_report(result, f"{HOST}/query.xml{logged}", "p384")
                query = suffix.split("#")[0]
                self.assertEqual(result.requests, [("GET", "/query.xml.sig" + query, 200),
                                                   ("GET", "/query.xml" + query, 200)])

    # ------------------------------------------------------- failing closed

    def test_signatures_that_do_not_verify(self):
        catalogue = check.full_catalogue()
        signature_of = {}
        for kind in ("p256", "stranger"):
            self.publish(f"source-{kind}.xml", catalogue, kind)
            signature_of[kind] = (self.www / f"source-{kind}.xml.sig").read_bytes()
        # name, catalogue served, its signature (signer or bytes), trusted key, reason
        cases = [
            ("catalogue changed by one byte after signing", None, "p256", "p256", NOT_VERIFIED),
            # An answer that is not 200 is a failed fetch: never read, not
            # fetched again, and the catalogue not fetched at all.
            ("signature missing: 404 with an HTML body", catalogue, None, "p256",
             "error: catalogue signature answer HTTP 404"),
            ("signature over 16 KiB", catalogue, signature_of["p256"] + b"\0" * 16384, "p256",
             refused("over 16384 bytes")),
            ("signature empty", catalogue, b"", "p256", refused("empty")),
            ("signature by a key the device does not trust", catalogue, "stranger", "ed25519",
             NOT_VERIFIED),
            ("another kind's key", catalogue, "p256", "p384", NOT_VERIFIED),
        ]
        for n, (name, text, signature, trusted, reason) in enumerate(cases):
            with self.subTest(name):
                file = f"bad-{n}.xml"
                if text is None:
                    # Signed as published, then changed on the way.
                    url = self.publish(file, catalogue, signature)
                    (self.www / file).write_text(catalogue.replace("4.4.0", "4.4.1", 1))
                elif isinstance(signature, bytes):
                    url = self.publish(file, text, signature=signature)
                else:
                    url = self.publish(file, text, signature)
                result = self.run_check(url, self.key_folder(**{f"{trusted}.pem": trusted}))
                if signature is None:
                    self.assert_refused(result, reason)
                    self.assertEqual(result.requests, [("GET", f"/{file}.sig", 404)])
                    continue
                # The pair fetched once more, in case the publisher was
                # replacing it.
                self.assert_refused(result, CATALOGUE_FETCHED, FETCHED_AGAIN, CATALOGUE_FETCHED,
                                    reason)
                self.assertEqual(result.requests,
                                 [("GET", f"/{file}.sig", 200), ("GET", "/" + file, 200)] * 2)

    def test_signature_is_capped_at_16_kib_as_it_arrives(self):
        # curl is stopped at the cap's byte: an endless answer costs 16 KiB
        # of /tmp, not curl's minute. name, path served, signature bytes
        # (None: the server's endless answer), reason
        catalogue = check.full_catalogue()
        rows = (
            ("endless signature", "/endlesssig/capped-0.xml", None, refused("over 16384 bytes")),
            ("one byte over", "/capped-1.xml", b"\0" * 16385, refused("over 16384 bytes")),
            ("exactly 16 KiB is read and checked", "/capped-2.xml", b"\0" * 16384, NOT_VERIFIED),
        )
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        for name, path, signature, reason in rows:
            with self.subTest(name):
                file = path.rsplit("/", 1)[1]
                self.publish(file, catalogue, signature=signature)
                result = self.run_check(HOST + path, keys, pid1=True)
                # The pair fetched once more, as for any signature that
                # does not verify.
                self.assert_refused(result, CATALOGUE_FETCHED, FETCHED_AGAIN, CATALOGUE_FETCHED,
                                    reason)
                self.assertEqual(result.requests,
                                 [("GET", path + ".sig", 200), ("GET", path, 200)] * 2)

    def test_keys_that_cannot_be_used_fail_closed(self):
        url = self.publish("unusable.xml", check.full_catalogue(), "rsa1024")
        private = (self.private / "p256.key").read_bytes()
        cases = [
            ("unparsable", {"broken.pem": b"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
             ["trusted key broken.pem skipped: holds no PEM public key"]),
            ("RSA under 2048 bits", {"rsa1024.pem": "rsa1024"},
             ["trusted key rsa1024.pem skipped: is RSA under 2048 bits"]),
            ("a private key", {"device.pem": private},
             ["trusted key device.pem skipped: holds a private key"]),
        ]
        for name, files, skipped in cases:
            with self.subTest(name):
                result = self.run_check(url, self.key_folder(**files))
                self.assert_refused(result, NO_KEY, skipped=skipped)
                # Nothing to check a signature with: nothing is fetched.
                self.assertEqual(result.requests, [])

    def test_only_keys_that_root_controls_are_used(self):
        url = self.publish("control.xml", check.full_catalogue(), "p256")
        user_owned = self.folders / "user-owned.pem"
        shutil.copy(self.private / "p256.pem", user_owned)
        os.chown(user_owned, harness.USER, harness.USER)
        root_owned = self.folders / "root-owned.pem"
        shutil.copy(self.private / "p256.pem", root_owned)

        def chmod(mode, name=None):
            return lambda folder: os.chmod(folder / name if name else folder, mode)

        def chown(name):
            return lambda folder: os.chown(folder / name, harness.USER, harness.USER)

        def link(name, target):
            return lambda folder: os.symlink(target, folder / name)

        def make_folder(name):
            return lambda folder: (folder / name).mkdir()

        # name, keys copied in, change made to the folder, skipped entries,
        # verified by (None: refused for want of a usable key)
        cases = [
            ("key folder writable by others", {"p256.pem": "p256"}, chmod(0o757),
             ["trusted key p256.pem skipped: folder writable by others"], None),
            ("key folder writable by group", {"p256.pem": "p256"}, chmod(0o775),
             ["trusted key p256.pem skipped: folder writable by group"], None),
            ("key file writable by others", {"p256.pem": "p256"}, chmod(0o646, "p256.pem"),
             ["trusted key p256.pem skipped: writable by others"], None),
            ("key file writable by group", {"p256.pem": "p256"}, chmod(0o664, "p256.pem"),
             ["trusted key p256.pem skipped: writable by group"], None),
            ("key file a user owns", {"p256.pem": "p256"}, chown("p256.pem"),
             ["trusted key p256.pem skipped: owned by another user"], None),
            ("link to a file a user owns", {}, link("p256.pem", user_owned),
             ["trusted key p256.pem skipped: owned by another user"], None),
            ("dangling link the only pem", {}, link("p256.pem", "nowhere.pem"),
             ["trusted key p256.pem skipped: not read: No such file or directory"], None),
            ("folder the only pem", {}, make_folder("p256.pem"),
             ["trusted key p256.pem skipped: not a regular file"], None),
            ("link to a key root owns", {}, link("p256.pem", root_owned), [], "p256"),
            ("a key a user owns beside a good one", {"a.pem": "p256", "p256.pem": "p256"},
             chown("a.pem"), ["trusted key a.pem skipped: owned by another user"], "p256"),
        ]
        for name, files, change, skipped, used in cases:
            with self.subTest(name):
                keys = self.key_folder(**files)
                change(keys)
                result = self.run_check(url, keys)
                if used:
                    reader_log = check.storage_reader_log(url, TMP_PATH % result.pid)
                    self.assertEqual(result.stdout, check.STORAGE_REPORT)
                    self.assertEqual(result.messages(READER),
                                     skipped + reader_log[:1] + [verified(used), NO_ATTRIBUTES]
                                     + reader_log[1:])
                else:
                    self.assert_refused(result, NO_KEY, skipped=skipped)
                    self.assertEqual(result.requests, [])

    def test_a_key_folder_another_user_could_move_aside_refuses_every_catalogue(self):
        """The folder that holds the key folder is another user's to change:
        the keys are gone (moved aside), and an unsigned catalogue is not
        taken for one of a device without keys."""
        url = self.publish("moved.xml", check.full_catalogue())
        parent = os.path.dirname(harness.KEY_FOLDER)
        for name, change, reason in [
                ("writable by others", f"chmod 777 {parent}", "writable by others"),
                ("writable by group", f"chmod 775 {parent}", "writable by group"),
                ("owned by another user", f"chown 65534 {parent}", "owned by uid 65534")]:
            with self.subTest(name):
                # The device's keys, moved aside by that user.
                result = self.run_check(url, self.key_folder(**{"p256.pem": "p256"}),
                                        before=f"umount {harness.KEY_FOLDER} && "
                                               f"rmdir {harness.KEY_FOLDER} && {change}")
                self.assertEqual(result.before_status, 0, result.before_output)
                self.assert_refused(result, f"error: catalogue signature not checked: "
                                            f"{harness.KEY_FOLDER} not trusted: {parent} {reason}")
                self.assertEqual(result.requests, [])

    def test_keys_below_a_folder_another_user_controls_are_skipped(self):
        url = self.publish("above.xml", check.full_catalogue(), "p256")
        parent = os.path.dirname(harness.KEY_FOLDER)
        result = self.run_check(url, self.key_folder(**{"p256.pem": "p256"}),
                                before=f"chmod 777 {parent}")
        self.assertEqual(result.before_status, 0, result.before_output)
        self.assert_refused(result, NO_KEY,
                            skipped=[f"trusted key p256.pem skipped: {parent} writable by others"])
        self.assertEqual(result.requests, [])

    def test_a_key_of_the_user_the_program_runs_as_is_used(self):
        url = self.publish("own.xml", check.full_catalogue(), "p256")
        keys = self.key_folder(**{"p256.pem": "p256"})
        os.chown(keys / "p256.pem", harness.USER, harness.USER)
        result = self.run_check(url, keys, wrapper=harness.NO_PRIVILEGES,
                                before=f"touch {harness.LOG_PATH} && chown {harness.USER} "
                                       f"{harness.LOG_PATH} {harness.STATE_FOLDER}")
        self.assertEqual(result.before_status, 0, result.before_output)
        self.assert_signed_report(result, url, "p256")

    def test_a_signature_replaced_meanwhile_is_fetched_once_more(self):
        catalogue = check.full_catalogue()
        older = check.full_catalogue(check.storage_firmware(version="4.3.9"))
        keys = self.key_folder(**{"p256.pem": "p256"})
        # name, served path, the first signature's source, the second's
        # (None: none), the reader's entries up to the walk's (the walk's
        # follow when the last is NO_ATTRIBUTES), rounds: how many times the
        # pair was asked for
        cases = [
            ("the older catalogue's signature, then the right one", "second", older, catalogue,
             [CATALOGUE_FETCHED, FETCHED_AGAIN, CATALOGUE_FETCHED, verified("p256"),
              NO_ATTRIBUTES], 2),
            ("wrong both times", "second", older, older,
             [CATALOGUE_FETCHED, FETCHED_AGAIN, CATALOGUE_FETCHED, NOT_VERIFIED], 2),
            ("empty, then the right one", "second", b"", catalogue,
             [CATALOGUE_FETCHED, FETCHED_AGAIN, CATALOGUE_FETCHED, verified("p256"),
              NO_ATTRIBUTES], 2),
            # Neither tried again nor followed by the catalogue's fetch.
            ("a fetch that fails is not tried again", "cutsig", None, None,
             [r"^error: catalogue signature not fetched: cmd curl .*$"], 0),
        ]
        for n, (name, mode, first, second, entries, rounds) in enumerate(cases):
            with self.subTest(name):
                file = f"race-{n}.xml"
                path = self.www / file
                path.write_text(catalogue)
                sig = self.www / (file + ".sig")
                for source, target in ((first, sig), (second, self.www / (file + ".sig.second"))):
                    if isinstance(source, bytes):
                        target.write_bytes(source)
                    elif source is not None:
                        signed = self.folders / f"{file}-source"
                        signed.write_text(source)
                        self.sign(signed, "p256", target)
                url = f"{HOST}/{mode}/{file}"
                result = self.run_check(url, keys)
                messages = fetches_shown(result.messages(READER))
                if entries[-1] == NO_ATTRIBUTES:
                    self.assertEqual(result.stdout, check.STORAGE_REPORT)
                    self.assertEqual(messages, entries + check.storage_reader_log(url, "")[1:])
                    # Each fetch of the catalogue goes to the same file, the
                    # first one's removed before the second is made.
                    self.assertEqual(
                        [m for m in result.messages(READER) if m.startswith("download ")],
                        [f"download {url} to {TMP_PATH % result.pid} success"] * 2)
                elif entries[0].startswith("^"):
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(len(messages), 1)
                    self.assertRegex(messages[0], entries[0])
                    self.assertEqual(result.messages(DRIVER), [CHECK_FAILED])
                else:
                    self.assert_refused(result, *entries)
                pair = [("GET", f"/{mode}/{file}.sig", 200), ("GET", f"/{mode}/{file}", 200)]
                self.assertEqual(result.requests, pair * rounds if rounds else pair[:1])

    def test_a_planted_link_at_the_signature_name_is_not_written_through(self):
        url = self.publish("planted.xml", check.full_catalogue(), "p256")
        result = run_program([check.MODEL, check.DISPLAY_MODEL, url, "4.3.6", "100"],
                             www=self.www, keys=self.key_folder(**{"p256.pem": "p256"}), pid1=True,
                             before="ln -s /tmp/planted-target /tmp/.fw_sig1.tmp")
        self.assertEqual((result.status, result.stderr, result.before_status), (0, b"", 0))
        self.assertEqual(result.stdout, check.STORAGE_REPORT)
        self.assertIn(verified("p256"), result.messages(READER))
        # The link stays as planted, and nothing was written where it points.
        self.assertEqual(result.tmp, {".fw_sig1.tmp": ("link", "/tmp/planted-target")})

    def test_terminating_signal_during_the_signature_fetch(self):
        self.publish("slow.xml", check.full_catalogue(), "ed25519")
        url = f"{HOST}/slowsig/slow.xml"
        result = self.run_check(url, self.key_folder(**{"ed25519.pem": "ed25519"}),
                                signal_when=(signal.SIGTERM, "requests.log", "GET /slowsig/slow.xml.sig"))
        self.assertTrue(result.signalled)
        self.assertEqual(result.status, -signal.SIGTERM)
        self.assertEqual(result.stdout, b"")
        # The signature comes first: the catalogue was never asked for, the
        # signature's file is gone, and curl with it.
        self.assertEqual(result.messages(READER), [])
        self.assertEqual(result.requests, [("GET", "/slowsig/slow.xml.sig", 200)])
        self.assertEqual(result.tmp_names, [])
        self.assertEqual(result.left_behind, [])

    # -------------------------------------------------------- download mode

    def run_download(self, url, keys):
        dest = harness.new_work_dir("dest")
        result = run_program([check.MODEL, check.DISPLAY_MODEL, url, "4.3.6", "100", str(dest)],
                             www=self.www, keys=keys)
        self.assertFalse(result.timed_out)
        self.assertEqual((result.status, result.stderr), (0, b""))
        self.assertEqual(result.tmp_names, [])
        self.assertEqual(result.left_behind, [])
        return result, dest

    def test_download_needs_the_published_digest(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        digest = hashlib.sha256(IMAGE).hexdigest()
        wrong = hashlib.sha256(IMAGE + b"x").hexdigest()
        image_request = ("GET", f"/fw/{IMAGE_NAME}", 200)
        # name, published digest, stdout, last entries, image fetched
        cases = [
            ("no sha256", None, b"", [(RANKER, "error: no sha256 in a signed catalogue")], False),
            ("sha256 of another image", wrong, b"",
             [(FETCHER, "sha256 mismatch: {dest}/" + IMAGE_NAME + ".part")], True),
            ("sha256 of the image", digest, IMAGE_NAME.encode() + b"\n",
             [(FETCHER, "file=" + IMAGE_NAME), (RANKER, f"got firmware = {HOST}/fw/{IMAGE_NAME}")],
             True),
        ]
        for n, (name, sha256, stdout, last, fetched) in enumerate(cases):
            with self.subTest(name):
                url = self.publish(f"download-{n}.xml", download_catalogue(sha256), "ed25519")
                result, dest = self.run_download(url, keys)
                self.assertEqual(result.stdout, stdout)
                self.assertIn(verified("ed25519"), result.messages(READER))
                entries = [(e.function, e.message) for e in result.log]
                expected = [(f, m.format(dest=dest)) for f, m in last]
                self.assertEqual(entries[-len(expected):], expected)
                self.assertEqual(image_request in result.requests, fetched)
                listing = sorted(os.listdir(dest))
                self.assertEqual(listing, [IMAGE_NAME] if stdout else [])


if __name__ == "__main__":
    unittest.main()
