"""One deadline covers a whole TCP attempt, from its connect to the answer's
last byte: a server that holds the handshake, then says nothing or answers
late, costs the attempt 10 seconds, not more. The cases wait for real, at
the same time, each against a server of its own."""
import threading
import time

import pytest
from dnslib import DNSRecord

from dnsservers import FakeDNS
from ipsift_helpers import message


def late_answer(server, at):
    """A TCP behaviour: the table's answer, sent once at (a monotonic time)
    has come."""
    def reply(data, transport):
        time.sleep(max(0.0, at - time.monotonic()))
        return server.answer(DNSRecord.parse(data)).pack()
    return reply


@pytest.mark.slow
def test_tcp_attempt_ends_10_seconds_after_it_began(ipsift, run):
    # The answer comes truncated over UDP; over TCP the handshake completes
    # only after about three seconds, and then the server says nothing, or
    # answers 12 seconds after the attempt began. Either way the attempt
    # ends 10 seconds after it began, and the lookup has failed. Both run
    # at once, against servers of their own.
    records = {"7.2.0.192.tarpit.fake": [("A", "127.0.0.2")]}
    results = {}

    def attempt(tcp, address):
        start = time.monotonic()
        with FakeDNS(address, records, tcp_handshake=3) as server:
            server.default = {"udp": "truncate",
                              "tcp": late_answer(server, start + 12) if tcp == "late" else tcp}
            r = run([ipsift, "-A", "tarpit.fake"], message("192.0.2.7"),
                    env={"DNSCACHEIP": address})
            took = time.monotonic() - start
            # (The list's test entry, asked beside it, goes the same way.)
            results[tcp] = (r, took, [q.transport for q in server.queries
                                      if q.name == "7.2.0.192.tarpit.fake"])

    threads = [threading.Thread(target=attempt, args=case)
               for case in (("silent", "127.0.0.64"), ("late", "127.0.0.65"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for tcp, (r, took, transports) in sorted(results.items()):
        assert (r.returncode, r.stderr) == (0, b"ipsift: warning: DNS list lookups failed: "
                                               b"tarpit.fake\n"), tcp
        assert transports == ["udp", "tcp"], "the connection did complete (%s)" % tcp
        assert 10 <= took < 11.5, tcp
