"""Score mode (-T and rule weights), the sender's domain (-d), the verdict
line that ends every message's log, and trying a configuration (-t).

Lists are served by rbldnsd where a real list server is needed, and by the
fake server where answers must come late and in scrambled order."""
import random
import re

import pytest

from dnsservers import FakeDNS, Rbldnsd, skip_unless_rbldnsd
from ipsift_helpers import INVOKED, entries, message, received, rules_cdb, run_in, split_stderr

SERVER = "127.0.0.58"
FAKE = "127.0.0.59"
ENV = {"DNSCACHEIP": SERVER}

# zen: a multi-code list; bl and spam: plain lists; allow: a list of good
# senders; dbl: a domain list.
ZONES = {
    "zen.test": ["192.0.2.4 :127.0.0.4:policy", "192.0.2.10 :127.0.0.10:pbl",
                 "192.0.2.2 :127.0.0.2:sbl"],
    "bl.test": ["192.0.2.4 :127.0.0.2:on bl", "192.0.2.5 :127.0.0.2:on bl",
                "192.0.2.10 :127.0.0.2:on bl"],
    "spam.test": ["192.0.2.5 :127.0.0.2:spam", "192.0.2.6 :127.0.0.2:spam"],
    "allow.test": ["192.0.2.5 :127.0.0.2:known good"],
    "dbl.test": ("dnset", ["spammer.example :127.0.1.2:bad domain",
                           "also-bad.example :127.0.1.3:bad"]),
}


@pytest.fixture(scope="module")
def lists():
    skip_unless_rbldnsd()
    with Rbldnsd(SERVER, ZONES) as server:
        yield server


def sift(run, ipsift, args, msg, env=None):
    r = run([ipsift, "-v"] + args, msg, env=dict(ENV, **(env or {})))
    texts, other = split_stderr(r.stderr)
    return r.returncode, texts, other


# (options, relays, exit code, report line or None)
SCORES = [
    # Three block lists and an allow list with a negative weight.
    (["-T", "3", "-A", "zen.test=127.0.0.2-127.0.0.9*2", "-A", "bl.test", "-A", "spam.test",
      "-A", "allow.test*-2"], ["192.0.2.4"], 100,
     "192.0.2.4 scored 3 of 3: zen.test (127.0.0.4) *2, bl.test *1"),
    # The allow list outweighs the two lists that agree.
    (["-T", "3", "-A", "zen.test=127.0.0.2-127.0.0.9*2", "-A", "bl.test", "-A", "spam.test",
      "-A", "allow.test*-2"], ["192.0.2.5"], 0, None),
    # A code outside the filter counts nothing: one list alone is too few.
    (["-T", "2", "-A", "zen.test=127.0.0.2-127.0.0.9", "-A", "bl.test"], ["192.0.2.10"], 0, None),
    (["-T", "2", "-A", "zen.test", "-A", "bl.test"], ["192.0.2.10"], 100,
     "192.0.2.10 scored 2 of 2: zen.test *1, bl.test *1"),
    # Without -m only the first relay counts; with -m each rule once, the
    # report naming the first relay a counted rule listed.
    (["-T", "2", "-A", "bl.test", "-A", "spam.test"], ["192.0.2.4", "192.0.2.6"], 0, None),
    (["-m", "-T", "2", "-A", "bl.test", "-A", "spam.test"], ["192.0.2.4", "192.0.2.6"], 100,
     "192.0.2.4 scored 2 of 2: bl.test *1, spam.test *1"),
    # (-q: a threshold out of the weights' reach is warned about.)
    (["-q", "-m", "-T", "2", "-A", "bl.test*1"], ["192.0.2.4", "192.0.2.5"], 0, None),
    # A reverted rule hits on "not listed"; a TXT rule on its text.
    (["-T", "2", "-a", "spam.test", "-r", "bl.test"], ["192.0.2.4"], 100,
     "192.0.2.4 scored 2 of 2: spam.test *1, bl.test *1"),
    # A one-time hit ends the message not blocked, whatever the score.
    (["-T", "1", "-A", "bl.test*5", "-C", "allow.test"], ["192.0.2.5"], 0, None),
    # A threshold of 0 or below blocks what no negative rule pulls under it.
    (["-T", "0", "-A", "allow.test*-1"], ["192.0.2.9"], 100, "192.0.2.9 scored 0 of 0"),
    (["-T", "0", "-A", "allow.test*-1"], ["192.0.2.5"], 0, None),
]


@pytest.mark.parametrize("args, relays, code, report", SCORES)
def test_weighted_configurations(lists, ipsift, run, tmp_path, args, relays, code, report):
    data = tmp_path / "data"
    r = run([ipsift, "-L", str(data)] + args, message(*relays), env=ENV)
    assert (r.returncode, r.stderr) == (
        code, b"ipsift[spam]: %s\n" % report.encode() if report else b"")
    # The -L file gets the first relay a counted rule listed: none when no
    # rule counted (a threshold of 0 reached with nothing).
    blocked = re.match(r"^([0-9.]+) scored .*: ", report) if report else None
    assert data.read_text() == (blocked.group(1) + "\n" if blocked else "")


