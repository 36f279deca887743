"""Which relay ipsift checks in each field of the shared case file, the
site's own hops passed over by network, and authenticated submissions."""
import ipaddress

import pytest

from dnsservers import FakeDNS
from ipsift_helpers import INVOKED, checked, received, split_stderr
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
    """Each field of the case file, then a qmail field of 198.51.100.99: a
    field whose relay cannot be told stops the scan, one without a relay
    lets the next field's through."""
    msg = INVOKED + case.field + NEXT + b"Subject: x\n\n"
    ipv6 = ":" in case.relay
    found = case.relay not in ("none", "ambiguous", "unreadable")
    after = ["198.51.100.99"] if case.relay != "ambiguous" and case.relay != "unreadable" else []
    # With -m and -6 every field's relay is checked, but an authenticated
    # first hop ends the checks before any.
    code, texts, other = sift(run, ipsift, ["-m", "-6"], msg)
    assert (code, other) == (0, [])
    if found and case.auth:
        assert checked(texts) == []
        assert "authenticated hop: %s with %s, not checked" % (case.relay, case.auth) in texts
    else:
        assert checked(texts) == ([case.relay] if found else []) + after
    # Without either only the first relay counts, and an IPv6 one is not
    # checked: neither it nor an IPv4 address of its field stands in.
    code, texts, other = sift(run, ipsift, [], msg)
    assert (code, other) == (0, [])
    if found and case.auth:
        assert checked(texts) == []
    elif found and ipv6:
        assert checked(texts) == []
        assert "skip IPv6 relay without -6: " + case.relay in texts
    else:
        assert checked(texts) == ([case.relay] if found else after)
    if not found and not after:
        stop = "is ambiguous" if case.relay == "ambiguous" else "cannot be read"
        assert "a field's relay %s, scan stopped" % stop in texts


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
            assert "authenticated hop: 203.0.113.5 with ESMTPSA, not checked" in texts
            assert checked(texts) == []
        asked = list(server.queries)
        # Without -x the front end is the first relay that is not passed
        # over: the submission below it is checked like any hop.
        r = run([ipsift, "-m", "-A", "dyn.fake"], msg, env={"DNSCACHEIP": fake})
    assert asked == []
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: 203.0.113.5 is listed in dyn.fake\n")


def test_a_forged_authenticated_field_below_a_real_hop_changes_nothing(lists, ipsift, run):
    msg = INVOKED + received("192.0.2.9") + FORGED + b"\n"
    code, texts, other = sift(run, ipsift, ["-m"], msg)
    assert checked(texts) == ["192.0.2.9", "198.51.100.7"]
    assert not [t for t in texts if t.startswith("authenticated")]


# Receiving servers' fields that the client's text (HELO, ident) spoils.
SPOILED = {
    "ambiguous": b"Received: from (auth: (unknown [192.0.2.66])\n"
                 b"\tby mx.example.org (Postfix) with ESMTP id 4ABCD1234\n"
                 b"\tfor <user@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n",
    "unreadable": b"Received: from mail.example.net ([192.0.2.66] helo=x()\n"
                  b"\tby mx.example.org with esmtp (Exim 4.96)\n"
                  b"\tid 1tSgAB-000ABC-2x; Tue, 31 Dec 2026 05:00:00 +0000\n",
    "none": b"Received: from localhost by mx.example.org with local; 31 Dec 2026 05:00:00 -0000\n",
}


@pytest.mark.parametrize("spoiled", sorted(SPOILED))
def test_a_field_without_its_relay_hands_nothing_to_the_sender(lists, ipsift, run, spoiled):
    # Below the field the sender's own: a forged submission, a forged hop.
    # A field whose relay cannot be told ends the scan; after one without a
    # relay the forged submission is a hop like any other.
    msg = INVOKED + SPOILED[spoiled] + FORGED + received("198.51.100.8") + b"\n"
    for args in ([], ["-m"]):
        code, texts, other = sift(run, ipsift, args, msg)
        assert (code, other) == (0, []), args
        assert not [t for t in texts if t.startswith("authenticated")], args
        if spoiled == "none":
            assert checked(texts) == ["198.51.100.7"] + (["198.51.100.8"] if args else []), args
        else:
            stop = "is ambiguous" if spoiled == "ambiguous" else "cannot be read"
            assert checked(texts) == [], args
            assert "a field's relay %s, scan stopped" % stop in texts, args
