"""ipsift -X: rules files built by tcprules, as users build them.

Only -X is given, so an address the file does not list is judged by no DNS
rule at all and is not blocked: "not listed" shows as exit 0 (1 with -c) and
in the verbose entries.
"""
import ipaddress
import os
import subprocess
import sys

import pytest

from ipsift_helpers import local_addresses, message, rules_cdb, run_in, split_stderr, \
    tcpserver_answers

RULES = [
    "192.0.2.7:deny",                      # one address denied ...
    "192.0.2.:allow",                      # ... inside an allowed /24
    "198.51.100.:deny",
    "10.:deny",
    "10.1.:allow,RELAYCLIENT=\"\"",       # an allowing value that is not empty
    "203.0.113:deny",                      # no final dot: never a key looked up
]


@pytest.fixture
def rules(tmp_path):
    return rules_cdb(tmp_path, RULES)


@pytest.mark.parametrize("addr, verdict", [
    ("192.0.2.7", "blocked"),
    ("192.0.2.8", "allowed"),
    ("198.51.100.200", "blocked"),
    ("10.200.3.4", "blocked"),
    ("10.1.2.3", "allowed"),
    ("203.0.113.9", "not listed"),
    ("172.16.0.1", "not listed"),
])
def test_verdicts_in_every_mode(ipsift, run, rules, addr, verdict):
    blocked = verdict == "blocked"
    msg = message(addr)
    r = run([ipsift, "-X", rules], msg)
    assert r.returncode == (100 if blocked else 0)
    assert r.stderr == (b"ipsift[spam]: %s is blocked (deny) in %s\n" % (addr.encode(), rules.encode())
                        if blocked else b"")
    r = run([ipsift, "-c", "-X", rules], msg)
    assert r.returncode == (0 if blocked else 1)

    r = run([ipsift, "-v", "-X", rules], msg)
    texts, other = split_stderr(r.stderr)
    rules_entries = [t for t in texts if not t.startswith("header: ")]
    assert rules_entries[:2] == ["checking: %s into %s" % (addr, rules), addr + " " + verdict]


@pytest.mark.parametrize("lines, addr, code", [
    ([":deny"], "203.0.113.9", 100),                          # the default rule
    ([":deny", "203.0.113.:allow"], "203.0.113.9", 0),        # a prefix before the default
    ([":allow", "203.0.113.9:deny"], "203.0.113.9", 100),
    (["203.0.113.:deny", "203.0.113.9:allow"], "203.0.113.9", 0),  # the longest key first
    (["203.:deny", "203.0.:allow"], "203.0.113.9", 0),
])
def test_most_specific_key_decides(ipsift, run, tmp_path, lines, addr, code):
    r = run([ipsift, "-q", "-X", rules_cdb(tmp_path, lines)], message(addr))
    assert r.returncode == code


# Keys as IPv6 tcpserver looks them up: its text of the address, then each
# prefix of that text that ends with ':', longest first. A tcprules line is
# the key, ':' and the instruction, so a prefix rule ends in "::".
PREFIX_RULES = [
    "2001:db8:bad::deny",          # 2001:db8:bad: : every 2001:db8:bad:... text
    "2001:db8:bad:1::allow",       # 2001:db8:bad:1: inside it
    "2001:db8:bad:1::27:deny",     # and one address inside that
    "2001:db8:c0de:::deny",        # 2001:db8:c0de:: : only texts that go on after "::"
    "2001:db8:bee:deny",           # 2001:db8:bee: no ':' at its end, so never a key
    "2001:db8::1:1::deny",         # tcpserver's text of 2001:db8:0:1:1:x:x:x
    "2001:db8:0:1::allow",         # 2001:db8:0:1: : not of 2001:db8:0:1:2:2:2:2
    "2001:db8:1:2:3:4:5:::deny",   # the last group a lone zero
    ":::deny",                     # :: : every text that starts with it
    "192.0.2.7:deny",
    "192.0.2.:allow",
    "10.:deny",
    "10.1.:allow",
    "203.0.113:deny",              # no final dot: never a key looked up
]

