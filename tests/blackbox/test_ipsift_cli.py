"""ipsift's command line, modes, exit codes, records and candidate filters.

No DNS server is needed here: a zone made only of digits and dots makes every
query name a literal address, which the A lookup answers by itself, so
-A 127.0.0.2 blocks every candidate and -a 127.0.0.2 blocks none (while its
"checking: " entry still shows which candidate was looked up).
"""
import os
import signal
import subprocess
import tempfile
import time

import pytest

from ipsift_helpers import (INVOKED, LITERAL, checked, message, received, rules_cdb,
                            run_in, split_stderr)

USAGE = (
    "ipsift: usage: ipsift [opz] [dir]\n\n"
    " options may be:\n"
    "  -h       this screen\n"
    "  -s       add X-Spam header into the incoming mail (work only with delivery ``dir'')\n"
    "  -c       turn on condredirect compatibility mode (ignored with ``dir'')\n"
    "  -i NUM   ignore first ``NUM'' IPs found in the header (1 to 10; implies -m)\n"
    "  -x NET   do not check ``NET'', an address or a network (192.0.2.7, 10.0.0.0/8,\n"
    "           2001:db8::/32), try to find other address in header\n"
    "  -v       verbose mode: the activity log on descriptor 2 (without -l; the last\n"
    "           of -v and -q decides)\n"
    "  -V       show program version\n"
    "  -q       quiet mode: no report line and no warnings; the -l log, usage,\n"
    "           version and fatal lines are still written\n"
    "  -p       don't check private addresses:\n"
    "             127.0.0.0   - 127.255.255.255\n"
    "             10.0.0.0    - 10.255.255.255\n"
    "             172.16.0.0  - 172.31.255.255\n"
    "             192.168.0.0 - 192.168.255.255\n"
    "             ::1, ::, fe80::/10, fc00::/7\n"
    "  -m       check all IPs in email (default: check only first IP)\n"
    "  -l log   write the activity log to ``log'' file, whatever -v and -q say\n"
    "  -L data  write blocked IP to ``data'' file\n"
    "  -r addr  use ``addr'' for TXT-record list checking (if TXT record exist block mail)\n"
    "  -R addr  use ``addr'' for reverted TXT-record list checking (if TXT record NOT\n"
    "           exist block mail)\n"
    "  -C addr  use ``addr'' for one time allow list checking (if TXT or A record\n"
    "           exist don't block mail)\n"
    "  -a addr  use ``addr'' for reverted A-record list checking (if A record NOT\n"
    "           exist block mail)\n"
    "  -A addr  use ``addr'' for A-record list checking (if A record exist block mail)\n"
    "  -X cdb   check IP from tcpserver-style ``cdb'' file (IP:deny block mail from that IP)\n"
    "  -A, -a, -C and -d take ``addr=CODES'': only the answer codes CODES count\n"
    "           (a.b.c.d,a.b.c.d-a.b.c.e)\n"
    "  -r, -R, -A, -a and -C may end in ``/first'': the rule asks only the first relay\n"
    "           left, also with -m\n"
    "  -n NUM   check at most ``NUM'' distinct IPs of a message (1 to 1000, default 64)\n"
    "  -w SECS  wait at most ``SECS'' seconds (1 to 86400) for the DNS answers of\n"
    "           a message\n"
    "  -6       check IPv6 relays too\n"
    "  -d addr  use ``addr'' for checking the sender's domain (if A record exist block mail)\n"
    "  -T NUM   score mode: block when the weights of the rules that hit reach ``NUM''\n"
    "           (-1000 to 1000; every list rule but -C may take ``addr*W'', a weight\n"
    "           from -100 to 100)\n"
    "  -t IP    check ``IP'' against the lists and the rules file, without a message\n"
    "\nYou must specify one or more (max 32) DNS list address or a rules file, example:\n"
    " ipsift -w 10 -r bl.example.org -r dnsbl.example.net -r relays.example.org\n\n"
    "You can ignore (-x option) no more than 16 addresses or networks\n\n"
    "If ``dir'' is given in command line and it exist all blocked mails are delivered\n"
    "into Maildir ``dir'' (dir must start with a / or a . and end with a /);\n"
    "the program run in ``delivery mode''.\n"
    "\nThe program exit status may be (normal mode):\n"
    " 0    when the message is not blocked\n"
    " 100  when the message is blocked\n"
    " 111  when fails or no checking options was given\n"
    "In ``delivery mode'':\n"
    " 0    the message is not blocked (continue .qmail checking)\n"
    " 99   the blocked message has been wrote to ``dir'' Maildir\n"
    " 111  same as above\n"
    "In ``condredirect compatibility mode'':\n"
    " 0    when the message is blocked\n"
    " 1    when the message is not blocked\n"
    " 111  same as above\n").encode()

NO_LIST = b"ipsift: fatal: you must supply one or more DNS list address or a CDB rule file\n"
BAD_DIR = b"ipsift: fatal: spam delivery path must start with . or / and end with /.\n"
BLOCK = ["-A", LITERAL]
PASS = ["-a", LITERAL]
MSG = message("192.0.2.7")
MEGABYTE = 1 << 20


