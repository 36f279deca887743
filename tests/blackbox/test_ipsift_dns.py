"""ipsift's DNS list rules against real servers in the test's own network:
Debian's rbldnsd for the lists, and the scriptable fake server for answers
a list server does not give (failures, odd TXT records)."""
import time

import pytest
from dnslib import DNSRecord

from dnsservers import FakeDNS, Rbldnsd, skip_unless_rbldnsd
from ipsift_helpers import LITERAL, checked, entries, message, split_stderr

RBLDNSD = "127.0.0.53"
FAKE = "127.0.0.54"

ZONES = {
    "bl.test": ["192.0.2.7 :127.0.0.2:Listed $ in bl.test",
                "198.51.100.0/24 :127.0.0.4:whole network listed"],
    "second.test": ["192.0.2.7 :127.0.0.2:also in second",
                    "192.0.2.8 :127.0.0.3:only in second"],
}


@pytest.fixture(scope="module")
def lists():
    skip_unless_rbldnsd()
    with Rbldnsd(RBLDNSD, ZONES) as server:
        yield server


def check(run, ipsift, args, addrs, server, verbose=False):
    r = run([ipsift] + (["-v"] if verbose else []) + args, message(*addrs),
            env={"DNSCACHEIP": server})
    return r


@pytest.mark.parametrize("args, addr, code, report", [
    (["-r", "bl.test"], "192.0.2.7", 100, "Listed 192.0.2.7 in bl.test"),
    (["-r", "bl.test"], "198.51.100.77", 100, "whole network listed"),
    (["-r", "bl.test"], "192.0.2.9", 0, None),
    (["-R", "bl.test"], "192.0.2.7", 0, None),
    (["-R", "bl.test"], "192.0.2.9", 100, "No TXTs for 192.0.2.9"),
    (["-A", "bl.test"], "192.0.2.7", 100, "192.0.2.7 is listed in bl.test"),
    (["-A", "bl.test"], "192.0.2.9", 0, None),
    (["-a", "bl.test"], "192.0.2.7", 0, None),
    (["-a", "bl.test"], "192.0.2.9", 100, "192.0.2.9 is NOT listed in bl.test"),
    # A one-time hit ends the checks of the address before the blocking rule.
    (["-C", "bl.test", "-A", LITERAL], "192.0.2.7", 0, None),
    (["-C", "bl.test", "-A", LITERAL], "192.0.2.9", 100, "192.0.2.9 is listed in 127.0.0.2"),
    # The zone is used as given: case and a final dot stay in the name.
    (["-A", "BL.Test."], "192.0.2.7", 100, "192.0.2.7 is listed in BL.Test."),
])
def test_rule_kinds(lists, ipsift, run, args, addr, code, report):
    r = check(run, ipsift, args, [addr], RBLDNSD)
    expected = b"" if report is None else ("ipsift[spam]: %s\n" % report).encode()
    assert (r.returncode, r.stderr) == (code, expected)


def test_rules_asked_in_option_order_until_one_decides(lists, ipsift, run):
    args = ["-r", "bl.test", "-r", "second.test", "-A", LITERAL]
    r = check(run, ipsift, args, ["192.0.2.8"], RBLDNSD, verbose=True)
    log, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (100, ["ipsift[spam]: only in second\n"])
    # Each list's test entry, asked with its first question, is logged after
    # the first "checking: " entry under it.
    assert [t for t in log if not t.startswith("header: ")] == [
        "checking: 8.2.0.192.bl.test",
        "list #1, bl.test: test entry 127.0.0.1 not listed",
        "192.0.2.8 no TXT record",
        "checking: 8.2.0.192.second.test",
        "list #2, second.test: test entry 127.0.0.1 not listed",
        "list #2, TXT record: only in second",
        "spam, exit code: 100",
    ]


def test_first_listing_list_gives_the_reason(lists, ipsift, run):
    r = check(run, ipsift, ["-r", "bl.test", "-r", "second.test"], ["192.0.2.7"], RBLDNSD,
              verbose=True)
    log, other = split_stderr(r.stderr)
    assert other == ["ipsift[spam]: Listed 192.0.2.7 in bl.test\n"]
    assert len(checked(log)) == 1        # second.test is never asked