def test_score_in_delivery_mode_names_it_in_the_report_and_the_spam_status(
        lists, ipsift, tmp_path):
    import mailbox
    import subprocess
    for sub in ("tmp", "new", "cur"):
        (tmp_path / "spam" / sub).mkdir(parents=True)
    msg = message("192.0.2.4")
    args = [ipsift, "-s", "-T", "2", "-A", "zen.test=127.0.0.4*2", "./spam/"]
    r = run_in(tmp_path, args, msg, env={"DNSCACHEIP": SERVER})
    assert (r.returncode, r.stderr) == (
        99, b"ipsift[spam]: writing to ./spam/ (192.0.2.4 scored 2 of 2: zen.test (127.0.0.4)"
            b" *2)\n")
    [copy] = [bytes(m) for m in mailbox.Maildir(str(tmp_path / "spam"), factory=None)]
    assert b"X-Spam-Status: 192.0.2.4 scored 2 of 2: zen.test (127.0.0.4) *2\n" in copy
    # The log names the score as the report line does.
    r = run_in(tmp_path, args[:1] + ["-l", "log", "-q"] + args[1:], msg,
               env={"DNSCACHEIP": SERVER})
    assert (r.returncode, r.stderr) == (99, b"")
    assert entries((tmp_path / "log").read_bytes())[-2:] == [
        "192.0.2.4 scored 2 of 2: zen.test (127.0.0.4) *2", "spam, writing to ./spam/"]


def test_a_lower_bound_in_the_spam_status(ipsift, tmp_path):
    import mailbox
    for sub in ("tmp", "new", "cur"):
        (tmp_path / "spam" / sub).mkdir(parents=True)
    with FakeDNS(FAKE, {"7.2.0.192.a.fake": [("A", "127.0.0.2")]},
                 behaviour={"7.2.0.192.dead.fake": "silent"}):
        r = run_in(tmp_path, [ipsift, "-s", "-T", "2", "-A", "a.fake*2", "-A", "dead.fake",
                              "./spam/"], message("192.0.2.7"), env={"DNSCACHEIP": FAKE},
                   timeout=10)
    assert (r.returncode, r.stderr) == (
        99, b"ipsift[spam]: writing to ./spam/ (192.0.2.7 scored 2+ of 2: a.fake *2)\n")
    [copy] = [bytes(m) for m in mailbox.Maildir(str(tmp_path / "spam"), factory=None)]
    assert b"X-Spam-Status: 192.0.2.7 scored 2+ of 2: a.fake *2\n" in copy


def scramble(names, seed):
    rng = random.Random(seed)
    return {n: rng.choice([0, 0.05, 0.15, 0.3]) for n in names}


def model_verdict(threshold, rules, hits, relays, check_all):
    """Waiting for every answer: each rule counts once, -C ends not blocked."""
    score, counted = 0, set()
    for relay in relays if check_all else relays[:1]:
        for option, zone, weight in rules:
            hit = (relay, zone) in hits
            if option == "-C":
                if hit:
                    return 0
                continue
            if (option, zone) in counted:
                continue
            if (option == "-A" and hit) or (option == "-a" and not hit):
                counted.add((option, zone))
                score += weight
    return 100 if score >= threshold else 0


def test_early_decision_equals_waiting_for_every_answer(ipsift, run):
    # Answers come late and in scrambled order, some never: whatever the
    # order, the verdict is that of waiting for all of them.
    relays = ["192.0.2.%d" % i for i in range(1, 4)]
    rules = [("-A", "a.fake", 2), ("-A", "b.fake", 1), ("-a", "c.fake", 1),
             ("-A", "d.fake", -2), ("-C", "e.fake", 0)]
    rng = random.Random(5)
    checked = 0
    for round_ in range(24):
        hits = {(r, z) for r in relays for _, z, _ in rules if rng.random() < 0.35}
        threshold = rng.choice([1, 2, 3])
        check_all = rng.random() < 0.7
        records = {".".join(reversed(r.split("."))) + "." + z: [("A", "127.0.0.2")]
                   for r, z in hits}
        names = [".".join(reversed(r.split("."))) + "." + z for r in relays for _, z, _ in rules]
        args = [ipsift, "-T", str(threshold)] + (["-m"] if check_all else [])
        for option, zone, weight in rules:
            args += [option, zone + ("*%d" % weight if option != "-C" else "")]
        with FakeDNS(FAKE, records, delays=scramble(names, round_)):
            r = run(args, message(*relays), env={"DNSCACHEIP": FAKE})
        assert r.returncode == model_verdict(threshold, rules, hits, relays, check_all), round_
        checked += r.returncode == 100
    assert 0 < checked < 24


