"""A name server that never answers: it reads the DNS queries sent to it and
drops them, so that every lookup it serves waits out the resolver's whole
time-out. Run it in a test host's network namespace.

    silent_resolver.py --address A [--lifetime S]

Listens on A, UDP port 53. Prints "ready" once it listens, then one line
per query: "query TIME ID NAME TYPE", TIME on this machine's monotonic
clock (time.monotonic()), ID the query's identifier, NAME and TYPE the
first question's name and type ("A", "AAAA", else its number). Ends after --lifetime seconds or on SIGTERM.
"""

import argparse
import socket
import sys
import time

DNS_PORT = 53
HEADER_LENGTH = 12
WAKE_S = 0.5


TYPES = {1: "A", 28: "AAAA"}


def question(datagram):
    """The first question's name as dotted text and its type, or "?" for
    what cannot be read (the resolver under test only ever sends
    well-formed queries)."""
    labels = []
    offset = HEADER_LENGTH
    while offset < len(datagram):
        length = datagram[offset]
        if length == 0:
            kind = datagram[offset + 1:offset + 3]
            number = int.from_bytes(kind, "big") if len(kind) == 2 else None
            return ".".join(labels), TYPES.get(number, "?" if number is None else str(number))
        if length & 0xC0:
            break
        labels.append(datagram[offset + 1:offset + 1 + length].decode("ascii", "replace"))
        offset += 1 + length
    return "?", "?"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind((args.address, DNS_PORT))
        listener.settimeout(WAKE_S)
        print("ready", flush=True)
        deadline = time.monotonic() + args.lifetime
        while time.monotonic() < deadline:
            try:
                datagram = listener.recv(4096)
            except socket.timeout:
                continue
            if len(datagram) < HEADER_LENGTH:
                continue
            identifier = int.from_bytes(datagram[:2], "big")
            name, kind = question(datagram)
            print(f"query {time.monotonic():.6f} {identifier} {name} {kind}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
