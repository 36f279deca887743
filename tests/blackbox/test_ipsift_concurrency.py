"""Many ipsift runs at once, as qmail starts them for messages arriving
together, sharing one blocked-address file and one activity log."""
import os
import subprocess

from ipsift_helpers import entries, message, rules_cdb

RUNS = 50


def test_concurrent_runs_share_files_whole(ipsift, tmp_path):
    addrs = ["192.0.2.%d" % n for n in range(1, RUNS + 1)]
    cdb = rules_cdb(tmp_path, ["192.0.2.:deny"])
    data, log = tmp_path / "blocked", tmp_path / "log"
    # All runs start first and wait on their pipes; the messages then go out
    # in one quick sweep, so that the runs overlap.
    procs = [subprocess.Popen([ipsift, "-L", str(data), "-l", str(log), "-X", cdb],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in addrs]
    for p, addr in zip(procs, addrs):
        p.stdin.write(message(addr))
        p.stdin.flush()
    results = [(p.pid, p.communicate(timeout=60)[1], p.returncode) for p in procs]

    for (pid, err, code), addr in zip(results, addrs):
        assert code == 100
        assert err == ("ipsift[spam]: %s is blocked (deny) in %s\n" % (addr, cdb)).encode()

    # Every blocked line once and whole.
    assert sorted(data.read_text().split("\n")) == sorted(addrs + [""])

    # Every entry whole; each run's entries complete and in its own order.
    raw = log.read_bytes()
    texts = entries(raw, verdicts=True)
    by_pid = {}
    for line, text in zip(raw.splitlines(), texts):
        by_pid.setdefault(int(line.split()[1]), []).append(text)
    assert sorted(by_pid) == sorted(pid for pid, _, _ in results)
    for (pid, _, _), addr in zip(results, addrs):
        first, relay, by = message(addr).decode().split("\n")[:3]
        assert by_pid[pid][:-1] == ["header: " + first, "header: " + relay, "header: " + by,
                                    "checking: %s into %s" % (addr, cdb), "%s blocked" % addr,
                                    "spam, exit code: 100"]
        assert by_pid[pid][-1].startswith("verdict blocked exit=100 relay=%s " % addr)
    assert os.stat(log).st_mode & 0o777 == 0o600


def logged(line):
    """A header line's entry text: control bytes and bytes above 126 as '?',
    at most 1000 bytes of it, and "[cut]" after a longer line."""
    safe = "".join(chr(c) if 32 <= c <= 126 else "?" for c in line)
    return "header: " + (safe[:1000] + "[cut]" if len(safe) > 1000 else safe)


def long_lines_message(n, addr):
    lines = [
        b"Subject: run %d " % n + b"word " * 400,                     # over 1 KB
        b"X-Long: " + b"%d" % n + b"z" * 3000,                       # over the entry size
        b"X-Exact: " + b"e" * (1000 - len(b"X-Exact: ")),            # just not cut
        b"X-Control: \x01\x1b[31mred\x1b[0m\x7f\rend %d" % n,
        b"X-Eight-Bit: \xc3\xa9t\xe9 \xff\x80 %d" % n,
        b"Received: from unknown (HELO relay.example) (%s)" % addr.encode(),
    ]
    return lines, b"".join(line + b"\n" for line in lines) + b"  by mx.example.org\n\n"


def test_concurrent_runs_with_long_header_lines_keep_entries_whole(ipsift, tmp_path):
    # Entries longer than a write buffer: each must still leave in one piece.
    runs = 100
    addrs = ["198.51.100.%d" % n for n in range(1, runs + 1)]
    cdb = rules_cdb(tmp_path, [":deny"])
    log = tmp_path / "log"
    procs = [subprocess.Popen([ipsift, "-q", "-l", str(log), "-X", cdb],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE)
             for _ in addrs]
    messages = [long_lines_message(n, a) for n, a in enumerate(addrs)]
    for p, (_, msg) in zip(procs, messages):
        p.stdin.write(msg)
        p.stdin.flush()
    results = [(p.pid, p.communicate(timeout=60)[1], p.returncode) for p in procs]
    assert all((err, code) == (b"", 100) for _, err, code in results)

    raw = log.read_bytes()
    texts = entries(raw, verdicts=True)  # every line a whole entry: label, pid, text
    by_pid, labels = {}, {}
    for line, text in zip(raw.split(b"\n"), texts):
        label, pid = line.split(b" ")[:2]
        by_pid.setdefault(int(pid), []).append(text)
        labels.setdefault(int(pid), []).append(label)
    assert sorted(by_pid) == sorted(pid for pid, _, _ in results)
    for (pid, _, _), addr, (lines, _) in zip(results, addrs, messages):
        assert by_pid[pid][:-1] == [logged(line) for line in lines + [b"  by mx.example.org"]] + [
            "checking: %s into %s" % (addr, cdb), "%s blocked" % addr, "spam, exit code: 100"]
        assert by_pid[pid][-1].startswith("verdict blocked exit=100 relay=%s " % addr)
        assert labels[pid] == sorted(labels[pid])
