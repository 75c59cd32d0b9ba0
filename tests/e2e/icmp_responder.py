"""Answers ICMP echo requests from user space, so that a test can choose how
long a host takes to answer and what it answers. Run it as root in a host's
network namespace with the kernel's own echo replies switched off there
(net.ipv4.icmp_echo_ignore_all=1).

    icmp_responder.py --address A [--delay-ms N] [--mode MODE]

Only echo requests addressed to A are answered. MODE:
  reply             an echo reply, N ms after the request came in
  silent            nothing at all
  other-identifier  at once an echo reply carrying another identifier,
                    then the proper reply N ms after the request
  unreachable       at once a destination-unreachable report (host
                    unreachable) quoting the request, then the proper
                    reply N ms after the request
  late-answer       at once what a late answer to a request sent 11 s
                    before looks like (the echoed send time 11 s earlier),
                    then the proper reply N ms after the request

Prints "ready" once it listens, then a line for each request answered:
"request HELD", HELD the microseconds from the request's arrival (the
kernel's receive time stamp) to the proper reply's sending, or "request"
alone where none is sent. A busy machine can hold a reply past N ms; HELD
says by how much. Ends after --max-requests requests or --lifetime seconds,
whichever comes first.
"""

import argparse
import socket
import struct
import sys
import time

ECHO_REPLY = 0
DESTINATION_UNREACHABLE = 3
HOST_UNREACHABLE = 1
ECHO_REQUEST = 8
MODES = ("reply", "silent", "other-identifier", "unreachable", "late-answer")
# The prober runs on this machine: the send time it writes into its request,
# seconds then microseconds, is in this machine's byte order.
SEND_TIME = struct.Struct("=q")
LATE_S = 11
# Not in every Python's socket module; the kernel stamps each datagram at
# its arrival, on the real-time clock.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@ll")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def icmp_message(icmp_type, code, rest):
    """rest: everything after the checksum field."""
    unsummed = bytes([icmp_type, code, 0, 0]) + rest
    return unsummed[:2] + checksum(unsummed).to_bytes(2, "big") + unsummed[4:]


def answers(mode, datagram, header_length, icmp):
    """The messages to send at once, and the one to send after the delay."""
    proper = icmp_message(ECHO_REPLY, 0, icmp[4:])
    if mode == "silent":
        return [], None
    if mode == "reply":
        return [], proper
    if mode == "other-identifier":
        identifier = int.from_bytes(icmp[4:6], "big")
        other = ((identifier + 1) & 0xFFFF).to_bytes(2, "big")
        return [icmp_message(ECHO_REPLY, 0, other + icmp[6:])], proper
    if mode == "late-answer":
        (seconds,) = SEND_TIME.unpack_from(icmp, 8)
        earlier = icmp[4:8] + SEND_TIME.pack(seconds - LATE_S) + icmp[16:]
        return [icmp_message(ECHO_REPLY, 0, earlier)], proper
    # The report quotes the request's IP header and its first 8 bytes.
    quoted = datagram[:header_length + 8]
    return [icmp_message(DESTINATION_UNREACHABLE, HOST_UNREACHABLE, bytes(4) + quoted)], proper


def held_ms(line):
    """From a line this prints: how long, in ms, the answer to a request
    was held, or None for a line of no answer or no request."""
    words = line.split()
    if len(words) != 2 or words[0] != "request":
        return None
    return int(words[1]) / 1000


def arrival_of(ancillary):
    """The kernel's receive time stamp of a datagram, in ns of the
    real-time clock; now, when there is none."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= TIMESPEC.size:
            seconds, nanoseconds = TIMESPEC.unpack_from(data)
            return seconds * 1_000_000_000 + nanoseconds
    return time.time_ns()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--mode", choices=MODES, default="reply")
    parser.add_argument("--max-requests", type=int, default=10)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    own = socket.inet_aton(args.address)
    end = time.monotonic() + args.lifetime
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as sock:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        print("ready", flush=True)
        handled = 0
        while handled < args.max_requests:
            left = end - time.monotonic()
            if left <= 0:
                break
            sock.settimeout(left)
            try:
                datagram, ancillary, _, _ = sock.recvmsg(65535, socket.CMSG_SPACE(TIMESPEC.size))
            except socket.timeout:
                break
            arrival_ns = arrival_of(ancillary)
            header_length = (datagram[0] & 0x0F) * 4
            icmp = datagram[header_length:]
            if datagram[16:20] != own or len(icmp) < 8 or icmp[0] != ECHO_REQUEST:
                continue
            handled += 1
            sender = socket.inet_ntoa(datagram[12:16])
            at_once, later = answers(args.mode, datagram, header_length, icmp)
            for message in at_once:
                sock.sendto(message, (sender, 0))
            if later is None:
                print("request", flush=True)
                continue
            wait_ns = arrival_ns + int(args.delay_ms * 1e6) - time.time_ns()
            if wait_ns > 0:
                time.sleep(wait_ns / 1e9)
            sock.sendto(later, (sender, 0))
            print(f"request {(time.time_ns() - arrival_ns) // 1000}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
