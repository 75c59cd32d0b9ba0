"""End-to-end tests of the ICMP echo probe over real sockets: a raw socket
when the probe runs as root, an ICMP datagram socket when it runs without
privileges where net.ipv4.ping_group_range admits its group.

The probe tool (tests/tools/probe.cpp, built as "probe") runs once per case
in the sandbox, inside a device namespace joined by a veth pair to a test
host in a namespace of its own. The host answers echo requests either with
its kernel or with icmp_responder.py, which sets how long an answer takes
and what comes back.
"""

import contextlib
import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import netns
from harness import command

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "sandbox")
RESPONDER = os.path.join(HERE, "icmp_responder.py")
BUILD_DIR = os.environ.get("CNF_BUILD_DIR", "")
PROBE = os.path.join(BUILD_DIR, "probe")

HOST_NAME = "mirror.test"
UNRESOLVABLE_NAME = "nowhere.invalid"
RECEIVE_TIMEOUT_S = 10
# Scheduling on a busy machine delays the answer a little; a wrong clock or
# unit is off by far more.
TOLERANCE_MS = 3
# Where what counts is which datagram was measured (the answer 100 ms on,
# not the foreign one at once nor one 11 s old), a margin that also absorbs
# a machine busy with other work.
FOREIGN_DELAY_MS = 100
FOREIGN_TOLERANCE_MS = 50
# Start-up and lookup around the receive time-out.
PROMPT_S = 3
READY_TIMEOUT_S = 10

# No raw-socket rights: another user, no capabilities, none to be gained.
UNPRIVILEGED = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]
PING_GROUP_RANGE = "net.ipv4.ping_group_range"
# The kernel's default: no group may open an ICMP datagram socket.
PING_GROUPS_CLOSED = "1 0"
PING_GROUPS_OPEN = "1000 1000"
# Real user id 0, effective user id 1000: allowed to become root again.
EFFECTIVE_1000 = ["setpriv", "--euid=1000", "--"]

OUTPUT = re.compile(r"reply_time=(-?\d+) euid_before=(\d+) euid_after=(\d+)\n")


@dataclasses.dataclass
class SocketKind:
    """How the probe runs to get one kind of socket."""

    name: str
    user: list
    euid: int


RAW = SocketKind("raw socket", [], 0)
DATAGRAM = SocketKind("datagram socket", UNPRIVILEGED, 1000)
SOCKET_KINDS = (RAW, DATAGRAM)


@dataclasses.dataclass
class Probe:
    reply_time: int
    euid_before: int
    euid_after: int
    elapsed: float


class ProbeTopology:
    """Mixin: one device and one host for the whole class."""

    kernel_answers = True

    @classmethod
    def setUpClass(cls):
        if not os.access(PROBE, os.X_OK):
            raise RuntimeError(f"no probe tool at {PROBE!r}: build the target "
                               "'probe' and set CNF_BUILD_DIR to its folder")
        cls.workdir = tempfile.mkdtemp(prefix="e2e-ping-", dir=BUILD_DIR)
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        cls.topology = netns.Topology([HOST_NAME])
        cls.topology.create()
        cls.addClassCleanup(cls.topology.destroy)
        cls.host = cls.topology.hosts[0]
        cls.topology.sysctl(cls.host, "net.ipv4.icmp_echo_ignore_all",
                            "0" if cls.kernel_answers else "1")
        cls.hosts_file = cls.topology.write_hosts_file(os.path.join(cls.workdir, "hosts"))
        cls.realtime = netns.realtime()

    @contextlib.contextmanager
    def ping_groups(self, value):
        """Sets the device's ping_group_range for the block."""
        self.topology.sysctl(self.topology.device, PING_GROUP_RANGE, value)
        try:
            yield
        finally:
            self.topology.sysctl(self.topology.device, PING_GROUP_RANGE, PING_GROUPS_CLOSED)

    def probe_as(self, kind, host):
        """Probes host once with the kind of socket given."""
        with self.ping_groups(PING_GROUPS_OPEN if kind is DATAGRAM else PING_GROUPS_CLOSED):
            return self.probe(host, user=kind.user)

    def probe(self, host, user=()):
        # The tool runs from an open descriptor, so that user 1000 can run
        # it whatever the modes of the folders above the build.
        fd = os.open(PROBE, os.O_RDONLY | os.O_CLOEXEC)
        try:
            argv = [SANDBOX, "--netns", self.topology.device, "--hosts", self.hosts_file,
                    "--", *self.realtime, *user, *command(f"/proc/self/fd/{fd}", host)]
            start = time.monotonic()
            result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=RECEIVE_TIMEOUT_S + 20,
                                    pass_fds=(fd,))
            elapsed = time.monotonic() - start
        finally:
            os.close(fd)
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        match = OUTPUT.fullmatch(result.stdout)
        self.assertIsNotNone(match, result.stdout)
        return Probe(int(match[1]), int(match[2]), int(match[3]), elapsed)

    @contextlib.contextmanager
    def responder(self, mode, delay_ms=0):
        process = self.topology.start(
            self.host,
            [*self.realtime, sys.executable, RESPONDER, "--address", self.host.address,
             "--mode", mode, "--delay-ms", str(delay_ms)],
            stdout=subprocess.PIPE)
        try:
            netns.wait_for_line(process, "ready", READY_TIMEOUT_S)
            yield process
        finally:
            netns.stop(process)

    def requests_seen(self, responder):
        """Ends the responder and counts the requests it answered."""
        responder.terminate()
        responder.wait(timeout=READY_TIMEOUT_S)
        return responder.stdout.read().decode().splitlines().count("request")

    def assertMeasured(self, probe, delay_ms, euid, tolerance_ms=TOLERANCE_MS):
        self.assertEqual((probe.euid_before, probe.euid_after), (euid, euid))
        self.assertGreaterEqual(probe.reply_time, delay_ms)
        self.assertLessEqual(probe.reply_time, delay_ms + tolerance_ms)

    def assertFailed(self, probe, euid):
        self.assertEqual((probe.reply_time, probe.euid_before, probe.euid_after),
                         (-1, euid, euid))


