"""Answers ICMP echo requests from user space, so that a test can choose how
long a host takes to answer and what it answers. Run it as root in a host's
network namespace with the kernel's own echo replies switched off there
(net.ipv4.icmp_echo_ignore_all=1; for an IPv6 address, ICMPv6 echo,
net.ipv6.icmp.echo_ignore_all=1).

    icmp_responder.py --address A [--delay-ms N] [--mode MODE]

Only echo requests addressed to A are answered, over ICMP when A is an IPv4
address and over ICMPv6 when it is an IPv6 one. MODE:
  reply             an echo reply, N ms after the request came in
  silent            nothing at all
  other-identifier  at once an echo reply carrying another identifier,
                    then the proper reply N ms after the request
  unreachable       at once a destination-unreachable report (host
                    unreachable; over ICMPv6 address unreachable) quoting
                    the request, then the proper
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
ICMPV6_DESTINATION_UNREACHABLE = 1
ADDRESS_UNREACHABLE = 3
ICMPV6_ECHO_REQUEST = 128
ICMPV6_ECHO_REPLY = 129
ICMPV6 = 58


class Icmp:
    """What the IPv4 responder sends: the checksum its own."""

    family = socket.AF_INET
    protocol = socket.IPPROTO_ICMP
    echo_request, echo_reply = ECHO_REQUEST, ECHO_REPLY
    unreachable = (DESTINATION_UNREACHABLE, HOST_UNREACHABLE)

    @staticmethod
    def message(icmp_type, code, rest):
        return icmp_message(icmp_type, code, rest)


class Icmpv6:
    """What the IPv6 responder sends: the kernel computes the checksum of a
    raw ICMPv6 socket's messages."""

    family = socket.AF_INET6
    protocol = socket.IPPROTO_ICMPV6
    echo_request, echo_reply = ICMPV6_ECHO_REQUEST, ICMPV6_ECHO_REPLY
    unreachable = (ICMPV6_DESTINATION_UNREACHABLE, ADDRESS_UNREACHABLE)

    @staticmethod
    def message(icmp_type, code, rest):
        return bytes([icmp_type, code, 0, 0]) + rest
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


def answers(mode, datagram, header_length, icmp, kind=Icmp):
    """The messages to send at once, and the one to send after the delay.
    datagram: the request with its IP header of header_length bytes in
    front, as it is quoted."""
    proper = kind.message(kind.echo_reply, 0, icmp[4:])
    if mode == "silent":
        return [], None
    if mode == "reply":
        return [], proper
    if mode == "other-identifier":
        identifier = int.from_bytes(icmp[4:6], "big")
        other = ((identifier + 1) & 0xFFFF).to_bytes(2, "big")
        return [kind.message(kind.echo_reply, 0, other + icmp[6:])], proper
    if mode == "late-answer":
        (seconds,) = SEND_TIME.unpack_from(icmp, 8)
        earlier = icmp[4:8] + SEND_TIME.pack(seconds - LATE_S) + icmp[16:]
        return [kind.message(kind.echo_reply, 0, earlier)], proper
    # The report quotes the request's IP header and (IPv4) its first 8
    # bytes or (IPv6) all of it.
    quoted = datagram[:header_length + 8] if kind is Icmp else datagram
    return [kind.message(*kind.unreachable, bytes(4) + quoted)], proper


def ipv6_header(source, destination, payload):
    """The IPv6 header of an ICMPv6 message as it came in, for quoting."""
    return (bytes([0x60, 0, 0, 0]) + len(payload).to_bytes(2, "big") + bytes([ICMPV6, 64])
            + socket.inet_pton(socket.AF_INET6, source)
            + socket.inet_pton(socket.AF_INET6, destination) + payload)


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


def destination_of(ancillary):
    """The address an IPv6 datagram was sent to, from its packet info."""
    for level, kind, data in ancillary:
        if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO and len(data) >= 16:
            return data[:16]
    return b""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--mode", choices=MODES, default="reply")
    parser.add_argument("--max-requests", type=int, default=10)
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    kind = Icmpv6 if ":" in args.address else Icmp
    end = time.monotonic() + args.lifetime
    with socket.socket(kind.family, socket.SOCK_RAW, kind.protocol) as sock:
        sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        if kind is Icmpv6:
            # Where each request was sent to.
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
            own = socket.inet_pton(socket.AF_INET6, args.address)
        else:
            own = socket.inet_aton(args.address)
        print("ready", flush=True)
        handled = 0
        while handled < args.max_requests:
            left = end - time.monotonic()
            if left <= 0:
                break
            sock.settimeout(left)
            try:
                datagram, ancillary, _, source = sock.recvmsg(
                    65535, socket.CMSG_SPACE(TIMESPEC.size) + socket.CMSG_SPACE(20))
            except socket.timeout:
                break
            arrival_ns = arrival_of(ancillary)
            if kind is Icmpv6:
                # A raw ICMPv6 socket hands over the message alone.
                icmp = datagram
                sender = source[0]
                destination = destination_of(ancillary)
                quoted = ipv6_header(sender, args.address, datagram)
                header_length = 40
            else:
                header_length = (datagram[0] & 0x0F) * 4
                icmp = datagram[header_length:]
                destination = datagram[16:20]
                sender = socket.inet_ntoa(datagram[12:16])
                quoted = datagram
            if destination != own or len(icmp) < 8 or icmp[0] != kind.echo_request:
                continue
            handled += 1
            at_once, later = answers(args.mode, quoted, header_length, icmp, kind)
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