def test_a_dead_list_is_not_waited_for_once_the_score_is_reached(ipsift, run, tmp_path):
    # Two lists agree at once; the third never answers and cannot change
    # the verdict: the run does not wait out its timeouts. The score says
    # that it is a lower bound.
    records = {"7.2.0.192.a.fake": [("A", "127.0.0.2")], "7.2.0.192.b.fake": [("A", "127.0.0.2")]}
    log = tmp_path / "log"
    with FakeDNS(FAKE, records, behaviour={"7.2.0.192.dead.fake": "silent"}):
        r = run([ipsift, "-l", str(log), "-T", "2", "-A", "dead.fake", "-A", "a.fake", "-A",
                 "b.fake"], message("192.0.2.7"), env={"DNSCACHEIP": FAKE}, timeout=10)
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: 192.0.2.7 scored 2+ of 2: a.fake *1, b.fake *1\n")
    got = verdict_of(log.read_bytes())
    assert got[3:6] == ("score:a.fake=127.0.0.2*1,b.fake=127.0.0.2*1", "-", "2+/2")
    assert entries(log.read_bytes())[-2:] == ["192.0.2.7 scored 2+ of 2: a.fake *1, b.fake *1",
                                              "spam, exit code: 100"]


# Decided while a list never answers: the sum is what is sure, the negative
# weights still out taken off, and "+" says that more may have come.
@pytest.mark.parametrize("rules, threshold, code, score, by", [
    # Blocked: the dead list could only add.
    ([("a.fake", 2), ("dead.fake", 1)], 2, 100, "2+/2", "score:a.fake=127.0.0.2*2"),
    # Blocked: the dead list could take 1 off, and 1 still reaches 1.
    ([("a.fake", 2), ("dead.fake", -1)], 1, 100, "1+/1", "score:a.fake=127.0.0.2*2"),
    # Not blocked: the dead list could not lift 0 to 3.
    ([("n.fake", 2), ("dead.fake", 1)], 3, 0, "0+/3", "score:none"),
    # Not blocked before any answer came: 2 could never reach 3, and the
    # dead list could take 1 off.
    ([("a.fake", 2), ("dead.fake", -1)], 3, 0, "-1+/3", "score:none"),
    # Every answer in: the sum is whole.
    ([("a.fake", 2), ("n.fake", -1)], 2, 100, "2/2", "score:a.fake=127.0.0.2*2"),
], ids=["blocked", "blocked-negative-out", "not-blocked", "not-blocked-negative-out", "whole"])
def test_a_score_decided_early_is_a_lower_bound(ipsift, run, tmp_path, rules, threshold, code,
                                                score, by):
    log = tmp_path / "log"
    args = [ipsift, "-l", str(log), "-T", str(threshold)]
    for zone, weight in rules:
        args += ["-A", "%s*%d" % (zone, weight)]
    with FakeDNS(FAKE, {"7.2.0.192.a.fake": [("A", "127.0.0.2")]},
                 behaviour={"7.2.0.192.dead.fake": "silent"}):
        r = run(args, message("192.0.2.7"), env={"DNSCACHEIP": FAKE}, timeout=10)
    assert r.returncode == code
    got = verdict_of(log.read_bytes())
    assert (got[3], got[5]) == (by, score)
    if code == 100:
        assert r.stderr == b"ipsift[spam]: 192.0.2.7 scored %s of %d: a.fake *2\n" % (
            score.split("/")[0].encode(), threshold)


