"""Test hosts in network namespaces, and processes started in them.

A Topology is one "device" namespace, where the program under test runs
(through tests/sandbox --netns), and a number of hosts, each in a namespace
of its own and joined to the device by its own veth pair on its own /28 of
192.0.2.0/24: host i (counted from 0) is 192.0.2.(16*(i+1)+2), and the
device's side of that link 192.0.2.(16*(i+1)+1). Each link has IPv6 too, on
its own /64 of 2001:db8::/32: host i is 2001:db8:0:(i+1)::2, the device's
side 2001:db8:0:(i+1)::1, usable at once (no duplicate address detection)
and with static neighbour entries on both sides. No namespace has a default
route, so nothing sent there can leave them. The hosts file names the IPv4
addresses alone unless told otherwise.

    topology = Topology(["mirror1.test", "mirror2.test"])
    topology.create()
    try:
        topology.write_hosts_file(path)    # for tests/sandbox --hosts
        server = topology.start(topology.hosts[0], [sys.executable, ...])
        wait_for_line(server, "ready", 10)
        ...
    finally:
        topology.destroy()                 # stops what it started, too

Run as root.
"""

import dataclasses
import itertools
import json
import os
import selectors
import shutil
import subprocess
import time

MAX_HOSTS = 15
STOP_TIMEOUT_S = 5
# On a busy machine an ordinary process can wait many milliseconds to run
# after its wake-up; a responder that must answer at a set delay, or a
# probe that measures it, runs with real-time priority where allowed.
# By its full path: some runs are given a search path without it.
REALTIME = [shutil.which("chrt") or "chrt", "--fifo", "10"]

_serial = itertools.count(1)


def run(argv):
    """Runs a command to its end; raises with its output when it fails."""
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"{argv} exited with {result.returncode}: "
                           f"{result.stdout}{result.stderr}")
    return result.stdout


def stop(process):
    """Ends a process started here, by its pid, and reaps it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=STOP_TIMEOUT_S)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()


def _link_address(netns_name, link):
    """The link (MAC) address of a link in a namespace."""
    return json.loads(run(["ip", "-n", netns_name, "-j", "link", "show", "dev", link]))[0]["address"]


def realtime():
    """Command words that run a process with real-time priority, or none
    where the system does not allow it."""
    result = subprocess.run([*REALTIME, "true"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=10)
    return REALTIME if result.returncode == 0 else []


def read_line(process, timeout):
    """The next line of the process's standard output (a pipe), without its
    newline; what came after it is kept for the next call. Fails when the
    process ends or timeout seconds pass first; a timeout of 0 takes only
    a line already there."""
    deadline = time.monotonic() + timeout
    pending = getattr(process, "pending_output", b"")
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(process.stdout, selectors.EVENT_READ)
            while b"\n" not in pending:
                if not selector.select(max(0.0, deadline - time.monotonic())):
                    if time.monotonic() >= deadline:
                        raise TimeoutError(f"no line from {process.args} within {timeout} s")
                    continue
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    raise RuntimeError(f"{process.args} ended (status "
                                       f"{process.wait(timeout=STOP_TIMEOUT_S)}) "
                                       f"before printing a line")
                pending += chunk
        line, pending = pending.split(b"\n", 1)
        return line.decode(errors="replace")
    finally:
        process.pending_output = pending


def lines_ready(process):
    """The lines the process has printed that no read_line() took yet,
    whether it still runs or not."""
    lines = []
    while True:
        try:
            lines.append(read_line(process, 0))
        except (TimeoutError, RuntimeError):
            return lines


def wait_for_line(process, expected, timeout):
    """Reads the process's standard output (a pipe) line by line until a
    line equal to expected comes; fails when the process ends or timeout
    seconds pass first."""
    deadline = time.monotonic() + timeout
    try:
        while read_line(process, max(0.0, deadline - time.monotonic())) != expected:
            pass
    except TimeoutError:
        raise TimeoutError(f"no line {expected!r} from {process.args} "
                           f"within {timeout} s") from None


@dataclasses.dataclass
class Host:
    """One test host: its name in the hosts file, its namespace, its
    address, and the device's address on the link between them."""

    name: str
    netns: str
    address: str
    device_address: str
    address6: str = ""
    device_address6: str = ""


