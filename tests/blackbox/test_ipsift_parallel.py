"""ipsift starts every lookup a message's checks could need at once, and
decides in the order of checking one candidate after another, rule after
rule. These tests hold the verdict, the report line and the activity log
against a model of that order, for a table of answer patterns served by the
fake server with answers arriving in scrambled order; and they show what a
sender can no longer multiply: repeated addresses and endless Received
lines."""
import random
import resource
import time

import pytest
from dnslib import A, QTYPE, RCODE, RR, TXT, DNSRecord

from dnsservers import FakeDNS
from ipsift_helpers import INVOKED, message, received, rules_cdb, split_stderr

FAKE = "127.0.0.54"


def broken(request, transport):
    """An answer that announces a record it does not hold: the lookup fails."""
    reply = bytearray(DNSRecord.parse(request).reply().pack())
    reply[6:8] = b"\x00\x01"
    return bytes(reply)


def reversed_name(addr, zone):
    return ".".join(reversed(addr.split("."))) + "." + zone


# Rules of every kind: (option, zone). The model below knows what each does.
RULES = [("-r", "txt.one"), ("-A", "a.two"), ("-C", "once.three"), ("-a", "a.four"),
         ("-R", "txt.five")]
RELAYS = ["192.0.2.1", "192.0.2.2", "192.0.2.3"]


def needs(option):
    return {"-r": ["TXT"], "-R": ["TXT"], "-A": ["A"], "-a": ["A"], "-C": ["A", "TXT"]}[option]


def model(answers, check_all):
    """The sequential order's verdict, report and non-header entries. answers
    maps (relay, zone, kind) to "listed", "none" or "fail". Each list's test
    entry (no such name) is logged once, under the first relay that reaches
    the list."""
    entries, failed, tested = [], [], set()
    for relay in RELAYS:
        decided = None
        for number, (option, zone) in enumerate(RULES, 1):
            name = reversed_name(relay, zone)
            entries.append(("one time " if option == "-C" else "") + "checking: " + name)
            if zone not in tested:
                tested.add(zone)
                entries.append("list #%d, %s: test entry 127.0.0.1 not listed" % (number, zone))
            for kind in needs(option):
                got = answers.get((relay, zone, kind), "none")
                if got == "fail":
                    entries.append("list #%d, %s lookup in %s failed: bad answer, server %s"
                                   % (number, kind, zone, FAKE))
                    if zone not in failed:
                        failed.append(zone)
                    continue
                if got == "listed":
                    entries.append("list #%d, %s record: %s" % (
                        number, kind, "127.0.0.2" if kind == "A" else "listed " + relay))
                else:
                    entries.append("%s no %s record" % (relay, kind))
                found = got == "listed"
                if option in ("-r", "-A", "-C") and found:
                    decided = (0, None) if option == "-C" else (1, (
                        "listed " + relay if kind == "TXT" else relay + " is listed in " + zone))
                    break
                if option == "-R" and not found:
                    decided = (1, "No TXTs for " + relay)
                    break
                if option == "-a" and not found:
                    decided = (1, relay + " is NOT listed in " + zone)
                    break
            if decided:
                break
        result, reason = decided or (0, None)
        if result == 1 or not check_all:
            break
    report = []
    if failed:
        report.append("ipsift: warning: DNS list lookups failed: %s\n" % ", ".join(failed))
    if result == 1:
        report.append("ipsift[spam]: %s\n" % reason)
    entries.append("spam, exit code: 100" if result == 1 else "ok, default delivery")
    return (100 if result == 1 else 0), report, entries


def serve(answers):
    """Records and behaviours for the fake server from an answer table; a
    failing lookup fails for its record type only."""
    records, failing = {}, {}
    for (relay, zone, kind), got in answers.items():
        name = reversed_name(relay, zone)
        if got == "listed":
            records.setdefault(name, []).append(
                ("A", "127.0.0.2") if kind == "A" else ("TXT", "listed " + relay))
        elif got == "fail":
            failing.setdefault(name, set()).add(kind)

    def answer_or_fail(kinds, entries):
        def reply(request, transport):
            q = DNSRecord.parse(request)
            if QTYPE[q.q.qtype] in kinds:
                return broken(request, transport)
            r = q.reply()
            for kind, value in entries:
                if getattr(QTYPE, kind) == q.q.qtype:
                    r.add_answer(RR(q.q.qname, getattr(QTYPE, kind), ttl=60,
                                    rdata=A(value) if kind == "A" else TXT(value)))
            if not entries:
                r.header.rcode = RCODE.NXDOMAIN
            return r.pack()
        return reply

    behaviour = {name: answer_or_fail(kinds, records.get(name, []))
                 for name, kinds in failing.items()}
    return records, behaviour


