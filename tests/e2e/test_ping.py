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
import ctypes
import dataclasses
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import icmp_responder
import netns
from harness import (EFFECTIVE_1000, EMULATOR, NO_PRIVILEGES, PING_GROUP_RANGE,
                     PING_GROUPS_CLOSED, PING_GROUPS_OPEN, command, load_tests,
                     measures_round_trips, readable_copy, waits_on_timers)

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "..", "sandbox")
RESPONDER = os.path.join(HERE, "icmp_responder.py")
RESOLVER = os.path.join(HERE, "silent_resolver.py")
BUILD_DIR = os.environ.get("CNF_BUILD_DIR", "")
PROBE = os.path.join(BUILD_DIR, "probe")

HOST_NAME = "mirror.test"
UNRESOLVABLE_NAME = "nowhere.invalid"
RECEIVE_TIMEOUT_S = 10
# The bound of a reply time over how long the answer took: from the
# responder's own account of how long it held the answer (a busy machine
# can hold it past the delay asked), else from the delay. A wrong clock or
# unit is off by far more.
TOLERANCE_MS = 3
# A busy machine can still read an answer late, after the responder sent
# it: a row takes the best of up to this many probes, where a probe that
# is slow itself is slow in each.
ROUNDS = 3
# Where what counts is which datagram was measured (the answer 100 ms on,
# not the foreign one at once nor one 11 s old), a margin that also absorbs
# a machine busy with other work.
FOREIGN_DELAY_MS = 100
FOREIGN_TOLERANCE_MS = 50
# Start-up and lookup around the receive time-out.
PROMPT_S = 3
READY_TIMEOUT_S = 10

OUTPUT = re.compile(r"reply_time=(-?\d+) euid_before=(\d+) euid_after=(\d+)\n")


def set_up_probe_class(cls, prefix, host_names):
    """Gives a test class of the probe a work folder in the build and a
    topology with hosts of those names, both removed after the class."""
    if not os.access(PROBE, os.X_OK):
        raise RuntimeError(f"no probe tool at {PROBE!r}: build the target "
                           "'probe' and set CNF_BUILD_DIR to its folder")
    cls.workdir = tempfile.mkdtemp(prefix=prefix, dir=BUILD_DIR)
    cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
    cls.topology = netns.Topology(host_names)
    cls.topology.create()
    cls.addClassCleanup(cls.topology.destroy)


def held_for(test, responder):
    """How long, in ms, the responder held its answer to the next request
    it has not yet accounted for."""
    line = netns.read_line(responder, READY_TIMEOUT_S)
    held_ms = icmp_responder.held_ms(line)
    test.assertIsNotNone(held_ms, line)
    return held_ms


@dataclasses.dataclass
class SocketKind:
    """How the probe runs to get one kind of socket."""

    name: str
    user: list
    euid: int


