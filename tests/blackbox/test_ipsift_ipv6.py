"""ipsift and IPv6 relays: with -6 the address qmail writes in the relay
group is a candidate, asked of DNS lists as its 32 nibbles reversed (here
rbldnsd's ip6trie dataset), looked up in tcprules files under the keys IPv6
tcpserver uses, passed over by -x and -p, and written in RFC 5952 text
wherever ipsift names it."""
import ipaddress
import mailbox
import os

import pytest

from dnsservers import Rbldnsd, skip_unless_rbldnsd
from ipsift_helpers import INVOKED, checked, local_addresses, message, nibbles, received, \
    rules_cdb, run_in, split_stderr, tcpserver_answers

SERVER = "127.0.0.56"
FILTER = "127.0.0.2,127.0.0.4-127.0.0.7"

ZONES = {
    # One list for both families, as the big lists serve them.
    "bl.test": [
        ("ip4set", ["192.0.2.7 :127.0.0.2:listed v4",
                    "198.51.100.2 :127.0.0.2:inner hop listed"]),
        ("ip6trie", ["2001:db8:5::25 :127.0.0.2:listed v6",
                     "2001:db8:7::/48 :127.0.0.4:network listed",
                     "2001:db8:9::1 :127.255.255.254:over quota",
                     "2001:db8:a::3 :127.0.0.3:",
                     "2001:db8:a::5 :127.0.0.5:"]),
    ],
    "white.test": ("ip6trie", ["2001:db8:5::25 :127.0.0.2:known good"]),
}


@pytest.fixture(scope="module")
def lists():
    skip_unless_rbldnsd()
    with Rbldnsd(SERVER, ZONES) as server:
        yield server


def sift(run, ipsift, args, msg, **kw):
    """A -v run against the list server: exit code, the entries that are
    not header lines, and the other lines of descriptor 2."""
    r = run([ipsift, "-v"] + args, msg, env={"DNSCACHEIP": SERVER}, **kw)
    texts, other = split_stderr(r.stderr)
    return r.returncode, [t for t in texts if not t.startswith("header: ")], other


# An IPv6 relay (written as qmail-smtpd may get it, not in RFC 5952 form)
# on top of an IPv4 hop further out.
ON_TOP = (INVOKED + received("2001:DB8:5:0:0:0:0:25", helo="mail.example.net")
          + received("192.0.2.7", helo="inner.example.net") + b"Subject: x\n\n")


@pytest.mark.parametrize("args, code, report, asked", [
    (["-6", "-r", "bl.test"], 100, "listed v6", nibbles("2001:db8:5::25") + ".bl.test"),
    (["-m", "-r", "bl.test"], 100, "listed v4", "7.2.0.192.bl.test"),
    (["-6", "-A", "bl.test"], 100, "2001:db8:5::25 is listed in bl.test",
     nibbles("2001:db8:5::25") + ".bl.test"),
    (["-6", "-A", "bl.test."], 100, "2001:db8:5::25 is listed in bl.test.",
     nibbles("2001:db8:5::25") + ".bl.test."),
])
def test_ipv6_relay_counts_only_with_6(lists, ipsift, run, args, code, report, asked):
    result, log, other = sift(run, ipsift, args, ON_TOP)
    assert (result, other) == (code, ["ipsift[spam]: %s\n" % report])
    assert [t for t in log if not t.startswith(("header: ", "skip "))][0] == "checking: " + asked
    assert len(checked(log)) == 1


def test_ipv6_relay_without_6_ends_the_scan_unchecked(lists, ipsift, run):
    # Not the next hop's address, nor the HELO literal: nothing is checked.
    msg = INVOKED + received("2001:db8:5::25", helo="[192.0.2.7]") + received("192.0.2.7") + b"\n"
    result, log, other = sift(run, ipsift, ["-r", "bl.test", "-A", "bl.test"], msg)
    assert (result, other, checked(log)) == (0, [], [])
    assert "skip IPv6 relay without -6: 2001:db8:5::25" in log


