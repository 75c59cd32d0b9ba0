"""A verified catalogue must be current and meant for its URL, end to end:
the serial, date, expires and name that the publisher sets on docRoot,
held against what the device kept from earlier runs in its state folder (a
folder of the test's, given to run after run) and against the floor shipped
beside a key. Keys and signatures are made with the openssl command line,
as a publisher makes them."""

import hashlib
import os
import stat
import unittest

import harness
import test_check as check
import test_kept as kept
import test_signature as signature
from harness import (CHECK_FAILED, DRIVER, KEY_FOLDER, OTHER_USER, READER, STATE_FOLDER,
                     TMP_PATH)
from test_signature import FAR, attributes_entry

HOST = signature.HOST


def attributed(fields=None, **attributes):
    """The full catalogue with attributes on its docRoot, in the order given."""
    text = " ".join(f'{name}="{value}"' for name, value in attributes.items())
    return check.full_catalogue(fields).replace("<docRoot>", f"<docRoot {text}>", 1)


def state_name(pem, url):
    """The state file's name for the public key in pem and the catalogue
    URL: the SHA-256 of the key's DER form, a 0 byte and the URL up to its
    first '?' or '#', in lower-case hex."""
    der = signature.public_der(pem)
    channel = url.split("?", 1)[0].split("#", 1)[0]
    return hashlib.sha256(der + b"\0" + channel.encode()).hexdigest() + ".state"


