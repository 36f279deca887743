"""A list that lists its own test entry (RFC 5782 section 5: 127.0.0.1 for
IPv4, ::ffff:7f00:1 for IPv6, the name "invalid" for domains) is broken:
such a list, closed by its operator or serving a wildcard by mistake,
answers "listed" for every address. With a message's first question to a
list goes its test entry, once per message; when the list lists it, every
lookup under it has failed for the message: logged, warned on descriptor 2,
and never a block, an allow or a score. A test question that fails, or an
answer that lists nothing, changes nothing. Against the scriptable fake
server, and rbldnsd serving a zone that lists everything."""
import time

import pytest

from dnsservers import FakeDNS, Rbldnsd, skip_unless_rbldnsd
from ipsift_helpers import entries, message, nibbles, split_stderr

FAKE = "127.0.0.54"
RBLDNSD = "127.0.0.53"
RELAY = "192.0.2.7"
V6_RELAY = "2001:db8::25"
TEST4 = "1.0.0.127"
TEST6 = nibbles("::ffff:7f00:1")
SENDER = "bob@spammer.example"


def name(addr, zone):
    if ":" in addr:
        return nibbles(addr) + "." + zone
    return ".".join(reversed(addr.split("."))) + "." + zone


def broken(zone, n=1, entry="127.0.0.1"):
    return "list #%d, %s: lists its test entry %s, answers ignored" % (n, zone, entry)


def warned(*zones):
    return "ipsift: warning: DNS list lookups failed: %s\n" % ", ".join(zones)


def sift(run, args, msg, env=None):
    r = run(args, msg, env=dict({"DNSCACHEIP": FAKE, "SENDER": SENDER}, **(env or {})))
    texts, other = split_stderr(r.stderr)
    return r.returncode, [t for t in texts if not t.startswith("header: ")], other


# Everything listed: the relay, the sender's domain and the test entries.
LISTS_ALL = {
    name(RELAY, "all.fake"): [("A", "127.0.0.2"), ("TXT", "listed")],
    TEST4 + ".all.fake": [("A", "127.0.0.2"), ("TXT", "listed")],
    name(V6_RELAY, "all.fake"): [("A", "127.0.0.2")],
    TEST6 + ".all.fake": [("A", "127.0.0.2")],
    "spammer.example.all.fake": [("A", "127.0.0.2")],
    "invalid.all.fake": [("A", "127.0.0.2")],
    # Lists the relay with a code of a filter, its test entry with another.
    name(RELAY, "codes.fake"): [("A", "127.0.0.4")],
    TEST4 + ".codes.fake": [("A", "127.0.0.2")],
    # Lists the relay, and not its test entry.
    name(RELAY, "good.fake"): [("A", "127.0.0.2"), ("TXT", "listed in good")],
    "spammer.example.good.fake": [("A", "127.0.0.2")],
}


@pytest.fixture
def fake():
    with FakeDNS(FAKE, LISTS_ALL) as server:
        yield server


# Each rule would block the relay (192.0.2.7 listed, 192.0.2.9 not) if the
# list were sound.
@pytest.mark.parametrize("args, relay, exit_code", [
    (["-A", "all.fake"], RELAY, 0),
    (["-r", "all.fake"], RELAY, 0),
    (["-R", "all.fake"], "192.0.2.9", 0),
    (["-a", "all.fake"], "192.0.2.9", 0),
    # Whatever the filter says: the test entry's 127.0.0.2 is outside it.
    (["-A", "codes.fake=127.0.0.4"], RELAY, 0),
    (["-c", "-A", "all.fake"], RELAY, 1),
    (["-T", "1", "-A", "all.fake*1", "-r", "all.fake*1"], RELAY, 0),
    (["-T", "1", "-a", "all.fake*1"], "192.0.2.9", 0),
    (["-s", "-A", "all.fake", "SPAM"], RELAY, 0),
    (["-m", "-A", "all.fake", "-A", "all.fake"], RELAY, 0),
], ids=["-A", "-r", "-R", "-a", "filter", "-c", "score", "score-a", "delivery", "twice"])
def test_a_broken_list_never_blocks(fake, ipsift, run, tmp_path, args, relay, exit_code):
    spam = tmp_path / "spam"
    for part in ("tmp", "new", "cur"):
        (spam / part).mkdir(parents=True)
    args = [str(spam) + "/" if a == "SPAM" else a for a in args]
    zone = "codes.fake" if "codes.fake=127.0.0.4" in args else "all.fake"
    r = run([ipsift, "-v"] + args, message(relay), env={"DNSCACHEIP": FAKE})
    texts, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (exit_code, [warned(zone)])
    assert texts.count(broken(zone)) == 1
    assert not any(" record" in t for t in texts), "its answers are not even logged"
    assert list((spam / "new").iterdir()) == []


