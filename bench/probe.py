"""Measures the probe against test hosts in network namespaces (run as root),
over IPv4 and over IPv6, one table each:

  accuracy   the probe tool's reply time minus the responder's delay, for
             delays of 0, 5 and 30 ms, over a raw socket (as root) and an
             ICMP datagram socket (as user 1000 without privileges, with
             ping_group_range open, which admits ICMPv6 datagram sockets
             too); the host given by its address, an IPv6 one as a literal;
  decide     how long download mode takes to rank three mirrors that answer
             at set delays or never, with no download URL listed, so that
             the run ends when the ranking is made; the servers named by
             their names (IPv4) or by IPv6 literals (http://[2001:db8:...]/).

Over IPv6 the responders answer ICMPv6 at the hosts' 2001:db8:: addresses,
with the kernel's own echo replies of both families off.

    CNF_BINARY=build/check_new_firmware CNF_BUILD_DIR=build/tests \\
        python3 bench/probe.py [accuracy] [decide] [--runs N] [--raw-only]
            [--family ipv4|ipv6 ...] [--scenario NAME ...]

--raw-only skips the datagram socket, for a probe that has none; --family
measures the families named alone.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402
import netns  # noqa: E402
import test_download  # noqa: E402
import test_ping  # noqa: E402

REALTIME = netns.realtime()

FAMILIES = {"ipv4": "IPv4", "ipv6": "IPv6"}
DELAYS_MS = (0, 5, 30)
# The goal for the median of each accuracy row.
MEDIAN_GOAL_MS = 1

SCENARIOS = {
    # Everything but the waits: start-up, catalogue, three prompt answers.
    "0/0/0": (0, 0, 0),
    "40/5/silent": (40, 5, test_download.SILENT),
    "silent/silent/silent": (test_download.SILENT,) * 3,
    "40/silent/silent": (40, test_download.SILENT, test_download.SILENT),
}


def address_of(host, family):
    return host.address6 if family == "ipv6" else host.address


def answer_from_user_space(topology, host):
    """Leaves the host's echo requests of both families to a responder."""
    topology.sysctl(host, "net.ipv4.icmp_echo_ignore_all", "1")
    topology.sysctl(host, "net.ipv6.icmp.echo_ignore_all", "1")


def start_responder(topology, host, delay, family="ipv4"):
    mode, delay_ms = ("silent", 0) if delay == test_download.SILENT else ("reply", delay)
    process = topology.start(
        host, [*REALTIME, sys.executable, test_ping.RESPONDER, "--address",
               address_of(host, family), "--mode", mode, "--delay-ms", str(delay_ms),
               "--max-requests", "1000", "--lifetime", "600"],
        stdout=subprocess.PIPE)
    netns.wait_for_line(process, "ready", test_ping.READY_TIMEOUT_S)
    return process


def probe_once(topology, hosts_file, host, user):
    argv = [test_ping.SANDBOX, "--netns", topology.device, "--hosts", hosts_file, "--",
            *REALTIME, *user, harness.readable_copy(test_ping.PROBE), host]
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=60)
    return int(test_ping.OUTPUT.fullmatch(result.stdout)[1])


def accuracy(runs, raw_only, families):
    topology = netns.Topology(["mirror.test"])
    topology.create()
    try:
        host = topology.hosts[0]
        answer_from_user_space(topology, host)
        hosts_file = topology.write_hosts_file(str(harness.new_work_dir("bench") / "hosts"))
        kinds = [("raw", [], harness.PING_GROUPS_CLOSED)]
        if not raw_only:
            kinds.append(("datagram", harness.NO_PRIVILEGES, harness.PING_GROUPS_OPEN))
        for family in families:
            address = address_of(host, family)
            print(f"\naccuracy over {FAMILIES[family]}, probing {address}: reply time minus "
                  f"the set delay, ms, {runs} runs a row", flush=True)
            print(f"{'socket':10} {'delay':>6} {'min':>5} {'median':>7} {'max':>5}  goal",
                  flush=True)
            for kind, user, groups in kinds:
                topology.sysctl(topology.device, harness.PING_GROUP_RANGE, groups)
                for delay in DELAYS_MS:
                    responder = start_responder(topology, host, delay, family)
                    errors = [probe_once(topology, hosts_file, address, user) - delay
                              for _ in range(runs)]
                    netns.stop(responder)
                    print(f"{kind:10} {delay:>3} ms {min(errors):>5} "
                          f"{statistics.median(errors):>7.1f} {max(errors):>5}  "
                          f"median <= {MEDIAN_GOAL_MS} ms", flush=True)
    finally:
        topology.destroy()


def server_urls(topology, family):
    """The servers of the catalogue: the mirrors' names over IPv4, their
    IPv6 literals over IPv6, with the same schemes and paths."""
    if family == "ipv4":
        return test_download.SERVER_URLS
    return [url.replace(name, f"[{host.address6}]")
            for url, name, host in zip(test_download.SERVER_URLS, test_download.MIRRORS,
                                       topology.hosts)]


def decide(runs, names, families, verbose=False):
    topology = netns.Topology(test_download.MIRRORS)
    topology.create()
    try:
        for host in topology.hosts:
            answer_from_user_space(topology, host)
        hosts = topology.hosts_lines().splitlines() + [f"127.0.0.1\t{test_download.CATALOGUE_HOST}"]
        www = harness.new_work_dir("www")
        for family in families:
            servers = server_urls(topology, family)
            catalogue = f"catalogue-{family}.xml"
            (www / catalogue).write_text(test_download.catalogue(servers, []))
            url = f"http://{test_download.CATALOGUE_HOST}/{catalogue}"
            print(f"\ndecide over {FAMILIES[family]}, servers {' '.join(servers)}: "
                  f"median (min, max) of {runs} runs a row", flush=True)
            for name in names:
                delays = SCENARIOS[name]
                responders = [start_responder(topology, host, delay, family)
                              for host, delay in zip(topology.hosts, delays)]
                times = []
                for _ in range(runs):
                    start = time.monotonic()
                    result = harness.run_program(
                        [test_download.MODEL, test_download.DISPLAY_MODEL, url, "4.3.6", "100",
                         str(harness.new_work_dir("dest"))],
                        www=www, hosts=hosts, netns=topology.device)
                    times.append(time.monotonic() - start)
                    if verbose:
                        print("  ", [int(m.rsplit(" ", 1)[1])
                                     for m in result.messages(test_download.RANKER)])
                for responder in responders:
                    netns.stop(responder)
                ranked = [m for m in result.messages(test_download.RANKER)]
                print(f"decide {name:22}: {statistics.median(times):.1f} s "
                      f"(min {min(times):.1f}, max {max(times):.1f}, {runs} runs); {ranked}",
                      flush=True)
    finally:
        topology.destroy()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", nargs="*", default=["accuracy", "decide"])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--raw-only", action="store_true")
    parser.add_argument("--family", action="append", choices=list(FAMILIES))
    parser.add_argument("--scenario", action="append", choices=list(SCENARIOS))
    args = parser.parse_args()
    families = args.family or list(FAMILIES)
    if "accuracy" in args.what:
        accuracy(args.runs, args.raw_only, families)
    if "decide" in args.what:
        decide(max(1, args.runs // 10), args.scenario or list(SCENARIOS), families)


if __name__ == "__main__":
    main()
