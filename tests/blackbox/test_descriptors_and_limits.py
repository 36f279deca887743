"""Both programs started the way a careless parent or a strict limit starts
them: with standard descriptors closed, under RLIMIT_FSIZE and RLIMIT_NOFILE,
and on a full disk. Nothing they write may land in the wrong file, a file they cannot grow
is a failed write, never a signal that kills them (qmail defers a message
whose program was killed, every time it is tried again), and a line that
cannot be written whole leaves no part of itself."""
import errno
import os
import resource
import subprocess
import tempfile

import pytest

from dnsservers import FakeDNS
from ipsift_helpers import LITERAL, entries, message, rules_cdb

BLOCK = ["-A", LITERAL]
MSG = message("192.0.2.7")
REPORT = b"ipsift[spam]: 192.0.2.7 is listed in 127.0.0.2\n"
UNREADABLE = b": fatal: unable to read message: file descriptor not open\n"


def start(args, msg, closed=(), fsize=None, stdin=None, cwd=None, env=None):
    """Runs args with msg in a regular file on descriptor 0 (or stdin, a
    descriptor), the descriptors in closed closed, and RLIMIT_FSIZE fsize;
    returns (exit code, what reached descriptor 2, if it stayed open)."""
    def setup():
        for fd in closed:
            os.close(fd)
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, resource.RLIM_INFINITY))
    with tempfile.TemporaryFile() as f:
        f.write(msg)
        f.seek(0)
        p = subprocess.run(args, stdin=f if stdin is None else stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, preexec_fn=setup, cwd=cwd, timeout=60,
                           env=None if env is None else dict(os.environ, **env))
    return p.returncode, p.stderr


# ipsift with descriptors closed: each case gives the exit code, what reaches
# descriptor 2 when it is open, and what the -L file and the log hold.
@pytest.mark.parametrize("closed, extra, code, stderr, data", [
    # The report line stays out of the -L file and the log.
    ((2,), [], 100, None, b"192.0.2.7\n"),
    ((1, 2), [], 100, None, b"192.0.2.7\n"),
    ((1,), [], 100, REPORT, b"192.0.2.7\n"),
    # A fatal line stays out of them too.
    ((2,), ["-X", "/no/such/rules.cdb"], 111, None, b""),
    # Without a message the run fails as on a message it cannot read.
    ((0,), [], 111, b"ipsift" + UNREADABLE, b""),
    ((0, 1, 2), [], 111, None, b""),
], ids=["2", "1+2", "1", "2-fatal", "0", "0+1+2"])
def test_ipsift_with_closed_descriptors(ipsift, tmp_path, closed, extra, code, stderr, data):
    log, blocked = tmp_path / "log", tmp_path / "data"
    args = [ipsift, "-l", str(log), "-L", str(blocked)] + extra + BLOCK
    rc, err = start(args, MSG, closed)
    assert rc == code
    if stderr is not None:
        assert err == stderr
    assert blocked.read_bytes() == data
    texts = entries(log.read_bytes())   # every line an entry
    if code == 100:
        assert texts[-1] == "spam, exit code: 100"


@pytest.mark.parametrize("closed, unreadable, code, stderr", [
    # The fatal line of a message that cannot be read stays out of the output.
    ((2,), True, 111, None),
    ((1, 2), True, 111, None),
    ((0,), False, 111, b"relaytap" + UNREADABLE),
    ((0, 1, 2), False, 111, None),
], ids=["2", "1+2", "0", "0+1+2"])
def test_relaytap_with_closed_descriptors(relaytap, tmp_path, closed, unreadable, code, stderr):
    out = tmp_path / "relays"
    stdin = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY) if unreadable else None
    try:
        rc, err = start([relaytap, str(out)], MSG, closed, stdin=stdin)
    finally:
        if stdin is not None:
            os.close(stdin)
    assert rc == code
    if stderr is not None:
        assert err == stderr
    assert out.read_bytes() == (b"192.0.2.7\n" if code == 0 else b"")


# A file that has reached RLIMIT_FSIZE: each write to it fails with EFBIG, as
# one to a full disk fails with ENOSPC, and the run ends as it would there.
LIMIT = 64


