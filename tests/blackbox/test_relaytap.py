"""relaytap from the outside: what it appends, what it leaves alone, and how
it ends, on messages shaped like the ones qmail hands to delivery programs."""
import os
import stat

import pytest

from relay_cases import relay_cases

QMAIL_HEADER = (
    b"Return-Path: <sender@example.net>\n"
    b"Delivered-To: user@example.org\n"
    b"Received: (qmail 1234 invoked by uid 0); 31 Dec 2026 05:00:01 -0000\n"
    b"Received: from unknown (HELO relay.example) (192.0.2.7)\n"
    b"  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n"
    b"Received: from outer.example.net (HELO outer) (198.51.100.2)\n"
    b"  by relay.example with SMTP; 31 Dec 2026 04:59:58 -0000\n"
    b"Received: (qmail 1233 invoked from network); 31 Dec 2026 04:59:57 -0000\n"
    b"Subject: test\n"
    b"\n"
)
BODY = b"Received: from body (203.0.113.9)\nthe body\n"


def tap(run, relaytap, out, message, *options):
    r = run([relaytap, *options, str(out)], message)
    return r, (out.read_bytes() if out.exists() else None)


@pytest.mark.parametrize("options,expected", [
    ((), b"192.0.2.7\n"),
    (("-s", "1"), b"198.51.100.2\n"),
    (("-s1",), b"198.51.100.2\n"),
    (("-s", "2"), b""),                 # only two address lines
    (("-s", "18446744073709551615"), b""),   # the largest count: skip every field
    (("-s", "0" * 40 + "1"), b"198.51.100.2\n"),
    (("-s", "3", "-s", "0"), b"192.0.2.7\n"),  # a later -s replaces
])
def test_appends_the_relay_not_skipped(run, relaytap, tmp_path, options, expected):
    out = tmp_path / "relays"
    r, content = tap(run, relaytap, out, QMAIL_HEADER + BODY, *options)
    assert r.returncode == 0 and r.stderr == b"" and r.stdout == b""
    assert content == expected


@pytest.mark.parametrize("options, expected, warnings", [
    (("-s", "abc"), b"192.0.2.7\n", [b"-s abc taken as 0"]),       # no digits: skip nothing
    (("-s", "1x"), b"198.51.100.2\n", [b"-s 1x taken as 1"]),
    (("-s", ""), b"192.0.2.7\n", [b"-s  taken as 0"]),
    (("-sx", "-s", "1"), b"198.51.100.2\n", [b"-s x taken as 0"]),  # a later -s replaces
    # A count past 64 bits is no number relaytap can count to: it is taken
    # as the largest one, never wrapped round to a small count (2^64 to 0).
    (("-s", "18446744073709551616"), b"",
     [b"-s 18446744073709551616 taken as 18446744073709551615"]),
    (("-s", "18446744073709551617"), b"",
     [b"-s 18446744073709551617 taken as 18446744073709551615"]),
    (("-s", "9" * 40), b"", [b"-s %s taken as 18446744073709551615" % (b"9" * 40)]),
], ids=["letters", "digits-then-letters", "empty", "replaced", "2^64", "2^64+1",
        "many-digits"])
def test_skip_count_that_is_not_a_number_is_said(run, relaytap, tmp_path, options, expected,
                                                 warnings):
    out = tmp_path / "relays"
    r, content = tap(run, relaytap, out, QMAIL_HEADER + BODY, *options)
    assert (r.returncode, content) == (0, expected)
    assert r.stderr == b"".join(b"relaytap: warning: " + w + b": not a number\n"
                                for w in warnings)


def test_appends_to_what_is_there_and_creates_mode_0600(run, relaytap, tmp_path):
    out = tmp_path / "relays"
    old = os.umask(0)
    try:
        tap(run, relaytap, out, b"\n")
    finally:
        os.umask(old)
    assert out.read_bytes() == b""
    assert stat.S_IMODE(out.stat().st_mode) == 0o600
    out.write_bytes(b"10.0.0.1\n")
    tap(run, relaytap, out, QMAIL_HEADER)
    tap(run, relaytap, out, QMAIL_HEADER, "-s", "1")
    assert out.read_bytes() == b"10.0.0.1\n192.0.2.7\n198.51.100.2\n"