class CurrentCatalogue(signature.Publisher, unittest.TestCase):

    def new_state(self):
        state = harness.new_work_dir("state")
        state.chmod(0o700)
        return state

    def state_path(self, kind, url):
        return f"{STATE_FOLDER}/{state_name(self.private / f'{kind}.pem', url)}"

    def assert_accepted(self, result, url, kind, attributes, *, between=(), after=()):
        """The report, and the reader's entries: the fetch (of url as the
        log shows it), the signature, the attributes and the entries
        between, then the walk, then after."""
        reader_log = check.storage_reader_log(url, TMP_PATH % result.pid)
        self.assertEqual(result.stdout, check.STORAGE_REPORT)
        self.assertEqual(result.messages(READER),
                         reader_log[:1] + [signature.verified(kind), attributes, *between]
                         + reader_log[1:] + list(after))

    def assert_refused(self, result, kind, attributes, *reasons, before=(), outcome_entries=()):
        """Nothing reported; the entries before, the catalogue's fetch, its
        signature, its attributes, then the reasons; the driver's failure
        and the outcome's entries."""
        self.assertEqual(result.stdout, b"")
        self.assertEqual(signature.fetches_shown(result.messages(READER)),
                         [*before, signature.CATALOGUE_FETCHED, signature.verified(kind),
                          attributes, *reasons])
        self.assertEqual(result.messages(DRIVER), [CHECK_FAILED, *outcome_entries])

    def run_rows(self, rows, keys, state, kind="ed25519", prefix="row"):
        """Runs each row in turn with the same keys and state, each row's
        catalogue published in turn at the one URL prefix.xml (the state is
        kept per URL): (name, catalogue attributes, entries between the
        attributes' and the walk's or None when refused, the reasons or
        entries after the walk)."""
        for name, attributes, between, last in rows:
            with self.subTest(name):
                url = self.publish(f"{prefix}.xml", attributed(**attributes), kind)
                result = self.run_check(url, keys, state=state)
                entry = attributes_entry(**{k: v for k, v in attributes.items() if k != "name"})
                if between is None:
                    self.assert_refused(result, kind, entry, *last)
                else:
                    self.assert_accepted(result, url, kind, entry, between=between, after=last)

    def stored(self, state, kind, url):
        path = state / state_name(self.private / f"{kind}.pem", url)
        return path.read_text() if path.exists() else None

    # ------------------------------------------------------------- rollback

    def test_runs_sharing_the_state_never_go_back(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        state = self.new_state()
        rows = [
            ("serial 5, the first", {"serial": "5"}, [], []),
            ("serial 4 after 5", {"serial": "4"}, None,
             ["error: catalogue serial 4 older than 5"]),
            ("serial 5 again", {"serial": "0005"}, [], []),
            ("no serial once there is a floor", {}, None, ["error: catalogue serial missing"]),
            ("serial 6", {"serial": "6"}, [], []),
        ]
        self.run_rows(rows, keys, state, prefix="shared")
        url = f"{HOST}/shared.xml"
        self.assertEqual(self.stored(state, "ed25519", url), "serial 6\ndate none\n")
        file = state / state_name(self.private / "ed25519.pem", url)
        self.assertEqual(stat.S_IMODE(os.stat(file).st_mode), 0o600)
        # Beside it, what the last accepted run took from its catalogue.
        self.assertEqual(kept.state_files(state), sorted([file.name, kept.kept_name(url)]))

    def test_a_catalogue_that_does_not_list_the_model_still_raises_the_floor(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        state = self.new_state()
        other = check.document(check.category("storage", [HOST + "/"], []))
        url = self.publish("unlisted.xml", other.replace("<docRoot>", '<docRoot serial="9">'),
                           "ed25519")
        result = self.run_check(url, keys, state=state)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.messages(READER)[1:], [
            signature.verified("ed25519"), attributes_entry("9"), "product = storage",
            "download_server[0] = http://127.0.0.1/"])
        self.assertEqual(self.stored(state, "ed25519", url), "serial 9\ndate none\n")

    def test_a_floor_shipped_beside_the_key(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519", "ed25519.serial": b"7\n"})
        rows = [
            ("below the floor on the first run", {"serial": "6"}, None,
             ["error: catalogue serial 6 older than 7"]),
            ("no serial", {}, None, ["error: catalogue serial missing"]),
            ("equal to the floor", {"serial": "7"}, [], []),
        ]
        self.run_rows(rows, keys, self.new_state(), prefix="floor")

    def test_a_floor_that_holds_no_serial_counts_as_none(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519", "ed25519.serial": b"seven\n"})
        rows = [("no serial", {}, [f"error: catalogue serial floor {KEY_FOLDER}/ed25519.serial "
                                   "unreadable"], [])]
        self.run_rows(rows, keys, self.new_state(), prefix="badfloor")

    def test_the_state_belongs_to_the_key_not_its_file(self):
        state = self.new_state()
        both = self.key_folder(**{"ed25519.pem": "ed25519", "p256.pem": "p256"})
        renamed = self.key_folder(**{"renamed.pem": "ed25519"})
        url = self.publish("key.xml", attributed(serial="5"), "ed25519")
        self.assert_accepted(self.run_check(url, both, state=state), url, "ed25519",
                             attributes_entry("5"))
        # A new key starts afresh, at the same URL.
        url = self.publish("key.xml", attributed(serial="1"), "p256")
        self.assert_accepted(self.run_check(url, both, state=state), url, "p256",
                             attributes_entry("1"))
        # The first key under another file name still has its floor.
        url = self.publish("key.xml", attributed(serial="4"), "ed25519")
        self.assert_refused(self.run_check(url, renamed, state=state), "renamed",
                            attributes_entry("4"), "error: catalogue serial 4 older than 5")
        self.assertEqual(self.stored(state, "ed25519", url), "serial 5\ndate none\n")
        self.assertEqual(self.stored(state, "p256", url), "serial 1\ndate none\n")

    # --------------------------------------------------------------- expiry

    def test_expiry_is_checked_only_by_a_clock_not_behind_a_signed_date(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        past = {"date": "2020-01-01T00:00:00Z", "expires": FAR}
        behind = f"clock behind catalogue date {FAR}, expiry not checked"
        rows = [
            ("expired, no date seen", {"serial": "1", "expires": "2021-01-01T00:00:00Z"}, None,
             ["error: catalogue expired on 2021-01-01T00:00:00Z"]),
            ("dated in the past, expiring far ahead", {"serial": "1", **past}, [], []),
            ("expired after a past date", {"serial": "2", "date": "2020-06-01T00:00:00Z",
                                           "expires": "2021-01-01T00:00:00Z"}, None,
             ["error: catalogue expired on 2021-01-01T00:00:00Z"]),
            ("dated ahead of the clock", {"serial": "3", "date": FAR, "expires": FAR},
             [behind], []),
            ("expired, but the clock is behind a date seen",
             {"serial": "4", "date": "2020-06-01T00:00:00Z", "expires": "2021-01-01T00:00:00Z"},
             [behind], []),
        ]
        state = self.new_state()
        self.run_rows(rows, keys, state, prefix="expiry")
        self.assertEqual(self.stored(state, "ed25519", f"{HOST}/expiry.xml"),
                         f"serial 4\ndate {FAR}\n")

    # -------------------------------------------------------------- channel

    def test_the_name_is_the_one_the_url_fetches(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        self.publish("chan/stable-x.xml", attributed(serial="1", name="stable-x.xml"), "ed25519")
        self.publish("chan/beta.xml", attributed(serial="1", name="stable-x.xml"), "ed25519")
        self.publish("chan/unnamed.xml", attributed(serial="1", name=""), "ed25519")
        # name, URL, refusal (None: accepted), the URL as the log shows it
        # (None: as it is)
        cases = [
            ("the same name", f"{HOST}/chan/stable-x.xml", None, None),
            ("with a query and a fragment", f"{HOST}/chan/stable-x.xml?model=X100#top", None,
             f"{HOST}/chan/stable-x.xml?model=***#***"),
            ("with a percent escape", f"{HOST}/chan/stable%2Dx.xml", None, None),
            ("another channel's catalogue", f"{HOST}/chan/beta.xml",
             "error: catalogue named stable-x.xml fetched as beta.xml", None),
            ("an empty name", f"{HOST}/chan/unnamed.xml", "error: catalogue name is malformed",
             None),
        ]
        for name, url, refusal, logged in cases:
            with self.subTest(name):
                result = self.run_check(url, keys, state=self.new_state())
                if refusal:
                    self.assert_refused(result, "ed25519", attributes_entry("1"), refusal)
                else:
                    self.assert_accepted(result, logged or url, "ed25519", attributes_entry("1"))

    def test_malformed_attributes_refuse_the_catalogue(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        rows = [
            ("a signed serial", {"serial": "+5"}, None, ["error: catalogue serial is malformed"]),
            ("serial 2^63", {"serial": "9223372036854775808"}, None,
             ["error: catalogue serial is malformed"]),
            ("a date without Z", {"date": "2026-01-01T00:00:00"}, None,
             ["error: catalogue date is malformed"]),
            ("31 February", {"expires": "2026-02-31T00:00:00Z"}, None,
             ["error: catalogue expires is malformed"]),
        ]
        state = self.new_state()
        self.run_rows(rows, keys, state, prefix="malformed")
        self.assertEqual(kept.state_files(state), [])

    # ----------------------------------------------------- the state folder

    def test_a_garbage_state_counts_as_none_and_is_replaced(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        for name, garbage in [("garbage", b"\x00\xffnot a record"),
                              ("cut short", b"serial 5\ndate 2026-01-0"),
                              ("empty", b"")]:
            with self.subTest(name):
                state = self.new_state()
                url = self.publish(f"garbage-{name[0]}.xml", attributed(serial="3"), "ed25519")
                (state / state_name(self.private / "ed25519.pem", url)).write_bytes(garbage)
                result = self.run_check(url, keys, state=state)
                self.assert_accepted(
                    result, url, "ed25519", attributes_entry("3"),
                    between=[f"error: catalogue state {self.state_path('ed25519', url)} unreadable"])
                self.assertEqual(self.stored(state, "ed25519", url), "serial 3\ndate none\n")

    def test_a_read_only_state_folder_is_logged_and_the_run_goes_on(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        state = self.new_state()
        url = self.publish("readonly.xml", attributed(serial="3"), "ed25519")
        result = self.run_check(url, keys, state=state,
                                before=f"mount -o remount,bind,ro {STATE_FOLDER}")
        self.assertEqual(result.before_status, 0, result.before_output)
        self.assert_accepted(result, url, "ed25519", attributes_entry("3"), after=[
            f"error: catalogue state not saved: {self.state_path('ed25519', url)}.new: "
            "Read-only file system",
            f"error: kept catalogue entry not saved: {STATE_FOLDER}/{kept.kept_name(url)}.new: "
            "Read-only file system"])
        self.assertEqual(kept.state_files(state), [])

    def test_without_a_key_the_attributes_change_nothing(self):
        state = self.new_state()
        url = self.publish("unkeyed.xml", attributed(serial="1", date="2020-01-01T00:00:00Z",
                                                     expires="2021-01-01T00:00:00Z",
                                                     name="other.xml"), "ed25519")
        result = self.run_check(url, None, state=state)
        self.assertEqual(result.stdout, check.STORAGE_REPORT)
        self.assertEqual(result.messages(READER),
                         check.storage_reader_log(url, TMP_PATH % result.pid))
        self.assertEqual(result.requests, [("GET", "/unkeyed.xml", 200)])
        self.assertEqual(kept.state_files(state), [])

    # ------------------------------------------------ what root must control

    def test_a_state_folder_root_does_not_control_refuses_signed_catalogues(self):
        """Another user who can write the state folder could delete the
        state (and an older catalogue would pass) or plant a serial no
        catalogue reaches (and none would pass again)."""
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        top = "9223372036854775807"
        for name, change, reason in [
                ("writable by others", lambda folder: folder.chmod(0o777), "writable by others"),
                ("owned by another user", lambda folder: os.chown(folder, OTHER_USER, OTHER_USER),
                 "owned by uid 65534")]:
            with self.subTest(name):
                state = self.new_state()
                change(state)
                # The state was deleted: a replay of serial 1 is refused.
                url = self.publish(f"untrusted-{name[0]}.xml", attributed(serial="1"), "ed25519")
                result = self.run_check(url, keys, state=state)
                # No kept entry is believed from such a folder either: the
                # catalogue is fetched. Nor is the run's outcome recorded there.
                not_used = (f"error: kept catalogue entry {kept.kept_name(url)} not used: "
                            f"{STATE_FOLDER} not trusted: {reason}")
                self.assert_refused(result, "ed25519", attributes_entry("1"),
                                    f"error: catalogue state folder {STATE_FOLDER} not trusted: "
                                    f"{reason}", before=[not_used],
                                    outcome_entries=[f"outcome not recorded: {STATE_FOLDER} "
                                                     f"not trusted: {reason}"])
                self.assertEqual(kept.state_files(state), [])
                # A serial planted meanwhile decides nothing once root has
                # the folder back: it is replaced.
                planted = state / state_name(self.private / "ed25519.pem", url)
                planted.write_text(f"serial {top}\ndate none\n")
                os.chown(planted, OTHER_USER, OTHER_USER)
                result = self.run_check(url, keys, state=state)
                self.assertIn(f"error: catalogue state folder {STATE_FOLDER} not trusted: {reason}",
                              result.messages(READER))
                self.assertEqual(result.stdout, b"")
                os.chown(state, 0, 0)
                state.chmod(0o700)
                url = self.publish(f"untrusted-{name[0]}.xml", attributed(serial="5"), "ed25519")
                result = self.run_check(url, keys, state=state)
                self.assert_accepted(result, url, "ed25519", attributes_entry("5"), between=[
                    f"error: catalogue state {self.state_path('ed25519', url)} not trusted: "
                    "owned by uid 65534"])
                self.assertEqual(self.stored(state, "ed25519", url), "serial 5\ndate none\n")
                self.assertEqual(os.stat(planted).st_uid, 0)

    def test_a_state_file_others_can_write_counts_as_none_and_is_replaced(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        state = self.new_state()
        url = self.publish("open-state.xml", attributed(serial="5"), "ed25519")
        file = state / state_name(self.private / "ed25519.pem", url)
        file.write_text("serial 9223372036854775807\ndate none\n")
        file.chmod(0o666)
        result = self.run_check(url, keys, state=state)
        self.assert_accepted(result, url, "ed25519", attributes_entry("5"), between=[
            f"error: catalogue state {self.state_path('ed25519', url)} not trusted: "
            "writable by others"])
        self.assertEqual(self.stored(state, "ed25519", url), "serial 5\ndate none\n")
        self.assertEqual(stat.S_IMODE(os.stat(file).st_mode), 0o600)

    def test_a_floor_root_does_not_control_is_skipped(self):
        top = b"9223372036854775807\n"
        others = self.folders / "others.serial"
        others.write_bytes(top)
        os.chown(others, OTHER_USER, OTHER_USER)

        def chmod(folder):
            (folder / "ed25519.serial").chmod(0o666)

        def chown(folder):
            os.chown(folder / "ed25519.serial", OTHER_USER, OTHER_USER)

        def link(folder):
            os.symlink(others, folder / "ed25519.serial")

        for name, files, change, reason in [
                ("writable by others", {"ed25519.serial": top}, chmod, "writable by others"),
                ("owned by another user", {"ed25519.serial": top}, chown, "owned by uid 65534"),
                ("a link to another user's file", {}, link, "a symbolic link")]:
            with self.subTest(name):
                keys = self.key_folder(**{"ed25519.pem": "ed25519"}, **files)
                change(keys)
                url = self.publish("open-floor.xml", attributed(serial="5"), "ed25519")
                result = self.run_check(url, keys, state=self.new_state())
                self.assert_accepted(result, url, "ed25519", attributes_entry("5"), between=[
                    f"catalogue serial floor {KEY_FOLDER}/ed25519.serial skipped: {reason}"])

    # -------------------------------------------------------------- channels

    def test_one_key_two_channels_keep_their_floors_apart(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519"})
        state = self.new_state()
        beta, stable = "beta/catalogue.xml", "stable/catalogue.xml"
        # channel, serial, refusal (None: accepted), query
        rows = [
            (beta, "1000", None, ""),
            (stable, "4", None, ""),
            (beta, "999", "error: catalogue serial 999 older than 1000", ""),
            (stable, "3", "error: catalogue serial 3 older than 4", ""),
            # The query is not part of the channel.
            (stable, "3", "error: catalogue serial 3 older than 4", "?model=X100"),
            (stable, "5", None, ""),
        ]
        for channel, serial, refusal, query in rows:
            with self.subTest(f"{channel} serial {serial}{query}"):
                url = self.publish(channel, attributed(serial=serial), "ed25519") + query
                result = self.run_check(url, keys, state=state)
                if refusal:
                    self.assert_refused(result, "ed25519", attributes_entry(serial), refusal)
                else:
                    self.assert_accepted(result, url, "ed25519", attributes_entry(serial))
        self.assertEqual(self.stored(state, "ed25519", f"{HOST}/{beta}"), "serial 1000\ndate none\n")
        self.assertEqual(self.stored(state, "ed25519", f"{HOST}/{stable}"), "serial 5\ndate none\n")

    def test_the_floor_beside_the_key_holds_for_every_channel(self):
        keys = self.key_folder(**{"ed25519.pem": "ed25519", "ed25519.serial": b"500\n"})
        state = self.new_state()
        url = self.publish("beta/floor.xml", attributed(serial="1000"), "ed25519")
        self.assert_accepted(self.run_check(url, keys, state=state), url, "ed25519",
                             attributes_entry("1000"))
        url = self.publish("stable/floor.xml", attributed(serial="4"), "ed25519")
        self.assert_refused(self.run_check(url, keys, state=state), "ed25519",
                            attributes_entry("4"), "error: catalogue serial 4 older than 500")

    # ----------------------------------------------------------- the replay

    def test_a_replayed_older_catalogue_is_refused(self):
        """The publisher's catalogue 1, then its catalogue 2, then 1 again
        served at the same URL, as whoever sits on the way could."""
        keys = self.key_folder(**{"publisher.pem": "ed25519"})
        state = self.new_state()
        first = attributed(serial="1", date="2026-01-01T00:00:00Z",
                           expires="2099-01-01T00:00:00Z", name="catalogue.xml")
        second = attributed(check.storage_firmware(version="4.4.1"), serial="2",
                            date="2026-02-01T00:00:00Z", expires="2099-02-01T00:00:00Z",
                            name="catalogue.xml")
        url = f"{HOST}/replay/catalogue.xml"
        outcomes = []
        for text in (first, second, first):
            self.publish("replay/catalogue.xml", text, "ed25519")
            outcomes.append(self.run_check(url, keys, state=state))
        self.assertIn("catalogue serial 1, date 2026-01-01T00:00:00Z, expires "
                      "2099-01-01T00:00:00Z", outcomes[0].messages(READER))
        self.assertIn("version = 4.4.1", outcomes[1].messages(READER))
        self.assert_refused(outcomes[2], "publisher",
                            attributes_entry("1", "2026-01-01T00:00:00Z", "2099-01-01T00:00:00Z"),
                            "error: catalogue serial 1 older than 2")
        self.assertEqual(self.stored(state, "ed25519", url),
                         "serial 2\ndate 2026-02-01T00:00:00Z\n")


if __name__ == "__main__":
    unittest.main()