def run_reading(args, msg):
    """Runs args with msg in a regular file on descriptor 0; the result and
    how far the run read the file (the offset it leaves on the open file,
    which the run shares with us)."""
    with tempfile.TemporaryFile() as f:
        f.write(msg)
        f.seek(0)
        p = subprocess.run(args, stdin=f, capture_output=True, timeout=60)
        return p, os.lseek(f.fileno(), 0, os.SEEK_CUR)


def maildir(path):
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(path, sub))
    return path


def delivered(path):
    new = os.path.join(path, "new")
    return [open(os.path.join(new, n), "rb").read() for n in sorted(os.listdir(new))]


@pytest.mark.parametrize("args, before", [
    (["-h"], b""),
    (["-A", LITERAL, "-h", "-V"], b""),
    (["-Z"], b"ipsift: illegal option -- Z\n"),
    (["-A", LITERAL, "-r"], b"ipsift: option requires an argument -- r\n"),
])
def test_usage_text_exits_111(ipsift, args, before):
    r, offset = run_reading([ipsift] + args, MSG)
    assert (r.returncode, r.stdout, r.stderr) == (111, b"", before + USAGE)
    assert offset == 0      # nothing of the message was read


def test_version_is_one_line(ipsift, run):
    r = run([ipsift, "-V", "-A", LITERAL], MSG)
    assert (r.returncode, r.stdout) == (111, b"")
    assert r.stderr == b"ipsift 2.4.1 - maintained by the ipsift developers\n"


@pytest.mark.parametrize("args, text", [
    ([], NO_LIST),
    (["./Maildir/"], NO_LIST),                       # list test before the operand test
    (["-m", "-v", "-c"], NO_LIST),
    (["-x", "junk", "-A", LITERAL], b"ipsift: fatal: unable to parse IP junk\n"),
    (["-x", "1.2.3.300", "-A", LITERAL], b"ipsift: fatal: unable to parse IP 1.2.3.300\n"),
    (["-x", "junk"], b"ipsift: fatal: unable to parse IP junk\n"),  # read before the list test
    # Networks: the prefix within the family's bits, no bits set past it.
    (["-x", "10.0.0.0/33", "-A", LITERAL],
     b"ipsift: fatal: bad network 10.0.0.0/33: prefix length out of range\n"),
    (["-x", "2001:db8::/129", "-A", LITERAL],
     b"ipsift: fatal: bad network 2001:db8::/129: prefix length out of range\n"),
    (["-x", "10.0.0.1/8", "-A", LITERAL],
     b"ipsift: fatal: bad network 10.0.0.1/8: host bits set\n"),
    (["-x", "2001:db8::1/32", "-A", LITERAL],
     b"ipsift: fatal: bad network 2001:db8::1/32: host bits set\n"),
    (["-x", "10.0.0.0/8x", "-A", LITERAL], b"ipsift: fatal: unable to parse IP 10.0.0.0/8x\n"),
    (["-x", "10.0.0.0/", "-A", LITERAL], b"ipsift: fatal: unable to parse IP 10.0.0.0/\n"),
    (["-x", "junk/8", "-A", LITERAL], b"ipsift: fatal: unable to parse IP junk/8\n"),
    (["-A", LITERAL, "Maildir/"], BAD_DIR),
    (["-A", LITERAL, "./Maildir"], BAD_DIR),
    (["-A", LITERAL, ""], BAD_DIR),
    (["-A", LITERAL, "-l", "/no/such/dir/log"],
     b"ipsift: fatal: unable to write /no/such/dir/log: file does not exist\n"),
    (["-L", "/no/such/dir/data", "-A", LITERAL],
     b"ipsift: fatal: unable to write /no/such/dir/data: file does not exist\n"),
    # Score mode needs a rule that weighs: -C rules weigh nothing.
    (["-T", "3"], b"ipsift: fatal: -T needs one or more list rules\n"),
    (["-T", "3", "./Maildir/"], b"ipsift: fatal: -T needs one or more list rules\n"),
    (["-T", "3", "-C", LITERAL],
     b"ipsift: fatal: -T needs one or more list rules other than -C\n"),
    (["-T", "0", "-C", LITERAL, "-C", "allow.example", "-X", "rules.cdb"],
     b"ipsift: fatal: -T needs one or more list rules other than -C\n"),
])
def test_fatal_command_lines(ipsift, args, text):
    r, offset = run_reading([ipsift] + args, MSG)
    assert (r.returncode, r.stdout, r.stderr) == (111, b"", text)
    assert offset == 0


def labels(length):
    """A zone of exactly length bytes, in labels of at most 63 bytes."""
    parts, left = [], length
    while left > 63:
        n = min(63, left - 2)
        parts.append("x" * n)
        left -= n + 1
    return ".".join(parts + ["y" * left])


# The longest query names: "255.255.255.255." (16 bytes) or the 32 nibbles
# of an IPv6 address with their dots (64) in front of the zone.
LONGEST_V4, LONGEST_V6 = labels(253 - 16), labels(253 - 64)


