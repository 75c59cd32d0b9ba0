"""Check mode end to end: the real program and the real curl against a real
HTTP server in the sandbox, with exact standard output and updater log."""

import dataclasses
import os
import re
import shutil
import time
import unittest

import harness
from catalogues import category, document, model
from harness import (CATALOGUE_MAX, CHECK_FAILED, DRIVER, READER, TMP_PATH, USAGE, load_tests,
                     run_program)

HOST = "http://127.0.0.1"
CATALOGUE_URL = HOST + "/catalogue.xml"
TMP_PATH_PID1 = TMP_PATH % 1

# The device every case asks about, unless a case says otherwise.
MODEL, DISPLAY_MODEL = "X100", "M200"


def storage_firmware(version="4.4.0", number="7", build="101"):
    """The published firmware for X100; None leaves an element out."""
    return [
        ("version", version),
        ("number", number),
        ("buildNumber", build),
        ("severity", "important"),
        ("pubDate", "2024/05/06"),
        ("description", "Security fixes and a new backup app"),
        ("downloadURL", "http://mirror1.test/fw/X100_4.4.0-7.pat"),
        ("downloadURL", "http://mirror2.test/fw/X100_4.4.0-7.pat"),
        ("updateInfoURL", "http://info.test/X100/4.4.0"),
        ("newFeatureURL", "http://info.test/X100/features"),
        ("version_postfix", "-7"),
        ("fw_mask1", "0"),
        ("fw_mask2", "1"),
        ("fw_mask3", "2"),
        ("start_time", "2024/05/06 10:00"),
    ]


SURVEILLANCE_FIRMWARE = [
    ("version", "5.0.0"),
    ("number", "2"),
    ("buildNumber", "500"),
    ("downloadURL", "http://smirror1.test/fw/X100_5.0.0-2.pat"),
    ("updateInfoURL", "http://info.test/X100/s5.0.0"),
    ("newFeatureURL", "http://info.test/X100/sfeatures"),
    ("version_postfix", "-s2"),
]


def storage_category(fields):
    # A model that does not belong to the device comes first: the reader
    # must pass over it without a trace in the log.
    return category("storage", ["mirror1.test", "mirror2.test"], [
        model("M900", "X900", "active", storage_firmware("9.9.9", "1", "999")),
        model("M100,M200", MODEL, "active", fields),
    ])


def full_catalogue(fields=None, prolog=""):
    return document(storage_category(fields or storage_firmware()),
                    category("surveillance", ["smirror1.test"],
                             [model("M200", MODEL, "active", SURVEILLANCE_FIRMWARE)]),
                    prolog=prolog)


def report(version, build, info, feature, postfix):
    return (f"version = {version}\nbuild = {build}\nupdate info url = {info}\n"
            f"new feature url = {feature}\nversion postfix = {postfix}\ntype = firmware\n").encode()


STORAGE_REPORT = report("4.4.0.7", "101", "http://info.test/X100/4.4.0",
                        "http://info.test/X100/features", "-7")


def storage_reader_log(url, tmp_path):
    """The reader's entries for the full catalogue's storage category."""
    return [
        f"download {url} to {tmp_path} success",
        "product = storage",
        "download_server[0] = mirror1.test",
        "download_server[1] = mirror2.test",
        "productName = M100,M200",
        "ptr_model = M200",
        "model = X100",
        "status = active",
        "version = 4.4.0",
        "number = 7",
        "build number = 101",
        "severity = important",
        "pubDate = 2024/05/06",
        "description = Security fixes and a new backup app",
        "downloadURL[0] = http://mirror1.test/fw/X100_4.4.0-7.pat",
        "downloadURL[1] = http://mirror2.test/fw/X100_4.4.0-7.pat",
        "new_feature_url = http://info.test/X100/features",
        "version_postfix = -7",
        "fw_mask1 = 0",
        "fw_mask2 = 1",
        "fw_mask3 = 2",
        "start_time = 2024/05/06 10:00",
    ]


LONG_VERSION = "4.4.0." + "1" * 30  # 36 characters; the driver compares 31

