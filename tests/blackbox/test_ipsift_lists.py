"""What the A answers of DNS lists mean to -A, -a and -C, and to the TXT
rules beside them, against rbldnsd serving the answers real lists give:

- 127.255.255.252, .254 and .255 are the list's own error codes (a query it
  cannot parse, a query through a public resolver, a user over quota): the
  lookup failed and the rule stays undecided, and a TXT rule's text (the
  list's complaint) is void;
- an address outside 127/8 (what a resolver that rewrites "no such name"
  into its own web server gives) is no listing;
- a multi-code list answers each listing with its own code, and
  zone=CODES picks the codes that count.
"""
import pytest

from dnsservers import Rbldnsd, skip_unless_rbldnsd
from ipsift_helpers import LITERAL, message, split_stderr

SERVER = "127.0.0.55"
REWRITE = "93.184.216.34"
FILTER = "127.0.0.2,127.0.0.4-127.0.0.7"
IN_FILTER = [2, 4, 5, 6, 7]

# 192.0.2.N answered with 127.255.255.N and a text.
ERROR_TEXTS = {252: "typing error in the query name", 254: "query through a public resolver",
               255: "over quota"}

ZONES = {
    "codes.test": ["192.0.2.%d :127.255.255.%d:%s" % (n, n, t) for n, t in ERROR_TEXTS.items()]
    + ["192.0.2.250 :127.255.255.254:",          # an error code without text
       "192.0.2.2 :127.0.0.2:listed"],
    # Every name answered with the resolver's own address, no TXT.
    "rewritten.test": ["0.0.0.0-255.255.255.255 :%s:" % REWRITE],
    # 192.0.2.N answered with code 127.0.0.N; three addresses are in both
    # datasets and get two answers (in either order: the lookup shuffles them).
    "multi.test": [
        ("ip4set", ["192.0.2.%d :127.0.0.%d:" % (n, n) for n in range(2, 12)]
         + ["192.0.2.20 :127.0.0.3:", "192.0.2.21 :127.0.0.3:", "192.0.2.22 :127.0.0.3:"]),
        ("ip4set", ["192.0.2.20 :127.0.0.5:", "192.0.2.21 :%s:" % REWRITE,
                    "192.0.2.22 :127.255.255.254:"]),
    ],
}


@pytest.fixture(scope="module")
def lists():
    skip_unless_rbldnsd()
    with Rbldnsd(SERVER, ZONES) as server:
        yield server


def reversed_name(addr, zone):
    return ".".join(reversed(addr.split("."))) + "." + zone


def failed(n, zone, code):
    return "list #%d, A lookup in %s failed: list error code %s, server %s" % (
        n, zone, code, SERVER)


def literal_blocks(addr):
    """The entries of -A LITERAL as the second rule, blocking addr."""
    return ["checking: " + reversed_name(addr, LITERAL), "list #2, A record: 127.0.0.2",
            "spam, exit code: 100"]


OK = "ok, default delivery"
SPAM = "spam, exit code: 100"