def test_the_entries_and_the_warning(fake, ipsift, run):
    # Each rule of the list fails; the next list decides, and the warning
    # names the broken one.
    code, texts, other = sift(run, [ipsift, "-v", "-A", "all.fake", "-r", "all.fake",
                                    "-A", "good.fake"], message(RELAY))
    assert (code, other) == (100, [warned("all.fake"),
                                   "ipsift[spam]: 192.0.2.7 is listed in good.fake\n"])
    assert texts == [
        "checking: " + name(RELAY, "all.fake"),
        broken("all.fake"),
        "checking: " + name(RELAY, "all.fake"),
        "checking: " + name(RELAY, "good.fake"),
        "list #3, good.fake: test entry 127.0.0.1 not listed",
        "list #3, A record: 127.0.0.2",
        "spam, exit code: 100",
    ]
    quiet = run([ipsift, "-q", "-A", "all.fake"], message(RELAY), env={"DNSCACHEIP": FAKE})
    assert (quiet.returncode, quiet.stderr) == (0, b"")


def test_the_test_goes_once_per_message_with_the_first_question(ipsift, run):
    # Three relays, two rules on the list: one test question, out before the
    # first answer comes back.
    relays = ["192.0.2.1", "192.0.2.2", "192.0.2.3"]
    delays = {name(relay, "slow.fake"): 0.3 for relay in relays}
    delays[TEST4 + ".slow.fake"] = 0.3
    with FakeDNS(FAKE, {}, delays=delays) as server:
        r = run([ipsift, "-v", "-m", "-A", "slow.fake", "-r", "slow.fake"], message(*relays),
                env={"DNSCACHEIP": FAKE})
        tests = [q for q in server.queries if q.name == TEST4 + ".slow.fake"]
        first = min(server.arrivals)
        test_at = server.arrivals[server.queries.index(tests[0])]
    texts, _ = split_stderr(r.stderr)
    assert r.returncode == 0
    assert [(q.qtype, q.transport) for q in tests] == [("A", "udp")]
    assert test_at - first < 0.3
    assert texts.count("list #1, slow.fake: test entry 127.0.0.1 not listed") == 1


def test_a_rule_waits_for_its_list_test(ipsift, run):
    # The relay's listing comes at once, the test entry's late: the listing
    # must not block (nor count toward the score) before the test is in.
    records = {name(RELAY, "late.fake"): [("A", "127.0.0.2")],
               TEST4 + ".late.fake": [("A", "127.0.0.2")]}
    with FakeDNS(FAKE, records, delays={TEST4 + ".late.fake": 0.3}):
        for args in (["-A", "late.fake"], ["-T", "1", "-A", "late.fake"]):
            r = run([ipsift] + args, message(RELAY), env={"DNSCACHEIP": FAKE})
            assert (r.returncode, r.stderr) == (0, warned("late.fake").encode()), args


def cname(target):
    return [("CNAME", target)]


# The test entry's answer as a relay's answer would be taken: only a
# listing breaks the list; the relay, which the list lists, is blocked.
TEST_ANSWERS = [
    ("error-code", {TEST4 + ".bl.fake": [("A", "127.255.255.254")]}, {},
     "lookup failed: list error code 127.255.255.254, server " + FAKE),
    ("outside-127", {TEST4 + ".bl.fake": [("A", "192.0.2.66")]}, {},
     "not listed (A record: 192.0.2.66, not a list answer)"),
    ("cname-to-nothing", {TEST4 + ".bl.fake": cname("nowhere.fake")}, {}, "not listed"),
    ("servfail", {}, {TEST4 + ".bl.fake": "servfail"},
     "lookup failed: server failure (RCODE 2), server " + FAKE),
    ("truncated-then-tcp-cut", {TEST4 + ".bl.fake": [("A", "127.0.0.2")]},
     {TEST4 + ".bl.fake": "tcp-close-early"}, "lookup failed: bad answer, server " + FAKE),
]


