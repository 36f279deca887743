"""Which relay ipsift checks in each field of the shared case file, the
site's own hops passed over by network, and authenticated submissions."""
import ipaddress

import pytest

from dnsservers import FakeDNS
from ipsift_helpers import INVOKED, checked, entries, received, split_stderr
from relay_cases import relay_cases

FAKE = "127.0.0.60"
NEXT = (b"Received: from unknown (HELO next.example) (198.51.100.99)\n"
        b"  by relay.example with SMTP; 31 Dec 2026 04:59:58 -0000\n")


@pytest.fixture(scope="module")
def lists():
    # Every name unknown: nothing is listed, every lookup answered at once.
    with FakeDNS(FAKE, {}) as server:
        yield server


def sift(run, ipsift, args, msg):
    r = run([ipsift, "-v", "-A", "bl.fake"] + args, msg, env={"DNSCACHEIP": FAKE})
    texts, other = split_stderr(r.stderr)
    return r.returncode, texts, other


@pytest.mark.parametrize("case", relay_cases(), ids=lambda c: c.name)
def test_shared_relay_shapes(lists, ipsift, run, case):
    """Each field of the case file, then a qmail field of 198.51.100.99:
    every reading of a field is checked (the certain relay, or each in
    doubt), and no field's text ends the scan early; a field with more
    readings than are kept blocks the message."""
    msg = INVOKED + case.field + NEXT + b"Subject: x\n\n"
    after = ["198.51.100.99"]
    # With -m and -6 every field's readings are checked, but an
    # authenticated first hop ends the checks before any.
    code, texts, other = sift(run, ipsift, ["-m", "-6"], msg)
    if case.text == "overfull":
        assert (code, other) == (100, ["ipsift[spam]: a Received field names more than 16 relays\n"])
        assert checked(texts) == []
        return
    assert (code, other) == (0, [])
    if case.relay and case.auth:
        assert checked(texts) == []
        assert "authenticated hop: %s with %s, scan stopped" % (case.relay, case.auth) in texts
    else:
        assert checked(texts) == case.readings + after
    if case.doubt:
        assert "readings disagree: " + ", ".join(case.readings) in texts
    # Without either only the first field with readings counts (one that
    # may name none lets the scan go on to the next), and an IPv6 reading
    # is not checked: neither it nor an IPv4 address of its field stands in.
    code, texts, other = sift(run, ipsift, [], msg)
    assert (code, other) == (0, [])
    v4 = [a for a in case.readings if ":" not in a]
    if case.relay and case.auth:
        assert checked(texts) == []
    elif case.readings:
        assert checked(texts) == v4 + (after if case.maybe_none else [])
        for a in case.readings:
            if ":" in a:
                assert "skip IPv6 relay without -6: " + a in texts
    else:
        assert checked(texts) == after


# qmail behind a Postfix front end on the site's own network: qmail's field
# names the front end; the front end's field names the client.
BEHIND_POSTFIX = (
    INVOKED
    + b"Received: from mx1.example.org (HELO mx1.example.org) (10.1.2.3)\n"
      b"  by mailstore.example.org with SMTP; 31 Dec 2026 05:00:01 -0000\n"
    + b"Received: from mail.example.net (mail.example.net [192.0.2.66])\n"
      b"\t(using TLSv1.3 with cipher TLS_AES_256_GCM_SHA384 (256/256 bits))\n"
      b"\t(No client certificate requested)\n"
      b"\tby mx1.example.org (Postfix) with ESMTPS id 4ABCD1234\n"
      b"\tfor <user@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n"
    + b"Received: from [203.0.113.50] (helo.example [203.0.113.50])\n"
      b"\tby mail.example.net (Postfix) with ESMTP id 99;\n"
      b"\tTue, 31 Dec 2026 04:59:59 +0000 (UTC)\n"
    + b"Subject: x\n\n")


@pytest.mark.parametrize("args, first", [
    ([], "10.1.2.3"),
    (["-x", "10.0.0.0/8"], "192.0.2.66"),
    (["-x", "10.1.2.3"], "192.0.2.66"),
    (["-x", "10.1.2.0/25", "-x", "192.0.2.64/30"], "203.0.113.50"),
])
def test_the_site_own_hops_by_network(lists, ipsift, run, args, first):
    code, texts, other = sift(run, ipsift, args, BEHIND_POSTFIX)
    assert checked(texts) == [first]


SUBMITTED = (b"Received: from [192.168.1.2] (dsl-203-0-113-5.example.net [203.0.113.5])\n"
             b"\t(Authenticated sender: joe)\n"
             b"\tby mx1.example.org (Postfix) with ESMTPSA id 1F2D84BE6E0E;\n"
             b"\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)\n")