# An address in any of its forms, and what the file says of it (None: no key
# matches).
PREFIX_CASES = [
    ("2001:db8:bad::27", "deny"),
    ("2001:db8:bad:2::1", "deny"),
    ("2001:DB8:BAD:2:0:0:0:0002", "deny"),
    ("2001:db8:bad:1::28", "allow"),
    ("2001:db8:bad:1::27", "deny"),
    ("2001:db8:bad0::1", None),
    ("2001:db8:c0de::27", "deny"),
    ("2001:db8:c0de:1::27", None),
    ("2001:db8:bee::1", None),
    ("2001:db8:0:1:1:5:5:5", "deny"),
    ("2001:db8:0:1:2:2:2:2", None),
    ("2001:db8:0:1::5", "allow"),
    ("2001:db8:1:2:3:4:5:0", "deny"),
    ("0:1:2:3:4:5:6:7", "deny"),
    ("::2", "deny"),
    ("1:0:1:0:1:0:1:0", None),
    ("192.0.2.7", "deny"),
    ("::ffff:192.0.2.7", "deny"),   # IPv4 on an IPv6 socket
    ("192.0.2.8", "allow"),
    ("10.200.3.4", "deny"),
    ("10.1.2.3", "allow"),
    ("203.0.113.9", None),
]


def tried(ipsift, run, rules, addr):
    """ipsift's answer for addr under the rules file alone: deny, or None."""
    r = run([ipsift, "-6", "-q", "-X", rules, "-t", addr])
    assert r.returncode in (0, 100), r.stderr
    return "deny" if r.returncode == 100 else None


@pytest.mark.parametrize("default", [None, ":deny"])
@pytest.mark.parametrize("addr, says", PREFIX_CASES)
def test_ipv6_prefix_keys(ipsift, run, tmp_path, default, addr, says):
    rules = rules_cdb(tmp_path, PREFIX_RULES + ([default] if default else []))
    denied = says == "deny" or (says is None and default == ":deny")
    assert tried(ipsift, run, rules, addr) == ("deny" if denied else None)


@pytest.mark.parametrize("default", [None, ":deny"])
def test_ipv6_prefix_keys_as_tcpserver_decides(ipsift, run, tmp_path, default):
    # tcpserver itself on the same file: it drops a connection from each
    # address ipsift denies, and no other.
    rules = rules_cdb(tmp_path, PREFIX_RULES + ([default] if default else []))
    sources = {addr: str(ipaddress.ip_address(addr)) for addr, _ in PREFIX_CASES}
    on_lo = {str(getattr(ipaddress.ip_address(a), "ipv4_mapped", None) or a) for a in sources.values()}
    with local_addresses(sorted(on_lo)):
        answers = tcpserver_answers(sources.values(), 2527, rules)
    for addr, says in PREFIX_CASES:
        tcpserver_says = "deny" if answers[sources[addr]] is None else None
        assert tried(ipsift, run, rules, addr) == tcpserver_says, (addr, answers[sources[addr]])
        assert tcpserver_says == ("deny" if says == "deny" or (says is None and default) else None)


def test_relative_path_names_the_file_as_given(ipsift, tmp_path):
    rules_cdb(tmp_path, [":deny"])
    r = run_in(tmp_path, [ipsift, "-X", "rules.cdb"], message("192.0.2.99"))
    assert (r.returncode, r.stderr) == (
        100, b"ipsift[spam]: 192.0.2.99 is blocked (deny) in rules.cdb\n")


def test_each_candidate_opens_the_file_again(ipsift, run, rules, tmp_path):
    # -m goes on past an allowed address; the second is denied.
    log = tmp_path / "log"
    r = run([ipsift, "-m", "-l", str(log), "-X", rules], message("192.0.2.8", "192.0.2.7"))
    assert r.returncode == 100
    texts, _ = split_stderr(log.read_bytes())
    assert [t for t in texts if not t.startswith("header: ")] == [
        "checking: 192.0.2.8 into " + rules, "192.0.2.8 allowed",
        "checking: 192.0.2.7 into " + rules, "192.0.2.7 blocked",
        "spam, exit code: 100"]


def test_missing_rules_file(ipsift, run, tmp_path):
    missing = str(tmp_path / "no-such.cdb")
    r = run([ipsift, "-v", "-X", missing], message("192.0.2.7"))
    assert r.returncode == 111
    texts, other = split_stderr(r.stderr)
    assert other == ["ipsift: fatal: unable to read %s: file does not exist\n" % missing]
    assert not [t for t in texts if not t.startswith("header: ")]