RAW = SocketKind("raw socket", [], 0)
DATAGRAM = SocketKind("datagram socket", NO_PRIVILEGES, 1000)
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
    # The responder answers ICMPv6 at the host's IPv6 address.
    ipv6 = False

    @classmethod
    def setUpClass(cls):
        set_up_probe_class(cls, "e2e-ping-", [HOST_NAME])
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

    def probe(self, host, user=(), hosts_file=None):
        argv = [SANDBOX, "--netns", self.topology.device,
                "--hosts", hosts_file or self.hosts_file,
                "--", *self.realtime, *user, *command(readable_copy(PROBE), host)]
        start = time.monotonic()
        result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=RECEIVE_TIMEOUT_S + 20)
        elapsed = time.monotonic() - start
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        match = OUTPUT.fullmatch(result.stdout)
        self.assertIsNotNone(match, result.stdout)
        return Probe(int(match[1]), int(match[2]), int(match[3]), elapsed)

    @contextlib.contextmanager
    def responder(self, mode, delay_ms=0, ipv6=None):
        """A responder at the host's address of the class's family, or of
        IPv6 when ipv6 is given and true."""
        ipv6 = self.ipv6 if ipv6 is None else ipv6
        process = self.topology.start(
            self.host,
            [*self.realtime, sys.executable, RESPONDER, "--address",
             self.host.address6 if ipv6 else self.host.address,
             "--mode", mode, "--delay-ms", str(delay_ms)],
            stdout=subprocess.PIPE)
        try:
            netns.wait_for_line(process, "ready", READY_TIMEOUT_S)
            yield process
        finally:
            netns.stop(process)

    def requests_left(self, responder):
        """Ends the responder and counts the requests it answered that no
        round has read."""
        responder.terminate()
        responder.wait(timeout=READY_TIMEOUT_S)
        return [line.split()[0] for line in netns.lines_ready(responder)].count("request")

    def assertMeasured(self, probe_once, delay_ms, euid, responder=None,
                       tolerance_ms=TOLERANCE_MS):
        """Probes with probe_once() until a reply time is within its bound,
        ROUNDS times at most. Each probe must keep its user ids and measure
        no less than the delay. responder: the one that answers, which
        accounts for each request probe_once() makes."""
        rounds = []
        for _ in range(ROUNDS):
            probe = probe_once()
            self.assertEqual((probe.euid_before, probe.euid_after), (euid, euid))
            self.assertGreaterEqual(probe.reply_time, delay_ms, rounds)
            held_ms = delay_ms if responder is None else held_for(self, responder)
            rounds.append((probe.reply_time, held_ms))
            if probe.reply_time <= held_ms + tolerance_ms:
                return
        self.fail(f"reply time over the answer's time + {tolerance_ms} ms in each of "
                  f"{ROUNDS} rounds, (reply time, answer's time) in ms: {rounds}")

    def assertForeignDatagramsSkipped(self, address):
        """Each mode sends its datagram at once and the answer later; a
        probe that failed on the first datagram would measure nothing, one
        that took a late answer for the answer would measure 11 s."""
        for kind in SOCKET_KINDS:
            for mode in ("other-identifier", "unreachable", "late-answer"):
                with self.subTest(kind=kind.name, mode=mode):
                    with self.responder(mode, FOREIGN_DELAY_MS) as responder:
                        self.assertMeasured(lambda: self.probe_as(kind, address),
                                            FOREIGN_DELAY_MS, euid=kind.euid,
                                            responder=responder,
                                            tolerance_ms=FOREIGN_TOLERANCE_MS)
                        # One request a probe, each read with its round.
                        self.assertEqual(self.requests_left(responder), 0)

    def assertFailed(self, probe, euid):
        self.assertEqual((probe.reply_time, probe.euid_before, probe.euid_after),
                         (-1, euid, euid))


class KernelAnswers(ProbeTopology, unittest.TestCase):
    kernel_answers = True

    @measures_round_trips
    def test_measures_the_round_trip_by_address_and_by_name(self):
        for kind in SOCKET_KINDS:
            for host in (self.host.address, HOST_NAME):
                with self.subTest(kind=kind.name, host=host):
                    self.assertMeasured(lambda: self.probe_as(kind, host), 0, euid=kind.euid)

    def test_unresolvable_name_fails(self):
        self.assertFailed(self.probe(UNRESOLVABLE_NAME), euid=0)

    @measures_round_trips
    def test_without_raw_socket_rights_only_ping_groups_may_probe(self):
        with self.subTest("group outside ping_group_range"):
            with self.ping_groups(PING_GROUPS_CLOSED):
                probe = self.probe(self.host.address, user=NO_PRIVILEGES)
            self.assertFailed(probe, euid=1000)
        with self.subTest("group inside ping_group_range"):
            with self.ping_groups(PING_GROUPS_OPEN):
                self.assertMeasured(lambda: self.probe(self.host.address, user=NO_PRIVILEGES),
                                    0, euid=1000)


@measures_round_trips
class ResponderAnswers(ProbeTopology, unittest.TestCase):
    kernel_answers = False

    def test_measures_the_answer_delay(self):
        for kind in SOCKET_KINDS:
            for delay_ms in (30, 5, 0):
                with self.subTest(kind=kind.name, delay_ms=delay_ms):
                    with self.responder("reply", delay_ms) as responder:
                        self.assertMeasured(lambda: self.probe_as(kind, self.host.address),
                                            delay_ms, euid=kind.euid, responder=responder)

    def test_effective_user_id_is_raised_for_the_socket_only(self):
        with self.responder("reply", 5) as responder:
            self.assertMeasured(lambda: self.probe(self.host.address, user=EFFECTIVE_1000),
                                5, euid=1000, responder=responder)

    def test_foreign_datagram_before_the_answer_is_skipped(self):
        self.assertForeignDatagramsSkipped(self.host.address)

    @waits_on_timers
    def test_no_answer_fails_after_the_receive_timeout(self):
        with self.responder("silent"):
            probe = self.probe(self.host.address)
        self.assertFailed(probe, euid=0)
        self.assertGreaterEqual(probe.elapsed, RECEIVE_TIMEOUT_S - 0.1)
        self.assertLess(probe.elapsed, RECEIVE_TIMEOUT_S + PROMPT_S)