@pytest.mark.parametrize("lines,expected", [
    # An address is taken whole from the start of its first number.
    ([b"Received: from 192.0.2.7 by mx"], b"192.0.2.7\n"),
    ([b"Received: from 1.2.3.4 by mx"], b"1.2.3.4\n"),
    # In no shape: the first line's addresses; one alone is the relay,
    # several are in doubt.
    ([b"Received: from relay (relay [192.0.2.7])"], b"192.0.2.7\n"),
    ([b"Received: from 10.9.8.7 (relay [192.0.2.7])"], b""),
    # A part above 255 makes no address.
    ([b"Received: from x (1.2.3.300)"], b""),
    ([b"Received: from x (999.1.1.1)", b"Received: from y (1.1.1.1)"], b"1.1.1.1\n"),
    ([b"Received: from x (0001.02.003.4)"], b"1.2.3.4\n"),
    # Only "Received: from " at the very start of a line counts.
    ([b"received: from x (1.1.1.1)", b" Received: from y (2.2.2.2)",
      b"X-Received: from z (3.3.3.3)", b"Received: from w (4.4.4.4)"], b"4.4.4.4\n"),
    # Folded continuation lines are not searched.
    ([b"Received: from x", b"  (5.5.5.5)", b"Received: from y (6.6.6.6)"], b"6.6.6.6\n"),
    # A carriage-return line does not end the header.
    ([b"A: b", b"\r", b"Received: from y (7.7.7.7)"], b"7.7.7.7\n"),
])
def test_address_search(run, relaytap, tmp_path, lines, expected):
    out = tmp_path / "relays"
    message = b"".join(line + b"\n" for line in lines) + b"\n"
    r, content = tap(run, relaytap, out, message)
    assert r.returncode == 0
    assert content == expected


def qmail_message(*relay_groups):
    """A header with one qmail "Received: from" field per relay group (the
    text inside the last parentheses), top first, as qmail-smtpd writes them."""
    fields = b"".join(
        b"Received: from unknown (HELO %s) (%s)\n"
        b"  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n" % (helo, group)
        for helo, group in relay_groups)
    return (b"Received: (qmail 1234 invoked from network); 31 Dec 2026 05:00:01 -0000\n"
            + fields + b"Subject: test\n\n" + BODY)


@pytest.mark.parametrize("helo,group,expected", [
    (b"relay.example", b"192.0.2.7", b"192.0.2.7\n"),
    # The relay's ident answer: the address after it, never the HELO literal.
    (b"relay.example", b"info@192.0.2.7", b"192.0.2.7\n"),
    (b"[198.51.100.9]", b"bob@192.0.2.7", b"192.0.2.7\n"),
    (b"[198.51.100.9]", b"b(o)b@10.1.2.3@192.0.2.7", b"192.0.2.7\n"),
    # An IPv4 relay on a server listening on an IPv6 socket.
    (b"[198.51.100.9]", b"::ffff:192.0.2.7", b"192.0.2.7\n"),
    (b"[198.51.100.9]", b"joe@::FFFF:192.0.2.7", b"192.0.2.7\n"),
    # An IPv6 relay writes nothing without -6; the HELO literal the client
    # chose never stands in for it.
    (b"mail.example.net", b"2001:db8:5::25", b""),
    (b"[198.51.100.9]", b"2001:db8:5::25", b""),
])
def test_qmail_relay_groups(run, relaytap, tmp_path, helo, group, expected):
    r, content = tap(run, relaytap, tmp_path / "o", qmail_message((helo, group)))
    assert (r.returncode, r.stderr, content) == (0, b"", expected)


IPV6_ON_TOP = qmail_message((b"mail.example.net", b"2001:DB8:5:0:0:0:0:0025"),
                            (b"inner", b"192.0.2.7"),
                            (b"[2001:db8::9]", b"bob@::ffff:198.51.100.2"))


