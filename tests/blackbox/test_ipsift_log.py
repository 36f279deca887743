"""ipsift's activity log: entries in a -l file or on descriptor 2, their
order and texts, and time labels that daemontools' tai64nlocal reads."""
import calendar
import os
import re
import subprocess
import time

import pytest

from ipsift_helpers import INVOKED, LITERAL, entries, received, rules_cdb


def header_entries(*lines):
    return ["header: " + line.decode() for line in lines]


def run_logged(ipsift, args, msg, cwd):
    """Runs ipsift in cwd with msg on descriptor 0; (returncode, stderr, pid)."""
    path = os.path.join(str(cwd), "message")
    with open(path, "wb") as f:
        f.write(msg)
    with open(path, "rb") as f:
        p = subprocess.Popen([ipsift] + args, stdin=f, stderr=subprocess.PIPE, cwd=cwd)
        _, err = p.communicate(timeout=60)
    os.unlink(path)
    return p.returncode, err, p.pid


def lines_of(*fields):
    """The header lines of the given Received fields, one string each."""
    out = []
    for field in fields:
        out += [line + b"\n" for line in field.split(b"\n")[:-1]]
    return out


def test_every_kind_of_entry_in_order(ipsift, tmp_path):
    cdb = rules_cdb(tmp_path, ["192.0.2.2:allow", "192.0.2.4:deny"])
    log = tmp_path / "log"
    fields = [received(a) for a in ("192.0.2.1", "10.0.0.5", "192.0.2.2", "192.0.2.3",
                                    "192.0.2.4", "192.0.2.5")]
    msg = INVOKED + b"".join(fields) + b"Subject: x\n\nbody\n"
    code, err, pid = run_logged(
        ipsift, ["-q", "-l", str(log), "-m", "-p", "-x", "192.0.2.1", "-X", cdb,
                 "-C", LITERAL], msg, tmp_path)
    assert (code, err) == (100, b"")
    h = [line.decode().rstrip("\n") for line in lines_of(*fields)]
    assert entries(log.read_bytes(), pid) == [
        "header: " + INVOKED.decode().rstrip("\n"),
        # A field is checked once its continuation lines are read.
        "header: " + h[0], "header: " + h[1], "skip IP: 192.0.2.1",
        "header: " + h[2], "header: " + h[3], "skip private IP: 10.0.0.5",
        "header: " + h[4], "header: " + h[5],
        "checking: 192.0.2.2 into " + cdb, "192.0.2.2 allowed",
        "header: " + h[6], "header: " + h[7],
        "checking: 192.0.2.3 into " + cdb, "192.0.2.3 not listed",
        "one time checking: 3.2.0.192.127.0.0.2", "list #1, A record: 127.0.0.2",
        "header: " + h[8], "header: " + h[9],
        "checking: 192.0.2.4 into " + cdb, "192.0.2.4 blocked",
        "spam, exit code: 100",
    ]


def test_labels_convert_to_the_time_of_the_run(ipsift, tmp_path):
    log = tmp_path / "log"
    before = time.time()
    code, _, pid = run_logged(ipsift, ["-l", str(log), "-m", "-a", LITERAL],
                              INVOKED + b"".join(received("192.0.2.%d" % i) for i in range(1, 21)) + b"\n",
                              tmp_path)
    after = time.time()
    assert code == 0
    raw = log.read_bytes()
    labels = re.findall(rb"^@[0-9a-f]{24}", raw, re.M)
    assert len(labels) == len(raw.splitlines()) > 60
    assert labels == sorted(labels)
    local = subprocess.run(["tai64nlocal"], input=raw, capture_output=True, check=True,
                           env={"TZ": "UTC"}).stdout
    for line in local.splitlines():
        m = re.match(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{9}) %d " % pid, line)
        assert m, line
        stamp = calendar.timegm(time.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S"))
        stamp += int(m.group(2)) / 1e9
        assert before - 2 < stamp < after + 2


def test_verbose_entries_share_descriptor_2_with_the_report(ipsift, tmp_path):
    cdb = rules_cdb(tmp_path, ["192.0.2.7:deny"])
    field = received("192.0.2.7")
    code, err, pid = run_logged(ipsift, ["-v", "-X", cdb], field + b"Subject: x\n\n",
                                tmp_path)
    assert code == 100
    # In the order written: entries (label and pid dropped) and the report line.
    shown = [re.sub(r"^@[0-9a-f]{24} %d " % pid, "", line)
             for line in err.decode().splitlines()]
    assert shown == [
        "header: " + field.decode().split("\n")[0],
        "header: " + field.decode().split("\n")[1],
        "checking: 192.0.2.7 into " + cdb,
        "192.0.2.7 blocked",
        "ipsift[spam]: 192.0.2.7 is blocked (deny) in " + cdb,
        "spam, exit code: 100",
        "verdict blocked exit=100 relay=192.0.2.7 by=rules:%s code=- score=- sender=- "
        "recipient=- message-id=- file=- dns-ms=0" % cdb,
    ]


@pytest.mark.parametrize("args, last", [
    (["-c"], "spam, exit code: 0"),
    (["./spam/"], "spam, writing to ./spam/"),
])
def test_verdict_entry_of_a_blocked_run(ipsift, tmp_path, args, last):
    for sub in ("tmp", "new", "cur"):
        os.makedirs(tmp_path / "spam" / sub)
    log = tmp_path / "log"
    code, err, pid = run_logged(ipsift, ["-l", str(log), "-A", LITERAL] + args,
                                received("192.0.2.7") + b"\n", tmp_path)
    texts = entries(log.read_bytes(), pid)
    assert texts[-1] == last
    assert not any(t.startswith("spam, exit code") for t in texts[:-1])


def test_header_without_received_line(ipsift, tmp_path):
    log = tmp_path / "log"
    head = [b"From: a@example.net\n", b"To: b@example.org\n", b"Subject: hi\n"]
    code, _, pid = run_logged(ipsift, ["-l", str(log), "-A", LITERAL],
                              b"".join(head) + b"\nReceived: from x (192.0.2.7)\n", tmp_path)
    assert code == 0
    assert entries(log.read_bytes(), pid) == header_entries(
        *[h.rstrip(b"\n") for h in head]) + ["ok, default delivery"]


def test_runs_append_to_one_log(ipsift, tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"")
    pids = []
    for _ in range(3):
        _, _, pid = run_logged(ipsift, ["-l", str(log), "-A", LITERAL],
                               received("192.0.2.7") + b"\n", tmp_path)
        pids.append(pid)
    raw = log.read_bytes()
    texts = entries(raw)
    seen = [int(line.split()[1]) for line in raw.splitlines()]
    assert seen == sorted(seen, key=pids.index)
    assert texts.count("spam, exit code: 100") == 3
