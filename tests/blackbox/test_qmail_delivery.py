"""ipsift and relaytap wired into .qmail files as a mail administrator would,
run by a small delivery harness that follows qmail's local-delivery rules.

The envelope goes to programs in the environment (RPLINE "Return-Path:
<sender>", DTLINE "Delivered-To: recipient", each with a newline) and on
top of the message in Maildir deliveries. The harness reads the .qmail lines
in order:
  |command            run by sh in the home directory, the message (without
                      the envelope lines) on descriptor 0, a regular file at
                      its start;
                      exit 0: next line; 99: the delivery is done, the rest
                      is skipped; 100 (and 64, 65, 70, 76, 77, 78, 112):
                      permanent failure, the message bounces; anything
                      else: temporary failure, the delivery is tried later
  ./dir/ or /dir/     Maildir delivery (tmp/ then new/), RPLINE and DTLINE
                      first
  &address or address forward
  # ...               comment
A line "|condredirect address command..." stands in for qmail's program of
that name: it runs the command, forwards the message and ends the delivery
(99) when the command exits 0, goes on with the next line when it exits 1,
and is a temporary failure otherwise.
"""
import os
import subprocess
import time

import pytest

from ipsift_helpers import message, rules_cdb

HARD = {100, 64, 65, 70, 76, 77, 78, 112}
BLOCKED, CLEAN = "192.0.2.7", "198.51.100.2"
SENDER, RECIPIENT = "sender@example.net", "user@example.org"
RPLINE = "Return-Path: <%s>\n" % SENDER
DTLINE = "Delivered-To: %s\n" % RECIPIENT
ENVELOPE = (RPLINE + DTLINE).encode()


class Outcome:
    def __init__(self):
        self.result = "delivered"     # delivered, bounced or deferred
        self.maildirs = []            # Maildir paths that got the message
        self.forwarded = []           # addresses
        self.stderr = b""


def program_exit(line, home, message_path, env):
    with open(message_path, "rb") as f:
        p = subprocess.run(["sh", "-c", line], stdin=f, cwd=home, env=env,
                           capture_output=True, timeout=60)
    return p.returncode, p.stderr


def maildir_deliver(home, target, message_path):
    path = os.path.join(home, target)
    name = "%d.%d.harness" % (time.time_ns(), os.getpid())
    tmp = os.path.join(path, "tmp", name)
    with open(message_path, "rb") as src, open(tmp, "wb") as dst:
        dst.write(ENVELOPE + src.read())
    os.link(tmp, os.path.join(path, "new", name))
    os.unlink(tmp)


def deliver(home, dot_qmail, msg, env):
    """Runs the .qmail lines for msg as qmail-local would; an Outcome."""
    message_path = os.path.join(home, ".message")
    with open(message_path, "wb") as f:
        f.write(msg)
    env = dict(env, RPLINE=RPLINE, DTLINE=DTLINE)
    out = Outcome()
    for line in dot_qmail.splitlines():
        if not line or line.startswith("#"):
            continue
        if line.startswith("|condredirect "):
            _, address, command = line[1:].split(" ", 2)
            code, err = program_exit(command, home, message_path, env)
            out.stderr += err
            if code == 0:
                out.forwarded.append(address)
                return out
            if code == 1:
                continue
            out.result = "deferred"
            return out
        if line.startswith("|"):
            code, err = program_exit(line[1:], home, message_path, env)
            out.stderr += err
            if code == 0:
                continue
            if code == 99:
                return out
            out.result = "bounced" if code in HARD else "deferred"
            return out
        if line.startswith((".", "/")):
            maildir_deliver(home, line, message_path)
            out.maildirs.append(line)
            continue
        out.forwarded.append(line.lstrip("&"))
    return out


def new_messages(home, maildir):
    new = os.path.join(home, maildir, "new")
    return [open(os.path.join(new, n), "rb").read() for n in sorted(os.listdir(new))]


@pytest.fixture
def home(tmp_path):
    for box in ("Maildir", "spam"):
        for sub in ("tmp", "new", "cur"):
            os.makedirs(tmp_path / box / sub)
    rules_cdb(tmp_path, ["%s:deny" % BLOCKED])
    return tmp_path