@pytest.mark.parametrize("message,options,expected", [
    # The IPv6 relay is the message's relay: without -6 nothing is written,
    # and it counts for -s either way.
    (IPV6_ON_TOP, (), b""),
    (IPV6_ON_TOP, ("-6",), b"2001:db8:5::25\n"),
    (IPV6_ON_TOP, ("-6", "-s", "1"), b"192.0.2.7\n"),
    (IPV6_ON_TOP, ("-6s2",), b"198.51.100.2\n"),
    (IPV6_ON_TOP, ("-s", "1"), b"192.0.2.7\n"),
    # A group that is not exactly one address names no relay: the field is
    # passed by.
    (qmail_message((b"x", b"fe80::1%eth0"), (b"w", b"2001:db8::7")), ("-6",), b"2001:db8::7\n"),
    (qmail_message((b"y", b"2001:db8::1::2"), (b"w", b"2001:db8::7")), ("-6",), b"2001:db8::7\n"),
    (qmail_message((b"z", b"1:2:3:4:5:6:7:8:9"), (b"w", b"2001:db8::7")), ("-6",),
     b"2001:db8::7\n"),
    (qmail_message((b"w", b"2001:db8::7"), (b"x", b"fe80::1%eth0")), ("-6",), b"2001:db8::7\n"),
], ids=["ipv4-only", "ipv6", "ipv6-skip-1", "ipv6-skip-2", "ipv4-skip-1", "zone-id", "double-gap",
        "nine-groups", "readable-first"])
def test_ipv6_relays(run, relaytap, tmp_path, message, options, expected):
    r, content = tap(run, relaytap, tmp_path / "o", message, *options)
    assert (r.returncode, r.stderr, content) == (0, b"", expected)


# Behind a front end: qmail's field names the site's front end, whose field
# below names the client; then an older hop.
FRONT_END = qmail_message((b"front.example.org", b"10.0.0.2"), (b"client", b"192.0.2.7"),
                          (b"outer", b"198.51.100.2"))
IPV6_FRONT_END = qmail_message((b"front6", b"2001:db8:1::25"), (b"mapped", b"::ffff:10.0.0.2"),
                               (b"client", b"192.0.2.7"))
PRIVATE_HOPS = qmail_message((b"a", b"127.0.0.1"), (b"b", b"::1"), (b"c", b"fe80::1"),
                             (b"d", b"fd00::7"), (b"e", b"172.16.0.9"), (b"f", b"192.168.3.4"),
                             (b"client", b"192.0.2.7"))


@pytest.mark.parametrize("message, options, expected", [
    (FRONT_END, (), b"10.0.0.2\n"),
    (FRONT_END, ("-x", "10.0.0.2"), b"192.0.2.7\n"),
    (FRONT_END, ("-x", "10.0.0.0/8"), b"192.0.2.7\n"),
    (FRONT_END, ("-x10.0.0.0/8",), b"192.0.2.7\n"),
    (FRONT_END, ("-x", "10.0.0.0/24", "-x", "192.0.2.0/24"), b"198.51.100.2\n"),
    (FRONT_END, ("-x", "192.0.2.7"), b"10.0.0.2\n"),    # only hops it names
    (FRONT_END, ("-x", "10.0.0.3"), b"10.0.0.2\n"),
    (FRONT_END, ("-p",), b"192.0.2.7\n"),
    # Passed-over hops do not count for -s: it counts from the client on.
    (FRONT_END, ("-p", "-s", "1"), b"198.51.100.2\n"),
    (FRONT_END, ("-s", "1", "-x", "10.0.0.0/8"), b"198.51.100.2\n"),
    (FRONT_END, ("-x", "10.0.0.0/8", "-s", "2"), b""),
    (FRONT_END, ("-x", "0.0.0.0/0"), b""),                  # every hop passed over
    (FRONT_END, ("-x", "10.0.0.2junk"), b"192.0.2.7\n"),  # a dotted address, as ipsift reads it
    (FRONT_END, ("-x", "::ffff:10.0.0.0/104"), b"192.0.2.7\n"),
    # An IPv6 hop passed over ends nothing, with or without -6; a v4-mapped
    # relay is its IPv4 address.
    (IPV6_FRONT_END, (), b""),
    (IPV6_FRONT_END, ("-x", "2001:db8:1::/48"), b"10.0.0.2\n"),
    (IPV6_FRONT_END, ("-x", "2001:db8:1::/48", "-x", "10.0.0.0/8"), b"192.0.2.7\n"),
    (IPV6_FRONT_END, ("-x", "2001:DB8:1:0::25", "-p"), b"192.0.2.7\n"),
    (IPV6_FRONT_END, ("-6", "-x", "2001:db8:1::/49", "-s", "1"), b"192.0.2.7\n"),
    (IPV6_FRONT_END, ("-6", "-x", "2001:db8:1:8000::/49"), b"2001:db8:1::25\n"),
    (PRIVATE_HOPS, ("-p",), b"192.0.2.7\n"),
    (PRIVATE_HOPS, ("-6", "-p", "-s", "1"), b""),
    (PRIVATE_HOPS, ("-6",), b"127.0.0.1\n"),
    (PRIVATE_HOPS, ("-6", "-x", "127.0.0.0/8"), b"::1\n"),
])
def test_site_hops_passed_over(run, relaytap, tmp_path, message, options, expected):
    r, content = tap(run, relaytap, tmp_path / "o", message, *options)
    assert (r.returncode, r.stderr, content) == (0, b"", expected)