V6_CASES = [
    # address, rules, exit code, report
    ("2001:db8:5::25", ["-A", "bl.test"], 100, "2001:db8:5::25 is listed in bl.test"),
    ("2001:db8:7:1::9", ["-r", "bl.test"], 100, "network listed"),     # inside the /48
    ("2001:db8:6::1", ["-A", "bl.test"], 0, None),
    ("2001:db8:6::1", ["-r", "bl.test"], 0, None),
    ("2001:db8:6::1", ["-a", "bl.test"], 100, "2001:db8:6::1 is NOT listed in bl.test"),
    ("2001:db8:6::1", ["-R", "bl.test"], 100, "No TXTs for 2001:db8:6::1"),
    ("2001:db8:5::25", ["-a", "bl.test"], 0, None),
    ("2001:db8:5::25", ["-R", "bl.test"], 0, None),
    # A one-time hit lets the address through before the blocking rule.
    ("2001:db8:5::25", ["-C", "white.test", "-A", "bl.test"], 0, None),
    ("2001:db8:7::1", ["-C", "white.test", "-A", "bl.test"], 100,
     "2001:db8:7::1 is listed in bl.test"),
    # Filters and the list's own error codes as for IPv4.
    ("2001:db8:a::5", ["-A", "bl.test=" + FILTER], 100,
     "2001:db8:a::5 is listed in bl.test (127.0.0.5)"),
    ("2001:db8:a::3", ["-A", "bl.test=" + FILTER], 0, None),
    ("2001:db8:a::3", ["-a", "bl.test=" + FILTER], 100, "2001:db8:a::3 is NOT listed in bl.test"),
    ("2001:db8:9::1", ["-A", "bl.test"], 0, "warning"),
    ("2001:db8:9::1", ["-a", "bl.test"], 0, "warning"),
    # A v4-mapped relay is its IPv4 address.
    ("::ffff:192.0.2.7", ["-A", "bl.test"], 100, "192.0.2.7 is listed in bl.test"),
]


@pytest.mark.parametrize("addr, args, code, report", V6_CASES,
                         ids=["%s %s" % (c[0], " ".join(c[1])) for c in V6_CASES])
def test_list_answers_for_ipv6_relays(lists, ipsift, run, addr, args, code, report):
    result, log, other = sift(run, ipsift, ["-6"] + args, message(addr))
    assert result == code
    if report == "warning":
        assert other == ["ipsift: warning: DNS list lookups failed: bl.test\n"]
        assert ("list #1, A lookup in bl.test failed: list error code 127.255.255.254, server "
                + SERVER) in log
    else:
        assert other == (["ipsift[spam]: %s\n" % report] if report else [])
    expected = ipaddress.ip_address(addr)
    if expected.version == 6 and expected.ipv4_mapped:
        assert checked(log)[0] == str(expected.ipv4_mapped)
    else:
        assert checked(log)[0] == expected.compressed
        assert log[0].endswith(" " + nibbles(addr) + "." + args[1].split("=")[0])


# Rules files as tcprules builds them; IPv6 tcpserver writes a lone zero
# group as "::" (2001:db8::1:1:1:1:1 for 2001:db8:0:1:1:1:1:1).
RULES = [
    "2001:db8:5::25:deny",
    "2001:db8::1:1:1:1:1:deny",
    "2001:db8:1:1:1:1:1:::deny",
    "::1:1:1:1:1:1:1:deny",
    "2001:db8:0:2:2:2:2:2:deny",          # the RFC 5952 form of a lone zero group
    "2001:db8::2:allow",
    "192.0.2.7:deny",
    "198.51.100.:deny",
]


