"""ipsift in delivery mode: a message that the rules file denies is written
into the quarantine Maildir ./spam/ (relative to the working directory, as a
.qmail line gives it), read back here with Python's mailbox module.
"""
import ctypes
import mailbox
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile

import pytest

from ipsift_helpers import entries, message, rules_cdb, run_in

# The report line names the relay and what listed it.
REPORT = b"ipsift[spam]: writing to ./spam/ (192.0.2.7 denied in rules.cdb)\n"
TEMPORARY = b"Temporary error on maildir delivery. (#4.3.0)\n"
SPAM_BLOCK = (b"X-Spam: yes\n"
              b"X-Spam-Status: 192.0.2.7 is blocked (deny) in rules.cdb\n"
              b"X-Spam-Version: ipsift 2.4.1\n")


def big_message(size):
    """A blocked message with CR LF lines, 8-bit bytes and a NUL, longer
    than the header scan reads."""
    body = b"".join(b"line %d \x01\xfe\r\n" % i for i in range(size // 12)) + b"\0end"
    return message("192.0.2.7", body=body)


def make_maildir(path, parts=("tmp", "new", "cur")):
    os.makedirs(path)
    for p in parts:
        os.mkdir(os.path.join(path, p))


def contents(path):
    box = mailbox.Maildir(str(path), factory=None, create=False)
    return sorted(box.get_bytes(key) for key in box.keys())


def listing(path, sub):
    p = os.path.join(str(path), sub)
    return sorted(os.listdir(p)) if os.path.isdir(p) else []


@pytest.fixture
def work(tmp_path):
    """A working directory with rules.cdb denying 192.0.2.7."""
    rules_cdb(tmp_path, ["192.0.2.7:deny", ":allow"])
    return tmp_path


def ipsift_args(ipsift, *extra):
    return [ipsift, "-X", "rules.cdb"] + list(extra) + ["./spam/"]


@pytest.mark.parametrize("options, prefix", [([], b""), (["-s"], SPAM_BLOCK)])
def test_delivered_copy(ipsift, work, options, prefix):
    make_maildir(work / "spam")
    msg = big_message(100000)
    r = run_in(work, ipsift_args(ipsift, *options), msg)
    assert (r.returncode, r.stdout, r.stderr) == (99, b"", REPORT)
    assert contents(work / "spam") == [prefix + msg]
    assert listing(work / "spam", "tmp") == []
    assert listing(work / "spam", "cur") == []


def test_not_blocked_delivers_nothing(ipsift, work):
    make_maildir(work / "spam")
    r = run_in(work, ipsift_args(ipsift, "-s"), message("192.0.2.8"))
    assert (r.returncode, r.stderr) == (0, b"")
    assert contents(work / "spam") == []


def test_message_on_a_pipe(ipsift, work):
    make_maildir(work / "spam")
    p = subprocess.run(ipsift_args(ipsift), input=message("192.0.2.7"), capture_output=True,
                       cwd=str(work))
    assert (p.returncode, p.stderr) == (111, REPORT + b"Unable to rewind message. (#4.3.0)\n")
    assert listing(work / "spam", "tmp") == listing(work / "spam", "new") == []


@pytest.mark.parametrize("parts, line", [
    (None, b"Unable to chdir to maildir. (#4.2.1)\n"),
    (("new", "cur"), TEMPORARY),
    (("tmp", "cur"), TEMPORARY),
], ids=["no-maildir", "no-tmp", "no-new"])
def test_failed_delivery_leaves_no_file(ipsift, work, parts, line):
    if parts is not None:
        make_maildir(work / "spam", parts)
    r = run_in(work, ipsift_args(ipsift), message("192.0.2.7"))
    assert (r.returncode, r.stderr) == (111, REPORT + line)
    assert listing(work / "spam", "tmp") == listing(work / "spam", "new") == []


def test_blocked_address_recorded_once_delivered(ipsift, work):
    # qmail tries a deferred delivery again and again: only the try that
    # puts the message into new/ adds the address to the -L file.
    spam = work / "spam"
    tries = [(lambda: None, b"Unable to chdir to maildir. (#4.2.1)\n", 111),
             (lambda: make_maildir(spam, ("new", "cur")), TEMPORARY, 111),
             (lambda: os.mkdir(spam / "tmp"), b"", 99)]
    for prepare, line, code in tries:
        prepare()
        r = run_in(work, ipsift_args(ipsift, "-L", "data"), message("192.0.2.7"))
        assert (r.returncode, r.stderr) == (code, REPORT + line)
    assert (work / "data").read_bytes() == b"192.0.2.7\n"
    assert len(listing(spam, "new")) == 1


def test_full_file_system(ipsift, work):
    # The tests run in a mount namespace of their own.
    spam = work / "spam"
    os.mkdir(spam)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(spam)],
                             capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
    try:
        for part in ("tmp", "new", "cur"):
            os.mkdir(spam / part)
        r = run_in(work, ipsift_args(ipsift), big_message(200000))
        assert (r.returncode, r.stderr) == (111, REPORT + TEMPORARY)
        assert listing(spam, "tmp") == listing(spam, "new") == []
    finally:
        subprocess.run(["umount", str(spam)], check=True)


def limit_file_size(ignore_signal):
    def setup():
        resource.setrlimit(resource.RLIMIT_FSIZE, (16384, resource.RLIM_INFINITY))
        if ignore_signal:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return setup


@pytest.mark.parametrize("ignore_signal", [False, True], ids=["signal-default", "signal-ignored"])
def test_file_size_limit(ipsift, work, ignore_signal):
    # The copy outgrows the limit: its write fails with EFBIG, whatever the
    # caller did with SIGXFSZ, and the delivery is tried again later. The
    # parent's log stays below the limit and keeps its lines; the address
    # is not recorded, as the message is not delivered.
    make_maildir(work / "spam")
    r = run_in(work, ipsift_args(ipsift, "-L", "data", "-l", "log"), big_message(100000),
               preexec_fn=limit_file_size(ignore_signal))
    assert (r.returncode, r.stderr) == (111, REPORT + TEMPORARY)
    assert (work / "data").read_bytes() == b""
    texts = entries((work / "log").read_bytes(), verdicts=True)
    assert texts[-2] == "spam, writing to ./spam/"
    assert texts[-1].startswith("verdict temporary-failure exit=111 relay=192.0.2.7 "
                                "by=failure:delivery ")
    assert listing(work / "spam", "new") == listing(work / "spam", "tmp") == []


def test_concurrent_deliveries(ipsift, work):
    make_maildir(work / "spam")
    sent, procs = [], []
    for i in range(30):
        msg = big_message(3000 + 100 * i).replace(b"Subject: test", b"Subject: test %d" % i)
        f = tempfile.TemporaryFile()
        f.write(msg)
        f.seek(0)
        sent.append(msg)
        procs.append((subprocess.Popen(ipsift_args(ipsift), stdin=f, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, cwd=str(work)), f))
    for p, f in procs:
        out, err = p.communicate(timeout=60)
        f.close()
        assert (p.returncode, err) == (99, REPORT)
    assert len(listing(work / "spam", "new")) == 30
    assert contents(work / "spam") == sorted(sent)
    assert listing(work / "spam", "tmp") == []


RPLINE = "Return-Path: <sender@example.net>\n"
DTLINE = "Delivered-To: user@example.org\n"


@pytest.mark.parametrize("env, options, top", [
    ({"RPLINE": RPLINE, "DTLINE": DTLINE}, [], (RPLINE + DTLINE).encode()),
    ({"RPLINE": RPLINE, "DTLINE": DTLINE}, ["-s"], (RPLINE + DTLINE).encode() + SPAM_BLOCK),
    ({"RPLINE": "Return-Path: <>", "DTLINE": "Delivered-To: user@example.org"}, ["-s"],
     b"Return-Path: <>\n" + DTLINE.encode() + SPAM_BLOCK),
    ({"DTLINE": DTLINE}, [], DTLINE.encode()),
    ({}, [], b""),
    ({}, ["-s"], SPAM_BLOCK),
], ids=["envelope", "envelope-spam-block", "no-final-newline", "dtline-only", "neither",
        "neither-spam-block"])
def test_envelope_lines_on_top(ipsift, work, env, options, top):
    # qmail gives a program the envelope in RPLINE and DTLINE and leaves it
    # out of the message; the quarantined copy carries it on top, as qmail's
    # own Maildir delivery does.
    make_maildir(work / "spam")
    msg = big_message(5000)
    clean = {k: v for k, v in os.environ.items() if k not in ("RPLINE", "DTLINE")}
    clean.update(env)
    with tempfile.TemporaryFile() as f:
        f.write(msg)
        f.seek(0)
        p = subprocess.run(ipsift_args(ipsift, *options), stdin=f, capture_output=True,
                           cwd=str(work), env=clean)
    assert (p.returncode, p.stderr) == (99, REPORT)
    assert contents(work / "spam") == [top + msg]
    box = mailbox.Maildir(str(work / "spam"), create=False)
    [copy] = list(box)
    assert copy["Return-Path"] == ("<sender@example.net>" if "sender" in env.get("RPLINE", "")
                                   else "<>" if "RPLINE" in env else None)
    assert copy["Delivered-To"] == ("user@example.org" if "DTLINE" in env else None)
    assert copy["Subject"] == "test"


def set_host_name(name):
    """A preexec_fn: the child gets a UTS namespace of its own named name."""
    def setup():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x04000000) != 0 or libc.sethostname(name, len(name)) != 0:
            os._exit(77)
    return setup