def error_code_cases():
    cases = []
    for last, text in ERROR_TEXTS.items():
        addr, code = "192.0.2.%d" % last, "127.255.255.%d" % last
        name = reversed_name(addr, "codes.test")
        cases += [
            # Neither the listing rule nor the reverted one decides.
            (["-A", "codes.test"], addr, None, True,
             ["checking: " + name, failed(1, "codes.test", code), OK]),
            (["-a", "codes.test"], addr, None, True,
             ["checking: " + name, failed(1, "codes.test", code), OK]),
            (["-a", "codes.test", "-A", LITERAL], addr, addr + " is listed in " + LITERAL, True,
             ["checking: " + name, failed(1, "codes.test", code)] + literal_blocks(addr)),
            # The one-time rule is undecided as a whole: its TXT lookup, which
            # finds the complaint, allows nothing.
            (["-C", "codes.test", "-A", LITERAL], addr, addr + " is listed in " + LITERAL, True,
             ["one time checking: " + name, failed(1, "codes.test", code)]
             + literal_blocks(addr)),
            # The complaint is no listing for -r, and no absence for -R.
            (["-r", "codes.test"], addr, None, True,
             ["checking: " + name, failed(1, "codes.test", code), OK]),
            (["-R", "codes.test", "-A", LITERAL], addr, addr + " is listed in " + LITERAL, True,
             ["checking: " + name, failed(1, "codes.test", code)] + literal_blocks(addr)),
        ]
    name = reversed_name("192.0.2.250", "codes.test")
    cases += [
        # No text either: the one-time rule is passed and the next decides.
        (["-C", "codes.test", "-A", LITERAL], "192.0.2.250",
         "192.0.2.250 is listed in " + LITERAL, True,
         ["one time checking: " + name, failed(1, "codes.test", "127.255.255.254")]
         + literal_blocks("192.0.2.250")),
        # A TXT rule's own listing stands beside a true A listing.
        (["-r", "codes.test"], "192.0.2.2", "listed", False,
         ["checking: " + reversed_name("192.0.2.2", "codes.test"),
          "list #1, TXT record: listed", SPAM]),
        # A filter that takes in the error codes does not make them listings.
        (["-A", "codes.test=127.0.0.0-127.255.255.255"], "192.0.2.250", None, True,
         ["checking: " + name, failed(1, "codes.test", "127.255.255.254"), OK]),
        # A true listing of the same list still blocks.
        (["-A", "codes.test"], "192.0.2.2", "192.0.2.2 is listed in codes.test", False,
         ["checking: " + reversed_name("192.0.2.2", "codes.test"),
          "list #1, A record: 127.0.0.2", SPAM]),
    ]
    return cases


def rewrite_cases():
    addr = "198.51.100.34"
    name = reversed_name(addr, "rewritten.test")
    seen = "list #1, A record: %s, not a list answer" % REWRITE
    return [
        (["-A", "rewritten.test"], addr, None, False, ["checking: " + name, seen, OK]),
        (["-a", "rewritten.test"], addr, addr + " is NOT listed in rewritten.test", False,
         ["checking: " + name, seen, SPAM]),
        (["-C", "rewritten.test", "-A", LITERAL], addr, addr + " is listed in " + LITERAL, False,
         ["one time checking: " + name, seen, addr + " no TXT record"] + literal_blocks(addr)),
        # A filter cannot make such an answer a listing.
        (["-A", "rewritten.test=" + REWRITE], addr, None, False, ["checking: " + name, seen, OK]),
    ]


def filter_cases():
    cases = []
    for n in range(2, 12):
        addr, code = "192.0.2.%d" % n, "127.0.0.%d" % n
        name = reversed_name(addr, "multi.test")
        inside = n in IN_FILTER
        seen = "list #1, A record: %s, %s %s" % (code, "in" if inside else "not in", FILTER)
        cases += [
            (["-A", "multi.test=" + FILTER], addr,
             "%s is listed in multi.test (%s)" % (addr, code) if inside else None, False,
             ["checking: " + name, seen, SPAM if inside else OK]),
            (["-a", "multi.test=" + FILTER], addr,
             None if inside else addr + " is NOT listed in multi.test", False,
             ["checking: " + name, seen, OK if inside else SPAM]),
        ]
        # Without a filter every code lists.
        if n in (3, 11):
            cases.append((["-A", "multi.test"], addr, addr + " is listed in multi.test", False,
                          ["checking: " + name, "list #1, A record: " + code, SPAM]))
    name = reversed_name("192.0.2.9", "multi.test")
    cases += [
        # A one-time hit inside the filter ends the checks; one outside it
        # leaves them to the TXT lookup (none here) and the next rule.
        (["-C", "multi.test=" + FILTER, "-A", LITERAL], "192.0.2.5", None, False,
         ["one time checking: " + reversed_name("192.0.2.5", "multi.test"),
          "list #1, A record: 127.0.0.5, in " + FILTER, OK]),
        (["-C", "multi.test=" + FILTER, "-A", LITERAL], "192.0.2.9",
         "192.0.2.9 is listed in " + LITERAL, False,
         ["one time checking: " + name, "list #1, A record: 127.0.0.9, not in " + FILTER,
          "192.0.2.9 no TXT record"] + literal_blocks("192.0.2.9")),
        # Two answers: a code the filter holds decides, and is the one named;
        # a code outside it weighs more than an address outside 127/8.
        (["-A", "multi.test=" + FILTER], "192.0.2.20",
         "192.0.2.20 is listed in multi.test (127.0.0.5)", False,
         ["checking: " + reversed_name("192.0.2.20", "multi.test"),
          "list #1, A record: 127.0.0.5, in " + FILTER, SPAM]),
        (["-A", "multi.test=" + FILTER], "192.0.2.21", None, False,
         ["checking: " + reversed_name("192.0.2.21", "multi.test"),
          "list #1, A record: 127.0.0.3, not in " + FILTER, OK]),
        # A code outside the filter beside an error code: a failed lookup.
        (["-a", "multi.test=" + FILTER], "192.0.2.22", None, True,
         ["checking: " + reversed_name("192.0.2.22", "multi.test"),
          failed(1, "multi.test", "127.255.255.254"), OK]),
    ]
    return cases