@pytest.mark.parametrize("default", [None, ":deny"])
@pytest.mark.parametrize("relay, verdict, verdict_by_default", [
    ("2001:db8:5::25", "blocked", "blocked"),
    ("2001:DB8:5:0:0:0:0:0025", "blocked", "blocked"),
    ("2001:db8:0:1:1:1:1:1", "blocked", "blocked"),
    ("2001:db8::1:1:1:1:1", "blocked", "blocked"),     # written as tcpserver writes it
    ("2001:db8:1:1:1:1:1:0", "blocked", "blocked"),
    ("0:1:1:1:1:1:1:1", "blocked", "blocked"),
    ("2001:db8:0:2:2:2:2:2", "blocked", "blocked"),
    ("2001:db8::2:2:2:2:2", "blocked", "blocked"),
    ("2001:db8::2", "allowed", "allowed"),
    ("2001:db8::3", "not listed", "blocked"),
    ("2001:db8:5::26", "not listed", "blocked"),       # no key a prefix of its text
    ("192.0.2.7", "blocked", "blocked"),
    ("198.51.100.9", "blocked", "blocked"),
    ("192.0.2.8", "not listed", "blocked"),
])
def test_rules_file_keys(ipsift, run, tmp_path, default, relay, verdict, verdict_by_default):
    rules = rules_cdb(tmp_path, RULES + ([default] if default else []))
    verdict = verdict_by_default if default else verdict
    r = run([ipsift, "-6", "-v", "-X", rules], message(relay))
    texts, other = split_stderr(r.stderr)
    text = ipaddress.ip_address(relay).compressed
    assert r.returncode == (100 if verdict == "blocked" else 0)
    assert [t for t in texts if not t.startswith("header: ")][:2] == [
        "checking: %s into %s" % (text, rules), "%s %s" % (text, verdict)]
    assert other == (["ipsift[spam]: %s is blocked (deny) in %s\n" % (text, rules)]
                     if verdict == "blocked" else [])


# tcpserver itself on the same rules file: the addresses it refuses are the
# relays ipsift blocks, the relay written as qmail-smtpd writes it, from the
# TCPREMOTEIP tcpserver hands over.
PEERS = ["2001:db8:5::25", "2001:db8:0:1:1:1:1:1", "2001:db8:1:1:1:1:1:0", "0:1:1:1:1:1:1:1",
         "2001:db8::2", "2001:db8::3", "2001:db8:0:0:1:0:0:1"]


@pytest.mark.parametrize("default", [None, ":deny"])
def test_rules_agree_with_tcpserver(ipsift, run, tmp_path, default):
    rules = rules_cdb(tmp_path, RULES + ([default] if default else []))
    with local_addresses(PEERS):
        plain, ruled = tcpserver_answers(PEERS, 2525), tcpserver_answers(PEERS, 2526, rules)
    for addr in PEERS:
        remote_ip, denied = plain[addr], ruled[addr] is None
        r = run([ipsift, "-6", "-q", "-X", rules], message(remote_ip))
        assert r.returncode == (100 if denied else 0), (addr, remote_ip, denied)
    # tcpserver writes the lone zero group its own way, and denies by it.
    assert (plain["2001:db8:0:1:1:1:1:1"], ruled["2001:db8:0:1:1:1:1:1"]) == (
        "2001:db8::1:1:1:1:1", None)


@pytest.mark.parametrize("ignored", [
    "2001:db8:5::25", "2001:DB8:5::25", "2001:db8:5:0:0:0:0:25",
    "2001:0db8:0005:0000:0000:0000:0000:0025", "2001:db8:5::0:25",
])
def test_ignore_list_compares_ipv6_addresses_as_bytes(ipsift, run, tmp_path, ignored):
    rules = rules_cdb(tmp_path, [":deny"])
    msg = INVOKED + received("2001:db8:5:0::25") + received("192.0.2.9") + b"\n"
    r = run([ipsift, "-6", "-v", "-x", ignored, "-X", rules], msg)
    texts, other = split_stderr(r.stderr)
    assert "skip IP: 2001:db8:5::25" in texts
    assert other == ["ipsift[spam]: 192.0.2.9 is blocked (deny) in %s\n" % rules]