def full(default):
    """Every lookup of every relay answering the same way, the "-a" rule's
    A records listed (so that it does not block) unless default says fail."""
    answers = {}
    for relay in RELAYS:
        for option, zone in RULES:
            for kind in needs(option):
                answers[(relay, zone, kind)] = default
        if default == "none":
            answers[(relay, "a.four", "A")] = "listed"
            answers[(relay, "txt.five", "TXT")] = "listed"
    return answers


def patterns():
    quiet = full("none")  # nothing decides: every relay, every rule
    yield "nothing-listed", quiet
    second = dict(quiet)
    second[("192.0.2.2", "a.two", "A")] = "listed"
    yield "second-relay-second-rule", second
    last = dict(quiet)
    last[("192.0.2.3", "txt.five", "TXT")] = "none"
    yield "last-relay-last-rule", last
    once = dict(second)
    once[("192.0.2.2", "once.three", "TXT")] = "listed"  # after the blocking rule: no effect
    once[("192.0.2.1", "once.three", "A")] = "listed"    # ends the first relay's checks
    yield "one-time-hit", once
    failing = dict(second)
    failing[("192.0.2.1", "txt.one", "TXT")] = "fail"
    failing[("192.0.2.1", "once.three", "A")] = "fail"
    failing[("192.0.2.3", "a.two", "A")] = "fail"       # never reached
    yield "failures-on-the-way", failing
    first = dict(quiet)
    first[("192.0.2.1", "txt.one", "TXT")] = "listed"
    yield "first-relay-first-rule", first
    yield "everything-fails", full("fail")


@pytest.mark.parametrize("check_all", [True, False], ids=["-m", "first-only"])
@pytest.mark.parametrize("name, answers", list(patterns()), ids=[p[0] for p in patterns()])
def test_verdict_and_log_follow_the_sequential_order(ipsift, run, name, answers, check_all):
    records, behaviour = serve(answers)
    rng = random.Random(name)
    args = [ipsift, "-v"] + (["-m"] if check_all else [])
    for option, zone in RULES:
        args += [option, zone]
    expected = model(answers, check_all)
    for attempt in range(3):
        # Answers come back in an order of their own each time.
        delays = {n: rng.uniform(0, 0.03) for n in
                  {reversed_name(r, z) for r in RELAYS for _, z in RULES}}
        with FakeDNS(FAKE, records, behaviour=behaviour, delays=delays):
            r = run(args, message(*RELAYS), env={"DNSCACHEIP": FAKE})
        log, other = split_stderr(r.stderr)
        got = (r.returncode, other, [t for t in log if not t.startswith("header: ")])
        assert got == expected, "attempt %d" % attempt


def test_lookups_start_together_and_the_rest_is_abandoned(ipsift, run):
    # The second relay's first rule blocks: its answer and the first relay's
    # come back late. Every lookup of both went out at once; the third relay's
    # are asked too (-m reads on), but the sequential order never reaches
    # them, so the log says nothing of them.
    answers = full("none")
    answers[("192.0.2.2", "txt.one", "TXT")] = "listed"
    records, behaviour = serve(answers)
    slow = {reversed_name(r, z): 0.3 for r in RELAYS[:2] for _, z in RULES}
    args = [ipsift, "-v", "-m"]
    for option, zone in RULES:
        args += [option, zone]
    with FakeDNS(FAKE, records, behaviour=behaviour, delays=slow) as server:
        start = time.monotonic()
        r = run(args, message(*RELAYS), env={"DNSCACHEIP": FAKE})
        took = time.monotonic() - start
        asked = {q.name for q in server.queries}
    log, _ = split_stderr(r.stderr)
    assert r.returncode == 100
    assert took < 0.6, "one round trip, not one per lookup"
    assert {reversed_name("192.0.2.3", z) for _, z in RULES} <= asked
    assert not [t for t in log if "192.0.2.3" in t or ".3.2.0.192." in t]