@pytest.mark.parametrize("records, behaviour, said",
                         [c[1:] for c in TEST_ANSWERS], ids=[c[0] for c in TEST_ANSWERS])
def test_a_test_answer_that_lists_nothing_changes_nothing(ipsift, run, records, behaviour,
                                                          said):
    records = dict(records, **{name(RELAY, "bl.fake"): [("A", "127.0.0.2")]})
    with FakeDNS(FAKE, records, behaviour=behaviour):
        code, texts, other = sift(run, [ipsift, "-v", "-A", "bl.fake"], message(RELAY))
    assert (code, other) == (100, ["ipsift[spam]: 192.0.2.7 is listed in bl.fake\n"])
    assert texts == ["checking: " + name(RELAY, "bl.fake"),
                     "list #1, bl.fake: test entry 127.0.0.1 " + said,
                     "list #1, A record: 127.0.0.2", "spam, exit code: 100"]


@pytest.mark.parametrize("records, behaviour", [
    # Truncated over UDP, listed over TCP.
    ({TEST4 + ".bl.fake": [("A", "127.0.0.2")]},
     {TEST4 + ".bl.fake": {"udp": "truncate", "tcp": "answer"}}),
    # A CNAME that leads to a listing.
    ({TEST4 + ".bl.fake": cname("there.fake") + [("A", "127.0.0.2", "there.fake")]}, {}),
], ids=["truncated-then-tcp", "cname-to-a-listing"])
def test_a_listing_however_it_comes_breaks_the_list(ipsift, run, records, behaviour):
    records = dict(records, **{name(RELAY, "bl.fake"): [("A", "127.0.0.2")]})
    with FakeDNS(FAKE, records, behaviour=behaviour):
        code, texts, other = sift(run, [ipsift, "-v", "-A", "bl.fake"], message(RELAY))
    assert (code, other) == (0, [warned("bl.fake")])
    assert broken("bl.fake") in texts


@pytest.mark.slow
def test_a_silent_test_question_changes_nothing(ipsift, run):
    # The list answers the relay but never its test entry: once the time
    # budget is used up the test has failed, and the listing blocks.
    records = {name(RELAY, "bl.fake"): [("A", "127.0.0.2")]}
    with FakeDNS(FAKE, records, behaviour={TEST4 + ".bl.fake": "silent"}):
        start = time.monotonic()
        code, texts, other = sift(run, [ipsift, "-v", "-w", "1", "-A", "bl.fake"],
                                  message(RELAY))
        took = time.monotonic() - start
    assert (code, other) == (100, ["ipsift[spam]: 192.0.2.7 is listed in bl.fake\n"])
    assert "list #1, bl.fake: test entry 127.0.0.1 lookup failed: time budget used up, " \
           "server " + FAKE in texts
    assert took < 1.6


def test_each_kind_of_subject_has_its_test(fake, ipsift, run):
    # An IPv6 relay is tested with ::ffff:7f00:1, the sender's domain with
    # "invalid": the list lists both, and is broken for both.
    code, texts, other = sift(run, [ipsift, "-v", "-6", "-A", "all.fake", "-d", "all.fake",
                                    "-d", "good.fake"],
                              message(V6_RELAY))
    assert (code, other) == (100, [
        warned("all.fake"), "ipsift[spam]: sender domain spammer.example is listed in good.fake\n"])
    assert broken("all.fake", 1, "::ffff:7f00:1") in texts
    assert broken("all.fake", 2, "invalid") in texts
    assert "list #3, good.fake: test entry invalid not listed" in texts


def test_a_list_broken_for_ipv6_still_answers_for_ipv4(ipsift, run):
    records = {name(V6_RELAY, "bl.fake"): [("A", "127.0.0.2")],
               TEST6 + ".bl.fake": [("A", "127.0.0.2")],
               name(RELAY, "bl.fake"): [("A", "127.0.0.2")]}
    with FakeDNS(FAKE, records):
        code, texts, other = sift(run, [ipsift, "-v", "-6", "-m", "-A", "bl.fake"],
                                  message(V6_RELAY, RELAY))
    assert (code, other) == (100, [warned("bl.fake"),
                                   "ipsift[spam]: 192.0.2.7 is listed in bl.fake\n"])
    assert texts[1:2] == [broken("bl.fake", 1, "::ffff:7f00:1")]
    assert "list #1, bl.fake: test entry 127.0.0.1 not listed" in texts