@pytest.mark.parametrize("argument", ["2001:db8::25junk", "2001:db8::1::2", "1:2:3:4:5:6:7:8:9",
                                      "2001:db8::25 ", "fe80::1%lo", "[2001:db8::25]"])
def test_ignore_list_refuses_bad_ipv6_text(ipsift, run, argument):
    r = run([ipsift, "-x", argument, "-A", "127.0.0.2"], message("192.0.2.9"))
    assert (r.returncode, r.stderr) == (
        111, ("ipsift: fatal: unable to parse IP %s\n" % argument).encode())


PRIVATE = ["::1", "::", "fe80::1", "febf:ffff::1", "fc00::1", "fd12:3456::1"]
PUBLIC = ["fec0::1", "fe7f::1", "fbff::1", "fe00::1", "2001:db8:6::1", "::2"]


def test_private_ipv6_relays_passed_over(lists, ipsift, run):
    msg = INVOKED + b"".join(received(a) for a in PRIVATE + PUBLIC) + b"\n"
    code, log, other = sift(run, ipsift, ["-6", "-p", "-m", "-A", "bl.test"], msg)
    assert (code, other) == (0, [])
    assert [t for t in log if t.startswith("skip")] == ["skip private IP: " + a for a in PRIVATE]
    assert checked(log) == PUBLIC


# A mixed header: the IPv6 relay on top; an IPv4 hop with an address-literal
# HELO; a hop through a server on an IPv6 socket (a v4-mapped relay, an
# IPv6 HELO literal). A HELO literal is never a candidate; an IPv6 relay
# without -6 is a hop (-i counts it) that is not checked.
MIXED = (INVOKED + received("2001:db8:6::1", helo="mail.example.net")
         + received("192.0.2.9", helo="[198.51.100.9]")
         + received("bob@::ffff:198.51.100.2", helo="[2001:db8::9]") + b"Subject: x\n\n")


@pytest.mark.parametrize("args, order", [
    (["-m"], ["192.0.2.9", "198.51.100.2"]),
    (["-6", "-m"], ["2001:db8:6::1", "192.0.2.9", "198.51.100.2"]),
    (["-6"], ["2001:db8:6::1"]),
    ([], []),
    (["-6", "-i", "1"], ["192.0.2.9", "198.51.100.2"]),
    (["-6", "-i", "2"], ["198.51.100.2"]),
    (["-6", "-i", "3"], []),
    (["-i", "1"], ["192.0.2.9", "198.51.100.2"]),
])
def test_mixed_header_candidate_order(lists, ipsift, run, args, order):
    code, log, other = sift(run, ipsift, args + ["-A", "bl.test"], MIXED)
    assert checked(log) == order
    blocked = order[-1:] == ["198.51.100.2"]
    assert (code, other) == ((100, ["ipsift[spam]: 198.51.100.2 is listed in bl.test\n"])
                             if blocked else (0, []))


def test_records_carry_rfc5952_text(lists, ipsift, run, tmp_path):
    data = tmp_path / "data"
    env = {"DNSCACHEIP": SERVER}
    r = run([ipsift, "-6", "-L", str(data), "-A", "bl.test"], ON_TOP, env=env)
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: 2001:db8:5::25 is listed in bl.test\n")
    assert data.read_bytes() == b"2001:db8:5::25\n"

    box = mailbox.Maildir(str(tmp_path / "spam"), create=True)
    r = run_in(tmp_path, [ipsift, "-6", "-s", "-L", str(data), "-A", "bl.test", "./spam/"],
               ON_TOP, env=env)
    assert (r.returncode, r.stderr) == (
        99, b"ipsift[spam]: writing to ./spam/ (2001:db8:5::25 listed in bl.test)\n")
    assert data.read_bytes() == b"2001:db8:5::25\n" * 2
    (copy,) = list(box)
    assert copy["X-Spam"] == "yes"
    assert copy["X-Spam-Status"] == "2001:db8:5::25 is listed in bl.test"
    assert copy.as_bytes().endswith(ON_TOP)
    assert os.listdir(tmp_path / "spam" / "tmp") == []