def test_passed_over_hops_do_not_reach_past_a_field_in_doubt(run, relaytap, tmp_path):
    # A field in doubt ends the search with nothing written; one that names
    # no relay is passed by.
    doubt = (b"Received: from mail.example.net (mail.example.net [192.0.2.8])\n"
             b"\tby mx.example.org (Postfix) with ESMTP id 4\n"
             b"\tfor <x (r [6.6.6.6]) by y@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n")
    qmail = b"Received: from unknown (HELO %s) (%s)\n  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n"
    message = qmail % (b"front", b"10.0.0.2") + doubt + qmail % (b"c", b"192.0.2.7") + b"\n" + BODY
    r, content = tap(run, relaytap, tmp_path / "o", message, "-6", "-x", "10.0.0.0/8")
    assert (r.returncode, content) == (0, b"")
    # It is passed over only when every reading is the site's own.
    r, content = tap(run, relaytap, tmp_path / "o1", message, "-x", "10.0.0.0/8",
                     "-x", "192.0.2.8")
    assert (r.returncode, content) == (0, b"")
    r, content = tap(run, relaytap, tmp_path / "o3", message, "-x", "10.0.0.0/8",
                     "-x", "192.0.2.8", "-x", "6.6.6.6")
    assert (r.returncode, content) == (0, b"192.0.2.7\n")
    message = qmail_message((b"front", b"10.0.0.2"), (b"x", b"fe80::1%eth0"), (b"c", b"192.0.2.7"))
    r, content = tap(run, relaytap, tmp_path / "o2", message, "-6", "-x", "10.0.0.0/8")
    assert (r.returncode, content) == (0, b"192.0.2.7\n")


def test_a_skip_a_field_that_may_be_the_site_own_took_writes_nothing(run, relaytap, tmp_path):
    # A reinjection of the site's own above the front end, with the
    # client's recipient in doubt: were it the site's own, the skip would
    # have gone to the front end and the client's relay been written; as it
    # may not be, nothing is written, never the front end in its place. So
    # too where the recipient gives the hop more readings than are kept.
    qmail = b"Received: from unknown (HELO %s) (%s)\n  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n"
    for hop, options in [
            (b"Received: from localhost (localhost [127.0.0.1])\n\tby mx.example.org (Postfix) with ESMTP"
             b" id 4\n\tfor <\"(6.6.6.6) by x\"@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n",
             ("-p", "-s", "1")),
            (b"Received: from localhost by mx.example.org with LMTP id X"
             b" for <\"(6.6.6.6) by x\"@example.org>; Tue, 31 Dec 2026 05:00:00 +0000\n", ("-s", "1")),
            # More readings than are kept: any of them may be the site's own.
            (b"Received: from localhost (localhost [127.0.0.1])\n\tby mx.example.org (Postfix) with ESMTP"
             b" id 4\n\tfor <\"" + b" ".join(b"(6.6.0.%d) by x" % i for i in range(1, 18)) +
             b"\"@example.org>; Tue, 31 Dec 2026 05:00:00 +0000 (UTC)\n", ("-p", "-s", "1"))]:
        message = hop + qmail % (b"front", b"198.51.100.5") + qmail % (b"c", b"192.0.2.7") + b"\n" + BODY
        r, content = tap(run, relaytap, tmp_path / "o", message, *options)
        assert (r.returncode, content) == (0, b""), options
        message = qmail % (b"front", b"198.51.100.5") + qmail % (b"c", b"192.0.2.7") + b"\n" + BODY
        r, content = tap(run, relaytap, tmp_path / "o2", message, *options)
        assert (r.returncode, content) == (0, b"192.0.2.7\n"), options
        (tmp_path / "o2").unlink()