@pytest.fixture
def env(ipsift, relaytap):
    # The delivery lines name the programs as installed: find them on PATH.
    e = dict(os.environ)
    dirs = [os.path.dirname(ipsift), os.path.dirname(relaytap)]
    e["PATH"] = ":".join(dirs + [e.get("PATH", "/usr/bin:/bin")])
    return e


MODES = {
    # The checker alone: a blocked message bounces.
    "normal": "|ipsift -X rules.cdb\n./Maildir/\n",
    # The checker's 0 (blocked) makes condredirect send the message away.
    "condredirect": "|condredirect spam@example.org ipsift -c -q -X rules.cdb\n./Maildir/\n",
    # Blocked messages go into a quarantine Maildir; the rest go on.
    "quarantine": "|ipsift -q -X rules.cdb ./spam/\n./Maildir/\n",
}


@pytest.mark.parametrize("mode, relay, result, maildirs, forwarded", [
    ("normal", CLEAN, "delivered", ["./Maildir/"], []),
    ("normal", BLOCKED, "bounced", [], []),
    ("condredirect", CLEAN, "delivered", ["./Maildir/"], []),
    ("condredirect", BLOCKED, "delivered", [], ["spam@example.org"]),
    ("quarantine", CLEAN, "delivered", ["./Maildir/"], []),
    ("quarantine", BLOCKED, "delivered", [], []),
])
def test_three_modes(home, env, mode, relay, result, maildirs, forwarded):
    msg = message(relay)
    out = deliver(str(home), MODES[mode], msg, env)
    assert (out.result, out.maildirs, out.forwarded) == (result, maildirs, forwarded)
    # The quarantined copy looks like qmail's own delivery of the message.
    assert new_messages(home, "Maildir") == ([ENVELOPE + msg] if maildirs else [])
    quarantined = mode == "quarantine" and relay == BLOCKED
    assert new_messages(home, "spam") == ([ENVELOPE + msg] if quarantined else [])


def test_bounce_text_names_the_reason(home, env):
    out = deliver(str(home), MODES["normal"], message(BLOCKED), env)
    assert out.stderr == b"ipsift[spam]: 192.0.2.7 is blocked (deny) in rules.cdb\n"


def test_relaytap_records_every_relay_before_the_check(home, env):
    dot_qmail = ("|relaytap %s/relays\n" % home) + MODES["quarantine"]
    for relay in (CLEAN, BLOCKED, CLEAN):
        assert deliver(str(home), dot_qmail, message(relay), env).result == "delivered"
    assert (home / "relays").read_text() == "%s\n%s\n%s\n" % (CLEAN, BLOCKED, CLEAN)
    assert len(new_messages(home, "Maildir")) == 2
    assert len(new_messages(home, "spam")) == 1


def test_blocked_addresses_collected_with_spam_headers(home, env):
    dot_qmail = "|ipsift -q -s -L blocked -X rules.cdb ./spam/\n./Maildir/\n"
    msg = message(BLOCKED)
    assert deliver(str(home), dot_qmail, msg, env).result == "delivered"
    assert (home / "blocked").read_text() == BLOCKED + "\n"
    assert new_messages(home, "spam") == [
        ENVELOPE + b"X-Spam: yes\nX-Spam-Status: 192.0.2.7 is blocked (deny) in rules.cdb\n"
        b"X-Spam-Version: ipsift 2.4.1\n" + msg]


@pytest.mark.parametrize("dot_qmail", [
    "|ipsift -X missing.cdb\n./Maildir/\n",            # rules file gone
    "|ipsift -q -X rules.cdb ./nobox/\n./Maildir/\n",   # quarantine Maildir missing
])
def test_failures_defer_the_delivery(home, env, dot_qmail):
    out = deliver(str(home), dot_qmail, message(BLOCKED), env)
    assert (out.result, out.maildirs) == ("deferred", [])
    assert new_messages(home, "Maildir") == []
