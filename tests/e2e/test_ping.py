"""End-to-end tests of the ICMP echo probe over real raw sockets.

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
# A failure on the first datagram comes back at once; this only has to tell
# it from the receive time-out.
PROMPT_S = 3
READY_TIMEOUT_S = 10

# No raw-socket rights: another user, no capabilities.
UNPRIVILEGED = ["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups",
                "--inh-caps=-all", "--"]
# Real user id 0, effective user id 1000: allowed to become root again.
EFFECTIVE_1000 = ["setpriv", "--euid=1000", "--"]

# The probe and the responder run with real-time priority where the system
# allows it: on a busy machine an ordinary process can wait many
# milliseconds to run after its wake-up, far beyond the tolerance.
REALTIME = ["chrt", "--fifo", "10"]

OUTPUT = re.compile(r"reply_time=(-?\d+) euid_before=(\d+) euid_after=(\d+)\n")


def realtime_allowed():
    result = subprocess.run([*REALTIME, "true"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=10)
    return result.returncode == 0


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
        cls.realtime = REALTIME if realtime_allowed() else []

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

    def assertMeasured(self, probe, delay_ms, euid):
        self.assertEqual((probe.euid_before, probe.euid_after), (euid, euid))
        self.assertGreaterEqual(probe.reply_time, delay_ms)
        self.assertLessEqual(probe.reply_time, delay_ms + TOLERANCE_MS)

    def assertFailed(self, probe, euid):
        self.assertEqual((probe.reply_time, probe.euid_before, probe.euid_after),
                         (-1, euid, euid))


class KernelAnswers(ProbeTopology, unittest.TestCase):
    kernel_answers = True

    def test_measures_the_round_trip_by_address_and_by_name(self):
        for host in (self.host.address, HOST_NAME):
            with self.subTest(host=host):
                self.assertMeasured(self.probe(host), 0, euid=0)

    def test_unresolvable_name_fails(self):
        self.assertFailed(self.probe(UNRESOLVABLE_NAME), euid=0)

    def test_without_raw_socket_rights_fails(self):
        self.assertFailed(self.probe(self.host.address, user=UNPRIVILEGED), euid=1000)


class ResponderAnswers(ProbeTopology, unittest.TestCase):
    kernel_answers = False

    def test_measures_the_answer_delay(self):
        for delay_ms in (30, 5):
            with self.subTest(delay_ms=delay_ms):
                with self.responder("reply", delay_ms):
                    probe = self.probe(self.host.address)
                self.assertMeasured(probe, delay_ms, euid=0)

    def test_effective_user_id_is_raised_for_the_socket_only(self):
        with self.responder("reply", 5):
            probe = self.probe(self.host.address, user=EFFECTIVE_1000)
        self.assertMeasured(probe, 5, euid=1000)

    def test_first_datagram_other_than_the_answer_fails_at_once(self):
        # The proper answer follows; a probe that read on would measure it.
        for mode in ("other-identifier", "unreachable"):
            with self.subTest(mode=mode):
                with self.responder(mode, 100):
                    probe = self.probe(self.host.address)
                self.assertFailed(probe, euid=0)
                self.assertLess(probe.elapsed, PROMPT_S)

    def test_no_answer_fails_after_the_receive_timeout(self):
        with self.responder("silent"):
            probe = self.probe(self.host.address)
        self.assertFailed(probe, euid=0)
        self.assertGreaterEqual(probe.elapsed, RECEIVE_TIMEOUT_S - 0.1)
        self.assertLess(probe.elapsed, RECEIVE_TIMEOUT_S + PROMPT_S)


if __name__ == "__main__":
    unittest.main()