def refused_at_start(ipsift, args, text):
    r, offset = run_reading([ipsift] + args, MSG)
    assert (r.returncode, r.stdout, r.stderr) == (111, b"", text)
    assert offset == 0       # the message was not read


@pytest.mark.parametrize("args, zone, problem", [
    (["-r", ""], "", "empty zone"),
    (["-r", "."], ".", "empty zone"),
    (["-r", "bad zone..x"], "bad zone..x", "character not allowed"),
    (["-r", "bl\x01.test"], "bl\x01.test", "character not allowed"),
    (["-R", "bl\n.test"], "bl\n.test", "character not allowed"),
    (["-r", "bl.t\xe9st"], "bl.t\xe9st", "character not allowed"),
    (["-r", "bl.test=127.0.0.2"], "bl.test=127.0.0.2", "character not allowed"),  # TXT rule
    (["-r", "bl..test"], "bl..test", "empty label"),
    (["-A", ".bl.test"], ".bl.test", "empty label"),
    (["-a", "bl.test.."], "bl.test..", "empty label"),     # one trailing dot is allowed
    (["-C", "=127.0.0.2"], "=127.0.0.2", "empty zone"),    # the zone before the codes
    (["-A", "b..l=127.0.0.2"], "b..l=127.0.0.2", "empty label"),
    (["-r", "x" * 64 + ".test"], "x" * 64 + ".test", "label over 63 bytes"),
    (["-r", LONGEST_V4 + "z"], LONGEST_V4 + "z", "name over 253 bytes"),
    (["-r", LONGEST_V4 + "z."], LONGEST_V4 + "z.", "name over 253 bytes"),
    (["-6", "-r", LONGEST_V6 + "z"], LONGEST_V6 + "z", "name over 253 bytes"),
    (["-r", LONGEST_V6 + "z", "-6"], LONGEST_V6 + "z", "name over 253 bytes"),  # -6 later
    (["-r", "ok.test", "-A", "", "-r", "bad..test"], "", "empty zone"),       # the first bad
    (["-X", "rules.cdb", "-r", "a b"], "a b", "character not allowed"),
], ids=["empty", "dot", "blank", "control", "newline", "8-bit", "equals-txt", "empty-label",
        "leading-dot", "two-trailing-dots", "empty-zone-codes", "empty-label-codes",
        "label-64", "v4-254", "v4-254-dot", "v6-254", "v6-after", "first-bad", "with-rules"])
def test_bad_zones_refused_at_start(ipsift, args, zone, problem):
    refused_at_start(ipsift, args, ("ipsift: fatal: bad zone %s: %s\n" % (zone, problem))
                     .encode())


@pytest.mark.parametrize("args", [
    ["-r", "bl_test-1.Example"],
    ["-r", "bl.test."],
    ["-r", "x" * 63 + ".test"],
    ["-r", LONGEST_V4],
    ["-r", LONGEST_V4 + "."],
    ["-6", "-r", LONGEST_V6],
    ["-6", "-A", LONGEST_V6 + ".=127.0.0.2"],
], ids=["letters-digits-dash-underscore", "trailing-dot", "label-63", "v4-253", "v4-253-dot",
        "v6-253", "v6-253-codes"])
def test_zones_accepted(ipsift, run, args):
    # No server: the lookups fail, quietly under -q, and the message goes through.
    r = run([ipsift, "-q"] + args, MSG, env={"DNSCACHEIP": "0.0.0.0"})
    assert (r.returncode, r.stderr) == (0, b"")


SUFFIX = "the one suffix is /first, at the end"


@pytest.mark.parametrize("args, argument, why", [
    (["-A"], "dyn.test/first/first", SUFFIX),
    (["-A"], "dyn.test/last", SUFFIX),
    (["-A"], "dyn.test/", SUFFIX),
    (["-A"], "/", SUFFIX),
    (["-r"], "dyn.test/First", SUFFIX),
    (["-A"], "dyn.test/first=127.0.0.10", SUFFIX),
    (["-T", "2", "-A"], "dyn.test/first*2", SUFFIX),
    (["-T", "2", "-A"], "dyn.test=127.0.0.10/first*2", SUFFIX),
    (["-a"], "dyn.test/firstly", SUFFIX),
    (["-d"], "dbl.test/first", "a -d rule asks no relay"),
], ids=["twice", "last", "slash", "slash-alone", "case", "before-codes", "before-weight",
        "between", "longer", "domain"])
def test_bad_rule_suffixes_refused_at_start(ipsift, args, argument, why):
    refused_at_start(ipsift, args + [argument],
                     ("ipsift: fatal: bad suffix in %s: %s\n" % (argument, why)).encode())


@pytest.mark.parametrize("args", [
    ["-A", "dyn.test/first"],
    ["-A", "dyn.test=127.0.0.10-127.0.0.11/first"],
    ["-T", "2", "-A", "dyn.test*2/first"],
    ["-T", "2", "-a", "dyn.test=127.0.0.10,127.0.0.11*-1/first"],
    ["-r", "bl.test/first", "-R", "bl.test/first"],
    ["-C", "al.test=127.0.0.2/first"],
], ids=["plain", "codes", "weight", "codes-weight", "txt", "one-time"])
def test_rule_suffixes_accepted(ipsift, run, args):
    r = run([ipsift, "-q"] + args, MSG, env={"DNSCACHEIP": "0.0.0.0"})
    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize("option", ["-A", "-a", "-C"])