FORGED = (b"Received: from laptop (dialup.example [198.51.100.7])\n"
          b"\tby smtp.example.com (Postfix) with ESMTPSA id 1;\n"
          b"\tTue, 31 Dec 2026 04:00:00 +0000 (UTC)\n")


def test_an_authenticated_submission_is_not_checked(ipsift, run):
    # The site's user sends from a dynamic address the list knows.
    name = "5.113.0.203.dyn.fake"
    fake = "127.0.0.61"
    msg = INVOKED + b"Received: from mx1.example.org (HELO mx1.example.org) (10.1.2.3)\n" \
          b"  by mailstore.example.org with SMTP; 31 Dec 2026 05:00:01 -0000\n" + SUBMITTED + b"\n"
    with FakeDNS(fake, {name: [("A", "127.0.0.10")]}) as server:
        for args in (["-x", "10.0.0.0/8"], ["-x", "10.0.0.0/8", "-m"]):
            r = run([ipsift, "-v", "-A", "dyn.fake"] + args, msg, env={"DNSCACHEIP": fake})
            texts, other = split_stderr(r.stderr)
            assert (r.returncode, other) == (0, []), args
            assert "authenticated hop: 203.0.113.5 with ESMTPSA, scan stopped" in texts
            assert checked(texts) == []
        asked = list(server.queries)
        # Without -x the front end is the first relay that is not passed
        # over: it is checked, and the submission below it ends the scan.
        r = run([ipsift, "-m", "-v", "-A", "dyn.fake"], msg, env={"DNSCACHEIP": fake})
        asked_then = [q.name for q in server.queries if not q.name.startswith("1.0.0.127.")]
    assert asked == []
    texts, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (0, [])
    assert checked(texts) == ["10.1.2.3"]
    assert asked_then == ["3.2.1.10.dyn.fake"]
    assert "authenticated hop: 203.0.113.5 with ESMTPSA, scan stopped" in texts


def test_an_authenticated_hop_below_a_real_one_ends_the_scan(lists, ipsift, run):
    # The customer's dynamic address behind its provider's smarthost: the
    # smarthost is checked, the submission and what lies below it are not.
    msg = INVOKED + received("192.0.2.9") + FORGED + received("198.51.100.8") + b"\n"
    code, texts, other = sift(run, ipsift, ["-m"], msg)
    assert (code, other) == (0, [])
    assert checked(texts) == ["192.0.2.9"]
    assert texts[-2:] == ["authenticated hop: 198.51.100.7 with ESMTPSA, scan stopped",
                          "ok, default delivery"]


def test_a_dynamic_list_never_sees_the_submission_behind_the_smarthost(ipsift, run, tmp_path):
    # The message bounced before: the dynamic-range list knows the
    # customer's address, which the provider's field names. Now the scan
    # ends at that hop; the relays above it count, the sender's domain too.
    fake = "127.0.0.62"
    records = {"7.100.51.198.dyn.fake": [("A", "127.0.0.10")],
               "bad.example.dbl.fake": [("A", "127.0.1.2")]}
    msg = INVOKED + received("192.0.2.9") + FORGED + b"\n"
    log = tmp_path / "log"
    with FakeDNS(fake, records) as server:
        r = run([ipsift, "-m", "-l", str(log), "-A", "dyn.fake", "-d", "dbl.fake"], msg,
                env={"DNSCACHEIP": fake, "SENDER": "joe@good.example"})
        assert (r.returncode, r.stderr) == (0, b"")
        r = run([ipsift, "-m", "-A", "dyn.fake", "-d", "dbl.fake"], msg,
                env={"DNSCACHEIP": fake, "SENDER": "joe@bad.example"})
        asked = sorted({q.name for q in server.queries if not q.name.startswith(("1.0.0.127.", "invalid."))})
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: sender domain bad.example is listed in dbl.fake\n")
    assert asked == ["9.2.0.192.dyn.fake", "bad.example.dbl.fake", "good.example.dbl.fake"]
    verdict = entries(log.read_bytes(), verdicts=True)[-1]
    assert verdict.startswith("verdict not-blocked exit=0 relay=192.0.2.9 by=none code=- ")