def test_a_and_one_time_entries(lists, ipsift, run):
    r = check(run, ipsift, ["-C", "second.test", "-A", "bl.test"], ["192.0.2.9"], RBLDNSD,
              verbose=True)
    log, _ = split_stderr(r.stderr)
    assert r.returncode == 0
    assert [t for t in log if not t.startswith("header: ")] == [
        "one time checking: 9.2.0.192.second.test",
        "list #1, second.test: test entry 127.0.0.1 not listed",
        "192.0.2.9 no A record",
        "192.0.2.9 no TXT record",
        "checking: 9.2.0.192.bl.test",
        "list #2, bl.test: test entry 127.0.0.1 not listed",
        "192.0.2.9 no A record",
        "ok, default delivery",
    ]
    r = check(run, ipsift, ["-A", "second.test"], ["192.0.2.8"], RBLDNSD, verbose=True)
    log, _ = split_stderr(r.stderr)
    assert "list #1, A record: 127.0.0.3" in log


def test_all_candidates_with_m(lists, ipsift, run, tmp_path):
    data = tmp_path / "data"
    r = check(run, ipsift, ["-m", "-L", str(data), "-r", "second.test"],
              ["192.0.2.9", "192.0.2.10", "192.0.2.8", "192.0.2.7"], RBLDNSD, verbose=True)
    log, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (100, ["ipsift[spam]: only in second\n"])
    assert checked(log) == ["192.0.2.9", "192.0.2.10", "192.0.2.8"]
    assert data.read_bytes() == b"192.0.2.8\n"


# Answers from the fake server.

def broken_answer(request, transport):
    """An answer announcing one record that is not there: the lookup fails."""
    reply = bytearray(DNSRecord.parse(request).reply().pack())
    reply[6:8] = b"\x00\x01"
    return bytes(reply)


@pytest.fixture
def fake():
    records = {
        "7.2.0.192.empty.fake": [("TXT", ["", ""])],
        "7.2.0.192.odd.fake": [("TXT", [b"bad\tbyte\xc8", b" and more"])],
        "7.2.0.192.textonly.fake": [("TXT", "known good")],
        # One answer with three codes, in two orders, as servers shuffle them.
        "7.2.0.192.codes.fake": [("A", "127.0.0.10"), ("A", "127.0.0.4"), ("A", "127.0.0.2")],
        "7.2.0.192.codes2.fake": [("A", "127.0.0.2"), ("A", "127.0.0.10"), ("A", "127.0.0.4")],
    }
    with FakeDNS(FAKE, records, behaviour={"7.2.0.192.broken.fake": broken_answer}) as server:
        yield server


@pytest.mark.parametrize("rule", [["-r"], ["-R"], ["-A"], ["-a"], ["-C"]])
@pytest.mark.parametrize("server, why", [
    (FAKE, "bad answer, server " + FAKE),
    ("0.0.0.0", "no server"),
], ids=["broken-answer", "no-server"])
def test_failed_lookup_leaves_the_rule_undecided_and_shows(fake, ipsift, run, rule, server,
                                                           why):
    zone = "broken.fake"
    alone = check(run, ipsift, rule + [zone], ["192.0.2.7"], server, verbose=True)
    log, other = split_stderr(alone.stderr)
    # The message goes through, and the admin hears of the list that failed.
    assert (alone.returncode, other) == (
        0, ["ipsift: warning: DNS list lookups failed: broken.fake\n"])
    # A TXT rule's A lookup, asked beside it, failed too and is logged. The
    # list's test entry (no such name on the fake server) changes nothing.
    kinds = {"-r": ["A", "TXT"], "-R": ["A", "TXT"], "-A": ["A"], "-a": ["A"], "-C": ["A", "TXT"]}
    test = "not listed" if server == FAKE else "lookup failed: " + why
    assert [t for t in log if not t.startswith("header: ")] == [
        ("one time " if rule == ["-C"] else "") + "checking: 7.2.0.192." + zone,
        "list #1, %s: test entry 127.0.0.1 %s" % (zone, test)] + [
        "list #1, %s lookup in %s failed: %s" % (kind, zone, why) for kind in kinds[rule[0]]
    ] + ["ok, default delivery"]
    # The next rule is asked; -q keeps the warning back.
    then = check(run, ipsift, rule + [zone, "-A", LITERAL], ["192.0.2.7"], server)
    assert (then.returncode, then.stderr) == (
        100, b"ipsift: warning: DNS list lookups failed: broken.fake\n"
             b"ipsift[spam]: 192.0.2.7 is listed in 127.0.0.2\n")
    quiet = check(run, ipsift, ["-q"] + rule + [zone], ["192.0.2.7"], server)
    assert (quiet.returncode, quiet.stderr) == (0, b"")