@pytest.mark.parametrize("argument", [
    "bl.test=junk",
    "bl.test=",
    "=",
    "bl.test=127.0.0.2,,127.0.0.3",
    "bl.test=,127.0.0.2",
    "bl.test=127.0.0.2,",
    "bl.test=127.0.0.7-127.0.0.2",
    "bl.test=127.0.0.256",
    "bl.test=127.0.0.2-127.0.0.300",
    "bl.test=127.0.0",
    "bl.test=127.0.0.2-",
    "bl.test=127.0.0.2 ",
    "bl.test=127.0.0.2-127.0.0.3-127.0.0.4",
    "bl.test=127.0.0.2=127.0.0.3",
])
def test_bad_answer_codes_refused_at_start(ipsift, option, argument):
    refused_at_start(ipsift, [option, argument],
                     b"ipsift: fatal: bad answer codes in %s\n" % argument.encode())


@pytest.mark.parametrize("option", ["-A", "-a", "-C"])
@pytest.mark.parametrize("codes", ["127.0.0.2", "127.0.0.2,127.0.0.4-127.0.0.7",
                                   "127.0.0.3-127.0.0.3"])
def test_answer_codes_accepted(ipsift, run, option, codes):
    r = run([ipsift, "-q", option, "bl.test=" + codes], MSG, env={"DNSCACHEIP": "0.0.0.0"})
    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize("option, problem, too_large", [
    ("-n", "bad candidate limit ", "1001"),
    ("-w", "bad time budget ", "86401"),
])
@pytest.mark.parametrize("value", [
    "0", "TOO_LARGE", "junk", "", "5x", "5 ", " 5", "-1", "+5", "0x10", "1.5",
    "4294967297",              # 2**32 + 1: no wrapping to 1
    "99999999999",
    "18446744073709551617",    # past 64 bits
])
def test_bad_limits_refused_at_start(ipsift, option, problem, too_large, value):
    value = too_large if value == "TOO_LARGE" else value
    refused_at_start(ipsift, [option, value] + PASS,
                     b"ipsift: fatal: %s%s\n" % (problem.encode(), value.encode()))


@pytest.mark.parametrize("args", [["-n", "1"], ["-n", "1000"], ["-w", "1"], ["-w", "86400"]])
def test_limits_accepted(ipsift, run, args):
    r = run([ipsift] + args + PASS, MSG)
    assert (r.returncode, r.stderr) == (0, b"")


LONG_BODY = b"body line\n" * 1000


@pytest.mark.parametrize("args, msg, code, offset", [
    # The first candidate decides: the first block is all that is read.
    (BLOCK, MSG + LONG_BODY, 100, 1024),
    (PASS, MSG + LONG_BODY, 0, 1024),
    # With -m the scan reads on to the block that holds the blank line.
    (["-m"] + PASS, received("192.0.2.7") + b"X-Pad: " + b"y" * 1500 + b"\n\n" + LONG_BODY,
     0, 2048),
    (BLOCK, b"X-Pad: " + b"y" * 2500 + b"\n\n" + LONG_BODY, 0, 3072),
])
def test_message_read_only_as_far_as_the_scan_needs(ipsift, args, msg, code, offset):
    r, read = run_reading([ipsift, "-q"] + args, msg)
    assert (r.returncode, read) == (code, offset)


def test_log_and_data_files_exist_before_a_fatal_end(ipsift, run, tmp_path):
    log, data = tmp_path / "log", tmp_path / "data"
    r = run([ipsift, "-l", str(log), "-L", str(data)], MSG)
    assert (r.returncode, r.stderr) == (111, NO_LIST)
    for f in (log, data):
        assert f.read_bytes() == b""
        assert f.stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("args, stderr", [
    (["-x", "10.0.0.1junk"], b""),
    (["-x", "10.0.0.0/8", "-x", "2001:db8::/32", "-x", "0.0.0.0/0", "-x", "192.0.2.7/32"], b""),
    # The seventeenth is dropped unread, and said.
    (["-x", "1.1.1.1"] * 16 + ["-x", "junk"],
     b"ipsift: warning: -x junk dropped: at most 16 addresses to ignore\n"),
])
def test_ignore_list_arguments_accepted(ipsift, run, args, stderr):
    r = run([ipsift] + args + PASS, MSG)
    assert (r.returncode, r.stderr) == (0, stderr)


SIXTEEN_IGNORED = [a for n in range(1, 17) for a in ("-x", "10.0.0.%d" % n)]
TWELVE = ["192.0.2.%d" % n for n in range(1, 13)]