@pytest.mark.parametrize("argument, text", [
    ("junk", b"unable to parse IP junk"),
    ("", b"unable to parse IP "),
    ("1.2.3.300", b"unable to parse IP 1.2.3.300"),
    ("2001:db8::25junk", b"unable to parse IP 2001:db8::25junk"),
    ("fe80::1%lo", b"unable to parse IP fe80::1%lo"),
    ("10.0.0.0/8x", b"unable to parse IP 10.0.0.0/8x"),
    ("10.0.0.0/", b"unable to parse IP 10.0.0.0/"),
    ("junk/8", b"unable to parse IP junk/8"),
    ("10.0.0.0/33", b"bad network 10.0.0.0/33: prefix length out of range"),
    ("2001:db8::/129", b"bad network 2001:db8::/129: prefix length out of range"),
    ("10.0.0.0/0008", b"bad network 10.0.0.0/0008: prefix length out of range"),
    ("10.0.0.1/8", b"bad network 10.0.0.1/8: host bits set"),
    ("2001:db8::1/32", b"bad network 2001:db8::1/32: host bits set"),
])
def test_bad_network_is_refused_before_the_file_is_opened(run, relaytap, tmp_path, argument, text):
    out = tmp_path / "out"
    r = run([relaytap, "-x", "10.0.0.0/8", "-x", argument, str(out)], FRONT_END)
    assert (r.returncode, r.stdout) == (111, b"")
    assert r.stderr == b"relaytap: fatal: " + text + b"\n"
    assert not out.exists()


def test_seventeenth_network_is_dropped_and_said(run, relaytap, tmp_path):
    # As ipsift's -x: sixteen are kept; one more is dropped unread.
    sixteen = [a for n in range(16) for a in ("-x", "198.51.100.%d" % (n + 10))]
    r, content = tap(run, relaytap, tmp_path / "o", FRONT_END, *sixteen, "-x", "10.0.0.0/8",
                     "-x", "junk")
    assert (r.returncode, content) == (0, b"10.0.0.2\n")
    assert r.stderr == (b"relaytap: warning: -x 10.0.0.0/8 dropped: at most 16 addresses to ignore\n"
                        b"relaytap: warning: -x junk dropped: at most 16 addresses to ignore\n")


NEXT = (b"Received: from unknown (HELO next.example) (198.51.100.99)\n"
        b"  by relay.example with SMTP; 31 Dec 2026 04:59:58 -0000\n")


@pytest.mark.parametrize("case", relay_cases(), ids=lambda c: c.name)
def test_shared_relay_shapes(run, relaytap, tmp_path, case):
    """Each field of the case file, then a qmail field of 198.51.100.99: a
    field's certain relay is written (an IPv6 one only with -6, and without
    -6 the message gets no line); a field without one lets the next field's
    relay through, and does not count for -s; one in doubt counts for -s
    (but one that may name none ends the search there too), and gets no
    line, so that a file of these lines never holds an address the sender
    chose."""
    message = QMAIL_HEADER.split(b"Received: from")[0] + case.field + NEXT + b"Subject: x\n\n" + BODY
    if case.text == "none":
        want = {(): b"198.51.100.99\n", ("-6",): b"198.51.100.99\n", ("-6", "-s1"): b""}
    elif case.relay is None:
        # One with more readings than are kept may be the site's own hop
        # too (the client's envelope in a filter's reinjection).
        want = {(): b"", ("-6",): b"",
                ("-6", "-s1"): b"" if case.maybe_none or case.text == "overfull"
                else b"198.51.100.99\n"}
    else:
        ipv6 = ":" in case.relay
        want = {(): b"" if ipv6 else case.relay.encode() + b"\n",
                ("-6",): case.relay.encode() + b"\n",
                ("-6", "-s1"): b"198.51.100.99\n"}
    for options, expected in want.items():
        out = tmp_path / ("o" + "".join(options))
        r, content = tap(run, relaytap, out, message, *options)
        assert (r.returncode, r.stderr, content) == (0, b"", expected), options