@pytest.mark.parametrize("args, code, report", [
    (["-r", "empty.fake"], 0, None),                      # empty strings are no text
    (["-R", "empty.fake"], 100, "No TXTs for 192.0.2.7"),
    (["-r", "odd.fake"], 100, "bad?byte? and more"),
    (["-C", "textonly.fake", "-A", LITERAL], 0, None),    # no A record, but a TXT one
])
def test_txt_answers(fake, ipsift, run, args, code, report):
    r = check(run, ipsift, args, ["192.0.2.7"], FAKE)
    expected = b"" if report is None else ("ipsift[spam]: %s\n" % report).encode()
    assert (r.returncode, r.stderr) == (code, expected)


@pytest.mark.parametrize("zone", ["codes.fake", "codes2.fake"])
@pytest.mark.parametrize("codes, named", [("=127.0.0.2-127.0.0.10", "127.0.0.2"),
                                          ("=127.0.0.4-127.0.0.10", "127.0.0.4"),
                                          ("", "127.0.0.2")])
def test_the_code_named_does_not_follow_the_answer_order(fake, ipsift, run, zone, codes, named):
    r = check(run, ipsift, ["-A", zone + codes], ["192.0.2.7"], FAKE, verbose=True)
    log = b"".join(l for l in r.stderr.splitlines(keepends=True) if l.startswith(b"@"))
    verdict = [e for e in entries(log, verdicts=True) if e.startswith("verdict ")]
    assert r.returncode == 100
    assert len(verdict) == 1 and " code=%s " % named in verdict[0]


FAKE2 = "127.0.0.55"


def rcode(code):
    """A behaviour: an answer with that RCODE and no records."""
    def reply(data, transport):
        r = DNSRecord.parse(data).reply()
        r.header.rcode = code
        return r.pack()
    return reply


@pytest.mark.parametrize("how, why", [
    ("servfail", "server failure (RCODE 2)"),
    ("refused", "server failure (RCODE 5)"),
    (rcode(4), "server failure (RCODE 4)"),
    (None, "connection refused"),          # nothing listens: ICMP refusals
], ids=["servfail", "refused", "notimp", "unreachable"])
def test_failing_servers_never_block_and_cost_no_wait(ipsift, run, how, why):
    # Both servers fail every question at once: each pass ends when both
    # have failed, the lookup fails after the third, the run ends at once,
    # and the reverted rule, which blocks on "no record", stays undecided.
    servers = [FakeDNS(a, default=how) for a in (FAKE, FAKE2)] if how else []
    try:
        start = time.monotonic()
        r = check(run, ipsift, ["-R", "fail.fake"], ["192.0.2.7"], FAKE + "." + FAKE2,
                  verbose=True)
        took = time.monotonic() - start
    finally:
        for server in servers:
            server.stop()
    log, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (0, ["ipsift: warning: DNS list lookups failed: fail.fake\n"])
    assert "list #1, TXT lookup in fail.fake failed: %s, server %s" % (why, FAKE2) in log
    for server in servers:
        # The TXT rule's question, the A question beside it and the list's
        # test entry.
        asked = sorted((q.name, q.qtype) for q in server.queries)
        assert asked == [("1.0.0.127.fail.fake", "A")] * 3 + [("7.2.0.192.fail.fake", "A")] * 3 \
            + [("7.2.0.192.fail.fake", "TXT")] * 3, "once a pass"
    assert took < 2


def test_a_server_the_system_cannot_reach_is_named(ipsift, run):
    # The test's network holds loopback only: a datagram to 192.0.2.53 has no
    # route (ENETUNREACH), and the failure names the server as any other does.
    start = time.monotonic()
    r = check(run, ipsift, ["-A", "bl.fake"], ["192.0.2.7"], "192.0.2.53", verbose=True)
    took = time.monotonic() - start
    log, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (0, ["ipsift: warning: DNS list lookups failed: bl.fake\n"])
    assert "list #1, A lookup in bl.fake failed: network unreachable, server 192.0.2.53" in log
    assert took < 2


def test_a_txt_rule_whose_a_lookup_fails_keeps_its_text(ipsift, run):
    # The A question beside the TXT one only voids the text with a list's
    # error code; a broken A answer is logged and the text still blocks.
    records = {"7.2.0.192.txt.fake": [("TXT", "listed here")]}
    with FakeDNS(FAKE, records) as server:
        def reply(data, transport):
            request = DNSRecord.parse(data)
            if request.q.qtype == 1:  # A: a count of records it does not hold
                broken = bytearray(request.reply().pack())
                broken[6:8] = b"\x00\x01"
                return bytes(broken)
            return server.answer(request).pack()
        server.default = reply
        r = check(run, ipsift, ["-r", "txt.fake"], ["192.0.2.7"], FAKE, verbose=True)
    log, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (100, ["ipsift[spam]: listed here\n"])
    assert "list #1, A lookup in txt.fake failed: bad answer, server %s" % FAKE in log