def list_tested(zone):
    """The entry of a list's test entry, logged after the first "checking: "
    entry under the list: rewritten.test answers it with its web server."""
    if zone == "rewritten.test":
        return ("list #1, rewritten.test: test entry 127.0.0.1 not listed"
                " (A record: %s, not a list answer)" % REWRITE)
    return "list #1, %s: test entry 127.0.0.1 not listed" % zone


def case_id(case):
    args, addr = case[0], case[1]
    return " ".join(a.replace("127.0.0.2,127.0.0.4-127.0.0.7", "F") for a in args) + " " + addr


CASES = error_code_cases() + rewrite_cases() + filter_cases()


@pytest.mark.parametrize("args, addr, report, warned, log", CASES,
                         ids=[case_id(c) for c in CASES])
def test_answer_codes(lists, ipsift, run, tmp_path, args, addr, report, warned, log):
    data = tmp_path / "data"
    r = run([ipsift, "-v", "-L", str(data)] + args, message(addr),
            env={"DNSCACHEIP": SERVER})
    texts, other = split_stderr(r.stderr)
    zone = args[1].split("=")[0]
    assert r.returncode == (100 if report else 0)
    assert other == (["ipsift: warning: DNS list lookups failed: %s\n" % zone] if warned else []) \
        + (["ipsift[spam]: %s\n" % report] if report else [])
    assert [t for t in texts if not t.startswith("header: ")] == \
        log[:1] + [list_tested(zone)] + log[1:]
    assert data.read_text() == (addr + "\n" if report else "")


def test_error_codes_of_several_lists_warn_once_each(lists, ipsift, run):
    # Every rule undecided, each list named once, in rule order.
    args = ["-A", "multi.test=" + FILTER, "-A", "codes.test", "-C", "multi.test"]
    r = run([ipsift, "-m"] + args, message("192.0.2.22", "192.0.2.254"),
            env={"DNSCACHEIP": SERVER})
    assert (r.returncode, r.stderr) == (
        0, b"ipsift: warning: DNS list lookups failed: multi.test, codes.test\n")


def test_each_question_goes_out_once_however_many_rules_read_it(ipsift, run):
    # Two filters on one list, its TXT rule and its one-time rule (written in
    # another case, with a final dot): one A and one TXT question, and the
    # list's test entry.
    skip_unless_rbldnsd()
    with Rbldnsd("127.0.0.57", {"zen.test": ["192.0.2.5 :127.0.0.5:listed"]}, log=True) as s:
        r = run([ipsift, "-v", "-A", "zen.test=127.0.0.2", "-A", "zen.test=127.0.0.4-127.0.0.7",
                 "-r", "zen.test", "-C", "ZEN.test."], message("192.0.2.5"),
                env={"DNSCACHEIP": "127.0.0.57"})
        # (The server's own start-up probe asks the zone's SOA.)
        asked = sorted((q[2].lower(), q[3]) for q in s.queries_served() if q[3] != "SOA")
    assert r.returncode == 100
    assert asked == [("1.0.0.127.zen.test", "A"), ("5.2.0.192.zen.test", "A"),
                     ("5.2.0.192.zen.test", "TXT")]
    texts, other = split_stderr(r.stderr)
    assert other == ["ipsift[spam]: 192.0.2.5 is listed in zen.test (127.0.0.5)\n"]