def test_repeats_are_checked_once(ipsift, run):
    # One line with 500 copies of "1.", then the same relay on 1,000 lines:
    # one query per distinct address and question (a TXT rule asks the A
    # question beside its TXT one), and each list's test entry once.
    line = b"Received: from x (" + b"1." * 500 + b"1.1.1)\n"
    header = INVOKED + line + received("192.0.2.7") * 1000 + b"\n"
    with FakeDNS(FAKE, {}) as server:
        r = run([ipsift, "-m", "-r", "one.test", "-A", "two.test"], header,
                env={"DNSCACHEIP": FAKE})
        asked = sorted((q.name, q.qtype) for q in server.queries)
    assert r.returncode == 0
    assert asked == sorted([(reversed_name(a, z), t) for a in ("1.1.1.1", "192.0.2.7", "127.0.0.1")
                            for z, t in (("one.test", "A"), ("one.test", "TXT"),
                                         ("two.test", "A"))
                            if a != "127.0.0.1" or t == "A"])


def test_the_bound_drops_only_the_oldest_hops(ipsift, run):
    relays = ["198.51.100.%d" % i for i in range(1, 11)]
    with FakeDNS(FAKE, {reversed_name(relays[-1], "bl.test"): [("TXT", "listed")]}) as server:
        limited = run([ipsift, "-v", "-m", "-n", "9", "-r", "bl.test"], message(*relays),
                      env={"DNSCACHEIP": FAKE})
        asked = len([q for q in server.queries if q.qtype == "TXT"])
        whole = run([ipsift, "-m", "-r", "bl.test"], message(*relays),
                    env={"DNSCACHEIP": FAKE})
    log, _ = split_stderr(limited.stderr)
    assert (limited.returncode, asked) == (0, 9)
    assert "limit of 9 IPs reached, scan stopped" in log
    assert whole.returncode == 100


def test_few_descriptors_give_fewer_lookups_at_once_not_a_wrong_verdict(ipsift, run):
    answers = full("none")
    answers[("192.0.2.3", "txt.five", "TXT")] = "none"
    records, behaviour = serve(answers)
    args = [ipsift, "-m"]
    for option, zone in RULES:
        args += [option, zone]

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (12, 12))

    with FakeDNS(FAKE, records, behaviour=behaviour, delays={}):
        r = run(args, message(*RELAYS), env={"DNSCACHEIP": FAKE}, preexec_fn=low_limit)
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: No TXTs for 192.0.2.3\n")


@pytest.mark.slow
def test_time_budget_caps_the_wait_for_a_silent_list(ipsift, run):
    # Twelve lookups to a server that never answers: with -w 2 the message
    # waits two seconds, and every lookup that was out counts as failed.
    args = [ipsift, "-v", "-m", "-w", "2"]
    for zone in ("a.test", "b.test", "c.test", "d.test"):
        args += ["-r", zone]
    with FakeDNS(FAKE, default="silent"):
        start = time.monotonic()
        r = run(args, message(*RELAYS), env={"DNSCACHEIP": FAKE})
        took = time.monotonic() - start
    log, other = split_stderr(r.stderr)
    assert r.returncode == 0
    assert 2 <= took < 2.6
    assert other == ["ipsift: warning: DNS list lookups failed: a.test, b.test, c.test, "
                     "d.test\n"]
    assert "list #1, TXT lookup in a.test failed: time budget used up, server " + FAKE in log


@pytest.mark.slow
def test_nothing_is_asked_once_the_budget_is_used_up(ipsift, run):
    # A relay needs 63 lookups, and room for the lists' 32 test entries,
    # which the first one asks: fifteen relays that never get an answer
    # and the tests fill 977 of the 1,024 slots; the later relays' lookups
    # would wait for slots until the budget is gone, so they fail unasked,
    # as they would one after another.
    zones = ["a.bl"] + ["c%d.bl" % i for i in range(31)]
    args = [ipsift, "-m", "-w", "1", "-A", "a.bl"]
    for zone in zones[1:]:
        args += ["-C", zone]
    silent = ["192.0.2.%d" % i for i in range(1, 17)]
    behaviour = {reversed_name(relay, z): "silent" for relay in silent for z in zones}
    records = {reversed_name("192.0.2.17", "a.bl"): [("A", "127.0.0.2")]}
    with FakeDNS(FAKE, records, behaviour=behaviour) as server:
        r = run(args, message(*silent, "192.0.2.17"), env={"DNSCACHEIP": FAKE},
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1100, 1100)))
        late = [q for q in server.queries if q.name.startswith("17.2.0.192.")]
    assert (r.returncode, late) == (0, [])
    assert r.stderr.startswith(b"ipsift: warning: DNS list lookups failed: a.bl, c0.bl, ")


