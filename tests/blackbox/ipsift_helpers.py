"""Messages, rules files and activity-log parsing for the ipsift tests.

received(addr)        a two-line qmail "Received: from" field naming addr
INVOKED               qmail's own "Received: (qmail ... invoked ...)" line
message(*addrs)       a header with one received() field per address, a
                      few ordinary fields, the blank line and a body
rules_cdb(dir, lines) a tcprules-built cdb file from rules lines
entries(text)         the texts of activity-log entries, after checking
                      that every line is a well-formed entry; a run's
                      verdict line, which must be its last entry, is left
                      out (verdicts=True keeps them)
split_stderr(text)    descriptor 2 of a -v run split into entry texts and
                      the other lines (report line, fatal messages)
checked(texts)        the candidates looked up, in order, from the
                      "checking: " entries of DNS rules (IPv6 ones in
                      RFC 5952 text)
nibbles(addr)         the reversed nibbles of an IPv6 address, dotted, as
                      lists are asked ("5.2.0.0...1.0.0.2")
run_in(dir, args, message, ...)  runs a program with a regular file as
                      descriptor 0, in the working directory dir
local_addresses(addrs)  a context in which lo holds each address (the test
                      is skipped where they cannot be added)
tcpserver_answers(sources, port, rules)  what IPv6 tcpserver, with -x rules
                      when given, does with a connection from each source
                      address: its TCPREMOTEIP, or None when it denied it
LITERAL               a zone made only of digits and dots: the query names
                      under it are literal addresses, answered without DNS,
                      so -A LITERAL blocks every address and -a LITERAL
                      never blocks
"""
import contextlib
import ipaddress
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

LITERAL = "127.0.0.2"

INVOKED = b"Received: (qmail 1234 invoked from network); 31 Dec 2026 05:00:00 -0000\n"

ENTRY = re.compile(rb"^@[0-9a-f]{24} ([1-9][0-9]*) (.*)$")


def received(addr, helo="relay.example"):
    return ("Received: from unknown (HELO %s) (%s)\n"
            "  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n"
            % (helo, addr)).encode()


def message(*addrs, body=b"Hello.\n"):
    head = b"".join(received(a) for a in addrs)
    return (INVOKED + head + b"Date: Thu, 31 Dec 2026 05:00:00 +0000\n"
            b"From: sender@example.net\nTo: user@example.org\nSubject: test\n\n" + body)


def rules_cdb(directory, lines):
    """Builds rules.cdb in directory from tcprules lines such as
    "192.0.2.7:deny"; returns its path."""
    directory = str(directory)
    cdb = os.path.join(directory, "rules.cdb")
    tmp = os.path.join(directory, "rules.tmp")
    text = "".join(line + "\n" for line in lines)
    subprocess.run(["tcprules", cdb, tmp], input=text.encode(), check=True)
    return cdb


def entries(text, pid=None, verdicts=False):
    """Texts of the activity-log entries in text (bytes); fails on any line
    that is not an entry, and on a verdict line that is not the last entry
    of its run. With pid, every entry must carry it. Verdict lines are left
    out unless verdicts is true."""
    assert text == b"" or text.endswith(b"\n"), "log ends inside an entry"
    out, ended = [], set()
    for line in text.split(b"\n")[:-1]:
        m = ENTRY.match(line)
        assert m, "not a log entry: %r" % line
        run_pid = int(m.group(1))
        if pid is not None:
            assert run_pid == pid
        assert run_pid not in ended, "an entry after the verdict: %r" % line
        entry = m.group(2).decode("latin-1")
        if entry.startswith("verdict "):
            ended.add(run_pid)
            if not verdicts:
                continue
        out.append(entry)
    return out


def split_stderr(text):
    """Descriptor 2 of a -v run: (entry texts, other lines), each in order."""
    log, other = b"", []
    for line in text.splitlines(keepends=True):
        if line.startswith(b"@"):
            log += line
        else:
            other.append(line.decode("latin-1"))
    return entries(log), other


def nibbles(addr):
    return ".".join(reversed(ipaddress.IPv6Address(addr).exploded.replace(":", "")))


def checked(texts):
    """Candidates looked up by DNS rules, in order: the reversed address of
    each "checking: " entry of a rule (one per rule and candidate)."""
    out = []
    for t in texts:
        m = re.match(r"^(?:one time )?checking: ((?:[0-9a-f]\.){32})", t)
        if m:
            hex_digits = "".join(reversed(m.group(1).split(".")[:32]))
            out.append(ipaddress.IPv6Address(int(hex_digits, 16)).compressed)
            continue
        m = re.match(r"^(?:one time )?checking: (\d+)\.(\d+)\.(\d+)\.(\d+)\.", t)
        if m:
            out.append(".".join(reversed(m.groups())))
    return out


def run_in(directory, args, message=b"", env=None, preexec_fn=None, timeout=60):
    full_env = dict(os.environ)
    full_env.update(env or {})
    with tempfile.TemporaryFile() as f:
        f.write(message)
        f.seek(0)
        return subprocess.run(args, stdin=f, capture_output=True, cwd=str(directory),
                              env=full_env, preexec_fn=preexec_fn, timeout=timeout)


@contextlib.contextmanager
def local_addresses(addrs):
    """Adds each address (IPv4 or IPv6, one of a kind) to lo for the block."""
    added = []
    try:
        for a in addrs:
            p = subprocess.run(["ip", "addr", "add", a + ("/128" if ":" in a else "/32"), "dev",
                                "lo"] + (["nodad"] if ":" in a else []), capture_output=True)
            if p.returncode:
                pytest.skip("cannot add %s to lo here: %s" % (a, p.stderr.decode().strip()))
            added.append(a)
        yield
    finally:
        for a in added:
            subprocess.run(["ip", "addr", "del", a + ("/128" if ":" in a else "/32"), "dev", "lo"],
                           check=True)


def _connect_from(source, port):
    """What the server sends a connection from source: all it writes before
    it closes (nothing when the rules deny the connection)."""
    if ":" not in source:
        family, target = socket.AF_INET, "127.0.0.1"
    elif source.lower().startswith("::ffff:"):
        family, target = socket.AF_INET6, "::ffff:127.0.0.1"  # IPv4 on the IPv6 socket
    else:
        family, target = socket.AF_INET6, "::1"
    with socket.socket(family) as s:
        s.settimeout(5)
        s.bind((source, 0))
        s.connect((target, port))
        data = b""
        while chunk := s.recv(100):
            data += chunk
        return data.decode().strip()


def tcpserver_answers(sources, port, rules=None):
    """Connects to IPv6 tcpserver on every address of the host (with -x
    rules when given; -v) from each source address, which lo must hold:
    {source: the TCPREMOTEIP it handed its program, or None when it denied
    the connection}. Its log must say "deny" for exactly those."""
    if not shutil.which("tcpserver"):
        pytest.skip("no tcpserver (tools/deps check installs ucspi-tcp-ipv6)")
    args = ["tcpserver", "-v", "-R", "-H", "-l0"] + (["-x", rules] if rules else [])
    p = subprocess.Popen(args + ["0", str(port), "sh", "-c", 'echo "$TCPREMOTEIP"'],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # "status: 0/40" once it listens.
        assert p.stderr.readline().startswith(b"tcpserver: status: ")
        answers = {}
        for a in sources:
            answers[a] = _connect_from(a, port) or None
    finally:
        p.kill()
        log = p.stderr.read().decode()
        p.wait()
    denied = [a for a, ip in answers.items() if ip is None]
    assert len(re.findall(r"^tcpserver: deny ", log, re.M)) == len(denied), log
    return answers