@pytest.mark.parametrize("host, part", [
    (b"a/b:c", "a\\057b\\072c"),
    (b"mx\x01\tq\x7f.example", "mx\\001\\011q\\177.example"),
    (b"h" * 63 + b"/", "h" * 63 + "\\057"),           # the longest name a kernel gives
], ids=["slash-colon", "control-bytes", "full-length"])
def test_host_name_in_the_file_name(ipsift, work, host, part):
    make_maildir(work / "spam")
    msg = message("192.0.2.7")
    r = run_in(work, ipsift_args(ipsift), msg, preexec_fn=set_host_name(host))
    if r.returncode == 77:
        pytest.skip("cannot set a host name here")
    assert (r.returncode, r.stderr) == (99, REPORT)
    [name] = listing(work / "spam", "new")
    assert re.fullmatch(r"[0-9]+\.[0-9]+\." + re.escape(part), name), name
    # A Maildir reader sees one new message under the whole name, without
    # flags, and its bytes unchanged.
    box = mailbox.Maildir(str(work / "spam"), factory=None, create=False)
    assert box.keys() == [name]
    copy = box.get_message(name)
    assert (copy.get_subdir(), copy.get_info(), copy.get_flags()) == ("new", "", "")
    assert box.get_bytes(name) == msg
    assert listing(work / "spam", "tmp") == []