@measures_round_trips
class Ipv6ResponderAnswers(ProbeTopology, unittest.TestCase):
    """ICMPv6: the host's name has its IPv6 address alone in the hosts file,
    and the kernel leaves the echo requests of both families to the
    responder."""

    kernel_answers = False
    ipv6 = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.topology.sysctl(cls.host, "net.ipv6.icmp.echo_ignore_all", "1")
        cls.hosts_file = cls.topology.write_hosts_file(os.path.join(cls.workdir, "hosts6"),
                                                       {HOST_NAME: "ipv6"})

    def test_measures_the_answer_delay_by_literal_and_by_a_name_of_ipv6_alone(self):
        for kind in SOCKET_KINDS:
            for host in (self.host.address6, HOST_NAME):
                for delay_ms in (30, 5):
                    with self.subTest(kind=kind.name, host=host, delay_ms=delay_ms):
                        with self.responder("reply", delay_ms) as responder:
                            self.assertMeasured(lambda: self.probe_as(kind, host), delay_ms,
                                                euid=kind.euid, responder=responder)

    def test_foreign_icmpv6_before_the_answer_is_skipped(self):
        self.assertForeignDatagramsSkipped(self.host.address6)

    def test_a_name_of_both_families_is_probed_at_the_first_address_found(self):
        # The families answer at delays of their own; the resolver's order
        # (its policy, whatever order the hosts file lists them in) decides
        # which one is probed, and only that one is sent a request.
        ipv4_delay_ms, ipv6_delay_ms = 60, 5
        for order in ("both", "ipv4-first"):
            with self.subTest(order=order):
                hosts_file = self.topology.write_hosts_file(
                    os.path.join(self.workdir, f"hosts-{order}"), {HOST_NAME: order})
                first = self.first_address(hosts_file)
                ipv6_first = ":" in first
                self.assertIn(first, (self.host.address, self.host.address6))
                with self.responder("reply", ipv6_delay_ms) as answering6, \
                        self.responder("reply", ipv4_delay_ms, ipv6=False) as answering4:
                    probed, other = ((answering6, ipv6_delay_ms), answering4) \
                        if ipv6_first else ((answering4, ipv4_delay_ms), answering6)
                    self.assertMeasured(lambda: self.probe(HOST_NAME, hosts_file=hosts_file),
                                        probed[1], euid=0, responder=probed[0])
                    self.assertEqual(self.requests_left(other), 0)

    @waits_on_timers
    def test_silent_ipv6_hosts_cost_one_schedule_in_all(self):
        # The literal and the name of a host that never answers, beside an
        # IPv4 host that does not either: three probes each, all at once.
        with self.responder("silent"):
            phase = run_phase(self, self.topology.device, ["--hosts", self.hosts_file],
                              [*self.realtime], RAW,
                              [self.host.address6, HOST_NAME, self.host.address])
        self.assertEqual(phase.reply_times, [-1, -1, -1], phase)
        schedule_ms = PHASE_PROBES * RECEIVE_TIMEOUT_S * 1000 + (PHASE_PROBES - 1) * PHASE_PAUSE_MS
        self.assertGreaterEqual(phase.phase_ms, schedule_ms - 50, phase)
        self.assertLess(phase.phase_ms, schedule_ms + PHASE_SLACK_MS, phase)

    def first_address(self, hosts_file):
        """The address the device's resolver gives first for the host's
        name, both families asked for and the address configuration
        considered."""
        result = subprocess.run(
            [SANDBOX, "--netns", self.topology.device, "--hosts", hosts_file, "--",
             "getent", "ahosts", HOST_NAME],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split()[0]

    def test_without_raw_socket_rights_only_ping_groups_may_probe(self):
        # The IPv4 range admits datagram ICMPv6 sockets too.
        with self.subTest("group outside ping_group_range"):
            with self.responder("reply", 5):
                with self.ping_groups(PING_GROUPS_CLOSED):
                    probe = self.probe(self.host.address6, user=NO_PRIVILEGES)
            self.assertFailed(probe, euid=1000)
        with self.subTest("group inside ping_group_range"):
            with self.responder("reply", 5) as responder:
                with self.ping_groups(PING_GROUPS_OPEN):
                    self.assertMeasured(lambda: self.probe(self.host.address6, user=NO_PRIVILEGES),
                                        5, euid=1000, responder=responder)


# ------------------------------------------------------------ the probe phase

LATE_NAME = "late.test"
# Every host of the phase gets up to three probes, 1 s apart.
PHASE_PROBES = 3
PHASE_PAUSE_MS = 1000
# The answering mirror and the late one answer at delays of their own, so
# that neither round trip can pass for the other.
MIRROR_DELAY_MS = 20
LATE_DELAY_MS = 40
# Name lookups made beside a probe delay the reading of its answer a little.
# Over the responder's account of how long it held the answer. An emulated
# probe also translates each path of its code the first time it runs it.
PHASE_TOLERANCE_MS = 30 if EMULATOR else 10
# Less than a pause: start-up, lookups, the answers' delays.
PHASE_SLACK_MS = 900
PHASE_OUTPUT = re.compile(
    r"reply_times=(-?\d+(?:,-?\d+)*) phase_ms=(\d+) euid_before=(\d+) euid_after=(\d+)\n")
# The probe's /etc/hosts is the test's file, so that the test can change it
# while the probe runs. It takes the place of the sandbox's, a file already
# removed, on which nothing can be mounted.
BIND_HOSTS = ["/bin/sh", "-c", 'umount /etc/hosts && mount --bind "$0" /etc/hosts && exec "$@"']

IN_CLOSE_NOWRITE = 0x10
INOTIFY_EVENT = struct.Struct("iIII")
WATCH_POLL_S = 0.02


@dataclasses.dataclass
class Phase:
    reply_times: list
    phase_ms: int
    euid_before: int
    euid_after: int


@contextlib.contextmanager
def reads_of(path, on_first):
    """Notes each time a reader closes path (a name lookup reads the hosts
    file whole, then closes it) and calls on_first right after the first.
    Yields the list of their times."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    reads = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            ready, _, _ = select.select([fd], [], [], WATCH_POLL_S)
            if not ready:
                continue
            data = os.read(fd, 4096)
            offset = 0
            while offset < len(data):
                _, mask, _, length = INOTIFY_EVENT.unpack_from(data, offset)
                offset += INOTIFY_EVENT.size + length
                if mask & IN_CLOSE_NOWRITE:
                    reads.append(time.monotonic())
                    if len(reads) == 1:
                        on_first()

    try:
        if libc.inotify_add_watch(fd, os.fsencode(path), IN_CLOSE_NOWRITE) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {path}")
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            yield reads
        finally:
            done.set()
            watcher.join()
    finally:
        os.close(fd)


def run_phase(test, device, sandbox_options, wrapper, kind, hosts):
    """Runs the probe tool's phase over the hosts in the device's namespace
    (sandbox_options and wrapper words before the user's) and returns the
    Phase it printed, its user ids checked."""
    argv = [SANDBOX, "--netns", device, *sandbox_options, "--", *wrapper, *kind.user,
            *command(readable_copy(PROBE), "--phase", PHASE_PROBES, PHASE_PAUSE_MS, *hosts)]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=PHASE_PROBES * (RECEIVE_TIMEOUT_S + 1) + 20)
    test.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
    match = PHASE_OUTPUT.fullmatch(result.stdout)
    test.assertIsNotNone(match, result.stdout)
    phase = Phase([int(t) for t in match[1].split(",")], int(match[2]), int(match[3]),
                  int(match[4]))
    test.assertEqual((phase.euid_before, phase.euid_after), (kind.euid, kind.euid))
    print(f"{test.id().rsplit('.', 1)[1]} [{kind.name}]: {hosts} -> {phase.reply_times} "
          f"in {phase.phase_ms} ms", file=sys.stderr)
    return phase


@measures_round_trips
class ProbePhase(unittest.TestCase):
    """The hosts of a download's probe phase, probed at once: a host whose
    probe failed, for whatever cause, is probed again after the pause. A
    mirror that answers runs beside the failing hosts, with its round trip
    measured as if alone."""

    @classmethod
    def setUpClass(cls):
        set_up_probe_class(cls, "e2e-ping-phase-", [HOST_NAME, LATE_NAME])
        cls.mirror, cls.late = cls.topology.hosts
        for host in cls.topology.hosts:
            cls.topology.sysctl(host, "net.ipv4.icmp_echo_ignore_all", "1")
        cls.realtime = netns.realtime()

    def setUp(self):
        self.responders = {}
        for host, delay_ms in ((self.mirror, MIRROR_DELAY_MS), (self.late, LATE_DELAY_MS)):
            process = self.topology.start(
                host, [*self.realtime, sys.executable, RESPONDER, "--address", host.address,
                       "--mode", "reply", "--delay-ms", str(delay_ms)],
                stdout=subprocess.PIPE)
            self.addCleanup(netns.stop, process)
            netns.wait_for_line(process, "ready", READY_TIMEOUT_S)
            self.responders[delay_ms] = process
        self.hosts_file = os.path.join(self.workdir, f"hosts-{self.id().rsplit('.', 1)[1]}")

    def write_hosts_file(self):
        """The late host's name is missing until the test adds it."""
        with open(self.hosts_file, "w", encoding="ascii") as f:
            f.write(f"127.0.0.1\tlocalhost\n{self.mirror.address}\t{self.mirror.name}\n")

    def add_late_name(self):
        with open(self.hosts_file, "a", encoding="ascii") as f:
            f.write(f"{self.late.address}\t{self.late.name}\n")

    def phase(self, hosts, kind, ping_groups=PING_GROUPS_OPEN):
        """Probes the hosts at once as the download's probe phase does, with
        the hosts file as write_hosts_file() leaves it."""
        self.topology.sysctl(self.topology.device, PING_GROUP_RANGE,
                             ping_groups if kind is DATAGRAM else PING_GROUPS_CLOSED)
        self.addCleanup(self.topology.sysctl, self.topology.device, PING_GROUP_RANGE,
                        PING_GROUPS_CLOSED)
        return run_phase(self, self.topology.device, [],
                         [*BIND_HOSTS, self.hosts_file, *self.realtime], kind, hosts)

    def assertReplyTimes(self, phase, expected):
        """expected: per host a delay in ms the answer must show, or None
        for a host that never answered. Each host that answered did so
        once."""
        self.assertEqual(len(phase.reply_times), len(expected), phase)
        for reply_time, delay_ms in zip(phase.reply_times, expected):
            if delay_ms is None:
                self.assertEqual(reply_time, -1, phase)
            else:
                self.assertGreaterEqual(reply_time, delay_ms, phase)
                held_ms = held_for(self, self.responders[delay_ms])
                self.assertLessEqual(reply_time, held_ms + PHASE_TOLERANCE_MS, (phase, held_ms))

    def assertLasts(self, phase, pauses):
        """The phase lasts its slowest host: that many pauses and a little."""
        self.assertGreaterEqual(phase.phase_ms, pauses * PHASE_PAUSE_MS - 50, phase)
        self.assertLess(phase.phase_ms, pauses * PHASE_PAUSE_MS + PHASE_SLACK_MS, phase)

    def test_name_that_never_resolves_is_looked_up_three_times(self):
        for kind in SOCKET_KINDS:
            with self.subTest(kind=kind.name):
                self.write_hosts_file()
                with reads_of(self.hosts_file, lambda: None) as reads:
                    phase = self.phase([UNRESOLVABLE_NAME, self.mirror.address], kind)
                self.assertReplyTimes(phase, [None, MIRROR_DELAY_MS])
                self.assertLasts(phase, 2)
                self.assertEqual(len(reads), PHASE_PROBES)

    def test_name_that_resolves_from_its_second_lookup_on(self):
        for kind in SOCKET_KINDS:
            with self.subTest(kind=kind.name):
                self.write_hosts_file()
                with reads_of(self.hosts_file, self.add_late_name) as reads:
                    phase = self.phase([LATE_NAME, self.mirror.address], kind)
                self.assertReplyTimes(phase, [LATE_DELAY_MS, MIRROR_DELAY_MS])
                # Answered at the second probe, after one pause.
                self.assertLasts(phase, 1)
                self.assertEqual(len(reads), 2)

    def test_no_socket_to_be_had_is_sought_three_times(self):
        # No raw-socket rights, and ping_group_range does not admit the
        # group: every host, by name or by address, fails each probe at once.
        self.write_hosts_file()
        phase = self.phase([self.mirror.address, LATE_NAME, HOST_NAME], DATAGRAM,
                           ping_groups=PING_GROUPS_CLOSED)
        self.assertReplyTimes(phase, [None, None, None])
        self.assertLasts(phase, 2)



# ------------------------------------------------- names that never resolve

RESOLVER_NAME = "resolver.test"
UNRESOLVABLE_NAMES = ["nowhere1.invalid", "nowhere2.invalid", "nowhere3.invalid"]
# One lookup asks once and waits 10 s for the answer.
LOOKUP_TIMEOUT_S = 10
RESOLV_CONF = f"nameserver {{address}}\noptions timeout:{LOOKUP_TIMEOUT_S} attempts:1\n"
# Lookups started in one turn of the probes reach the resolver this close
# together, where lookups one after another are a time-out apart.
TOGETHER_S = 0.5
QUERY = re.compile(r"query (\d+\.\d+) (\d+) (\S+) (\S+)")


class NamesThatNeverResolve(unittest.TestCase):
    """A name server that reads the queries and never answers, on a host of
    its own: each lookup waits out the resolver's time-out."""

    @classmethod
    def setUpClass(cls):
        set_up_probe_class(cls, "e2e-ping-resolver-", [RESOLVER_NAME])
        cls.resolver = cls.topology.hosts[0]
        cls.resolv_conf = os.path.join(cls.workdir, "resolv.conf")
        with open(cls.resolv_conf, "w", encoding="ascii") as f:
            f.write(RESOLV_CONF.format(address=cls.resolver.address))

    def queries(self, resolver):
        """Ends the resolver; the times of the queries it saw, by name: one
        per lookup, whose IPv4 (A) question stands for it. Each lookup asks
        for both families, as the device has addresses of both."""
        resolver.terminate()
        resolver.wait(timeout=READY_TIMEOUT_S)
        seen = {}
        seen6 = {}
        for line in resolver.stdout.read().decode().splitlines():
            m = QUERY.fullmatch(line)
            self.assertIsNotNone(m, line)
            self.assertIn(m[4], ("A", "AAAA"), line)
            (seen if m[4] == "A" else seen6).setdefault(m[3], []).append(float(m[1]))
        self.assertEqual({name: len(times) for name, times in seen6.items()},
                         {name: len(times) for name, times in seen.items()})
        return seen

    @waits_on_timers
    def test_lookups_of_every_host_run_at_once(self):
        # Each host's three lookups fill its schedule: a time-out, a pause,
        # a time-out, a pause, a time-out, whatever the other hosts do.
        resolver = self.topology.start(
            self.resolver, [sys.executable, RESOLVER, "--address", self.resolver.address],
            stdout=subprocess.PIPE)
        netns.wait_for_line(resolver, "ready", READY_TIMEOUT_S)
        phase = run_phase(self, self.topology.device, ["--resolv", self.resolv_conf], [], RAW,
                          UNRESOLVABLE_NAMES)
        queries = self.queries(resolver)
        self.assertEqual(phase.reply_times, [-1] * len(UNRESOLVABLE_NAMES))
        schedule_ms = PHASE_PROBES * LOOKUP_TIMEOUT_S * 1000 + (PHASE_PROBES - 1) * PHASE_PAUSE_MS
        self.assertGreaterEqual(phase.phase_ms, schedule_ms - 50, phase)
        self.assertLess(phase.phase_ms, schedule_ms + PHASE_SLACK_MS, phase)
        self.assertEqual(sorted(queries), UNRESOLVABLE_NAMES, queries)
        self.assertEqual([len(queries[name]) for name in UNRESOLVABLE_NAMES],
                         [PHASE_PROBES] * len(UNRESOLVABLE_NAMES), queries)
        for k in range(PHASE_PROBES):
            times = [queries[name][k] for name in UNRESOLVABLE_NAMES]
            self.assertLess(max(times) - min(times), TOGETHER_S, queries)
        for name in UNRESOLVABLE_NAMES:
            for earlier, later in zip(queries[name], queries[name][1:]):
                self.assertAlmostEqual(later - earlier, LOOKUP_TIMEOUT_S + PHASE_PAUSE_MS / 1000,
                                       delta=TOGETHER_S, msg=queries)


if __name__ == "__main__":
    unittest.main()
