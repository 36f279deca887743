"""Both programs started the way a careless parent or a strict limit starts
them: with standard descriptors closed, and under RLIMIT_FSIZE. Nothing they
write may land in the wrong file, and a file they cannot grow is a failed
write, never a signal that kills them (qmail defers a message whose program
was killed, every time it is tried again)."""
import os
import resource
import subprocess
import tempfile

import pytest

from ipsift_helpers import LITERAL, entries, message

BLOCK = ["-A", LITERAL]
MSG = message("192.0.2.7")
REPORT = b"ipsift[spam]: 192.0.2.7 is listed in 127.0.0.2\n"
UNREADABLE = b": fatal: unable to read message: file descriptor not open\n"


def start(args, msg, closed=(), fsize=None, stdin=None, cwd=None):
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
                           stderr=subprocess.PIPE, preexec_fn=setup, cwd=cwd, timeout=60)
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