def test_read_error_is_fatal(relaytap, tmp_path):
    """A descriptor 0 that cannot be read is no empty message: nothing is
    written and the delivery is tried again later."""
    out = tmp_path / "o"
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        import subprocess
        p = subprocess.run([relaytap, "-6", str(out)], stdin=fd, capture_output=True, timeout=10)
    finally:
        os.close(fd)
    assert (p.returncode, p.stdout) == (111, b"")
    assert p.stderr == b"relaytap: fatal: unable to read message: is a directory\n"
    assert out.read_bytes() == b""


def test_line_without_address_does_not_use_up_the_skip(run, relaytap, tmp_path):
    message = (b"Received: from nowhere by mx\n"
               b"Received: from a (1.1.1.1)\n"
               b"Received: from b (2.2.2.2)\n\n")
    r, content = tap(run, relaytap, tmp_path / "o", message, "-s", "1")
    assert content == b"2.2.2.2\n"


def test_stops_at_the_end_of_the_header(run, relaytap, tmp_path):
    r, content = tap(run, relaytap, tmp_path / "o", b"Subject: x\n\n" + BODY)
    assert r.returncode == 0 and content == b""


def test_reads_no_further_than_the_address(relaytap, tmp_path):
    """On a pipe that stays open the run ends once the field that gave the
    address is complete: the first byte of the next line tells, and nothing
    after it is waited for."""
    import subprocess
    out = tmp_path / "o"
    p = subprocess.Popen([relaytap, str(out)], stdin=subprocess.PIPE)
    p.stdin.write(b"Received: from a (HELO a) (192.0.2.7)\n")
    p.stdin.flush()
    # Still in the field: a continuation line may follow.
    with pytest.raises(subprocess.TimeoutExpired):
        p.wait(timeout=0.5)
    p.stdin.write(b"  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\nS")
    p.stdin.flush()
    assert p.wait(timeout=10) == 0
    p.stdin.close()
    assert out.read_bytes() == b"192.0.2.7\n"


@pytest.mark.parametrize("message,expected", [
    (b"", b""),
    (b"no newline at all", b""),
    (b"Received: from x (192.0.2.7)", b"192.0.2.7\n"),  # last line without newline
    (b"\x00\xff\x80Received: from x (1.1.1.1)\n\n", b""),
    (b"Received: from \x00\x01\xfe (9.8.7.6)\x00\n\n", b"9.8.7.6\n"),
    (b"Received: from " + b"x" * 5000 + b" (192.0.2.7)\n\n", b"192.0.2.7\n"),
    (b"Received: from " + b"(" * 3_000_000 + b"8.8.4.4\n\n", b"8.8.4.4\n"),
    (b"Received: from " + b"1." * 2_000_000 + b"\n\n", b"1.1.1.1\n"),
    (b"Received: from " + b"9" * 4_000_000 + b" x\n\n", b""),
    # Every group but the first starts inside "3007"; the first ends in 3007.
    (b"Received: from " + b"7.7.7.300" * 500_000 + b"\n\n", b""),
], ids=lambda v: "%d bytes" % len(v) if isinstance(v, bytes) and len(v) > 40 else None)
def test_hostile_input(run, relaytap, tmp_path, message, expected):
    r, content = tap(run, relaytap, tmp_path / "o", message)
    assert r.returncode == 0 and r.stderr == b""
    assert content == expected