def test_a_first_rule_asks_the_first_relay_left_only(ipsift, run):
    # A dynamic-range list knows the client's address and the addresses of
    # hops below it (forged or the sender's own network): it is asked of
    # the first relay left by -x, with or without -m; a rule without /first
    # asks every relay, and a question both read goes out once.
    records = {"5.113.0.203.dyn.fake": [("A", "127.0.0.11")],
               "8.100.51.198.dyn.fake": [("A", "127.0.0.10")],
               "9.100.51.198.bl.fake": [("A", "127.0.0.2")]}
    hops = [received(a) for a in ("10.1.2.3", "198.51.100.7", "198.51.100.8", "198.51.100.9")]
    msg = INVOKED + b"".join(hops) + b"\n"
    dyn = "dyn.fake=127.0.0.10-127.0.0.11/first"

    def sift_asked(args, msg):
        # A server of its own for each run: no question of another run's.
        with FakeDNS("127.0.0.63", records) as server:
            r = run([ipsift] + args, msg, env={"DNSCACHEIP": "127.0.0.63"})
            # The lists' test entries aside.
            return r, sorted((q.name, q.qtype) for q in server.queries
                             if not q.name.startswith("1.0.0.127."))

    r, asked = sift_asked(["-m", "-x", "10.0.0.0/8", "-A", dyn, "-A", "bl.fake", "-A", "dyn.fake"],
                          msg)
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: 198.51.100.8 is listed in dyn.fake\n")
    # (With -m the next relays' lookups may start before the verdict.)
    assert asked.count(("7.100.51.198.dyn.fake", "A")) == 1
    assert ("8.100.51.198.dyn.fake", "A") in asked
    r, asked = sift_asked(["-m", "-x", "10.0.0.0/8", "-A", dyn, "-A", "bl.fake"], msg)
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: 198.51.100.9 is listed in bl.fake\n")
    assert asked == sorted([("7.100.51.198.dyn.fake", "A"), ("7.100.51.198.bl.fake", "A"),
                            ("8.100.51.198.bl.fake", "A"), ("9.100.51.198.bl.fake", "A")])
    # The submission behind the smarthost comes first: /first finds it.
    r, asked = sift_asked(["-A", dyn], INVOKED + received("203.0.113.5") + b"\n")
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: 203.0.113.5 is listed in dyn.fake (127.0.0.11)\n")


# Receiving servers' fields that the client's text (a login, an Exim HELO
# no Exim takes) leaves in doubt, and one without a relay.
SPOILED = {
    "doubt": b"Received: from laptop (unknown [192.0.2.66])\n"
             b"\t(Authenticated sender: joe@6.6.6.6)\n"
             b"\tby mx.example.org (Postfix) with ESMTPSA id 4ABCD1234;\n"
             b"\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)\n",
    "unknown": b"Received: from mail.example.net ([192.0.2.66] helo=x()\n"
               b"\tby mx.example.org with esmtp (Exim 4.96)\n"
               b"\tid 1tSgAB-000ABC-2x; Tue, 31 Dec 2026 05:00:00 +0000\n",
    "none": b"Received: from localhost by mx.example.org with local; 31 Dec 2026 05:00:00 -0000\n",
}
SPOILED_READINGS = {"doubt": ["192.0.2.66", "6.6.6.6"], "unknown": ["192.0.2.66"], "none": []}


@pytest.mark.parametrize("spoiled", sorted(SPOILED))
def test_a_field_in_doubt_hands_nothing_to_the_sender(lists, ipsift, run, spoiled):
    # Below the field the sender's own: a forged submission, a forged hop.
    # A field in doubt is checked, never a submission of the site's own
    # user; the forged submission below it ends the scan as any
    # authenticated hop does, unchecked, and so it does below a field
    # without a relay.
    msg = INVOKED + SPOILED[spoiled] + FORGED + received("198.51.100.8") + b"\n"
    for args in ([], ["-m"]):
        code, texts, other = sift(run, ipsift, args, msg)
        assert (code, other) == (0, []), args
        assert checked(texts) == SPOILED_READINGS[spoiled], args
        if spoiled == "none" or args:
            assert "authenticated hop: 198.51.100.7 with ESMTPSA, scan stopped" in texts, args


def test_the_blocked_address_file_never_gets_a_reading_in_doubt(lists, ipsift, run, tmp_path):
    # -a blocks every relay the list does not name. The HELO imitates
    # Exim's group: its literal, which the sender chose, is a reading in
    # doubt and comes first. The message is blocked by it, but the -L
    # file, which a tcprules file may be built from, gets no line; a
    # certain relay gets its line as before.
    imitated = (b"Received: from x ([198.51.100.9]:25 helo=y) (mail.example.net [192.0.2.66])\n"
                b"\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234;\n"
                b"\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)\n")
    for header, line in ((imitated, ""), (received("192.0.2.66"), "192.0.2.66\n")):
        data = tmp_path / "blocked"
        data.write_text("")
        r = run([ipsift, "-L", str(data), "-a", "bl.fake"], INVOKED + header + b"\n",
                env={"DNSCACHEIP": FAKE})
        blocked = (line or "198.51.100.9\n").strip()
        assert (r.returncode, r.stderr) == (
            100, b"ipsift[spam]: %s is NOT listed in bl.fake\n" % blocked.encode())
        assert data.read_text() == line