SYSCALL = re.compile(r'^(\d+) +(\w+)\((.*)\) += (-?\d+)')


def traced_calls(path):
    """(pid, call, quoted texts, first argument, result) of each finished call."""
    out = []
    for line in path.read_text(errors="replace").splitlines():
        m = SYSCALL.match(line)
        if m:
            args = m.group(3)
            out.append((int(m.group(1)), m.group(2), re.findall(r'"((?:[^"\\]|\\.)*)"', args),
                        args.split(",")[0].strip(), int(m.group(4))))
    return out


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_tmp_file_synced_before_the_link_and_removed_after(ipsift, work):
    make_maildir(work / "spam")
    msg = big_message(20000)
    trace = work / "trace"
    calls = "open,openat,write,fsync,fdatasync,close,link,linkat,unlink,unlinkat"
    r = run_in(work, ["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=" + calls]
               + ipsift_args(ipsift), msg)
    assert (r.returncode, r.stderr) == (99, REPORT)
    assert contents(work / "spam") == [msg]
    [name] = listing(work / "spam", "new")
    tmp, new = "tmp/" + name, "new/" + name
    trace_calls = traced_calls(trace)
    [(pid, fd)] = [(c[0], str(c[4])) for c in trace_calls
                   if c[1] in ("open", "openat") and tmp in c[2]]
    child = [c for c in trace_calls if c[0] == pid]

    def where(names, texts=None, fd_arg=None):
        """Positions of the child's successful calls of names."""
        found = [i for i, (_, call, quoted, first, result) in enumerate(child)
                 if call in names and result >= 0
                 and (texts is None or quoted == texts) and (fd_arg is None or first == fd_arg)]
        assert found, "no %s in the child's calls" % names[0]
        return found

    last_write = where(("write",), fd_arg=fd)[-1]
    [synced] = where(("fsync", "fdatasync"), fd_arg=fd)
    [closed] = where(("close",), fd_arg=fd)
    [linked] = where(("link", "linkat"), texts=[tmp, new])
    [removed] = where(("unlink", "unlinkat"), texts=[tmp])
    assert last_write < synced < closed < linked < removed