class Topology:
    def __init__(self, host_names):
        if not 1 <= len(host_names) <= MAX_HOSTS:
            raise ValueError(f"between 1 and {MAX_HOSTS} hosts")
        prefix = f"cnf{os.getpid()}-{next(_serial)}"
        self.device = f"{prefix}-device"
        self.hosts = []
        for i, name in enumerate(host_names):
            base = 16 * (i + 1)
            self.hosts.append(Host(name, f"{prefix}-host{i}",
                                   f"192.0.2.{base + 2}", f"192.0.2.{base + 1}",
                                   f"2001:db8:0:{i + 1}::2", f"2001:db8:0:{i + 1}::1"))
        self._created = []
        self._processes = []

    def create(self):
        """Builds the namespaces and links; on failure removes what it
        made and raises."""
        try:
            self._add_netns(self.device)
            for i, host in enumerate(self.hosts):
                self._add_netns(host.netns)
                # Made straight inside the two namespaces, so the names
                # need be unique only there.
                device_link = f"host{i}"
                host_link = "device"
                run(["ip", "link", "add", device_link, "netns", self.device,
                     "type", "veth", "peer", "name", host_link, "netns", host.netns])
                run(["ip", "-n", self.device, "addr", "add",
                     f"{host.device_address}/28", "dev", device_link])
                run(["ip", "-n", host.netns, "addr", "add",
                     f"{host.address}/28", "dev", host_link])
                for netns_name, link, address in ((self.device, device_link, host.device_address6),
                                                  (host.netns, host_link, host.address6)):
                    run(["ip", "netns", "exec", netns_name, "sysctl", "-q", "-w",
                         f"net.ipv6.conf.{link}.accept_dad=0"])
                    run(["ip", "-n", netns_name, "addr", "add", f"{address}/64", "dev", link,
                         "nodad"])
                run(["ip", "-n", self.device, "link", "set", device_link, "up"])
                run(["ip", "-n", host.netns, "link", "set", host_link, "up"])
                # Neither side asks for the other's link address.
                device_mac = _link_address(self.device, device_link)
                host_mac = _link_address(host.netns, host_link)
                run(["ip", "-n", self.device, "neigh", "replace", host.address6,
                     "lladdr", host_mac, "dev", device_link, "nud", "permanent"])
                run(["ip", "-n", host.netns, "neigh", "replace", host.device_address6,
                     "lladdr", device_mac, "dev", host_link, "nud", "permanent"])
        except BaseException:
            self.destroy()
            raise

    def destroy(self):
        """Stops every process started here, then deletes the namespaces
        (their links go with them). Safe to call more than once."""
        while self._processes:
            stop(self._processes.pop())
        errors = []
        while self._created:
            name = self._created.pop()
            result = subprocess.run(["ip", "netns", "del", name], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, timeout=30)
            if result.returncode != 0:
                errors.append(f"{name}: {result.stderr.strip()}")
        if errors:
            raise RuntimeError("netns not deleted: " + "; ".join(errors))

    def hosts_lines(self, families=None):
        """The hosts file's lines: each host's IPv4 address, or for the
        hosts whose name families maps to "ipv6" the IPv6 address alone,
        to "both" the IPv6 address first and then the IPv4 one, to
        "ipv4-first" the other way round."""
        families = families or {}
        lines = []
        for host in self.hosts:
            kind = families.get(host.name, "ipv4")
            order = {"ipv4": [host.address], "ipv6": [host.address6],
                     "both": [host.address6, host.address],
                     "ipv4-first": [host.address, host.address6]}[kind]
            lines += [f"{address}\t{host.name}\n" for address in order]
        return "".join(lines)

    def write_hosts_file(self, path, families=None):
        with open(path, "w", encoding="ascii") as f:
            f.write(self.hosts_lines(families))
        return path

    def sysctl(self, host, key, value):
        run(["ip", "netns", "exec", self._netns(host), "sysctl", "-q", "-w", f"{key}={value}"])

    def start(self, host, argv, **popen_args):
        """Starts argv in the host's namespace (or the device's, given the
        device's namespace name); stopped by destroy() unless stopped
        before with stop()."""
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(["ip", "netns", "exec", self._netns(host), *argv],
                                   **popen_args)
        self._processes.append(process)
        return process

    def _netns(self, host):
        return host if isinstance(host, str) else host.netns

    def _add_netns(self, name):
        run(["ip", "netns", "add", name])
        self._created.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])

    def __enter__(self):
        self.create()
        return self

    def __exit__(self, *exc):
        self.destroy()
