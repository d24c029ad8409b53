#!/usr/bin/env python3
"""Sends NetFlow v5 records to a collector on loopback, for the NetFlow import tests.

Record i (from --first) describes a flow 10.99.A.B:P -> 198.18.A.B:Q with A.B taken from i, the
protocol cycling through TCP, UDP and ICMP, i + 1 packets and (i + 1) * 100 bytes. Its first
packet lies --age seconds before the send and its last one a second later. With --answers each
record describes the answers instead: 198.18.A.B:Q -> 10.99.A.B:P with three times the packets
and bytes. Only loopback destinations are accepted.
"""
import argparse
import socket
import struct
import time

PROTOCOLS = (6, 17, 1)


def record(i, uptime_ms, age_s, answers=False):
    src = bytes((10, 99, (i >> 8) & 0xFF, i & 0xFF))
    dst = bytes((198, 18, (i >> 8) & 0xFF, i & 0xFF))
    prot = PROTOCOLS[i % 3]
    sport, dport = (1024 + i % 60000, 80 + i % 1000) if prot != 1 else (0, 0)
    scale = 1
    if answers:
        src, dst, sport, dport, scale = dst, src, dport, sport, 3
    first = uptime_ms - age_s * 1000
    last = first + 1000
    return struct.pack("!4s4s4sHHIIIIHHBBBBHHBBH", src, dst, bytes(4), 0, 0, (i + 1) * scale,
                       (i + 1) * 100 * scale, first, last, sport, dport, 0, 0, prot, 0, 0, 0,
                       0, 0, 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dest", required=True, choices=("127.0.0.1", "::1"))
    ap.add_argument("--source", help="local address to send from (loopback only)")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--age", type=int, default=5)
    ap.add_argument("--answers", action="store_true")
    args = ap.parse_args()
    family = socket.AF_INET6 if ":" in args.dest else socket.AF_INET
    if args.source and not (args.source.startswith("127.") or args.source == "::1"):
        raise SystemExit("loopback sources only")
    sock = socket.socket(family, socket.SOCK_DGRAM)
    if args.source:
        sock.bind((args.source, 0))
    uptime_ms = 100_000_000
    seq = 0
    for start in range(args.first, args.first + args.count, 30):
        batch = range(start, min(start + 30, args.first + args.count))
        now = time.time()
        header = struct.pack("!HHIIIIBBH", 5, len(batch), uptime_ms, int(now),
                             int((now % 1) * 1e9), seq, 0, 0, 0)
        sock.sendto(header + b"".join(record(i, uptime_ms, args.age, args.answers) for i in batch),
                    (args.dest, args.port))
        seq += len(batch)
        # Paced so that the collector's socket buffer never overflows.
        time.sleep(0.002)


if __name__ == "__main__":
    main()