@pytest.mark.parametrize("make, why", [
    (os.mkdir, "is a directory"),
    (lambda p: open(p, "wb").write(b"short"), "protocol error"),
], ids=["directory", "cut-short"])
@pytest.mark.parametrize("where", ["-v", "-l"])
def test_file_that_opens_but_cannot_be_read(ipsift, run, tmp_path, make, why, where):
    # As when checking one address after another: the check is logged, then
    # the failed lookup ends the run.
    path = str(tmp_path / "rules.cdb")
    make(path)
    log = tmp_path / "log"
    r = run([ipsift] + (["-v"] if where == "-v" else ["-l", str(log)]) + ["-X", path],
            message("192.0.2.7"))
    texts, other = split_stderr(r.stderr if where == "-v" else log.read_bytes() + r.stderr)
    assert r.returncode == 111
    assert other == ["ipsift: fatal: unable to read %s: %s\n" % (path, why)]
    assert [t for t in texts if not t.startswith("header: ")] == [
        "checking: 192.0.2.7 into " + path]


def pair(data, i):
    return (int.from_bytes(data[i * 8:i * 8 + 4], "little"),
            int.from_bytes(data[i * 8 + 4:i * 8 + 8], "little"))


def key_hash(key):
    h = 5381
    for c in key:
        h = ((h * 33) & 0xffffffff) ^ c
    return h


def cut(size):
    return lambda data: data[:size]


def cut_in_table_of(key):
    # Inside the first slot of the table that holds key.
    return lambda data: data[:pair(data, key_hash(key) & 255)[0] + 4]


def far_tables(data):
    # Every table position points near the end of 32-bit positions.
    out = bytearray(data)
    for i in range(256):
        if pair(data, i)[1]:
            out[i * 8:i * 8 + 4] = b"\xf0\xff\xff\xff"
    return bytes(out)


def far_records(data):
    # Every used slot points to a record past the end; the tables follow
    # the records up to the end of the file.
    out = bytearray(data)
    first_table = min(pair(data, i)[0] for i in range(256) if pair(data, i)[1])
    for pos in range(first_table, len(out), 8):
        if out[pos + 4:pos + 8] != b"\0\0\0\0":
            out[pos + 4:pos + 8] = b"\x00\x00\x00\x7f"
    return bytes(out)


def far_value(key):
    # The record of key claims a value longer than the whole file.
    def corrupt(data):
        head = data.index(len(key).to_bytes(4, "little"), 2048)
        while data[head + 8:head + 8 + len(key)] != key:
            head = data.index(len(key).to_bytes(4, "little"), head + 1)
        return data[:head + 4] + len(data).to_bytes(4, "little") + data[head + 8:]
    return corrupt


@pytest.mark.parametrize("corrupt", [
    cut(0),
    cut(100),                       # inside the header
    cut(2048),                      # the header alone: every table lies past the end
    cut_in_table_of(b"192.0.2.7"),
    far_tables,
    far_records,
], ids=["empty", "in-header", "header-only", "in-table", "far-tables", "far-records"])
def test_corrupt_file_is_a_protocol_error(ipsift, run, rules, corrupt):
    with open(rules, "rb") as f:
        data = f.read()
    with open(rules, "wb") as f:
        f.write(corrupt(data))
    r = run([ipsift, "-X", rules], message("192.0.2.7"))
    assert (r.returncode, r.stderr) == (
        111, b"ipsift: fatal: unable to read %s: protocol error\n" % rules.encode())


def one_record(key, value, claimed_length):
    """A cdb file by hand: the header, a two-slot table for key, then its
    record, whose head claims a value of claimed_length bytes of which only
    value follows; the file ends there."""
    h = key_hash(key)
    table, record = 2048, 2064
    header = bytearray(2048)
    header[(h & 255) * 8:(h & 255) * 8 + 8] = table.to_bytes(4, "little") + (2).to_bytes(4, "little")
    slots = bytearray(16)
    at = ((h >> 8) % 2) * 8
    slots[at:at + 8] = h.to_bytes(4, "little") + record.to_bytes(4, "little")
    return (bytes(header) + bytes(slots) + len(key).to_bytes(4, "little")
            + claimed_length.to_bytes(4, "little") + key + value)