def test_the_verdict_line_and_the_rules_file(fake, ipsift, run, tmp_path):
    # A rules file's deny is not touched by a broken list.
    from ipsift_helpers import rules_cdb
    log = tmp_path / "log"
    r = run([ipsift, "-l", str(log), "-A", "all.fake"], message(RELAY), env={"DNSCACHEIP": FAKE})
    verdict = entries(log.read_bytes(), verdicts=True)[-1]
    assert r.returncode == 0
    assert verdict.startswith("verdict not-blocked exit=0 relay=192.0.2.7 ")
    cdb = rules_cdb(tmp_path, [RELAY + ":deny"])
    r = run([ipsift, "-X", cdb, "-A", "all.fake"], message(RELAY), env={"DNSCACHEIP": FAKE})
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: 192.0.2.7 is blocked (deny) in " + cdb.encode() + b"\n")


def test_try_shows_the_test_answer(fake, ipsift, run):
    r = run([ipsift, "-t", RELAY, "-A", "all.fake", "-A", "good.fake"], None,
            env={"DNSCACHEIP": FAKE})
    texts, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (100, [warned("all.fake"),
                                           "ipsift[spam]: 192.0.2.7 is listed in good.fake\n"])
    assert texts == ["checking: " + name(RELAY, "all.fake"), broken("all.fake"),
                     "checking: " + name(RELAY, "good.fake"),
                     "list #2, good.fake: test entry 127.0.0.1 not listed",
                     "list #2, A record: 127.0.0.2", "spam, exit code: 100"]


# rbldnsd serving zones that list everything: a /0 entry, as a closed list
# or a mistake serves it.
ZONES = {
    "all4.test": ("ip4trie", ["0.0.0.0/0 :127.0.0.2:listed everything"]),
    "all6.test": ("ip6trie", ["::/0 :127.0.0.2:listed everything"]),
    "alld.test": ("dnset", [".invalid :127.0.0.2:listed", ".example :127.0.0.2:listed"]),
    "bl.test": ["192.0.2.7 :127.0.0.2:listed in bl.test"],
}


@pytest.fixture(scope="module")
def lists():
    skip_unless_rbldnsd()
    with Rbldnsd(RBLDNSD, ZONES) as server:
        yield server


@pytest.mark.parametrize("args, addrs, zone, entry", [
    (["-A", "all4.test"], [RELAY], "all4.test", "127.0.0.1"),
    (["-r", "all4.test"], [RELAY], "all4.test", "127.0.0.1"),
    (["-6", "-A", "all6.test"], [V6_RELAY], "all6.test", "::ffff:7f00:1"),
    (["-A", "bl.test", "-d", "alld.test"], ["192.0.2.9"], "alld.test", "invalid"),
], ids=["ip4trie-A", "ip4trie-r", "ip6trie", "dnset"])
def test_rbldnsd_zone_that_lists_everything(lists, ipsift, run, args, addrs, zone, entry):
    env = {"DNSCACHEIP": RBLDNSD, "SENDER": "bob@spammer.example"}
    for mode, exit_code in (([], 0), (["-c"], 1), (["-T", "1"], 0)):
        r = run([ipsift, "-v"] + mode + args, message(*addrs), env=env)
        texts, other = split_stderr(r.stderr)
        assert (r.returncode, other) == (exit_code, [warned(zone)]), mode
        number = 2 if "-d" in args else 1
        assert broken(zone, number, entry) in texts


def test_rbldnsd_list_that_lists_no_test_entry(lists, ipsift, run):
    r = run([ipsift, "-v", "-A", "bl.test"], message(RELAY), env={"DNSCACHEIP": RBLDNSD})
    texts, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (100, ["ipsift[spam]: 192.0.2.7 is listed in bl.test\n"])
    assert "list #1, bl.test: test entry 127.0.0.1 not listed" in texts