@pytest.mark.parametrize("program, which, code, stderr", [
    ("ipsift", "-l", 100, REPORT),
    ("ipsift", "-L", 100, REPORT),
    ("relaytap", "out", 0, b""),
], ids=["ipsift-l", "ipsift-L", "relaytap"])
def test_file_at_its_size_limit(ipsift, relaytap, tmp_path, program, which, code, stderr):
    full = tmp_path / "full"
    full.write_bytes(b"x" * LIMIT)
    other = str(tmp_path / "other")
    if program == "relaytap":
        args = [relaytap, str(full)]
    elif which == "-l":
        args = [ipsift, "-l", str(full), "-L", other] + BLOCK
    else:
        args = [ipsift, "-L", str(full)] + BLOCK
    rc, err = start(args, MSG, fsize=LIMIT)
    assert (rc, err) == (code, stderr)
    assert full.read_bytes() == b"x" * LIMIT
    if which == "-l":
        assert open(other, "rb").read() == b"192.0.2.7\n", "the other file is written"


# Files just short of the limit. The kernel writes what fits below it and
# cuts the rest, so "192.0.2.7\n" would end the file as "192.0." - in
# tcprules a whole /16. A line that would pass the limit is not written at
# all, one that fits lands whole, and the run ends as on any failed write.
NEAR = 4096
LINE = b"192.0.2.7\n"


@pytest.mark.parametrize("room", [0, 1, 6, len(LINE) - 1, len(LINE), len(LINE) + 1])
@pytest.mark.parametrize("program", ["ipsift-L", "relaytap"])
def test_line_near_the_size_limit_lands_whole_or_not_at_all(ipsift, relaytap, tmp_path,
                                                            program, room):
    old = b"x" * (NEAR - room - 1) + b"\n"
    f = tmp_path / "file"
    f.write_bytes(old)
    if program == "relaytap":
        args, code, stderr = [relaytap, str(f)], 0, b""
    else:
        args, code, stderr = [ipsift, "-L", str(f)] + BLOCK, 100, REPORT
    rc, err = start(args, MSG, fsize=NEAR)
    assert (rc, err) == (code, stderr)
    assert f.read_bytes() == old + (LINE if room >= len(LINE) else b"")


def test_ipv6_line_near_the_size_limit(relaytap, tmp_path):
    line = b"2001:db8::25\n"
    f = tmp_path / "file"
    for room, written in ((len(line) - 1, b""), (len(line), line)):
        old = b"x" * (NEAR - room - 1) + b"\n"
        f.write_bytes(old)
        rc, err = start([relaytap, "-6", str(f)], message("2001:db8::25"), fsize=NEAR)
        assert (rc, err) == (0, b"")
        assert f.read_bytes() == old + written