# Options that cannot be honoured as given keep their effect (dropped or
# clamped), and each gets a line on descriptor 2, before anything else the
# run writes, unless -q stands anywhere among the options.
@pytest.mark.parametrize("args, msg, code, warnings", [
    (PASS * 31 + BLOCK + ["-r", "dropped.example", "-A", "late.example=127.0.0.2"], MSG, 100,
     ["-r dropped.example dropped: at most 32 list rules",
      "-A late.example=127.0.0.2 dropped: at most 32 list rules"]),
    # The seventeenth address is checked after all.
    (SIXTEEN_IGNORED + ["-x", "192.0.2.7"] + BLOCK, MSG, 100,
     ["-x 192.0.2.7 dropped: at most 16 addresses to ignore"]),
    (["-i", "abc"] + PASS, message(*TWELVE), 0, ["-i abc taken as 1: not a number from 1 to 10"]),
    (["-i", "0"] + PASS, message(*TWELVE), 0, ["-i 0 taken as 1: not a number from 1 to 10"]),
    (["-i", "25"] + PASS, message(*TWELVE), 0, ["-i 25 taken as 10: not a number from 1 to 10"]),
    (["-i", "3x"] + PASS, message(*TWELVE), 0, ["-i 3x taken as 3: not a number from 1 to 10"]),
    # Past 64 bits a number is as large as any: 2^64 + 1 and 2^64 + 5 must
    # not wrap to 1 and 5, which were not written.
    (["-i", "18446744073709551617"] + PASS, message(*TWELVE), 0,
     ["-i 18446744073709551617 taken as 10: not a number from 1 to 10"]),
    (["-i", "18446744073709551621"] + PASS, message(*TWELVE), 0,
     ["-i 18446744073709551621 taken as 10: not a number from 1 to 10"]),
    (["-i", "18446744073709551615"] + PASS, message(*TWELVE), 0,
     ["-i 18446744073709551615 taken as 10: not a number from 1 to 10"]),
    (["-i", "9" * 40 + "1x"] + PASS, message(*TWELVE), 0,
     ["-i %s1x taken as 10: not a number from 1 to 10" % ("9" * 40)]),
    (["-i", "1", "-i", "10", "-i", "010"] + PASS, message(*TWELVE), 0, []),
    (["-i", "0" * 40 + "3"] + PASS, message(*TWELVE), 0, []),
    (PASS * 32 + SIXTEEN_IGNORED + ["-i", "4"], message(*TWELVE), 0, []),
    # The highest score is the sum of the positive weights, each rule once:
    # here 3 (the -a rule hits no relay, and would take 2 off).
    (["-T", "04", "-A", LITERAL + "*3", "-a", LITERAL + "*-2", "-C", "127.0.0.1"], MSG, 0,
     ["-T 04 cannot be reached: the positive weights add up to 3"]),
    (["-T", "1", "-A", LITERAL + "*0"], MSG, 0,
     ["-T 1 cannot be reached: the positive weights add up to 0"]),
    (["-T", "9", "-T", "3", "-A", LITERAL + "*2", "-a", LITERAL], MSG, 0, []),
], ids=["rules", "ignore", "skip-abc", "skip-0", "skip-25", "skip-3x", "skip-2^64+1",
        "skip-2^64+5", "skip-2^64-1", "skip-many-digits", "skip-honoured", "skip-zeros",
        "at-the-limits", "threshold-over-the-weights", "threshold-over-no-weight",
        "threshold-reachable"])
def test_options_that_cannot_be_honoured_are_said(ipsift, run, args, msg, code, warnings):
    report = b"ipsift[spam]: 192.0.2.7 is listed in 127.0.0.2\n" if code == 100 else b""
    said = b"".join(b"ipsift: warning: %s\n" % w.encode() for w in warnings)
    r = run([ipsift] + args, msg)
    assert (r.returncode, r.stderr) == (code, said + report)
    # -q keeps them back wherever it stands; the options keep their effect.
    mid = len(args) // 4 * 2    # between two options
    for quiet in (["-q"] + args, args[:mid] + ["-q"] + args[mid:], args + ["-q"]):
        q = run([ipsift] + quiet, msg)
        assert (q.returncode, q.stderr) == (code, b"")
    # Without -q they come before the activity log on descriptor 2.
    v = run([ipsift] + args + ["-v"], msg)
    assert v.returncode == code and v.stderr.startswith(said + b"@")


@pytest.mark.parametrize("operand", ["./Maildir/", "/var/spam/", "/"])
def test_delivery_path_forms_accepted(ipsift, run, operand):
    # Not blocked: delivery mode answers 0 without looking at the directory.
    r = run([ipsift] + PASS + ["-c", operand], MSG)
    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize("mode, rule, code, report", [
    ([], BLOCK, 100, b"ipsift[spam]: 192.0.2.7 is listed in 127.0.0.2\n"),
    ([], PASS, 0, b""),
    (["-c"], BLOCK, 0, b"ipsift[spam]: 192.0.2.7 is listed in 127.0.0.2\n"),
    (["-c"], PASS, 1, b""),
    (["-q"], BLOCK, 100, b""),
    (["-c", "-q"], BLOCK, 0, b""),
    (["/var/nonexistent/"], PASS, 0, b""),
])
def test_modes_and_exit_codes(ipsift, run, mode, rule, code, report):
    r = run([ipsift] + rule + mode, MSG)
    assert (r.returncode, r.stdout, r.stderr) == (code, b"", report)


