"""Measures the probe against test hosts in network namespaces (run as root):

  accuracy   the probe tool's reply time minus the responder's delay, for
             delays of 0, 5 and 30 ms, over a raw socket (as root) and an
             ICMP datagram socket (as user 1000 without privileges, with
             ping_group_range open);
  decide     how long download mode takes to rank three mirrors that answer
             at set delays or never, with no download URL listed, so that
             the run ends when the ranking is made.

    CNF_BINARY=build/check_new_firmware CNF_BUILD_DIR=build/tests \\
        python3 bench/probe.py [accuracy] [decide] [--runs N] [--raw-only]
            [--scenario NAME ...]

--raw-only skips the datagram socket, for a probe that has none.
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

SCENARIOS = {
    # Everything but the waits: start-up, catalogue, three prompt answers.
    "0/0/0": (0, 0, 0),
    "40/5/silent": (40, 5, test_download.SILENT),
    "silent/silent/silent": (test_download.SILENT,) * 3,
    "40/silent/silent": (40, test_download.SILENT, test_download.SILENT),
}


def start_responder(topology, host, delay):
    mode, delay_ms = ("silent", 0) if delay == test_download.SILENT else ("reply", delay)
    process = topology.start(
        host, [*REALTIME, sys.executable, test_ping.RESPONDER, "--address",
               host.address, "--mode", mode, "--delay-ms", str(delay_ms),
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


def accuracy(runs, raw_only):
    topology = netns.Topology(["mirror.test"])
    topology.create()
    try:
        host = topology.hosts[0]
        topology.sysctl(host, "net.ipv4.icmp_echo_ignore_all", "1")
        hosts_file = topology.write_hosts_file(str(harness.new_work_dir("bench") / "hosts"))
        kinds = [("raw", [], harness.PING_GROUPS_CLOSED)]
        if not raw_only:
            kinds.append(("datagram", harness.NO_PRIVILEGES, harness.PING_GROUPS_OPEN))
        for kind, user, groups in kinds:
            topology.sysctl(topology.device, harness.PING_GROUP_RANGE, groups)
            for delay in (0, 5, 30):
                responder = start_responder(topology, host, delay)
                errors = [probe_once(topology, hosts_file, host.address, user) - delay
                          for _ in range(runs)]
                netns.stop(responder)
                print(f"accuracy {kind:8} {delay:2} ms: error min {min(errors)} "
                      f"median {statistics.median(errors)} max {max(errors)} ms "
                      f"({runs} runs)", flush=True)
    finally:
        topology.destroy()


def decide(runs, names, verbose=False):
    topology = netns.Topology(test_download.MIRRORS)
    topology.create()
    try:
        for host in topology.hosts:
            topology.sysctl(host, "net.ipv4.icmp_echo_ignore_all", "1")
        hosts = topology.hosts_lines().splitlines() + [f"127.0.0.1\t{test_download.CATALOGUE_HOST}"]
        www = harness.new_work_dir("www")
        (www / "catalogue.xml").write_text(test_download.catalogue(test_download.SERVER_URLS, []))
        url = f"http://{test_download.CATALOGUE_HOST}/catalogue.xml"
        for name in names:
            delays = SCENARIOS[name]
            responders = [start_responder(topology, host, delay)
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
                    print("  ", [int(m.rsplit(" ", 1)[1]) for m in result.messages(test_download.RANKER)])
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
    parser.add_argument("--scenario", action="append", choices=list(SCENARIOS))
    args = parser.parse_args()
    if "accuracy" in args.what:
        accuracy(args.runs, args.raw_only)
    if "decide" in args.what:
        decide(max(1, args.runs // 10), args.scenario or list(SCENARIOS))


if __name__ == "__main__":
    main()