def test_hundreds_of_lookups_at_once_each_answer_its_own(ipsift, run):
    # 32 lists x 10 relays: 640 lookups (a TXT rule's TXT and A questions)
    # and the lists' 32 test entries in flight at once, every answer held
    # back; only the last relay's last list holds a record, and that
    # decides. Every question is out before the first answer comes back:
    # one round trip, not one per batch.
    relays = ["198.51.100.%d" % i for i in range(1, 11)]
    zones = ["l%d.bl" % i for i in range(32)]
    args = [ipsift, "-m"]
    for zone in zones:
        args += ["-r", zone]
    records = {reversed_name(relays[-1], zones[-1]): [("TXT", "the last one")]}
    # No answer comes until every question is out: a question that waited
    # for a free slot would never be asked, and the run would time out.
    with FakeDNS(FAKE, records, hold_until=672) as server:
        r = run(args, message(*relays), env={"DNSCACHEIP": FAKE}, timeout=30)
        asked = {(q.name, q.qtype) for q in server.queries}
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: the last one\n")
    assert asked == {(reversed_name(relay, zone), kind) for relay in relays
                     for zone in zones for kind in ("A", "TXT")} \
        | {(reversed_name("127.0.0.1", zone), "A") for zone in zones}


def test_rules_file_waits_for_a_descriptor_the_lookups_hold(ipsift, run, tmp_path):
    # Four descriptors: the reading half's next rules-file check finds them
    # taken by the first relay's socket, and asks again once it closes.
    cdb = rules_cdb(tmp_path, ["203.0.113.9:allow"])
    with FakeDNS(FAKE, {}, delays={reversed_name("192.0.2.1", "bl.test"): 0.2}):
        r = run([ipsift, "-m", "-X", cdb, "-r", "bl.test"], message("192.0.2.1", "192.0.2.2"),
                env={"DNSCACHEIP": FAKE},
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4)))
    assert (r.returncode, r.stderr) == (0, b"")


def test_ipv6_nibbles_under_a_zone_of_digits_go_to_dns(ipsift, run):
    # Under a zone of digits and dots the names of IPv4 relays are literal
    # addresses; an IPv6 relay's nibbles are not, even when all are digits,
    # and the zone's IPv6 test entry (::ffff:7f00:1) is asked beside them.
    header = (b"Received: from unknown (HELO mail.example.net) (2001:4860::1)\n"
              b"  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n\n")
    with FakeDNS(FAKE, {}) as server:
        r = run([ipsift, "-6", "-A", "127.0.0.2"], header, env={"DNSCACHEIP": FAKE})
        asked = sorted(q.name for q in server.queries)
    nibbles = ".".join(reversed("20014860000000000000000000000001")) + ".127.0.0.2"
    test = ".".join(reversed("00000000000000000000ffff7f000001")) + ".127.0.0.2"
    assert (r.returncode, asked) == (0, sorted([nibbles, test]))


def test_slots_a_later_relay_reuses_stay_its_own(ipsift, run):
    # Eleven one-time rules: a relay's 22 lookups fill a third of the slots.
    # The first relay's first rules free their slots and the third relay's
    # lookups take them; then the first relay's third rule hits, and what it
    # drops must be its own lookups only.
    zones = ["c%d.bl" % i for i in range(11)]
    args = [ipsift, "-v", "-m"]
    for zone in zones:
        args += ["-C", zone]
    records = {reversed_name("192.0.2.1", "c2.bl"): [("A", "127.0.0.2")]}
    delays = {reversed_name("192.0.2.1", "c2.bl"): 0.3}
    with FakeDNS(FAKE, records, delays=delays):
        r = run(args, message(*RELAYS), env={"DNSCACHEIP": FAKE}, timeout=20)
    log, other = split_stderr(r.stderr)
    assert (r.returncode, other) == (0, [])
    assert log[-1] == "ok, default delivery"
    assert sum(t.startswith("one time checking: 3.2.0.192.") for t in log) == 11
    assert log.count("192.0.2.3 no TXT record") == 11
