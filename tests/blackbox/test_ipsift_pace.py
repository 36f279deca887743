"""Whatever the size and pace of the header, the verdict, the report and the
log are those of checking one relay after another: input read ahead while
answers are out (a stalled descriptor 0, a huge line, memory running out)
changes nothing the order has already decided; and the log of a message is
bounded."""
import os
import resource
import subprocess
import time

import pytest

from dnsservers import FakeDNS
from ipsift_helpers import INVOKED, entries, received, split_stderr

FAKE = "127.0.0.56"
LISTED = "192.0.2.7"
ZONE = "bl.test"
RECORDS = {"7.2.0.192." + ZONE: [("TXT", "listed"), ("A", "127.0.0.2")]}
ENV = {"DNSCACHEIP": FAKE}
SANITIZED = os.environ.get("IPSIFT_SANITIZE") == "ON"


def start(ipsift, args):
    env = dict(os.environ, **ENV)
    return subprocess.Popen([ipsift] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)


@pytest.mark.slow
def test_a_stalled_header_after_a_listed_relay(ipsift):
    # The first relay's answer is in at once; the header then stalls past
    # the time budget. The run is decided without the rest of the header.
    with FakeDNS(FAKE, RECORDS):
        p = start(ipsift, ["-m", "-w", "1", "-r", ZONE])
        p.stdin.write(INVOKED + received(LISTED) + b"Subject: partial")
        p.stdin.flush()
        end = time.monotonic() + 1.5
        while p.poll() is None and time.monotonic() < end:
            time.sleep(0.05)
        finished_before = p.poll() is not None
        try:
            p.stdin.write(b" more\n" + received("198.51.100.2") + b"\n")
            p.stdin.close()
        except BrokenPipeError:
            pass
        err = p.stderr.read()
        p.wait(timeout=30)
    assert (p.returncode, err) == (100, b"ipsift[spam]: listed\n")
    assert finished_before


@pytest.mark.slow
def test_a_stalled_header_while_the_answer_is_late(ipsift):
    # Nothing decides before the budget is used up: the lookup fails, as it
    # would one lookup after another, and nothing waits for the input.
    with FakeDNS(FAKE, RECORDS, delays={"7.2.0.192." + ZONE: 3}):
        p = start(ipsift, ["-m", "-w", "1", "-r", ZONE])
        p.stdin.write(INVOKED + received(LISTED))
        p.stdin.flush()
        out = p.communicate(timeout=30)
        p.stdin = None
    assert (p.returncode, out[1]) == (0, b"ipsift: warning: DNS list lookups failed: bl.test\n")


@pytest.mark.slow
def test_a_header_slower_than_the_time_budget(ipsift):
    # -w is the wait for the DNS answers: it starts with the first question.
    # A header that takes 2 seconds to come uses none of a 1-second budget.
    with FakeDNS(FAKE, RECORDS):
        p = start(ipsift, ["-w", "1", "-r", ZONE])
        p.stdin.write(INVOKED)
        p.stdin.flush()
        time.sleep(2)
        p.stdin.write(received(LISTED) + b"\n")
        p.stdin.close()
        err = p.stderr.read()
        p.wait(timeout=30)
    assert (p.returncode, err) == (100, b"ipsift[spam]: listed\n")


def test_a_huge_line_after_a_listed_relay(ipsift, run):
    # 160 MB of header behind the deciding relay are not waited for.
    msg = INVOKED + received(LISTED) + b"Received: from x (" + b"1." * (80 << 20) + b")\n\n"
    with FakeDNS(FAKE, RECORDS):
        r = run([ipsift, "-m", "-w", "1", "-r", ZONE], msg, env=ENV)
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: listed\n")


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not fit the sanitizers' "
                                      "shadow memory")
@pytest.mark.parametrize("first, code, err", [
    # The line that cannot be held lies behind the decision.
    (LISTED, 100, b"ipsift[spam]: listed\n"),
    # Nothing decides before it: the run is a temporary failure.
    ("198.51.100.2", 111, b"ipsift: fatal: out of memory\n"),
])
def test_a_field_too_large_for_memory(ipsift, run, first, code, err):
    def small_memory():
        resource.setrlimit(resource.RLIMIT_AS, (48 << 20, 48 << 20))

    msg = INVOKED + received(first) + b"Received: from " + b"x" * (64 << 20) + b"\n\n"
    with FakeDNS(FAKE, RECORDS):
        r = run([ipsift, "-m", "-r", ZONE], msg, env=ENV, preexec_fn=small_memory)
    assert (r.returncode, r.stderr) == (code, err)


def test_a_line_outside_a_received_field_costs_no_memory(ipsift, run):
    # Only its first 1,000 bytes are kept: under a limit far below its size
    # the run goes on to the relay after it.
    def small_memory():
        resource.setrlimit(resource.RLIMIT_AS, (24 << 20, 24 << 20))

    if SANITIZED:
        small_memory = None
    msg = INVOKED + b"Subject: " + b"s" * (64 << 20) + b"\n" + received(LISTED) + b"\n"
    with FakeDNS(FAKE, RECORDS):
        r = run([ipsift, "-r", ZONE], msg, env=ENV, preexec_fn=small_memory)
    assert (r.returncode, r.stderr) == (100, b"ipsift[spam]: listed\n")


def test_the_log_of_a_flood_of_lines_is_bounded(ipsift, run, tmp_path):
    log = tmp_path / "log"
    ignored = b"".join(received("10.0.%d.%d" % (i // 250, i % 250)) for i in range(3000))
    msg = INVOKED + b"X: y\n" * 1000000 + ignored + b"\n"
    r = run([ipsift, "-m", "-l", str(log), "-x", "10.0.0.0/8", "-A", "127.0.0.2"], msg)
    assert (r.returncode, r.stderr) == (0, b"")
    texts = entries(log.read_bytes())
    assert log.stat().st_size < 200000
    assert sum(t.startswith("header: ") for t in texts) == 1000
    assert sum(t.startswith("skip IP: ") for t in texts) == 1000
    assert texts[-3:] == ["1005001 more header lines not logged",
                          "2000 more skip entries not logged", "ok, default delivery"]


def test_logged_header_lines_show_tabs_as_spaces(ipsift, run):
    msg = (b"Received: from unknown (HELO x) (198.51.100.2)\n\tby mx.example.org with SMTP;\n"
           b"\t31 Dec 2026 05:00:00 -0000\nSubject:\ta\tb\n\n")
    r = run([ipsift, "-v", "-m", "-a", "127.0.0.2"], msg)
    texts, _ = split_stderr(r.stderr)
    assert [t for t in texts if t.startswith("header: ")] == [
        "header: Received: from unknown (HELO x) (198.51.100.2)",
        "header:  by mx.example.org with SMTP;", "header:  31 Dec 2026 05:00:00 -0000",
        "header: Subject: a b"]
