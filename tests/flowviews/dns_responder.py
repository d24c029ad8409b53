#!/usr/bin/env python3
"""A DNS responder for the flow distribution tests: answers every UDP query on ADDRESS:53 with
an empty NOERROR answer DELAY_MS milliseconds after it came (one loop waits for the next query
or the next answer due, so answers leave on time). Writes its pid to PIDFILE once it listens.
Usage: dns_responder.py ADDRESS DELAY_MS PIDFILE"""
import heapq
import os
import select
import socket
import sys
import time

address, delay_ms, pidfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind((address, 53))
with open(pidfile + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(pidfile + ".tmp", pidfile)


def answer(query):
    # The query itself with QR and RA set and RCODE 0: its question (and EDNS record) come back,
    # no answer records.
    flags = (query[2] | 0x80) << 8 | 0x80
    return query[:2] + flags.to_bytes(2, "big") + query[4:]


due = []  # (time due, sequence, reply, peer)
sequence = 0
while True:
    now = time.monotonic()
    while due and due[0][0] <= now:
        _, _, reply, peer = heapq.heappop(due)
        sock.sendto(reply, peer)
    timeout = max(0.0, due[0][0] - now) if due else None
    readable, _, _ = select.select([sock], [], [], timeout)
    if readable:
        data, peer = sock.recvfrom(4096)
        if len(data) >= 12:
            sequence += 1
            heapq.heappush(due, (time.monotonic() + delay_ms / 1000.0, sequence, answer(data), peer))