class KernelAnswers(ProbeTopology, unittest.TestCase):
    kernel_answers = True

    def test_measures_the_round_trip_by_address_and_by_name(self):
        for kind in SOCKET_KINDS:
            for host in (self.host.address, HOST_NAME):
                with self.subTest(kind=kind.name, host=host):
                    self.assertMeasured(self.probe_as(kind, host), 0, euid=kind.euid)

    def test_unresolvable_name_fails(self):
        self.assertFailed(self.probe(UNRESOLVABLE_NAME), euid=0)

    def test_without_raw_socket_rights_only_ping_groups_may_probe(self):
        with self.subTest("group outside ping_group_range"):
            with self.ping_groups(PING_GROUPS_CLOSED):
                probe = self.probe(self.host.address, user=UNPRIVILEGED)
            self.assertFailed(probe, euid=1000)
        with self.subTest("group inside ping_group_range"):
            with self.ping_groups(PING_GROUPS_OPEN):
                probe = self.probe(self.host.address, user=UNPRIVILEGED)
            self.assertMeasured(probe, 0, euid=1000)


class ResponderAnswers(ProbeTopology, unittest.TestCase):
    kernel_answers = False

    def test_measures_the_answer_delay(self):
        for kind in SOCKET_KINDS:
            for delay_ms in (30, 5, 0):
                with self.subTest(kind=kind.name, delay_ms=delay_ms):
                    with self.responder("reply", delay_ms):
                        probe = self.probe_as(kind, self.host.address)
                    self.assertMeasured(probe, delay_ms, euid=kind.euid)

    def test_effective_user_id_is_raised_for_the_socket_only(self):
        with self.responder("reply", 5):
            probe = self.probe(self.host.address, user=EFFECTIVE_1000)
        self.assertMeasured(probe, 5, euid=1000)

    def test_foreign_datagram_before_the_answer_is_skipped(self):
        # Each mode sends its datagram at once and the answer later; a probe
        # that failed on the first datagram would measure nothing, one that
        # took a late answer for the answer would measure 11 s.
        for kind in SOCKET_KINDS:
            for mode in ("other-identifier", "unreachable", "late-answer"):
                with self.subTest(kind=kind.name, mode=mode):
                    with self.responder(mode, FOREIGN_DELAY_MS) as responder:
                        probe = self.probe_as(kind, self.host.address)
                        requests = self.requests_seen(responder)
                    self.assertMeasured(probe, FOREIGN_DELAY_MS, euid=kind.euid,
                                        tolerance_ms=FOREIGN_TOLERANCE_MS)
                    self.assertEqual(requests, 1)

    def test_no_answer_fails_after_the_receive_timeout(self):
        with self.responder("silent"):
            probe = self.probe(self.host.address)
        self.assertFailed(probe, euid=0)
        self.assertGreaterEqual(probe.elapsed, RECEIVE_TIMEOUT_S - 0.1)
        self.assertLess(probe.elapsed, RECEIVE_TIMEOUT_S + PROMPT_S)


if __name__ == "__main__":
    unittest.main()