@pytest.mark.parametrize("header", [
    b"",
    b"\nReceived: from relay (192.0.2.7)\n",        # a blank line first ends the header
    INVOKED + b"Subject: no relay\n\nReceived: from relay (192.0.2.7)\n",
])
def test_no_candidate_is_not_blocked(ipsift, run, header):
    for mode, code in (([], 0), (["-c"], 1)):
        r = run([ipsift] + BLOCK + mode, header)
        assert (r.returncode, r.stderr) == (code, b"")


def test_blocked_address_file(ipsift, run, tmp_path):
    data = tmp_path / "data"
    data.write_bytes(b"198.51.100.1\n")
    r = run([ipsift, "-q", "-L", str(data)] + PASS, MSG)
    assert r.returncode == 0
    assert data.read_bytes() == b"198.51.100.1\n"
    for code, mode in ((100, []), (0, ["-c"])):
        r = run([ipsift, "-q", "-L", str(data)] + BLOCK + mode, MSG)
        assert r.returncode == code
    assert data.read_bytes() == b"198.51.100.1\n192.0.2.7\n192.0.2.7\n"


class TestDeliveryMode:
    def test_blocked_message_copied_whole(self, ipsift, tmp_path):
        maildir(tmp_path / "spam")
        big = MSG + b"x" * 5000 + b"\n"   # longer than what the scan reads
        r = run_in(tmp_path, [ipsift, "-c"] + BLOCK + ["./spam/"], big)
        assert (r.returncode, r.stderr) == (
            99, b"ipsift[spam]: writing to ./spam/ (192.0.2.7 listed in 127.0.0.2)\n")
        assert delivered(tmp_path / "spam") == [big]
        assert os.listdir(tmp_path / "spam" / "tmp") == []

    def test_spam_headers(self, ipsift, tmp_path):
        maildir(tmp_path / "spam")
        r = run_in(tmp_path, [ipsift, "-s", "-q"] + BLOCK + ["./spam/"], MSG)
        assert (r.returncode, r.stderr) == (99, b"")
        assert delivered(tmp_path / "spam") == [
            b"X-Spam: yes\nX-Spam-Status: 192.0.2.7 is listed in 127.0.0.2\n"
            b"X-Spam-Version: ipsift 2.4.1\n" + MSG]

    def test_not_blocked_leaves_maildir_alone(self, ipsift, tmp_path):
        maildir(tmp_path / "spam")
        r = run_in(tmp_path, [ipsift] + PASS + ["./spam/"], MSG)
        assert (r.returncode, r.stderr) == (0, b"")
        assert delivered(tmp_path / "spam") == []

    @pytest.mark.parametrize("make, line", [
        (lambda p: None, b"Unable to chdir to maildir. (#4.2.1)\n"),
        (lambda p: os.makedirs(p / "new"), b"Temporary error on maildir delivery. (#4.3.0)\n"),
    ])
    def test_failed_delivery_is_temporary(self, ipsift, tmp_path, make, line):
        make(tmp_path / "spam")
        data = tmp_path / "data"
        r = run_in(tmp_path, [ipsift, "-L", str(data)] + BLOCK + ["./spam/"], MSG)
        # The report line stays; the address is recorded only once delivered.
        assert (r.returncode, r.stderr) == (
            111, b"ipsift[spam]: writing to ./spam/ (192.0.2.7 listed in 127.0.0.2)\n" + line)
        assert data.read_bytes() == b""

    def test_message_on_a_pipe_cannot_be_rewound(self, ipsift, tmp_path):
        maildir(tmp_path / "spam")
        p = subprocess.run([ipsift] + BLOCK + [str(tmp_path / "spam") + "/"],
                           input=MSG, capture_output=True)
        assert p.returncode == 111
        assert p.stderr == (b"ipsift[spam]: writing to %s/ (192.0.2.7 listed in 127.0.0.2)\n"
                            % str(tmp_path / "spam").encode()
                            + b"Unable to rewind message. (#4.3.0)\n")
        assert delivered(tmp_path / "spam") == []

    def test_child_killed_by_signal(self, ipsift, tmp_path):
        spam = maildir(tmp_path / "spam")
        # tmp/ a symbolic link to itself: the child finds every file name
        # taken and sleeps between its tries, long enough to be killed.
        os.rmdir(spam / "tmp")
        os.symlink("tmp", spam / "tmp")
        with tempfile.TemporaryFile() as f:
            f.write(MSG)
            f.seek(0)
            p = subprocess.Popen([ipsift, "-q"] + BLOCK + ["./spam/"], stdin=f,
                                 stderr=subprocess.PIPE, cwd=str(tmp_path))
            child = None
            for _ in range(200):
                child = child_of(p.pid)
                if child:
                    break
                time.sleep(0.01)
            assert child, "no delivery child"
            os.kill(child, signal.SIGKILL)
            err = p.communicate(timeout=60)[1]
        assert (p.returncode, err) == (111, b"Aack, child crashed. (#4.3.0)\n")