# name, installed version, installed build, published (version, number, build),
# expected stdout, expected fw_api messages
COMPARISONS = [
    ("newer version", "4.3.6", "100", ("4.4.0", "7", "101"), STORAGE_REPORT,
     ["online_build_num = 101", "local_version(4.3.6) < online_version(4.4.0)"]),
    ("older version, higher build", "4.4.1", "100", ("4.4.0", "7", "200"), b"",
     ["online_build_num = 200", "local_version(4.4.1) >= online_version(4.4.0): current"]),
    ("equal version, higher build", "4.4.0", "100", ("4.4.0", "7", "101"), STORAGE_REPORT,
     ["online_build_num = 101", "online_build_num = 101"]),
    ("equal version, equal build", "4.4.0", "101", ("4.4.0", "7", "101"), b"",
     ["online_build_num = 101", "online_build_num = 101",
      "local_build_num(101) >= online_build_num(101): current"]),
    ("equal version, lower build", "4.4.0", "102", ("4.4.0", "7", "101"), b"",
     ["online_build_num = 101", "online_build_num = 101",
      "local_build_num(102) >= online_build_num(101): current"]),
    ("equal version, no published build", "4.4.0", "100", ("4.4.0", "7", None), b"",
     ["local_version(4.4.0) = online_version(4.4.0), no online_build_num: current"]),
    ("installed build not a number", "4.4.0", "abc", ("4.4.0", "7", "1"),
     report("4.4.0.7", "1", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 1", "online_build_num = 1"]),
    ("4.9.0 installed, 4.10.0 published", "4.9.0", "100", ("4.10.0", "3", "50"),
     report("4.10.0.3", "50", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 50", "local_version(4.9.0) < online_version(4.10.0)"]),
    ("4.10.0 installed, 4.9.0 published", "4.10.0", "100", ("4.9.0", "3", "900"), b"",
     ["online_build_num = 900", "local_version(4.10.0) >= online_version(4.9.0): current"]),
    ("4.3 installed, 4.3.1 published", "4.3", "100", ("4.3.1", "1", "90"),
     report("4.3.1.1", "90", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 90", "local_version(4.3) < online_version(4.3.1)"]),
    ("4.3.6 installed, 4.3.06 published", "4.3.6", "100", ("4.3.06", "1", "200"), b"",
     ["online_build_num = 200", "local_version(4.3.6) >= online_version(4.3.06): current"]),
    # Mixed components compare run by run: 4.3.1a < 4.3.9 < 4.3.10.
    ("4.3.10 installed, 4.3.1a published", "4.3.10", "100", ("4.3.1a", "1", "200"), b"",
     ["online_build_num = 200", "local_version(4.3.10) >= online_version(4.3.1a): current"]),
    ("4.3.1a installed, 4.3.10 published", "4.3.1a", "100", ("4.3.10", "1", "90"),
     report("4.3.10.1", "90", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 90", "local_version(4.3.1a) < online_version(4.3.10)"]),
    ("4.3.0 installed, 4.3.-1 published", "4.3.0", "100", ("4.3.-1", "1", "90"),
     report("4.3.-1.1", "90", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 90", "local_version(4.3.0) < online_version(4.3.-1)"]),
    ("build with a dash, decided by its digits", "4.4.0", "100", ("4.4.0", "7", "101-2"),
     report("4.4.0.7", "", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 101-2", "online_build_num = 101-2"]),
    ("build with a blank", "4.3.6", "100", ("4.4.0", "7", "101 2"),
     report("4.4.0.7", "", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 101 2", "local_version(4.3.6) < online_version(4.4.0)"]),
    ("no number: trailing point", "4.3.6", "100", ("4.4.0", None, "101"),
     report("4.4.0.", "101", "http://info.test/X100/4.4.0", "http://info.test/X100/features", "-7"),
     ["online_build_num = 101", "local_version(4.3.6) < online_version(4.4.0)"]),
    ("long version cut to 31 characters, builds decide", LONG_VERSION[:31], "100",
     (LONG_VERSION, "7", "101"),
     report(LONG_VERSION + ".7", "101", "http://info.test/X100/4.4.0",
            "http://info.test/X100/features", "-7"),
     ["online_build_num = 101", "online_build_num = 101"]),
]

# The failure rows of the catalogue reader. Runs are pid 1, so the temporary
# file is /tmp/.fw_xml1.tmp. name, URL, PATH (None: unchanged), expected
# reader messages.
FAILURES = [
    ("connection refused", HOST + ":1/catalogue.xml", None,
     ["error: cmd curl --connect-timeout 10 -m 60 --url http://127.0.0.1:1/catalogue.xml "
      "--output /tmp/.fw_xml1.tmp --compressed --silent --dump-header -"]),
    ("curl not found", CATALOGUE_URL, "EMPTY",
     ["error: cmd curl --connect-timeout 10 -m 60 --url http://127.0.0.1/catalogue.xml "
      "--output /tmp/.fw_xml1.tmp --compressed --silent --dump-header -"]),
    # The answer's status decides: an error page is never read.
    ("404 with an HTML body", HOST + "/404/catalogue.xml", None,
     ["error: catalogue answer HTTP 404"]),
    ("empty body", HOST + "/empty/catalogue.xml", None,
     ["download http://127.0.0.1/empty/catalogue.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
    ("malformed XML", HOST + "/malformed.xml", None,
     ["download http://127.0.0.1/malformed.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
    ("not XML", HOST + "/plain.xml", None,
     ["download http://127.0.0.1/plain.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
    ("wrong root", HOST + "/wrong-root.xml", None,
     ["download http://127.0.0.1/wrong-root.xml to /tmp/.fw_xml1.tmp success",
      "error: this is wrong file http://127.0.0.1/wrong-root.xml"]),
    ("no storage category", HOST + "/surveillance-only.xml", None,
     ["download http://127.0.0.1/surveillance-only.xml to /tmp/.fw_xml1.tmp success",
      "error: has no such product category, storage, in this file"]),
    ("docRoot without children", HOST + "/bare-root.xml", None,
     ["download http://127.0.0.1/bare-root.xml to /tmp/.fw_xml1.tmp success",
      "error: has no such product category, storage, in this file"]),
    ("no surveillance category", HOST + "/Surveillance/storage-only.xml", None,
     ["download http://127.0.0.1/Surveillance/storage-only.xml to /tmp/.fw_xml1.tmp success",
      "error: has no such product category, surveillance, in this file"]),
    # Two matches (display model and status) are not enough: result 1.
    ("no matching model", HOST + "/no-match.xml", None,
     ["download http://127.0.0.1/no-match.xml to /tmp/.fw_xml1.tmp success",
      "product = storage",
      "download_server[0] = mirror1.test",
      "productName = M100,M200",
      "ptr_model = M200",
      "status = active"]),
    ("status Active does not count", HOST + "/capital-status.xml", None,
     ["download http://127.0.0.1/capital-status.xml to /tmp/.fw_xml1.tmp success",
      "product = storage",
      "download_server[0] = mirror1.test",
      "productName = M100,M200",
      "ptr_model = M200",
      "model = X100"]),
]

# A stretch of the document that the reader has to get through, so that a
# fault placed after it is met long after the walk.
PADDING = "<!--" + "padding " * 16384 + "-->\n"
BROKEN_TAIL = PADDING + "<surveillance></surveilance>"

FAILURES += [
    # The document is read in pieces: a verdict found early must wait for
    # the end, and the walk's entries must not reach the log.
    ("malformed after the matching entry", HOST + "/broken-after-match.xml", None,
     ["download http://127.0.0.1/broken-after-match.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
    ("wrong root, malformed at the end", HOST + "/broken-wrong-root.xml", None,
     ["download http://127.0.0.1/broken-wrong-root.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
    ("no storage category, malformed at the end", HOST + "/broken-no-category.xml", None,
     ["download http://127.0.0.1/broken-no-category.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
    ("malformed after more walk entries than are held back", HOST + "/broken-near-misses.xml", None,
     ["download http://127.0.0.1/broken-near-misses.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
    ("undeclared entity after the matching entry", HOST + "/undeclared-entity.xml", None,
     ["download http://127.0.0.1/undeclared-entity.xml to /tmp/.fw_xml1.tmp success",
      "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."]),
]


def matching_model(fields, product="M100,M200", model_name=MODEL):
    """The device's entry, written as it stands: texts may hold markup."""
    return (f"<model><productName>{product}</productName><modelName>{model_name}</modelName>"
            "<status>active</status><firmware>"
            + "".join(f"<{n}>{t}</{n}>" for n, t in fields) + "</firmware></model>")


def big_catalogue(models):
    """About 450 bytes per entry; only the last one is the device's."""
    entries = [model(f"N{i},N{i}plus", f"Y{i}", "active", [
        ("version", "4.3.6"), ("number", str(i % 100)), ("buildNumber", str(20260000 + i)),
        ("pubDate", "2026/11/30"), ("downloadURL", f"http://mirror1.test/fw/X{i}_4.3.6.pat"),
        ("downloadURL", f"http://mirror2.test/fw/X{i}_4.3.6.pat"),
        ("version_postfix", "-1")]) + "\n" for i in range(models)]
    entries.append(model("M100,M200", MODEL, "active", storage_firmware()))
    return document(category("storage", ["mirror1.test", "mirror2.test"], entries))


NEAR_MISSES = 5000


def near_misses(tail):
    entries = [model("M200", f"Y{i}", "inactive", []) for i in range(NEAR_MISSES)]
    entries.append(model("M100,M200", MODEL, "active", storage_firmware()))
    return document(category("storage", ["mirror1.test", "mirror2.test"], entries)).replace(
        "</docRoot>", tail + "</docRoot>")


def reading(*messages, servers=("mirror1.test", "mirror2.test"), product="storage"):
    """The reader's entries of a found entry after the download line."""
    return ([f"product = {product}"]
            + [f"download_server[{i}] = {s}" for i, s in enumerate(servers)]
            + ["productName = M100,M200", "ptr_model = M200", "model = X100", "status = active"]
            + list(messages))


SHORT_FIRMWARE = [("version", "4.4.0"), ("number", "7"), ("buildNumber", "101")]
SHORT_REPORT = report("4.4.0.7", "101", "", "", "")
SHORT_READING = reading("version = 4.4.0", "number = 7", "build number = 101")

# Catalogues that are read to the end and found well-formed. name, path,
# document (or a function that makes it), expected stdout, expected reader
# messages after "download ... success". Runs are pid 1.
READINGS = [
    ("entity of the internal subset inside the matching entry", "/entities.xml",
     '<?xml version="1.0"?>\n<!DOCTYPE docRoot [<!ENTITY m "M200"><!ENTITY v "4.4.0">'
     '<!ENTITY both "&v; and &m;">]>\n<docRoot><storage><downloadServer>'
     "<server>mirror1.test</server><server>mirror2.test</server></downloadServer>"
     + matching_model([("version", "&v;"), ("number", "7"), ("buildNumber", "101"),
                       ("description", "for &both;")], product="M100,&m;")
     + "</storage></docRoot>\n",
     SHORT_REPORT,
     reading("version = 4.4.0", "number = 7", "build number = 101",
             "description = for 4.4.0 and M200")),
    ("CDATA and nested elements inside a text", "/cdata.xml",
     document(category("storage", ["mirror1.test", "mirror2.test"], [matching_model([
         ("version", "4.<b>4</b>.0"), ("number", "<![CDATA[7]]>"), ("buildNumber", "1<i>0<b>1</b></i>"),
         ("description", "Fixes <![CDATA[<b>this</b> & ]]><i>that</i><!-- not this -->")])])),
     SHORT_REPORT,
     reading("version = 4.4.0", "number = 7", "build number = 101",
             "description = Fixes <b>this</b> & that")),
    ("match in the second of two categories", "/Surveillance/second.xml",
     document(category("storage", ["mirror1.test"], [
                  model("M100,M200", MODEL, "active", storage_firmware("9.9.9", "9", "999"))]),
              category("surveillance", ["smirror1.test"], [matching_model(SHORT_FIRMWARE)])),
     SHORT_REPORT,
     reading("version = 4.4.0", "number = 7", "build number = 101", servers=["smirror1.test"],
             product="surveillance")),
    ("match only in a second category of the same name", "/second-storage.xml",
     document(category("storage", ["mirror1.test"], [model("M900", "X900", "active", [])]),
              category("storage", ["mirror2.test"], [matching_model(SHORT_FIRMWARE)])),
     b"", ["product = storage", "download_server[0] = mirror1.test"]),
    # Each near miss logs two entries; thousands of them are more than the
    # reader keeps back while it reads.
    ("walk logs more than is held back", "/near-misses.xml", lambda: near_misses(""),
     STORAGE_REPORT,
     ["product = storage", "download_server[0] = mirror1.test", "download_server[1] = mirror2.test"]
     + ["productName = M200", "ptr_model = M200"] * NEAR_MISSES
     + storage_reader_log(CATALOGUE_URL, TMP_PATH_PID1)[4:]),
    # The whole-document parse ends its input at a NUL character.
    ("NUL byte after the root element, then anything", "/nul-tail.xml",
     full_catalogue() + "\0</docRoot><junk", STORAGE_REPORT,
     storage_reader_log(CATALOGUE_URL, TMP_PATH_PID1)[1:]),
    ("20 MB catalogue with the match last", "/big.xml", lambda: big_catalogue(45000),
     STORAGE_REPORT, storage_reader_log(CATALOGUE_URL, TMP_PATH_PID1)[1:]),
]

SECRET = "SECRET-MARKER-8d1f"

# The image's digest is read and logged in check mode, but never checked:
# name, the sha256 element's text.
# What the catalogue publishes about the image for download mode alone:
# name, element, text.
DIGESTS = [
    ("well-formed digest", "sha256", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
    ("malformed digest", "sha256", "not a digest"),
    ("size", "size", "3500000"),
    ("malformed size", "size", "3.5 MB"),
]

FORGED = "\nversion = 9.9.9.9"


def with_field(element, value, fields=None):
    """The storage firmware with one element's value replaced."""
    return [(n, value if n == element else t) for n, t in (fields or storage_firmware())]


def with_entity(text, name, value):
    """text with the escaped reference &name; made a real one, and the
    entity declared in the prolog."""
    return text.replace(f"&amp;{name};", f"&{name};").replace(
        "<docRoot>", f'<!DOCTYPE docRoot [<!ENTITY {name} "{value}">]>\n<docRoot>', 1)


def replaced(messages, old, new):
    return [new if m == old else m for m in messages]


STORAGE_READER_LOG = storage_reader_log(CATALOGUE_URL, TMP_PATH_PID1)
STORAGE_DRIVER_LOG = COMPARISONS[0][5]
LINE_BREAK_WITHHELD = "error: report withheld, line break in %s"
# Expanded, the quadratic catalogue would be 200 MB of description.
BIG_ENTITY_LENGTH, BIG_ENTITY_REFERENCES = 20000, 10000
QUADRATIC = with_entity(full_catalogue(with_field("description", "&big;" * BIG_ENTITY_REFERENCES)),
                        "big", "x" * BIG_ENTITY_LENGTH)
WITHIN_BOUNDS = with_entity(full_catalogue(with_field(
    "description", "&fix; and a new backup app")), "fix", "Security fixes")


@dataclasses.dataclass
class Hostile:
    """A catalogue or argument built to break the report or the log."""
    name: str
    catalogue: bytes
    stdout: bytes
    reader: list
    driver: list
    model: str = MODEL
    version: str = "4.3.6"
    url: str = CATALOGUE_URL


def line_broken_report_value(element, value, reader=STORAGE_READER_LOG, driver=STORAGE_DRIVER_LOG):
    return Hostile(f"line break in {element}",
                   full_catalogue(with_field(element, value)).replace("&amp;#13;", "&#13;").encode(),
                   b"", reader, driver + [LINE_BREAK_WITHHELD % element])


HOSTILE = [
    Hostile("quadratic entity expansion", QUADRATIC.encode(), b"",
            STORAGE_READER_LOG[:13] + ["error: catalogue text over %d bytes" % len(QUADRATIC.encode())],
            [CHECK_FAILED]),
    # Refused when the text is met, yet the end of the document still decides.
    Hostile("quadratic entity expansion, malformed at the end",
            QUADRATIC.replace("</docRoot>", BROKEN_TAIL).encode(), b"",
            ["download http://127.0.0.1/catalogue.xml to /tmp/.fw_xml1.tmp success",
             "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."], [CHECK_FAILED]),
    Hostile("entity expanded within bounds", WITHIN_BOUNDS.encode(), STORAGE_REPORT,
            STORAGE_READER_LOG, STORAGE_DRIVER_LOG),
    line_broken_report_value(
        "version", "4.4.0" + FORGED,
        replaced(STORAGE_READER_LOG, "version = 4.4.0", "version = 4.4.0\\nversion = 9.9.9.9"),
        ["online_build_num = 101",
         "local_version(4.3.6) < online_version(4.4.0\\nversion = 9.9.9.9)"]),
    line_broken_report_value(
        "number", "7" + FORGED,
        replaced(STORAGE_READER_LOG, "number = 7", "number = 7\\nversion = 9.9.9.9")),
    line_broken_report_value(
        "buildNumber", "101\n",
        replaced(STORAGE_READER_LOG, "build number = 101", "build number = 101\\n"),
        ["online_build_num = 101\\n", STORAGE_DRIVER_LOG[1]]),
    # A CR survives the parser only as a character reference.
    line_broken_report_value("updateInfoURL", "http://info.test/X100/4.4.0&#13;"),
    line_broken_report_value(
        "newFeatureURL", "http://info.test/X100/features" + FORGED,
        replaced(STORAGE_READER_LOG, "new_feature_url = http://info.test/X100/features",
                 "new_feature_url = http://info.test/X100/features\\nversion = 9.9.9.9")),
    line_broken_report_value(
        "version_postfix", FORGED,
        replaced(STORAGE_READER_LOG, "version_postfix = -7", "version_postfix = \\nversion = 9.9.9.9")),
    Hostile("line-broken description and model argument",
            document(category("storage", ["mirror1.test", "mirror2.test"], [model(
                "M100,M200", MODEL + "\nforged", "active",
                with_field("description", "two\nlines\r\n" + FORGED))])).encode(),
            STORAGE_REPORT,
            replaced(replaced(STORAGE_READER_LOG, "model = X100", "model = X100\\nforged"),
                     "description = Security fixes and a new backup app",
                     # The parser makes CR LF one LF.
                     "description = two\\nlines\\n\\nversion = 9.9.9.9"),
            STORAGE_DRIVER_LOG, model=MODEL + "\nforged"),
    Hostile("line-broken installed version", full_catalogue().encode(), STORAGE_REPORT,
            STORAGE_READER_LOG,
            ["online_build_num = 101", "local_version(4.3.6\\r\\nforged) < online_version(4.4.0)"],
            version="4.3.6\r\nforged"),
    # curl is not started: its configuration could not carry the URL whole.
    Hostile("line-broken URL", full_catalogue().encode(), b"",
            ["error: URL not passed: http://127.0.0.1/catalogue.xml\\nforged"],
            [CHECK_FAILED], url=CATALOGUE_URL + "\nforged"),
    # libxml2 has its own say on standard error about a byte sequence that
    # is invalid in the declared encoding.
    Hostile("bad encoding",
            full_catalogue().replace('encoding="UTF-8"', 'encoding="Shift_JIS"').encode()
            .replace(b"Security fixes", b"Security \x81\xff fixes"),
            b"", ["download http://127.0.0.1/catalogue.xml to /tmp/.fw_xml1.tmp success",
                  "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."], [CHECK_FAILED]),
]

def with_raw_description(raw):
    """The full catalogue with raw bytes for the storage description."""
    placeholder = "@description@"
    text = full_catalogue(with_field("description", placeholder))
    return text.encode().replace(placeholder.encode(), raw)


def utf16_catalogue(tail):
    """The full catalogue in UTF-16LE behind its byte order mark, then tail."""
    text = full_catalogue().replace('encoding="UTF-8"', 'encoding="UTF-16"')
    return b"\xff\xfe" + (text + tail).encode("utf-16-le")


def cdata_end_across_pieces():
    """The full catalogue with "]]>" in the description's text, cut after
    "]]" where the streaming reader feeds its parser: 512 bytes at a time
    after the first four."""
    start = with_raw_description(b"@").index(b"@")
    return with_raw_description(b"d" * ((4 + 510 - start) % 512) + b"]]>")


HOSTILE += [
    # Outside UTF-8 as the whole-document parse reads it, CDATA or not.
    Hostile("overlong UTF-8 sequence inside CDATA",
            with_raw_description(b"<![CDATA[\xc1\x8f]]>"), b"",
            ["download http://127.0.0.1/catalogue.xml to /tmp/.fw_xml1.tmp success",
             "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."], [CHECK_FAILED]),
    # Line ends are LF once parsed, also where CDATA keeps everything else.
    Hostile("CR and CR LF inside CDATA",
            with_raw_description(b"<![CDATA[two\r\nlines\rend]]>"), STORAGE_REPORT,
            replaced(STORAGE_READER_LOG, "description = Security fixes and a new backup app",
                     "description = two\\nlines\\nend"),
            STORAGE_DRIVER_LOG),
    # A NUL character ends the document in UTF-16 too, where it is two bytes.
    Hostile("NUL code unit after the root element of a UTF-16 catalogue",
            utf16_catalogue("\0</docRoot><junk"), STORAGE_REPORT,
            STORAGE_READER_LOG, STORAGE_DRIVER_LOG),
    # "]]>" in character data, where the streaming reader's parser is fed
    # it in two pieces.
    Hostile("CDATA end in character data across two pieces of input",
            cdata_end_across_pieces(), b"",
            ["download http://127.0.0.1/catalogue.xml to /tmp/.fw_xml1.tmp success",
             "error: xmlReadFd [/tmp/.fw_xml1.tmp] tmp file open fail."], [CHECK_FAILED]),
]


# Catalogues that cost without bounds: with them each reads in small memory
# and logs little (the benchmark measures the memory).
ENTITY_LENGTH, ENTITY_NAMES = 100000, 2000
HUGE_TEXT_LENGTH = 9000000
HUGE_ENTRY_ELEMENTS = 5000000  # <x/>: 20 MB of the device's own entry


def cut(value):
    """value as a log entry carries it: its first 4096 bytes, then its length."""
    if len(value.encode()) <= 4096:
        return value
    return value.encode()[:4096].decode() + " ... (%d bytes)" % len(value.encode())


def many_entity_names():
    """Thousands of entries each name one 100 kB entity, and match by it."""
    names = [model("M200,&big;", "Y", "inactive", []) for _ in range(ENTITY_NAMES)]
    return with_entity(document(category("storage", ["mirror1.test", "mirror2.test"],
                                         names + [model("M100,M200", MODEL, "active",
                                                        storage_firmware())])),
                       "big", "x" * ENTITY_LENGTH)


def many_entity_names_log(catalogue):
    """All texts together may be four times the file: the servers' and as
    many entity texts as fit, then the refusal."""
    text = "M200," + "x" * ENTITY_LENGTH
    fit = (4 * len(catalogue.encode()) - len("mirror1.test") - len("mirror2.test")) // len(text)
    return (["product = storage", "download_server[0] = mirror1.test",
             "download_server[1] = mirror2.test"]
            + [f"productName = {cut(text)}", "ptr_model = M200"] * fit
            + ["error: catalogue text over %d bytes" % len(catalogue.encode())])


HUGE_DESCRIPTION = "Security fixes " + "d" * HUGE_TEXT_LENGTH
# Long in its path, which the log shows (cut), unlike a query's values.
HUGE_FEATURE_URL = "http://info.test/X100/features/" + "f" * HUGE_TEXT_LENGTH


def huge_entry():
    """The device's entry with 20 MB of empty elements before its firmware
    data."""
    return document(category("storage", ["mirror1.test", "mirror2.test"], [
        model("M900", "X900", "active", storage_firmware("9.9.9", "1", "999")),
        model("M100,M200", MODEL, "active", storage_firmware()).replace(
            "<firmware>", "<firmware>" + "<x/>" * HUGE_ENTRY_ELEMENTS)]))


@dataclasses.dataclass
class Costly:
    name: str
    catalogue: object  # builds the catalogue's text
    stdout: object  # bytes, or built from the catalogue
    reader: object  # the reader's messages after the download line, or built from the catalogue
    driver: list


COSTLY = [
    Costly("many names of one large entity", many_entity_names, b"", many_entity_names_log,
           [CHECK_FAILED]),
    Costly("one huge description", lambda: full_catalogue(with_field("description", HUGE_DESCRIPTION)),
           STORAGE_REPORT,
           replaced(STORAGE_READER_LOG, "description = Security fixes and a new backup app",
                    "description = " + cut(HUGE_DESCRIPTION))[1:],
           STORAGE_DRIVER_LOG),
    Costly("one huge new feature URL, reported whole",
           lambda: full_catalogue(with_field("newFeatureURL", HUGE_FEATURE_URL)),
           report("4.4.0.7", "101", "http://info.test/X100/4.4.0", HUGE_FEATURE_URL, "-7"),
           replaced(STORAGE_READER_LOG, "new_feature_url = http://info.test/X100/features",
                    "new_feature_url = " + cut(HUGE_FEATURE_URL))[1:],
           STORAGE_DRIVER_LOG),
    Costly("one huge entry in a 20 MB catalogue", huge_entry, STORAGE_REPORT,
           STORAGE_READER_LOG[1:], STORAGE_DRIVER_LOG),
    Costly("ordinary 20 MB catalogue", lambda: big_catalogue(45000), STORAGE_REPORT,
           STORAGE_READER_LOG[1:], STORAGE_DRIVER_LOG),
]
# Each entry's time, process id, function and line, around its message.
LOG_ENTRY_PREFIX = 64

# Far below what any hostile row would write without its bounds.
LOG_SIZE_LIMIT = 8192
# The refused expansion, with the sandbox and the server around it, takes
# about a second; built, it took tens of seconds.
HOSTILE_RUN_LIMIT = 10.0

class CheckModeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("CNF_BINARY"):
            raise unittest.SkipTest("CNF_BINARY is not set")
        cls.www = www = harness.new_work_dir("www")
        cls.empty_dir = harness.new_work_dir("empty")
        full = full_catalogue()
        for name in ("catalogue.xml", "Surveillance/catalogue.xml",
                     "surveillance/catalogue.xml"):
            cls.write(name, full)
        for name, _, _, (version, number, build), _, _ in COMPARISONS:
            cls.write(cls.comparison_file(name), full_catalogue(storage_firmware(version, number, build)))
        for name, element, text in DIGESTS:
            cls.write(cls.digest_file(name), full_catalogue(storage_firmware() + [(element, text)]))
        cls.write("malformed.xml", "<docRoot><storage><model></storage></docRoot>\n")
        cls.write("plain.xml", "version 4.4.0\nbuild 101\n")
        cls.write("wrong-root.xml", "<catalogue>" + storage_category(storage_firmware()) + "</catalogue>\n")
        cls.write("surveillance-only.xml", document(category(
            "surveillance", ["smirror1.test"], [model("M200", MODEL, "active", SURVEILLANCE_FIRMWARE)])))
        cls.write("bare-root.xml", "<docRoot/>\n")
        cls.write("Surveillance/storage-only.xml", document(storage_category(storage_firmware())))
        cls.write("no-match.xml", document(category("storage", ["mirror1.test"], [
            model("M100,M200", "X999", "active", storage_firmware())])))
        cls.write("capital-status.xml", document(category("storage", ["mirror1.test"], [
            model("M100,M200", MODEL, "Active", storage_firmware())])))
        cls.write("broken-after-match.xml", full_catalogue().replace("</docRoot>", BROKEN_TAIL))
        cls.write("broken-wrong-root.xml", document(PADDING).replace("docRoot>", "catalogue>", 1))
        cls.write("broken-no-category.xml", document(PADDING + BROKEN_TAIL))
        cls.write("undeclared-entity.xml", full_catalogue().replace(
            "</docRoot>", PADDING + "<x>&undeclared;</x></docRoot>"))
        cls.write("broken-near-misses.xml", near_misses(BROKEN_TAIL))
        for _, path, text, _, _ in READINGS:
            cls.write(path.lstrip("/"), text() if callable(text) else text)
        # Entities: the secret lives where the program could read it.
        secret = www.parent / "secret.txt"
        secret.write_text(SECRET + "\n")
        cls.write("secret.txt", SECRET + "\n")
        (www.parent / "evil.dtd").write_text(f'<!ENTITY leak "{SECRET}">\n')
        cls.write("entity-file.xml", full_catalogue(
            storage_firmware(version="4.4.0&leak;"),
            prolog=f'<!DOCTYPE docRoot [<!ENTITY leak SYSTEM "file://{secret}">]>\n'
        ).replace("&amp;leak;", "&leak;"))
        cls.write("entity-http.xml", full_catalogue(
            storage_firmware(version="4.4.0&leak;"),
            prolog='<!DOCTYPE docRoot [<!ENTITY leak SYSTEM "http://127.0.0.1/secret.txt">]>\n'
        ).replace("&amp;leak;", "&leak;"))
        cls.write("external-dtd.xml", full_catalogue(
            storage_firmware(version="4.4.0&leak;"),
            prolog=f'<!DOCTYPE docRoot SYSTEM "file://{www.parent / "evil.dtd"}">\n'
        ).replace("&amp;leak;", "&leak;"))
        cls.write("entity-internal.xml", full_catalogue(
            storage_firmware(version="&ver;"),
            prolog='<!DOCTYPE docRoot [<!ENTITY ver "4.4.0">]>\n'
        ).replace("&amp;ver;", "&ver;"))

    @classmethod
    def write(cls, name, text):
        path = cls.www / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    @staticmethod
    def comparison_file(name):
        return "cmp/" + re.sub(r"[^a-z0-9]+", "-", name) + ".xml"

    @staticmethod
    def digest_file(name):
        return "digest/" + re.sub(r"[^a-z0-9]+", "-", name) + ".xml"

    def check(self, url=CATALOGUE_URL, version="4.3.6", build="100", *, extra=(), model=MODEL,
              **options):
        """Runs check mode for the device and asserts what holds for every run."""
        options.setdefault("www", self.www)
        result = run_program([model, DISPLAY_MODEL, url, version, build, *extra], **options)
        self.assertFalse(result.timed_out)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        if result.log_text:
            self.assertTrue(result.log_text.endswith("\n"))
        for entry in result.log:
            self.assertEqual(entry.pid, result.pid, entry)
            self.assertEqual(entry.prefix, harness.format_prefix(entry))
            self.assertIn(entry.function, (READER, DRIVER), entry)
        self.assertIsNone(result.progress)
        return result

    def assert_failed_check(self, result, reader_messages):
        """No report, the reader's entries, then the driver's failure entry,
        which puts its text on a line of its own; no temporary file left."""
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.messages(READER), reader_messages)
        self.assertEqual(result.messages(DRIVER), [CHECK_FAILED])
        self.assertEqual(result.log[-1].function, DRIVER)
        self.assertRegex(result.log_text,
                         r"\(%5d\) fw_api \d+: \nget latest firmware info fail\.\n\Z" % result.pid)
        self.assertEqual(result.tmp_names, [])

    # ------------------------------------------------------------ command line

    def test_too_few_arguments_print_the_usage_line(self):
        args = [MODEL, DISPLAY_MODEL, CATALOGUE_URL, "4.3.6", "100"]
        for count in range(5):
            with self.subTest(arguments=count):
                result = run_program(args[:count], www=self.www)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout, USAGE)
                self.assertEqual(result.stderr, b"")
                self.assertIn(result.log_text, (None, ""))
                self.assertEqual(result.requests, [])
                self.assertEqual(result.tmp_names, [])

    def test_version_only_as_the_one_argument(self):
        version = os.environ.get("CNF_VERSION")
        self.assertRegex(version or "", r"\A\d+\.\d+\.\d+\Z", "CNF_VERSION is not set")
        # name, arguments, expected stdout
        cases = [
            ("--version alone", ["--version"], f"check_new_firmware {version}\n".encode()),
            ("--version before another argument", ["--version", MODEL], USAGE),
            ("--version after another argument", [MODEL, "--version"], USAGE),
            ("a look-alike of --version", ["--versions"], USAGE),
            ("a short form", ["-v"], USAGE),
        ]
        for name, args, stdout in cases:
            with self.subTest(name):
                result = run_program(args, www=self.www)
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.stderr, b"")
                self.assertIn(result.log_text, (None, ""))
                self.assertEqual(result.requests, [])
                self.assertEqual(result.tmp_names, [])

    def test_five_and_seven_or_more_arguments_run_check_mode(self):
        for extra in ((), ("/tmp/dest", "more"), ("/tmp/dest", "more", "still more")):
            with self.subTest(arguments=5 + len(extra)):
                result = self.check(extra=extra)
                self.assertEqual(result.stdout, STORAGE_REPORT)
                self.assertEqual(result.messages(DRIVER), COMPARISONS[0][5])
                self.assertEqual(result.requests, [("GET", "/catalogue.xml", 200)])
                self.assertEqual(result.tmp_names, [])

    # ------------------------------------------------------------------ report

    def test_whole_log_of_a_found_entry_in_order(self):
        result = self.check()
        self.assertEqual(result.stdout, STORAGE_REPORT)
        self.assertEqual(
            [(e.function, e.message) for e in result.log],
            [(READER, m) for m in storage_reader_log(CATALOGUE_URL, TMP_PATH % result.pid)]
            + [(DRIVER, "online_build_num = 101"),
               (DRIVER, "local_version(4.3.6) < online_version(4.4.0)")])
        self.assertEqual(result.tmp_names, [])

    def test_comparison_of_installed_and_published_firmware(self):
        for name, version, build, _, stdout, driver_messages in COMPARISONS:
            with self.subTest(name):
                result = self.check(HOST + "/" + self.comparison_file(name), version, build)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.messages(DRIVER), driver_messages)
                # The driver's entries follow all of the reader's.
                self.assertEqual([e.function for e in result.log],
                                 [READER] * (len(result.log) - len(driver_messages))
                                 + [DRIVER] * len(driver_messages))
                self.assertEqual(result.tmp_names, [])

    def test_category_is_chosen_by_the_url(self):
        surveillance = report("5.0.0.2", "500", "http://info.test/X100/s5.0.0",
                              "http://info.test/X100/sfeatures", "-s2")
        for path, product, server, stdout in (
                ("/Surveillance/catalogue.xml", "surveillance", "smirror1.test", surveillance),
                ("/surveillance/catalogue.xml", "storage", "mirror1.test", STORAGE_REPORT),
                ("/catalogue.xml", "storage", "mirror1.test", STORAGE_REPORT)):
            with self.subTest(path):
                result = self.check(HOST + path)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.messages(READER)[1:3],
                                 [f"product = {product}", f"download_server[0] = {server}"])

    def test_digest_and_size_are_logged_and_leave_the_report_alone(self):
        for name, element, text in DIGESTS:
            with self.subTest(name):
                url = HOST + "/" + self.digest_file(name)
                result = self.check(url)
                self.assertEqual(result.stdout, STORAGE_REPORT)
                self.assertEqual(result.messages(READER),
                                 storage_reader_log(url, TMP_PATH % result.pid)
                                 + [f"{element} = {text}"])
                self.assertEqual(result.messages(DRIVER), COMPARISONS[0][5])

    def test_internal_entity_is_replaced(self):
        result = self.check(HOST + "/entity-internal.xml")
        self.assertEqual(result.stdout, STORAGE_REPORT)
        self.assertIn("version = 4.4.0", result.messages(READER))

    def test_documents_read_to_their_end(self):
        for name, path, _, stdout, reader_messages in READINGS:
            with self.subTest(name):
                url = HOST + path
                result = self.check(url, pid1=True)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.messages(READER),
                                 [f"download {url} to {TMP_PATH_PID1} success"] + reader_messages)
                self.assertEqual(result.tmp_names, [])

    # ---------------------------------------------------------------- failures

    def test_catalogue_failures(self):
        for name, url, path, reader_messages in FAILURES:
            with self.subTest(name):
                options = {"path": str(self.empty_dir)} if path == "EMPTY" else {}
                result = self.check(url, pid1=True, **options)
                self.assert_failed_check(result, reader_messages)

    def test_no_external_entity_or_dtd_is_loaded(self):
        for name in ("entity-file.xml", "entity-http.xml", "external-dtd.xml"):
            with self.subTest(name):
                result = self.check(HOST + "/" + name)
                self.assertNotIn(SECRET.encode(), result.stdout)
                self.assertNotIn(SECRET, result.log_text)
                # The reference stands for nothing; the rest reads as usual.
                self.assertEqual(result.stdout, STORAGE_REPORT)
                self.assertIn("version = 4.4.0", result.messages(READER))
                self.assertEqual(result.requests, [("GET", "/" + name, 200)])
                self.assertEqual(result.tmp_names, [])

    # ------------------------------------------------------ hostile catalogues

    def assert_one_line_entries(self, result):
        """Each entry stands on one line; only the driver's failure entry
        puts its message on the next."""
        lines = result.log_text.split("\n")
        self.assertEqual(lines.pop(), "")
        for before, line in zip([""] + lines, lines):
            if line != CHECK_FAILED.lstrip("\n"):
                self.assertIsNotNone(harness._prefix_of(line), line)
            else:
                self.assertRegex(before, r" fw_api \d+: \Z")

    def test_hostile_catalogues_and_arguments(self):
        hostile = harness.new_work_dir("hostile")
        for row in HOSTILE:
            with self.subTest(row.name):
                (hostile / "catalogue.xml").write_bytes(row.catalogue)
                started = time.monotonic()
                result = self.check(row.url, row.version, model=row.model, pid1=True, www=hostile)
                elapsed = time.monotonic() - started
                self.assertEqual(result.stdout, row.stdout)
                self.assertEqual(result.messages(READER), row.reader)
                self.assertEqual(result.messages(DRIVER), row.driver)
                self.assert_one_line_entries(result)
                self.assertLess(len(result.log_text), LOG_SIZE_LIMIT)
                self.assertLess(elapsed, HOSTILE_RUN_LIMIT)
                self.assertEqual(result.tmp_names, [])

    def test_catalogue_cost_is_bounded(self):
        costly = harness.new_work_dir("costly")
        for row in COSTLY:
            with self.subTest(row.name):
                catalogue = row.catalogue()
                (costly / "catalogue.xml").write_text(catalogue)
                result = self.check(pid1=True, www=costly)
                stdout = row.stdout(catalogue) if callable(row.stdout) else row.stdout
                reader = row.reader(catalogue) if callable(row.reader) else row.reader
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.messages(READER),
                                 [f"download {CATALOGUE_URL} to {TMP_PATH_PID1} success"] + reader)
                self.assertEqual(result.messages(DRIVER), row.driver)
                self.assert_one_line_entries(result)
                messages = result.messages()
                self.assertLessEqual(len(result.log_text.encode("utf-8", "surrogateescape")),
                                     sum(len(m) + LOG_ENTRY_PREFIX for m in messages))
                self.assertLess(max(len(m) for m in messages), 4096 + 64)
                self.assertEqual(result.tmp_names, [])

    def test_catalogue_file_is_capped_as_the_bytes_arrive(self):
        # /tmp has room past the cap, so that only the cap can end the
        # fetch; each answer comes in well under a second on loopback, far
        # from curl's time-out. name, path served, reader messages after the
        # fetch (None: the cap's entry alone)
        capped = harness.new_work_dir("capped")
        for name, size in (("exact.xml", CATALOGUE_MAX), ("over.xml", CATALOGUE_MAX + 1)):
            with open(capped / name, "wb") as f:
                f.truncate(size)
        over_cap = [f"error: catalogue over {CATALOGUE_MAX} bytes"]
        rows = (
            ("endless body", "/endless/catalogue.xml", over_cap),
            ("one byte over, length announced", "/over.xml", over_cap),
            # Its first byte is NUL, where the document ends: nothing to read.
            ("exactly the cap is fetched", "/exact.xml",
             [f"download {HOST}/exact.xml to {TMP_PATH_PID1} success",
              f"error: xmlReadFd [{TMP_PATH_PID1}] tmp file open fail."]),
        )
        room = (CATALOGUE_MAX >> 20) + 16
        # The small /tmp hides a build that lies below /tmp.
        binary = harness.readable_copy(os.environ["CNF_BINARY"])
        for name, path, reader_messages in rows:
            with self.subTest(name):
                result = self.check(HOST + path, pid1=True, www=capped, binary=binary,
                                    before=f"mount -t tmpfs -o size={room}m cnf-small-tmp /tmp")
                self.assertEqual(result.before_status, 0, result.before_output)
                self.assert_failed_check(result, reader_messages)
                self.assertEqual(result.requests, [("GET", path, 200)])

    # ------------------------------------------------------- temporary file

    def test_taken_temporary_name_is_not_used(self):
        victim = harness.new_work_dir("victim") / "victim"
        victim.write_bytes(b"precious\n")
        victim.chmod(0o644)
        # name, what is planted, /tmp afterwards, what reading the planted
        # name gives afterwards
        cases = [
            ("link to a file", f"ln -s {victim} {TMP_PATH_PID1}",
             {".fw_xml1.tmp": ("link", str(victim))}, b"precious\n"),
            ("dangling link", f"ln -s /tmp/target {TMP_PATH_PID1}",
             {".fw_xml1.tmp": ("link", "/tmp/target")}, None),
            ("file already there", f"echo planted > {TMP_PATH_PID1}; chmod 644 {TMP_PATH_PID1}",
             {".fw_xml1.tmp": ("file", 0o644, len("planted\n"))}, b"planted\n"),
            ("directory", f"mkdir -m 755 {TMP_PATH_PID1}", {".fw_xml1.tmp": ("dir", 0o755)}, None),
        ]
        for name, before, tmp_after, content in cases:
            with self.subTest(name):
                result = self.check(pid1=True, before=before, collect=[TMP_PATH_PID1])
                self.assertEqual(result.before_status, 0, result.before_output)
                self.assertEqual(result.stdout, STORAGE_REPORT)
                first = result.messages(READER)[0]
                m = re.fullmatch(r"download http://127\.0\.0\.1/catalogue\.xml to (\S+) success", first)
                self.assertIsNotNone(m, first)
                self.assertRegex(m.group(1), r"\A/tmp/\.fw_xml[^/]+\.tmp\Z")
                self.assertNotEqual(m.group(1), TMP_PATH_PID1)
                self.assertEqual(result.messages(READER)[1:],
                                 storage_reader_log(CATALOGUE_URL, m.group(1))[1:])
                self.assertEqual(result.tmp, tmp_after)
                self.assertEqual(result.read(TMP_PATH_PID1), content)
                self.assertEqual(victim.read_bytes(), b"precious\n")
                self.assertEqual(victim.stat().st_mode & 0o777, 0o644)

    def test_temporary_file_is_made_private_before_the_fetch(self):
        # A stand-in found first on PATH notes the command line and what the
        # output path is when curl starts, then runs the real curl, which
        # reads the URL from its configuration on standard input.
        spy = harness.new_work_dir("spy")
        seen = spy / "seen"
        (spy / "curl").write_text(
            "#!/bin/sh\n"
            "out=; prev=\n"
            'for a; do [ "$prev" = --output ] && out=$a; prev=$a; done\n'
            f'{{ printf "%s\\n" "$*"; stat -c "%F %a %u %h" -- "$out"; }} >> {seen} 2>&1\n'
            f'exec {shutil.which("curl")} "$@"\n')
        (spy / "curl").chmod(0o755)
        result = self.check(path_prepend=[spy])
        self.assertEqual(result.stdout, STORAGE_REPORT)
        path = TMP_PATH % result.pid
        self.assertEqual(seen.read_text().splitlines(), [
            f"--connect-timeout 10 -m 60 --config - --output {path} "
            "--compressed --silent --dump-header -",
            "regular empty file 600 0 1"])
        self.assertEqual(result.messages(READER)[0], f"download {CATALOGUE_URL} to {path} success")
        self.assertEqual(result.tmp_names, [])


if __name__ == "__main__":
    unittest.main()