USAGE = (b"relaytap: usage: relaytap [-6] [-p] [-s num] [-x ip] out\n\n"
         b" out is a file where relaytap appends sender IP\n"
         b" you can skip first ``num'' IPs with option -s\n"
         b" -6 also record IPv6 relays\n"
         b" -x ip pass over hops from ip, or from the network ip/len\n"
         b"    (up to 16 times; 192.0.2.7, 10.0.0.0/8, 2001:db8::/32)\n"
         b" -p pass over hops from private addresses (127/8, 10/8,\n"
         b"    172.16/12, 192.168/16, ::1, ::, fe80::/10, fc00::/7)\n"
         b" hops that -x and -p pass over do not count for -s\n"
         b"\nThe program exit status may be:\n"
         b" 0    normal processing\n"
         b" 111  when fails or out file is not given\n")


@pytest.mark.parametrize("args,message_line", [
    ([], b""),
    (["-z", "out"], b"relaytap: illegal option -- z\n"),
    (["-s"], b"relaytap: option requires an argument -- s\n"),
    (["-x"], b"relaytap: option requires an argument -- x\n"),
    # out is the argument of -s: no operand left, and no number either
    (["-s", "out"], b"relaytap: warning: -s out taken as 0: not a number\n"),
])
def test_bad_command_line(run, relaytap, tmp_path, args, message_line):
    r = run([relaytap, *args], b"Received: from a (1.1.1.1)\n", )
    assert r.returncode == 111
    assert r.stderr == message_line + USAGE
    assert not (tmp_path / "out").exists()


def test_usage_names_the_program_by_its_file_name(run, relaytap, tmp_path):
    link = tmp_path / "tap"
    link.symlink_to(relaytap)
    r = run([str(link), "-z", "o"])
    assert r.stderr.startswith(b"tap: illegal option -- z\n" + USAGE[:18])


def test_options_only_before_the_first_operand(run, relaytap, tmp_path):
    out = tmp_path / "o"
    r = run([relaytap, str(out), "-s", "1", "ignored"], QMAIL_HEADER)
    assert r.returncode == 0 and out.read_bytes() == b"192.0.2.7\n"


@pytest.mark.parametrize("path,text", [
    ("no/such/dir/out", b"file does not exist"),
    ("dir-instead", b"is a directory"),
])
def test_unopenable_output_file(run, relaytap, tmp_path, path, text):
    (tmp_path / "dir-instead").mkdir()
    target = str(tmp_path / path)
    r = run([relaytap, target], QMAIL_HEADER)
    assert r.returncode == 111
    assert r.stderr == b"relaytap: fatal: unable to write " + target.encode() + b": " + text + b"\n"


def test_write_error_keeps_exit_0(run, relaytap):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    r = run([relaytap, "/dev/full"], QMAIL_HEADER)
    assert r.returncode == 0 and r.stderr == b""


@pytest.mark.skipif(os.environ.get("IPSIFT_SANITIZE") == "ON",
                    reason="an address-space limit does not fit the sanitizers' shadow memory")
def test_out_of_memory_is_fatal(relaytap, tmp_path):
    """A header line that cannot be held ends the run with the fatal text."""
    import resource
    import subprocess
    msg = tmp_path / "m"
    with open(msg, "wb") as f:
        f.write(b"Received: from ")
        f.write(b"x" * (64 << 20))
        f.write(b"\n\n")

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (32 << 20, 32 << 20))
    with open(msg, "rb") as f:
        p = subprocess.run([relaytap, str(tmp_path / "o")], stdin=f, capture_output=True,
                           preexec_fn=limit)
    assert p.returncode == 111
    assert p.stderr == b"relaytap: fatal: out of memory\n"


def test_concurrent_runs_append_whole_lines(relaytap, tmp_path):
    import subprocess
    out = tmp_path / "relays"
    msgs = []
    for i in range(40):
        m = tmp_path / f"m{i}"
        m.write_bytes(b"Received: from r (10.0.%d.%d)\n\n" % (i // 10, i))
        msgs.append(m)
    procs = [subprocess.Popen([relaytap, str(out)], stdin=open(m, "rb")) for m in msgs]
    assert all(p.wait(timeout=30) == 0 for p in procs)
    lines = out.read_bytes().split(b"\n")
    assert lines[-1] == b""
    assert sorted(lines[:-1]) == sorted(b"10.0.%d.%d" % (i // 10, i) for i in range(40))
