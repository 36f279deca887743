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
    texts = entries(raw)
    by_pid = {}
    for line, text in zip(raw.splitlines(), texts):
        by_pid.setdefault(int(line.split()[1]), []).append(text)
    assert sorted(by_pid) == sorted(pid for pid, _, _ in results)
    for (pid, _, _), addr in zip(results, addrs):
        first, relay = message(addr).decode().split("\n")[:2]
        assert by_pid[pid] == ["header: " + first, "header: " + relay,
                               "checking: %s into %s" % (addr, cdb), "%s blocked" % addr,
                               "spam, exit code: 100"]
    assert os.stat(log).st_mode & 0o777 == 0o600
