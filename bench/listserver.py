"""A DNS list server for the benchmarks: UDP on address:53, one thread, and
every answer sent a fixed delay after its question arrived, so that the
wall time of a run tells how many round trips it waited for.

ListServer(address, delay=0.02, listed=None, silent=False)
    listed: {name: {"A": "127.0.0.2", "TXT": "text"}}; names match without
        regard to case. Every other name is answered NXDOMAIN.
    silent: no answers at all (questions are still counted).
    queries: list of Query(name, qtype, id, port, arrived), in arrival
        order (name in lower case, qtype the number, arrived the
        time.monotonic() of its arrival, as the kernel stamped it when the
        datagram came: the server's own lag in reading is not in it).
    sent: the time.monotonic() of each answer sent, in order.
    clear(): forgets the queries and answers so far. Use it as a context
        manager.

The answers are built from the question's own bytes, without a DNS
library, so that the server's cost per question stays far below the delay
even with hundreds of questions at once; and the delay counts from the
kernel's time stamp of the datagram's arrival, so that a burst the server
reads late is still answered on time.
"""
import collections
import heapq
import os
import select
import socket
import struct
import threading
import time

Query = collections.namedtuple("Query", "name qtype id port arrived")
TYPE_A, TYPE_TXT = 1, 16
# Linux's SO_TIMESTAMPNS (the Python module does not name it): each
# datagram's arrival as a struct timespec of CLOCK_REALTIME.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("qq")


def question_end(data):
    """The offset after the question's name, type and class, or None."""
    at = 12
    while at < len(data):
        n = data[at]
        if n == 0:
            return at + 5 if at + 5 <= len(data) else None
        if n > 63:
            return None
        at += 1 + n
    return None


def question_name(data):
    labels, at = [], 12
    while data[at]:
        labels.append(data[at + 1:at + 1 + data[at]])
        at += 1 + data[at]
    return b".".join(labels).decode("ascii", "replace").lower()


def rdata(qtype, value):
    if qtype == TYPE_A:
        return socket.inet_aton(value)
    text = value.encode()
    return bytes([len(text)]) + text


def answer(data, end, records):
    """The reply to the question in data: its records, or NXDOMAIN."""
    qtype = struct.unpack(">H", data[end - 4:end - 2])[0]
    value = (records or {}).get({TYPE_A: "A", TYPE_TXT: "TXT"}.get(qtype))
    flags = bytes([0x84 | (data[2] & 0x01), 0x80 | (0 if records else 3)])
    count = 1 if value is not None else 0
    out = data[:2] + flags + struct.pack(">HHHH", 1, count, 0, 0) + data[12:end]
    if value is not None:
        body = rdata(qtype, value)
        out += b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(body)) + body
    return out


class ListServer:
    def __init__(self, address, delay=0.02, listed=None, silent=False):
        self.address = address
        self.delay = delay
        self.listed = {k.lower().rstrip("."): v for k, v in (listed or {}).items()}
        self.silent = silent
        self.queries = []
        self.sent = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        self._sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self._sock.bind((address, 53))
        self._sock.setblocking(False)
        self._wake_r, self._wake_w = os.pipe()
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def clear(self):
        self.queries = []
        self.sent = []

    def _serve(self):
        pending, order = [], 0
        while not self._stopping:
            timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
            ready, _, _ = select.select([self._sock, self._wake_r], [], [], timeout)
            if self._sock in ready:
                while True:
                    try:
                        data, ancillary, _, peer = self._sock.recvmsg(
                            4096, socket.CMSG_SPACE(TIMESPEC.size))
                    except BlockingIOError:
                        break
                    arrived = time.monotonic()
                    for level, kind, value in ancillary:
                        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                            seconds, nanoseconds = TIMESPEC.unpack(value[:TIMESPEC.size])
                            # From the real-time clock to the monotonic one.
                            arrived -= time.time() - (seconds + nanoseconds / 1e9)
                    end = question_end(data) if len(data) >= 12 else None
                    if end is None:
                        continue
                    name = question_name(data)
                    qtype = struct.unpack(">H", data[end - 4:end - 2])[0]
                    self.queries.append(Query(name, qtype, struct.unpack(">H", data[:2])[0],
                                              peer[1], arrived))
                    if self.silent:
                        continue
                    reply = answer(data, end, self.listed.get(name))
                    heapq.heappush(pending, (arrived + self.delay, order, reply, peer))
                    order += 1
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, _, reply, peer = heapq.heappop(pending)
                try:
                    self._sock.sendto(reply, peer)
                    self.sent.append(time.monotonic())
                except OSError:
                    pass

    def stop(self):
        if self._stopping:
            return
        self._stopping = True
        os.write(self._wake_w, b"x")
        self._thread.join(timeout=5)
        self._sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