@pytest.mark.parametrize("args, text", [
    (["-A", "zen.test*"], b"ipsift: fatal: bad weight in zen.test*\n"),
    (["-A", "zen.test*x"], b"ipsift: fatal: bad weight in zen.test*x\n"),
    (["-A", "zen.test*101"], b"ipsift: fatal: bad weight in zen.test*101\n"),
    (["-A", "zen.test*-101"], b"ipsift: fatal: bad weight in zen.test*-101\n"),
    (["-A", "zen.test**2"], b"ipsift: fatal: bad weight in zen.test**2\n"),
    (["-A", "zen.test*2*2"], b"ipsift: fatal: bad weight in zen.test*2*2\n"),
    (["-A", "zen.test*+2"], b"ipsift: fatal: bad weight in zen.test*+2\n"),
    (["-A", "=*2"], b"ipsift: fatal: bad answer codes in =*2\n"),
    (["-A", "zen.test=*2"], b"ipsift: fatal: bad answer codes in zen.test=*2\n"),
    (["-r", "*2"], b"ipsift: fatal: bad zone *2: empty zone\n"),
    (["-C", "zen.test*2"], b"ipsift: fatal: bad weight in zen.test*2: a -C rule takes none\n"),
    (["-T", "junk", "-A", "zen.test"], b"ipsift: fatal: bad threshold junk\n"),
    (["-T", "1001", "-A", "zen.test"], b"ipsift: fatal: bad threshold 1001\n"),
    (["-T", "-1001", "-A", "zen.test"], b"ipsift: fatal: bad threshold -1001\n"),
    (["-T", "", "-A", "zen.test"], b"ipsift: fatal: bad threshold \n"),
    (["-A", "zen.test*2"], b"ipsift: fatal: a rule's weight needs -T\n"),
    (["-T", "2", "-X", "rules.cdb"], b"ipsift: fatal: -T needs one or more list rules\n"),
    (["-t", "192.0.2.300", "-A", "zen.test"], b"ipsift: fatal: unable to parse IP 192.0.2.300\n"),
    (["-t", "2001:db8::1", "-A", "zen.test"], b"ipsift: fatal: unable to parse IP 2001:db8::1\n"),
    (["-t", "192.0.2.1", "-A", "zen.test", "./spam/"],
     b"ipsift: fatal: -t checks an address, not a message: no dir\n"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_refused_at_start(ipsift, run, args, text):
    r = run([ipsift] + args, message("192.0.2.7"))
    assert (r.returncode, r.stderr) == (111, text)


@pytest.mark.parametrize("args, code", [
    # Nothing is checked, so the score is 0: a threshold of 0 or below is
    # reached.
    (["-T", "-1000", "-A", "z.test*-100"], 100), (["-T", "1000", "-A", "z.test*100"], 0),
    (["-T", "3", "-A", "z.test=127.0.0.2,127.0.0.4-127.0.0.7*3"], 0),
    (["-T", "1", "-d", "z.test*0"], 0),
])
def test_weights_and_thresholds_accepted(ipsift, run, args, code):
    r = run([ipsift, "-q"] + args, b"Subject: no relay\n\n")
    assert (r.returncode, r.stderr) == (code, b"")


# The sender's domain.

@pytest.mark.parametrize("sender, why", [
    ("", "empty sender"),
    ("#@[]", "empty sender"),
    ("postmaster", "no domain in the sender"),
    ("bob@[192.0.2.1]", "address literal"),
    ("bob@spam mer.example", "not a domain name"),
    ("bob@spammer..example", "not a domain name"),
    ("bob@" + "a" * 64 + ".example", "not a domain name"),
    ("bob@sp\x01ammer.example", "not a domain name"),
    ("x" * 10000 + "@" + "a." * 200 + "example", "not a domain name"),
    ("a@b@c@@@" + "@" * 500, "not a domain name"),
], ids=["empty", "bounce", "no-at", "literal", "blank", "empty-label", "long-label",
        "control", "10-kb", "many-at"])
def test_sender_domains_not_checked(lists, ipsift, run, sender, why):
    code, texts, other = sift(run, ipsift, ["-d", "dbl.test"], message("192.0.2.9"),
                              env={"SENDER": sender})
    assert (code, other) == (0, [])
    assert "sender domain not checked: " + why in texts
    assert not [t for t in texts if ".dbl.test" in t]


@pytest.mark.parametrize("sender, code, report", [
    ("bob@Spammer.EXAMPLE.", 100, "sender domain spammer.example is listed in dbl.test"),
    ("bob@good.example", 0, None),
    ("x@y@also-bad.example", 100, "sender domain also-bad.example is listed in dbl.test"),
])
def test_sender_domain_lists(lists, ipsift, run, sender, code, report):
    code_, texts, other = sift(run, ipsift, ["-d", "dbl.test"], message("192.0.2.9"),
                               env={"SENDER": sender})
    assert (code_, other) == (code, ["ipsift[spam]: %s\n" % report] if report else [])


def test_sender_domain_after_the_relays_and_with_its_filter(lists, ipsift, run):
    # A listed relay decides first; an unlisted one leaves it to -d, whose
    # filter names the code that counted.
    env = {"SENDER": "bob@spammer.example"}
    code, texts, other = sift(run, ipsift, ["-A", "bl.test", "-d", "dbl.test=127.0.1.2"],
                              message("192.0.2.4"), env=env)
    assert (code, other) == (100, ["ipsift[spam]: 192.0.2.4 is listed in bl.test\n"])
    assert not [t for t in texts if "dbl.test" in t]
    code, texts, other = sift(run, ipsift, ["-A", "bl.test", "-d", "dbl.test=127.0.1.2"],
                              message("192.0.2.9"), env=env)
    assert (code, other) == (
        100, ["ipsift[spam]: sender domain spammer.example is listed in dbl.test (127.0.1.2)\n"])
    at = texts.index("checking: spammer.example.dbl.test")
    assert texts[at + 1:at + 3] == ["list #2, dbl.test: test entry invalid not listed",
                                    "list #2, A record: 127.0.1.2, in 127.0.1.2"]


def test_a_block_by_the_sender_domain_names_no_relay(lists, ipsift, run, tmp_path):
    # The -L file gets the addresses of blocked relays: a domain is none.
    data = tmp_path / "data"
    env = dict(ENV, SENDER="bob@spammer.example")
    r = run([ipsift, "-L", str(data), "-A", "bl.test", "-d", "dbl.test"], message("192.0.2.9"),
            env=env)
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: sender domain spammer.example is listed in dbl.test\n")
    assert data.read_text() == ""
    r = run([ipsift, "-L", str(data), "-T", "1", "-A", "bl.test", "-d", "dbl.test"],
            message("192.0.2.9"), env=env)
    # Decided as soon as the domain's answer came: bl's may still be out.
    assert r.returncode == 100
    assert re.fullmatch(rb"ipsift\[spam\]: sender domain spammer.example scored 1\+? of 1: "
                        rb"dbl.test \*1\n", r.stderr), r.stderr
    assert data.read_text() == ""


def test_a_threshold_nothing_has_to_reach(ipsift, run):
    # A score of 0 reaches a threshold of 0: the report names the relay the
    # message came by, or the message when it had none.
    r = run([ipsift, "-T", "0", "-A", "127.0.0.2*-1"], b"Subject: no relay\n\n")
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: the message scored 0 of 0\n")


def test_sender_domain_counts_in_the_score(lists, ipsift, run):
    r = run([ipsift, "-T", "3", "-A", "bl.test*1", "-d", "dbl.test*2"], message("192.0.2.4"),
            env=dict(ENV, SENDER="bob@spammer.example"))
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: 192.0.2.4 scored 3 of 3: bl.test *1, dbl.test *2\n")


def test_sender_domain_goes_out_with_the_relay_lookups(ipsift, run):
    # Both questions, and both lists' test entries, are out before either
    # answer comes back.
    with FakeDNS(FAKE, {}, delays={"7.2.0.192.bl.fake": 0.3, "spammer.example.dbl.fake": 0.3}) as s:
        r = run([ipsift, "-A", "bl.fake", "-d", "dbl.fake"], message("192.0.2.7"),
                env={"DNSCACHEIP": FAKE, "SENDER": "bob@spammer.example"})
        asked = sorted(q.name for q in s.queries)
        arrivals = s.arrivals
    assert r.returncode == 0
    assert asked == ["1.0.0.127.bl.fake", "7.2.0.192.bl.fake", "invalid.dbl.fake",
                     "spammer.example.dbl.fake"]
    assert max(arrivals) - min(arrivals) < 0.3


# The verdict line.

VERDICT = re.compile(
    r"^verdict (blocked|not-blocked|temporary-failure) exit=(\d+) relay=(\S+) by=(\S+) "
    r"code=(\S+) score=(\S+) sender=(\S+) recipient=(\S+) message-id=(\S+) file=(\S+) "
    r"dns-ms=(\d+)$")


def verdict_of(log_bytes):
    texts = entries(log_bytes, verdicts=True)
    m = VERDICT.match(texts[-1])
    assert m, texts[-1]
    return m.groups()


MID_MESSAGE = (INVOKED + received("192.0.2.4") + b"Message-ID:\n <mid.1@x.example>\n"
               b"Subject: s\n\nbody\n")


@pytest.mark.parametrize("args, env, fields", [
    (["-A", "zen.test=127.0.0.4"], {},
     ("blocked", "100", "192.0.2.4", "list:zen.test", "127.0.0.4", "-")),
    # The code of the answer that decided, with or without a filter; a TXT
    # rule's is that of the A answer of its name.
    (["-c", "-A", "bl.test"], {},
     ("blocked", "0", "192.0.2.4", "list:bl.test", "127.0.0.2", "-")),
    (["-r", "zen.test"], {}, ("blocked", "100", "192.0.2.4", "list:zen.test", "127.0.0.4", "-")),
    (["-a", "spam.test"], {}, ("blocked", "100", "192.0.2.4", "list:spam.test", "-", "-")),
    (["-A", "spam.test"], {}, ("not-blocked", "0", "192.0.2.4", "none", "-", "-")),
    (["-C", "bl.test", "-A", "zen.test"], {},
     ("not-blocked", "0", "192.0.2.4", "allow:bl.test", "127.0.0.2", "-")),
    (["-T", "2", "-A", "bl.test", "-A", "zen.test"], {},
     ("blocked", "100", "192.0.2.4", "score:bl.test=127.0.0.2*1,zen.test=127.0.0.4*1", "-",
      "2/2")),
    (["-T", "1", "-A", "spam.test"], {}, ("not-blocked", "0", "192.0.2.4", "score:none", "-", "0/1")),
    (["-T", "-2", "-a", "spam.test*-3"], {},
     ("not-blocked", "0", "192.0.2.4", "score:spam.test*-3", "-", "-3/-2")),
    (["-d", "dbl.test"], {"SENDER": "bob@spammer.example"},
     ("blocked", "100", "192.0.2.4", "domain:dbl.test", "127.0.1.2", "-")),
], ids=["filter", "code", "txt", "absence", "none", "allow", "score", "score-none",
        "score-negative", "domain"])
def test_verdict_line_fields(lists, ipsift, run, tmp_path, args, env, fields):
    log = tmp_path / "log"
    env = dict({"SENDER": "bob@sender.example", "RECIPIENT": "user@site.example"}, **env)
    r = run([ipsift, "-l", str(log)] + args, MID_MESSAGE, env=dict(ENV, **env))
    got = verdict_of(log.read_bytes())
    assert got[:6] == fields
    assert got[6:10] == (env["SENDER"], "user@site.example", "<mid.1@x.example>", "-")
    assert r.returncode == int(fields[1])


@pytest.mark.parametrize("args, code, score", [
    (["-T", "-1", "-A", "127.0.0.2*-1"], 100, "-1/-1"),
    (["-T", "-2", "-a", "127.0.0.2*-3"], 100, "0/-2"),
    (["-T", "-3", "-A", "127.0.0.2*-5"], 0, "-5/-3"),
    (["-T", "2", "-A", "127.0.0.2*3"], 100, "3/2"),
])
def test_verdict_line_scores_keep_their_signs(ipsift, run, tmp_path, args, code, score):
    # A zone of digits and dots answers without DNS: -A lists every relay.
    log = tmp_path / "log"
    r = run([ipsift, "-l", str(log)] + args, MID_MESSAGE)
    assert r.returncode == code
    assert verdict_of(log.read_bytes())[5] == score


# Nothing decided: why, in by=.
UNREADABLE = (b"Received: from mail.example.net ([192.0.2.66] helo=x()\n"
              b"\tby mx.example.org with esmtp (Exim 4.96)\n"
              b"\tid 1tSgAB-000ABC-2x; Tue, 31 Dec 2026 05:00:00 +0000\n")
NO_RELAY = b"Received: from localhost by mx.example.org with local; 31 Dec 2026 05:00:00 -0000\n"
SUBMITTED = (b"Received: from [192.168.1.2] (dsl.example.net [203.0.113.5])\n"
             b"\t(Authenticated sender: joe)\n"
             b"\tby smtp.example.net (Postfix) with ESMTPSA id 1F2D84BE6E0E;\n"
             b"\tTue, 31 Dec 2026 05:00:00 +0000 (UTC)\n")


@pytest.mark.parametrize("args, msg, relay, by", [
    ([], message("192.0.2.9"), "192.0.2.9", "none"),
    ([], INVOKED + b"Subject: s\n\n", "-", "no-relay"),
    (["-x", "192.0.2.9"], message("192.0.2.9"), "-", "passed-over"),
    (["-p", "-i", "1"], message("10.0.0.1", "192.0.2.9"), "-", "passed-over"),
    ([], message("2001:db8::25", "192.0.2.9"), "2001:db8::25", "ipv6-unchecked"),
    (["-m"], message("2001:db8::25", "2001:db8::26"), "2001:db8::25", "ipv6-unchecked"),
    (["-m"], message("2001:db8::25", "192.0.2.9"), "192.0.2.9", "none"),
    ([], INVOKED + SUBMITTED + b"\n", "203.0.113.5", "authenticated:ESMTPSA"),
    ([], INVOKED + NO_RELAY + SUBMITTED + b"\n", "203.0.113.5", "authenticated:ESMTPSA"),
    (["-m"], INVOKED + received("192.0.2.9") + SUBMITTED + b"\n", "192.0.2.9", "none"),
    # A field no writer's shape explains: its readings are checked.
    ([], INVOKED + UNREADABLE + received("192.0.2.9") + b"\n", "192.0.2.66", "none"),
    (["-T", "1"], message("2001:db8::25"), "2001:db8::25", "score:ipv6-unchecked"),
], ids=["clean", "no-relay", "ignored", "private-and-skipped", "ipv6", "ipv6-m",
        "ipv6-then-v4", "authenticated", "authenticated-below-no-relay", "authenticated-below",
        "unknown-shape", "score-ipv6"])
def test_verdict_line_says_why_nothing_decided(lists, ipsift, run, tmp_path, args, msg, relay,
                                               by):
    log = tmp_path / "log"
    r = run([ipsift, "-l", str(log), "-A", "spam.test"] + args, msg, env=ENV)
    assert r.returncode == 0
    got = verdict_of(log.read_bytes())
    assert got[:5] == ("not-blocked", "0", relay, by, "-")


def test_verdict_line_names_the_lists_that_failed(ipsift, run, tmp_path):
    # Nothing decided because lookups failed: each zone once, in rule order;
    # a list that decides still decides.
    log = tmp_path / "log"
    failing = {"7.2.0.192.a.fake": "servfail", "7.2.0.192.b.fake": "servfail"}
    with FakeDNS(FAKE, {"7.2.0.192.ok.fake": [("A", "127.0.0.3")]}, behaviour=failing):
        args = [ipsift, "-l", str(log), "-A", "b.fake", "-r", "a.fake", "-A", "b.fake=127.0.0.2"]
        run(args, message("192.0.2.7"), env={"DNSCACHEIP": FAKE})
        first = verdict_of(log.read_bytes())
        log.unlink()
        run(args + ["-A", "ok.fake"], message("192.0.2.7"), env={"DNSCACHEIP": FAKE})
        second = verdict_of(log.read_bytes())
        # A zone is named when any of its rules failed, also after one of
        # its rules that did not (a /first rule asks the first relay only).
        log.unlink()
        run([ipsift, "-l", str(log), "-m", "-A", "b.fake/first", "-A", "b.fake"],
            message("192.0.2.8", "192.0.2.7"), env={"DNSCACHEIP": FAKE})
        third = verdict_of(log.read_bytes())
    assert first[:5] == ("not-blocked", "0", "192.0.2.7", "failed:b.fake,a.fake", "-")
    assert second[:5] == ("blocked", "100", "192.0.2.7", "list:ok.fake", "127.0.0.3")
    assert third[:2] + third[3:5] == ("not-blocked", "0", "failed:b.fake", "-")


def test_verdict_line_masks_and_cuts_outside_text(lists, ipsift, run, tmp_path):
    log = tmp_path / "log"
    sender = "bob smith\t\x01@example.org" + "x" * 300
    msg = INVOKED + received("192.0.2.9") + b"Message-Id: <a b\x7f\xff@c>\n\n"
    run([ipsift, "-l", str(log), "-A", "bl.test"], msg, env=dict(ENV, SENDER=sender))
    got = verdict_of(log.read_bytes())
    assert got[6] == ("bob?smith??@example.org" + "x" * 300)[:200]
    assert got[7] == "-"
    assert got[8] == "<a?b??@c>"


def test_verdict_line_of_a_quarantined_message_names_its_file(lists, ipsift, tmp_path):
    import subprocess
    for sub in ("tmp", "new", "cur"):
        (tmp_path / "spam" / sub).mkdir(parents=True)
    r = run_in(tmp_path, [ipsift, "-l", "log", "-A", "bl.test", "./spam/"], MID_MESSAGE, env=ENV)
    assert r.returncode == 99
    got = verdict_of((tmp_path / "log").read_bytes())
    [name] = list((tmp_path / "spam" / "new").iterdir())
    assert got[:4] == ("blocked", "99", "192.0.2.4", "list:bl.test")
    assert got[9] == "new/" + name.name


def test_verdict_line_of_a_temporary_failure(ipsift, run, tmp_path):
    log = tmp_path / "log"
    r = run([ipsift, "-l", str(log), "-X", str(tmp_path / "missing.cdb")], MID_MESSAGE)
    assert r.returncode == 111
    assert r.stderr.startswith(b"ipsift: fatal: unable to read ")
    got = verdict_of(log.read_bytes())
    assert got[:4] == ("temporary-failure", "111", "192.0.2.4", "failure:rules-unreadable")


def test_verdict_line_of_a_failed_delivery_names_no_code(ipsift, run, tmp_path):
    # A list blocked with its code, then the quarantine failed: the failure
    # decides the line, which names no list and so no code.
    log = tmp_path / "log"
    with FakeDNS(FAKE, {"4.2.0.192.zen.fake": [("A", "127.0.0.4")]}):
        r = run([ipsift, "-l", str(log), "-A", "zen.fake=127.0.0.4", str(tmp_path / "none") + "/"],
                MID_MESSAGE, env={"DNSCACHEIP": FAKE})
    assert r.returncode == 111
    got = verdict_of(log.read_bytes())
    assert got[:5] == ("temporary-failure", "111", "192.0.2.4", "failure:delivery", "-")


def test_verdict_line_counts_blocks_per_list(lists, ipsift, run, tmp_path):
    # What the line is for: one awk over a shared log.
    import subprocess
    log = tmp_path / "log"
    for relay in ("192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.9"):
        run([ipsift, "-l", str(log), "-A", "bl.test", "-A", "spam.test"], message(relay), env=ENV)
    awk = subprocess.run(["awk", '$3 == "verdict" && $4 == "blocked" {print $7}', str(log)],
                         capture_output=True, text=True, check=True).stdout.split()
    assert sorted(awk) == ["by=list:bl.test", "by=list:bl.test", "by=list:spam.test"]


# Trying a configuration.

# Each list's answer is shown, its test entry's with it.
@pytest.mark.parametrize("args, code, lines", [
    # Every rule's answer, also after the one that decided; the verdict is
    # the message's.
    (["-t", "192.0.2.4", "-A", "bl.test", "-A", "zen.test"], 100,
     ["checking: 4.2.0.192.bl.test", "list #1, bl.test: test entry 127.0.0.1 not listed",
      "list #1, A record: 127.0.0.2", "checking: 4.2.0.192.zen.test",
      "list #2, zen.test: test entry 127.0.0.1 not listed", "list #2, A record: 127.0.0.4", "spam, exit code: 100"]),
    (["-t", "192.0.2.9", "-c", "-A", "bl.test"], 1,
     ["checking: 9.2.0.192.bl.test", "list #1, bl.test: test entry 127.0.0.1 not listed",
      "192.0.2.9 no A record", "ok, default delivery"]),
    (["-t", "192.0.2.5", "-C", "allow.test", "-A", "bl.test", "-r", "spam.test"], 0,
     ["one time checking: 5.2.0.192.allow.test", "list #1, allow.test: test entry 127.0.0.1 not listed",
      "list #1, A record: 127.0.0.2", "checking: 5.2.0.192.bl.test", "list #2, bl.test: test entry 127.0.0.1 not listed",
      "list #2, A record: 127.0.0.2", "checking: 5.2.0.192.spam.test", "list #3, spam.test: test entry 127.0.0.1 not listed",
      "list #3, TXT record: spam", "ok, default delivery"]),
    # The sender's domain too, once the relay has decided.
    (["-t", "192.0.2.4", "-A", "bl.test", "-d", "dbl.test", "-A", "spam.test"], 100,
     ["checking: 4.2.0.192.bl.test", "list #1, bl.test: test entry 127.0.0.1 not listed",
      "list #1, A record: 127.0.0.2", "checking: 4.2.0.192.spam.test", "list #3, spam.test: test entry 127.0.0.1 not listed",
      "192.0.2.4 no A record", "checking: spammer.example.dbl.test",
      "list #2, dbl.test: test entry invalid not listed", "list #2, A record: 127.0.1.2",
      "spam, exit code: 100"]),
    (["-t", "192.0.2.9", "-d", "dbl.test", "-d", "dbl.test=127.0.1.3"], 100,
     ["checking: spammer.example.dbl.test", "list #1, dbl.test: test entry invalid not listed",
      "list #1, A record: 127.0.1.2", "checking: spammer.example.dbl.test",
      "list #2, A record: 127.0.1.2, not in 127.0.1.3", "spam, exit code: 100"]),
], ids=["blocked", "not-blocked", "allowed", "domain-after", "domain-decides"])
def test_try_an_address(lists, ipsift, run, args, code, lines):
    # No message is read: descriptor 0 may be closed.
    r = run([ipsift] + args, None, env=dict(ENV, SENDER="bob@spammer.example"))
    texts, other = split_stderr(r.stderr)
    assert r.returncode == code
    assert texts == lines
    assert entries(b"".join(l for l in r.stderr.splitlines(keepends=True) if l.startswith(b"@")),
                   verdicts=True)[-1].startswith("verdict ")


def test_try_waits_for_every_answer_where_a_message_would_not(ipsift, run, tmp_path):
    # The late list never counts for a message, which two lists settle;
    # -t waits for it, and for a rules file's deny the lists are asked too.
    relay = "192.0.2.7"
    records = {"7.2.0.192.%s.fake" % z: [("A", "127.0.0.2")] for z in ("late", "a", "b")}
    cdb = rules_cdb(tmp_path, ["192.0.2.7:deny"])
    args = ["-T", "2", "-A", "late.fake", "-A", "a.fake", "-A", "b.fake"]
    with FakeDNS(FAKE, records, delays={"7.2.0.192.late.fake": 0.4}):
        message_run = run([ipsift] + args, message(relay), env={"DNSCACHEIP": FAKE})
        tried = run([ipsift, "-t", relay] + args, None, env={"DNSCACHEIP": FAKE})
        denied = run([ipsift, "-t", relay, "-X", cdb, "-A", "late.fake"], None,
                     env={"DNSCACHEIP": FAKE})
    assert (message_run.returncode, message_run.stderr) == (
        100, b"ipsift[spam]: 192.0.2.7 scored 2+ of 2: a.fake *1, b.fake *1\n")
    texts, other = split_stderr(tried.stderr)
    assert (tried.returncode, other) == (
        100, ["ipsift[spam]: 192.0.2.7 scored 3 of 2: late.fake *1, a.fake *1, b.fake *1\n"])
    assert [t for t in texts if t.startswith("list #") and "test entry" not in t] == [
        "list #%d, A record: 127.0.0.2" % n for n in (1, 2, 3)]
    texts, other = split_stderr(denied.stderr)
    assert (denied.returncode, other) == (
        100, ["ipsift[spam]: 192.0.2.7 is blocked (deny) in %s\n" % cdb])
    assert texts[:5] == ["checking: 192.0.2.7 into " + cdb, "192.0.2.7 blocked",
                         "checking: 7.2.0.192.late.fake",
                         "list #1, late.fake: test entry 127.0.0.1 not listed",
                         "list #1, A record: 127.0.0.2"]


def test_try_an_address_into_the_log_file(lists, ipsift, run, tmp_path):
    log = tmp_path / "log"
    r = run([ipsift, "-l", str(log), "-t", "192.0.2.4", "-A", "bl.test"], None, env=ENV)
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: 192.0.2.4 is listed in bl.test\n")
    assert entries(log.read_bytes())[:3] == ["checking: 4.2.0.192.bl.test",
                                             "list #1, bl.test: test entry 127.0.0.1 not listed",
                                             "list #1, A record: 127.0.0.2"]


def test_try_an_ipv6_address(ipsift, run):
    name = ".".join(reversed("20010db8000500000000000000000025")) + ".v6.fake"
    with FakeDNS(FAKE, {name: [("A", "127.0.0.2")]}):
        r = run([ipsift, "-6", "-t", "2001:db8:5::25", "-A", "v6.fake"], None,
                env={"DNSCACHEIP": FAKE})
    texts, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (100, ["ipsift[spam]: 2001:db8:5::25 is listed in v6.fake\n"])
    assert texts[0] == "checking: " + name