# The activity log near the limit: whatever it still takes are whole
# entries after the old content; the run's outcome does not change.
@pytest.mark.parametrize("room", [0, 1, 40, 100, 250, NEAR // 2])
def test_log_near_the_size_limit_keeps_whole_entries(ipsift, tmp_path, room):
    log, data = tmp_path / "log", tmp_path / "data"
    old = b"x" * (NEAR - room - 1) + b"\n"
    log.write_bytes(old)
    rc, err = start([ipsift, "-l", str(log), "-L", str(data)] + BLOCK, MSG, fsize=NEAR)
    assert (rc, err) == (100, REPORT)
    text = log.read_bytes()
    assert text.startswith(old) and len(text) <= NEAR
    texts = entries(text[len(old):], verdicts=True)   # every line an entry
    if room == NEAR // 2:
        assert texts[-1].startswith("verdict blocked exit=100 "), "room for every entry"
    assert data.read_bytes() == LINE


# A full disk (ENOSPC) writes what fits in the file's last block and cuts the
# rest: "192.0.2.7\n" would end the file as "192.0.", and the next run's
# "192.0.2.66\n" would make that "192.0.192.0.2.66". The part of a line
# that a write could not take whole is taken back, and the run ends as on
# any failed write.
@pytest.fixture
def small_disk(tmp_path):
    where = tmp_path / "disk"
    where.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(where)],
                             stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs: %s" % mounted.stderr.decode().strip())
    yield where
    subprocess.run(["umount", str(where)], check=True)


def disk_fill(where):
    """Fills the disk at where with a file of its own; returns its path."""
    filler = where / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"f" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC
    return filler


BLOCK_END = b"x" * (4096 - 6 - 1) + b"\n"   # 6 bytes short of its block's end


@pytest.mark.parametrize("program", ["ipsift-L", "relaytap"])
def test_a_line_on_a_full_disk_is_taken_back(ipsift, relaytap, small_disk, program):
    f = small_disk / "file"
    f.write_bytes(BLOCK_END)
    if program == "relaytap":
        args, code, stderr = [relaytap, str(f)], 0, b""
    else:
        args, code, stderr = [ipsift, "-L", str(f)] + BLOCK, 100, REPORT
    filler = disk_fill(small_disk)
    assert start(args, MSG) == (code, stderr)
    assert f.read_bytes() == BLOCK_END
    os.unlink(filler)
    later = message("192.0.2.66")
    assert start(args, later)[0] == code
    assert f.read_bytes() == BLOCK_END + b"192.0.2.66\n"


@pytest.mark.parametrize("room", [1, 40, 100, 250, 2000])
def test_the_log_on_a_full_disk_keeps_whole_entries(ipsift, tmp_path, small_disk, room):
    log, data = small_disk / "log", tmp_path / "data"
    old = b"x" * (4096 - room - 1) + b"\n"
    log.write_bytes(old)
    disk_fill(small_disk)
    rc, err = start([ipsift, "-l", str(log), "-L", str(data)] + BLOCK, MSG)
    assert (rc, err) == (100, REPORT)
    text = log.read_bytes()
    assert text.startswith(old) and len(text) <= 4096
    entries(text[len(old):], verdicts=True)   # every line an entry
    assert data.read_bytes() == LINE


# No descriptor free for a socket (prlimit --nofile): no list was asked, so
# none failed, and passing the message would let every listed relay
# through. The run is a temporary failure, as when its -l file cannot be
# opened. Checks that need no socket still decide.
FAKE = "127.0.0.61"
ZONE = "bl.test"
LISTED = {"7.2.0.192." + ZONE: [("A", "127.0.0.2")],
          "spammer.example.dbl.test": [("A", "127.0.0.2")]}
NO_SOCKET = b"ipsift: fatal: unable to make a socket: process cannot open more files\n"


# A sanitized build links dynamically: its loader needs a descriptor of its
# own before main, which the -l file takes afterwards.
DESCRIPTORS_THREE = pytest.mark.skipif(
    os.environ.get("IPSIFT_SANITIZE") == "ON",
    reason="a dynamically linked program cannot start with 3 descriptors")


@pytest.mark.parametrize("nofile, args, code, stderr", [
    pytest.param(3, ["-A", ZONE], 111, NO_SOCKET, marks=DESCRIPTORS_THREE),
    pytest.param(3, ["-d", "dbl.test"], 111, NO_SOCKET, marks=DESCRIPTORS_THREE),
    (4, ["-l", "LOG", "-A", ZONE], 111, NO_SOCKET),
    (4, ["-l", "LOG", "-m", "-T", "1", "-A", ZONE], 111, NO_SOCKET),
    # One socket at a time is enough.
    (5, ["-l", "LOG", "-A", ZONE], 100, b"ipsift[spam]: 192.0.2.7 is listed in bl.test\n"),
    # A rules file that decides, and a literal zone, need none.
    (4, ["-X", "RULES", "-A", ZONE], 100, b"ipsift[spam]: 192.0.2.7 is blocked (deny) in RULES\n"),
    (4, ["-l", "LOG", "-A", LITERAL], 100, REPORT),
], ids=["A", "domain", "log", "score", "one-socket", "rules", "literal"])
def test_no_descriptor_for_a_socket(ipsift, tmp_path, nofile, args, code, stderr):
    log = str(tmp_path / "log")
    rules = rules_cdb(tmp_path, ["192.0.2.7:deny"])
    args = [log if a == "LOG" else rules if a == "RULES" else a for a in args]
    stderr = stderr.replace(b"RULES", rules.encode())
    with FakeDNS(FAKE, LISTED):
        rc, err = start(["prlimit", "--nofile=%d" % nofile, "--", ipsift] + args, MSG,
                        env={"DNSCACHEIP": FAKE, "SENDER": "bob@spammer.example"})
    assert (rc, err) == (code, stderr)
    if "-l" in args:
        verdict = entries(open(log, "rb").read(), verdicts=True)[-1]
        decider = "failure:no-socket" if code == 111 else "list:" + args[-1]
        assert verdict.startswith("verdict %s exit=%d relay=192.0.2.7 by=%s " % (
            "temporary-failure" if code == 111 else "blocked", code, decider))