@pytest.mark.parametrize("data, code", [
    (one_record(b"192.0.2.7", b"D", 1), 100),
    (one_record(b"192.0.2.7", b"Deny, and more", 14), 100),
    (one_record(b"192.0.2.7", b"+", 1), 0),
    (one_record(b"192.0.2.7", b"", 0), 0),
    # A value that runs past the end of the file is no rule, whatever its
    # first byte says.
    (one_record(b"192.0.2.7", b"D", 2), 111),
    (one_record(b"192.0.2.7", b"Deny, and more", 15), 111),
    (one_record(b"192.0.2.7", b"D", 0xffffffff), 111),
    (one_record(b"192.0.2.7", b"+", 0xfffffffe), 111),
    (one_record(b"192.0.2.7", b"", 1), 111),       # the first byte lies past the end
], ids=["deny", "deny-longer", "allow", "empty", "deny-one-past", "deny-longer-one-past",
        "deny-4GiB", "allow-4GiB", "first-byte-missing"])
def test_value_counts_by_its_first_byte_when_it_lies_in_the_file(ipsift, run, tmp_path, data,
                                                                 code):
    # No memory is asked for by the length a record claims.
    rules = str(tmp_path / "rules.cdb")
    with open(rules, "wb") as f:
        f.write(data)
    r = run([ipsift, "-X", rules], message("192.0.2.7"))
    assert (r.returncode, r.stderr) == (code, {
        0: b"",
        100: b"ipsift[spam]: 192.0.2.7 is blocked (deny) in %s\n" % rules.encode(),
        111: b"ipsift: fatal: unable to read %s: protocol error\n" % rules.encode(),
    }[code])


@pytest.mark.parametrize("key, addr", [(b"192.0.2.7", "192.0.2.7"), (b"10.", "10.200.3.4")])
def test_value_cut_off_in_a_tcprules_file(ipsift, run, rules, key, addr):
    # A denying record whose value runs past the end, as in a file written
    # half-way: a temporary failure, never a block.
    with open(rules, "rb") as f:
        data = f.read()
    with open(rules, "wb") as f:
        f.write(far_value(key)(data))
    r = run([ipsift, "-X", rules], message(addr))
    assert (r.returncode, r.stderr) == (
        111, b"ipsift: fatal: unable to read %s: protocol error\n" % rules.encode())


# Copies one file over another in place until killed, as cp does: open with
# truncation, then write in 128 KiB pieces; a millisecond between copies
# leaves whole files to be read too.
COPIER = """
import os, sys, time
target, sources = sys.argv[1], [open(p, "rb").read() for p in sys.argv[2:]]
while True:
    for data in sources:
        fd = os.open(target, os.O_WRONLY | os.O_TRUNC)
        for at in range(0, len(data), 131072):
            os.write(fd, data[at:at + 131072])
        os.close(fd)
        time.sleep(0.001)
"""


def test_rules_file_copied_over_while_read(ipsift, tmp_path):
    # Two large files alternate under the checker: one denies the last
    # candidate, one allows it. Every run must end by an exit: the verdict
    # of one of them, or the fatal line of a file read half written.
    filler = ["10.%d.%d.:deny" % (n >> 8, n & 255) for n in range(20000)]
    sources = []
    for name, rule in (("deny", "192.0.2.7:deny"), ("allow", "192.0.2.:allow")):
        d = tmp_path / name
        d.mkdir()
        sources.append(rules_cdb(d, filler + [rule]))
    target = tmp_path / "rules.cdb"
    target.write_bytes(open(sources[0], "rb").read())
    msg = tmp_path / "message"
    msg.write_bytes(message("198.51.100.1", "198.51.100.2", "203.0.113.3", "192.0.2.7"))
    expected = {
        0: b"",
        100: b"ipsift[spam]: 192.0.2.7 is blocked (deny) in rules.cdb\n",
        111: b"ipsift: fatal: unable to read rules.cdb: protocol error\n",
    }
    copier = subprocess.Popen([sys.executable, "-c", COPIER, str(target)] + sources)
    # A sanitizer build runs about ten times slower: fewer runs still race.
    runs = 1000 if os.environ.get("IPSIFT_SANITIZE") == "ON" else 3000
    seen = {}
    try:
        with open(msg, "rb") as f:
            for _ in range(runs):
                f.seek(0)
                p = subprocess.run([ipsift, "-m", "-X", "rules.cdb"], stdin=f,
                                   capture_output=True, cwd=str(tmp_path))
                assert p.returncode in expected, "ended by signal %d" % -p.returncode
                assert p.stderr == expected[p.returncode]
                seen[p.returncode] = seen.get(p.returncode, 0) + 1
    finally:
        copier.kill()
        copier.wait()
    # Both files were read whole at least once.
    assert seen.get(0) and seen.get(100), seen