def child_of(pid):
    """The pid of a child process of pid, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces and parentheses.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            return int(entry)
    return None


@pytest.mark.parametrize("args, verbose_on, report", [
    (["-v"], True, True),
    (["-q", "-v"], True, False),       # -q still suppresses the report line
    (["-v", "-q"], False, False),
    (["-q"], False, False),
])
def test_verbose_and_quiet_on_descriptor_2(ipsift, run, args, verbose_on, report):
    r = run([ipsift] + args + BLOCK, MSG)
    assert r.returncode == 100
    log, other = split_stderr(r.stderr)
    assert bool(log) == verbose_on
    assert other == (["ipsift[spam]: 192.0.2.7 is listed in 127.0.0.2\n"] if report else [])


@pytest.mark.parametrize("args", [["-q"], ["-v", "-q"], ["-q", "-l", "LOG", "-q"]])
def test_log_file_keeps_verbose_on_whatever_q_says(ipsift, run, tmp_path, args):
    log = tmp_path / "log"
    args = [str(log) if a == "LOG" else a for a in args]
    r = run([ipsift, "-l", str(log)] + args + BLOCK, MSG)
    assert (r.returncode, r.stderr) == (100, b"")
    assert b"spam, exit code: 100\n" in log.read_bytes()


def test_options_after_the_operand_are_ignored(ipsift, run):
    r = run([ipsift] + PASS + ["./Maildir/", "-v"], MSG)
    assert (r.returncode, r.stderr) == (0, b"")


@pytest.mark.parametrize("mode", [[], ["-c"]])
def test_unreadable_message_is_a_temporary_failure(ipsift, tmp_path, mode):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        r = subprocess.run([ipsift] + mode + PASS, stdin=fd, capture_output=True, timeout=60)
    finally:
        os.close(fd)
    assert (r.returncode, r.stdout) == (111, b"")
    assert r.stderr == b"ipsift: fatal: unable to read message: is a directory\n"


def verbose_run(run, ipsift, args, msg):
    r = run([ipsift, "-v"] + args, msg)
    log, other = split_stderr(r.stderr)
    return r.returncode, log, other


class TestCandidates:
    def test_only_first_candidate_without_m(self, ipsift, run):
        code, log, _ = verbose_run(run, ipsift, PASS, message("192.0.2.1", "192.0.2.2"))
        assert (code, checked(log)) == (0, ["192.0.2.1"])
        # The scan ends with the looked-up line: later lines are not even logged.
        assert not any("192.0.2.2" in t for t in log)

    def test_all_candidates_in_header_order_with_m(self, ipsift, run):
        code, log, _ = verbose_run(run, ipsift, ["-m"] + PASS,
                                   message("192.0.2.1", "192.0.2.2", "192.0.2.3"))
        assert (code, checked(log)) == (0, ["192.0.2.1", "192.0.2.2", "192.0.2.3"])

    def test_a_field_in_no_shape_checks_every_address_of_its_first_line(self, ipsift, run):
        line = b"Received: from 198.51.100.2 [203.0.113.9] (HELO x) (192.0.2.7)\n"
        code, log, _ = verbose_run(run, ipsift, ["-m"] + PASS, line + b"\n")
        assert checked(log) == ["198.51.100.2", "203.0.113.9", "192.0.2.7"]

    @pytest.mark.parametrize("line, found", [
        (b"Received: from 192.0.2.7 by mx\n", ["192.0.2.7"]),          # no '(': from the end
        (b"Received: from relay (relay [192.0.2.7])\n", ["192.0.2.7"]),  # a literal
        (b"received: from relay (192.0.2.7)\n", []),
        (b" Received: from relay (192.0.2.7)\n", []),
        (b"X-Received: from relay (192.0.2.7)\n", []),
        (b"Received: from relay (" + b"x" * 3000 + b") (192.0.2.7)\n", ["192.0.2.7"]),
    ])
    def test_which_lines_yield_candidates(self, ipsift, run, line, found):
        code, log, _ = verbose_run(run, ipsift, ["-m"] + PASS, line + b"\n")
        assert checked(log) == found

    @pytest.mark.parametrize("args, found", [
        (PASS, ["192.0.2.7"]),
        (["-m"] + PASS, ["192.0.2.7"]),
    ])
    def test_ident_answer_gives_the_relay_and_never_the_helo_literal(self, ipsift, run, args,
                                                                   found):
        msg = INVOKED + received("bob@192.0.2.7", helo="[198.51.100.9]") + b"Subject: x\n\n"
        code, log, _ = verbose_run(run, ipsift, args, msg)
        assert (code, checked(log)) == (0, found)

    @pytest.mark.parametrize("line, found", [
        # NUL and 8-bit bytes around the address, and in the middle of one
        (b"Received: from \0\xff\x80 (HELO \0) (192.0.2.7)\r\n", ["192.0.2.7"]),
        (b"Received: from x (192.0\0.2.7)\n", []),
        # megabyte lines, before and after the last '('
        (b"Received: from " + b"\xfe" * MEGABYTE + b" (192.0.2.7)\n", ["192.0.2.7"]),
        (b"Received: from x (192.0.2.7" + b" " * MEGABYTE + b"\n", ["192.0.2.7"]),
        (b"Received: from " + b"(" * 100000 + b"192.0.2.7)\n", ["192.0.2.7"]),
        # too few and too many parts
        (b"Received: from x (1.2.3)\n", []),
        (b"Received: from x (1.2.3.4.5.6.7.8)\n", ["1.2.3.4"]),
    ], ids=["binary", "nul-in-address", "long-before", "long-after", "parentheses",
            "three-parts", "eight-parts"])
    def test_hostile_lines(self, ipsift, run, line, found):
        code, log, other = verbose_run(run, ipsift, ["-m"] + PASS, line + b"\n")
        assert (code, checked(log), other) == (0, found, [])

    def test_thousands_of_received_lines(self, ipsift, run, tmp_path):
        cdb = rules_cdb(tmp_path, ["192.0.2.7:deny"])
        data = tmp_path / "data"
        relays = ["198.51.100.%d" % (n % 250 + 1) for n in range(5000)] + ["192.0.2.7"]
        r = run([ipsift, "-m", "-n", "251", "-X", cdb, "-L", str(data)], message(*relays))
        assert (r.returncode, r.stderr) == (
            100, b"ipsift[spam]: 192.0.2.7 is blocked (deny) in %s\n" % cdb.encode())
        assert data.read_bytes() == b"192.0.2.7\n"

    def test_cr_lf_line_does_not_end_the_header(self, ipsift, run):
        msg = b"Subject: x\n\r\nbody\nReceived: from relay (192.0.2.7)\n\n"
        code, log, _ = verbose_run(run, ipsift, PASS, msg)
        assert checked(log) == ["192.0.2.7"]

    def test_first_blocked_candidate_ends_the_scan(self, ipsift, run, tmp_path):
        cdb = rules_cdb(tmp_path, ["192.0.2.4:deny"])
        data = tmp_path / "data"
        msg = message("192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5")
        code, log, other = verbose_run(run, ipsift,
                                       ["-m", "-X", cdb, "-L", str(data)] + PASS, msg)
        assert code == 100
        assert checked(log) == ["192.0.2.1", "192.0.2.2", "192.0.2.3"]
        assert other == ["ipsift[spam]: 192.0.2.4 is blocked (deny) in %s\n" % cdb]
        assert data.read_bytes() == b"192.0.2.4\n"
        assert not any("192.0.2.5" in t for t in log)

    def test_ignore_list(self, ipsift, run):
        code, log, _ = verbose_run(run, ipsift, ["-x", "192.0.2.7", "-x", "192.0.2.7"] + PASS,
                                   message("192.0.2.7", "198.51.100.2"))
        assert log.count("skip IP: 192.0.2.7") == 2      # once per equal entry
        assert checked(log) == ["198.51.100.2"]

    def test_private_ranges(self, ipsift, run):
        private = ["10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.5.5"]
        public = ["172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1"]
        code, log, _ = verbose_run(run, ipsift, ["-p", "-m"] + PASS,
                                   message(*(private + public)))
        assert [t for t in log if t.startswith("skip")] == [
            "skip private IP: " + a for a in private]
        assert checked(log) == public

    def test_ignored_and_private_gives_both_entries(self, ipsift, run):
        code, log, _ = verbose_run(run, ipsift, ["-p", "-x", "10.0.0.1"] + PASS,
                                   message("10.0.0.1", "192.0.2.7"))
        assert [t for t in log if t.startswith("skip")] == [
            "skip IP: 10.0.0.1", "skip private IP: 10.0.0.1"]
        assert checked(log) == ["192.0.2.7"]

    @pytest.mark.parametrize("value, skipped", [("2", 2), ("0", 1), ("abc", 1), ("25", 10),
                                                ("18446744073709551617", 10)])
    def test_skip_count(self, ipsift, run, value, skipped):
        addrs = ["192.0.2.%d" % n for n in range(1, 13)]
        code, log, _ = verbose_run(run, ipsift, ["-i", value] + PASS, message(*addrs))
        # Skipped candidates leave no entry; -i brings -m with it.
        assert checked(log) == addrs[skipped:]

    def test_ignored_candidates_do_not_use_up_the_skip_count(self, ipsift, run):
        code, log, _ = verbose_run(run, ipsift, ["-i", "1", "-x", "192.0.2.1"] + PASS,
                                   message("192.0.2.1", "192.0.2.2", "192.0.2.3"))
        assert checked(log) == ["192.0.2.3"]

    def test_rule_table_holds_32(self, ipsift, run):
        # 32 rules that never block, then a 33rd that would block everything.
        args = PASS * 32 + BLOCK
        code, log, _ = verbose_run(run, ipsift, args, MSG)
        assert code == 0
        assert len(checked(log)) == 32
        assert [t for t in log if t.startswith("list #")][-1] == "list #32, A record: 127.0.0.2"
