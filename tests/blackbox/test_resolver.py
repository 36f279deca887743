"""The resolver seen from outside: the dnslookup tool against scriptable fake
servers and a real rbldnsd, all on loopback addresses of the test's private
network namespace."""
import os
import subprocess
import time

import pytest
from dnslib import DNSRecord, RCODE

from conftest import program
from dnsservers import FORGED_ADDRESS, FORGED_TEXT, FakeDNS, Rbldnsd, resolv_conf, \
    skip_unless_rbldnsd

RECORDS = {
    "a.test": [("A", "10.1.2.3")],
    "multi.test": [("CNAME", "target.test"), ("A", "10.0.0.1", "target.test"),
                   ("A", "10.0.0.2", "target.test"), ("A", "10.0.0.3", "target.test")],
    "text.test": [("TXT", ["abc", "def"]), ("TXT", "g\th\x01"), ("A", "10.9.9.9")],
}


@pytest.fixture
def dnslookup():
    return program("dnslookup")


def lookup(tool, kind, *names, servers=None, count=None, timeout=120):
    """Runs the tool with DNSCACHEIP set to servers (None: unset); returns the
    exit code and the output lines."""
    env = {k: v for k, v in os.environ.items() if k != "DNSCACHEIP"}
    if servers is not None:
        env["DNSCACHEIP"] = servers
    args = [tool] + (["-n", str(count)] if count else []) + [kind] + list(names)
    p = subprocess.run(args, capture_output=True, env=env, timeout=timeout)
    assert p.stderr == b""
    return p.returncode, p.stdout.decode("latin-1").splitlines()


def addresses(line):
    return sorted(line.split())


def test_answers_and_literals(dnslookup):
    with FakeDNS("127.0.0.2", RECORDS) as server:
        rc, lines = lookup(dnslookup, "a", "a.test", "MULTI.test", "text.test", "none.test",
                           servers="127.0.0.2")
        assert rc == 0
        assert lines[0] == "10.1.2.3"
        assert addresses(lines[1]) == ["10.0.0.1", "10.0.0.2", "10.0.0.3"], "CNAME first"
        assert lines[2] == "10.9.9.9"
        assert lines[3] == "", "no such name: no address"
        assert [q.qtype for q in server.queries] == ["A"] * 4
        assert server.queries[1].name == "MULTI.test", "the name goes out as written"

        rc, lines = lookup(dnslookup, "txt", "text.test", "a.test", "none.test",
                           servers="127.0.0.2")
        assert rc == 0
        assert lines == ["abcdefg?h?", "", ""]

        server.clear()
        rc, lines = lookup(dnslookup, "a", "10.0.0.1", "[192.0.2.1]", "1.2.3.4.5.6.7.8", "",
                           servers="127.0.0.2")
        assert (rc, lines) == (0, ["10.0.0.1", "192.0.2.1", "1.2.3.4 5.6.7.8", ""])
        assert server.queries == [], "literal addresses are answered without a query"


def test_addresses_come_in_changing_order(dnslookup):
    records = {"many.test": [("A", "10.0.0.%d" % i) for i in range(1, 9)]}
    with FakeDNS("127.0.0.2", records):
        rc, lines = lookup(dnslookup, "a", "many.test", servers="127.0.0.2", count=20)
    assert rc == 0 and len(lines) == 20
    assert all(addresses(l) == sorted("10.0.0.%d" % i for i in range(1, 9)) for l in lines)
    assert len(set(lines)) > 10


@pytest.mark.parametrize("forgery", ["wrong-id", "wrong-name", "wrong-type", "wrong-class",
                                     "no-question", "pointer-loop", "oversize", "qr-clear",
                                     "opcode-2"])
def test_forged_udp_replies_are_ignored(dnslookup, forgery):
    with FakeDNS("127.0.0.2", RECORDS, default=[forgery, "answer"]) as server:
        start = time.monotonic()
        rc, a = lookup(dnslookup, "a", "a.test", servers="127.0.0.2")
        rc2, t = lookup(dnslookup, "txt", "text.test", servers="127.0.0.2")
        elapsed = time.monotonic() - start
    assert (rc, a) == (0, ["10.1.2.3"])
    assert (rc2, t) == (0, ["abcdefg?h?"])
    assert FORGED_ADDRESS not in a[0] and FORGED_TEXT not in t[0]
    assert [q.transport for q in server.queries] == ["udp", "udp"], "answered on the same wait"
    assert elapsed < 2.5


def test_truncated_answer_is_asked_again_over_tcp(dnslookup):
    with FakeDNS("127.0.0.2", RECORDS, default="truncate") as server:
        rc, lines = lookup(dnslookup, "a", "multi.test", servers="127.0.0.2")
    assert rc == 0 and addresses(lines[0]) == ["10.0.0.1", "10.0.0.2", "10.0.0.3"]
    assert [q.transport for q in server.queries] == ["udp", "tcp"]
    assert server.queries[0].name == server.queries[1].name == "multi.test"


def test_truncated_answer_from_third_server_goes_to_first_over_tcp(dnslookup):
    # Nothing listens for UDP on the first two: refused, so the third is asked
    # at once; its truncated answer sends TCP back to the first.
    with FakeDNS("127.0.0.2", RECORDS, udp=False) as first, \
            FakeDNS("127.0.0.3", RECORDS, udp=False) as second, \
            FakeDNS("127.0.0.4", RECORDS, default="truncate") as third:
        start = time.monotonic()
        rc, lines = lookup(dnslookup, "a", "a.test",
                           servers="127.0.0.2.127.0.0.3.127.0.0.4")
        elapsed = time.monotonic() - start
    assert (rc, lines) == (0, ["10.1.2.3"])
    assert [q.transport for q in third.queries] == ["udp"]
    assert [q.transport for q in first.queries] == ["tcp"]
    assert second.queries == []
    assert elapsed < 2.5


@pytest.mark.parametrize("failure", ["tcp-close-early", "tcp-zero-length", "wrong-id",
                                     "wrong-name", "servfail", "pointer-loop", "qr-clear",
                                     "opcode-2"])
def test_tcp_failure_moves_to_next_server(dnslookup, failure):
    with FakeDNS("127.0.0.2", RECORDS, default={"udp": "truncate", "tcp": failure}) as first, \
            FakeDNS("127.0.0.3", RECORDS) as second:
        start = time.monotonic()
        rc, lines = lookup(dnslookup, "txt", "text.test", servers="127.0.0.2.127.0.0.3")
        elapsed = time.monotonic() - start
    assert (rc, lines) == (0, ["abcdefg?h?"])
    assert [q.transport for q in first.queries] == ["udp", "tcp"]
    assert [q.transport for q in second.queries] == ["tcp"], "TCP never falls back to UDP"
    assert elapsed < 2.5


def test_tcp_failing_everywhere_fails_the_lookup(dnslookup):
    with FakeDNS("127.0.0.2", RECORDS, default={"udp": "truncate", "tcp": "tcp-zero-length"}):
        rc, lines = lookup(dnslookup, "a", "a.test", servers="127.0.0.2")
    assert rc == 1 and lines[0].startswith("error: ")


def test_failure_codes_and_no_such_name(dnslookup):
    with FakeDNS("127.0.0.2", RECORDS, behaviour={"a.test": "servfail", "text.test": "refused",
                                                  "gone.test": "nxdomain"}) as first, \
            FakeDNS("127.0.0.3", RECORDS) as second:
        rc, lines = lookup(dnslookup, "a", "a.test", "text.test", "gone.test",
                           servers="127.0.0.2.127.0.0.3")
    assert (rc, lines) == (0, ["10.1.2.3", "10.9.9.9", ""])
    assert [q.name for q in first.queries] == ["a.test", "text.test", "gone.test"]
    assert [q.name for q in second.queries] == ["a.test", "text.test"], \
        "a failure code asks the next server; no such name is an answer"


OWNERS = {
    "chain.test": [("CNAME", "b.test"), ("CNAME", "c.test", "B.test"),
                   ("A", "10.0.0.7", "c.test"), ("TXT", "behind the chain", "C.TEST")],
    "offchain.test": [("CNAME", "b.test", "x.test"), ("A", "10.0.0.8", "b.test"),
                      ("TXT", "off the chain", "b.test")],
    "other.test": [("A", "10.0.0.9", "elsewhere.test"), ("TXT", "elsewhere", "elsewhere.test")],
}


def test_records_must_belong_to_the_question(dnslookup):
    with FakeDNS("127.0.0.2", OWNERS, behaviour={"gone.test": "nxdomain-forged"}):
        names = ["chain.test", "offchain.test", "other.test", "gone.test"]
        assert lookup(dnslookup, "a", *names, servers="127.0.0.2") == \
            (0, ["10.0.0.7", "", "", ""])
        assert lookup(dnslookup, "txt", *names, servers="127.0.0.2") == \
            (0, ["behind the chain", "", "", ""])


def test_servers_are_asked_in_order(dnslookup):
    arrivals = []

    def refusing(tag):
        def reply(data, transport):
            arrivals.append(tag)
            r = DNSRecord.parse(data).reply()
            r.header.rcode = RCODE.REFUSED
            return r.pack()
        return reply

    with FakeDNS("127.0.0.2", default=refusing(1)), FakeDNS("127.0.0.4", default=refusing(2)), \
            FakeDNS("127.0.0.3", default=refusing(3)), FakeDNS("127.0.0.5", RECORDS):
        rc, lines = lookup(dnslookup, "a", "a.test",
                           servers="127.0.0.2.127.0.0.4.127.0.0.3.127.0.0.5")
    assert (rc, lines) == (0, ["10.1.2.3"])
    assert arrivals == [1, 2, 3]


def test_refused_udp_moves_on_at_once(dnslookup):
    with FakeDNS("127.0.0.3", RECORDS) as good:
        start = time.monotonic()
        rc, lines = lookup(dnslookup, "a", "a.test", servers="127.0.0.9.127.0.0.3")
        assert time.monotonic() - start < 2.5
    assert (rc, lines) == (0, ["10.1.2.3"])
    assert len(good.queries) == 1


def test_no_server_fails_at_once_without_sending(dnslookup):
    with FakeDNS("127.0.0.1", RECORDS) as local:
        rc, lines = lookup(dnslookup, "a", "a.test", servers="0.0.0.0")
    assert (rc, lines) == (1, ["error: input/output error"])
    assert local.queries == []


def test_ids_and_source_ports_vary(dnslookup):
    with FakeDNS("127.0.0.2", RECORDS) as server:
        rc, lines = lookup(dnslookup, "a", "a.test", servers="127.0.0.2", count=50)
    assert rc == 0 and lines == ["10.1.2.3"] * 50
    ports = [q.port for q in server.queries]
    ids = [q.id for q in server.queries]
    assert len(ports) == 50
    assert all(1025 <= p <= 65534 for p in ports)
    assert len(set(ports)) >= 48 and len(set(ids)) >= 48


@pytest.mark.parametrize("conf, address", [
    ("nameserver 127.0.0.5\n", "127.0.0.5"),
    ("# local\nnameserver\t \t127.0.0.6 # main\nnameserver 127.0.0.5\n", "127.0.0.6"),
    ("nameserver 0.0.0.0\n", "127.0.0.1"),
    ("Nameserver 127.0.0.5\n nameserver 127.0.0.5\nnameserver127.0.0.5\n", "127.0.0.1"),
    ("", "127.0.0.1"),
])
def test_resolv_conf(dnslookup, conf, address):
    with resolv_conf(conf), FakeDNS(address, RECORDS) as server:
        rc, lines = lookup(dnslookup, "a", "a.test")
    assert (rc, lines) == (0, ["10.1.2.3"])
    assert len(server.queries) == 1


def test_dnscacheip_wins_over_resolv_conf(dnslookup):
    with resolv_conf("nameserver 127.0.0.5\n"), FakeDNS("127.0.0.5", RECORDS) as conf, \
            FakeDNS("127.0.0.7", RECORDS) as env:
        assert lookup(dnslookup, "a", "a.test", servers="127.0.0.7") == (0, ["10.1.2.3"])
        assert lookup(dnslookup, "a", "a.test", servers="") == (0, ["10.1.2.3"])
    assert len(env.queries) == 1 and len(conf.queries) == 1, "an empty DNSCACHEIP falls back"


def test_unreadable_resolv_conf_fails_the_lookup(dnslookup, tmp_path):
    if os.environ.get("IPSIFT_REAL_ROOT") != "1":
        pytest.skip("needs real root to run the tool as another user")
    os.chmod(tmp_path, 0o755)
    with resolv_conf("nameserver 127.0.0.5\n") as path, FakeDNS("127.0.0.5", RECORDS) as server:
        os.chmod(path, 0)
        env = {k: v for k, v in os.environ.items() if k != "DNSCACHEIP"}
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            dnslookup, "a", "a.test"], capture_output=True, env=env, timeout=60)
    assert p.returncode == 1
    assert p.stdout == b"error: access denied\n"
    assert server.queries == []


@pytest.mark.slow
def test_silent_server_then_next_after_three_seconds(dnslookup):
    with FakeDNS("127.0.0.2", RECORDS, default="silent") as silent, \
            FakeDNS("127.0.0.3", RECORDS) as good:
        start = time.monotonic()
        rc, lines = lookup(dnslookup, "a", "a.test", servers="127.0.0.2.127.0.0.3")
        elapsed = time.monotonic() - start
    assert (rc, lines) == (0, ["10.1.2.3"])
    assert len(silent.queries) == 1 and len(good.queries) == 1
    assert 3.0 <= elapsed < 4.5
    assert silent.queries[0].port != good.queries[0].port


def test_rbldnsd_ip4set_zone(dnslookup):
    skip_unless_rbldnsd()
    zones = {"bl.test": ["192.0.2.7 :127.0.0.2:listed for testing", "192.0.2.8"]}
    with Rbldnsd("127.0.0.8", zones):
        rc, a = lookup(dnslookup, "a", "7.2.0.192.bl.test", "9.2.0.192.bl.test",
                       servers="127.0.0.8")
        rc2, t = lookup(dnslookup, "txt", "7.2.0.192.BL.test", "9.2.0.192.bl.test",
                        servers="127.0.0.8")
    assert (rc, a) == (0, ["127.0.0.2", ""])
    assert (rc2, t) == (0, ["listed for testing", ""])


# Many lookups in one batch (dnslookup -p).
def test_batch_answers_every_lookup_with_its_own_id_and_port(dnslookup):
    records = {"n%d.test" % i: [("A", "10.0.%d.%d" % (i // 250, i % 250))] for i in range(64)}
    records.update({"t%d.test" % i: [("TXT", "text %d" % i)] for i in range(8)})
    names = ["n%d.test" % i for i in range(64)]
    with FakeDNS("127.0.0.2", records, behaviour={"n5.test": ["wrong-id", "answer"]}) as server:
        start = time.monotonic()
        rc, lines = lookup(dnslookup, "-p", "64", "a", *names, servers="127.0.0.2")
        elapsed = time.monotonic() - start
        rc2, texts = lookup(dnslookup, "-p", "3", "txt", *["t%d.test" % i for i in range(8)],
                            "10.0.0.1", servers="127.0.0.2")
    assert rc == 0
    assert lines == [records[n][0][1] for n in names], "n5's forged reply is passed over"
    queries = server.queries[:64]
    assert sorted(q.name for q in queries) == sorted(names)
    assert len({q.port for q in queries}) == 64
    assert len({q.id for q in queries}) >= 60
    assert elapsed < 2.5
    assert (rc2, texts) == (0, ["text %d" % i for i in range(8)] + [""]), \
        "at most 3 at once; an address written out is asked for TXT like any name"
    assert server.queries[-1].name == "10.0.0.1"


def test_batch_failures_name_the_kind_and_server(dnslookup):
    # A failure answer and a refusal end their lookups at once, in every
    # pass: neither waits out a timeout.
    start = time.monotonic()
    with FakeDNS("127.0.0.2", RECORDS, behaviour={"bad.test": "servfail"}):
        rc, lines = lookup(dnslookup, "-p", "8", "a", "a.test", "bad.test", "x" * 64 + ".test",
                           servers="127.0.0.2")
    assert rc == 1
    assert lines == ["10.1.2.3",
                     "error: temporary failure (server_failure, server 127.0.0.2)",
                     "error: protocol error (bad_name, server 0.0.0.0)"]
    rc, lines = lookup(dnslookup, "-p", "8", "txt", "a.test", servers="127.0.0.9")
    assert (rc, lines) == (1, ["error: connection refused (refused, server 127.0.0.9)"])
    assert time.monotonic() - start < 2.5


def test_batch_with_few_descriptors_answers_everything(dnslookup):
    import resource

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (10, 10))

    records = {"d%d.test" % i: [("A", "10.9.0.%d" % i)] for i in range(40)}
    env = dict(os.environ, DNSCACHEIP="127.0.0.2")
    with FakeDNS("127.0.0.2", records) as server:
        p = subprocess.run([dnslookup, "-p", "64", "a"] + sorted(records), env=env,
                           capture_output=True, timeout=60, preexec_fn=low_limit)
    assert p.returncode == 0 and p.stderr == b""
    assert p.stdout.decode().splitlines() == [records[n][0][1] for n in sorted(records)]
    assert len(server.queries) == 40


@pytest.mark.slow
def test_batch_waits_for_a_silent_server_once(dnslookup):
    # The first server drops every other question: each of those goes to the
    # second after its own 3 seconds, all in the same 3 seconds.
    records = {"s%d.test" % i: [("A", "10.8.0.%d" % i)] for i in range(32)}
    dropped = {"s%d.test" % i: "silent" for i in range(1, 32, 2)}
    with FakeDNS("127.0.0.2", records, behaviour=dropped) as first, \
            FakeDNS("127.0.0.3", records) as second:
        start = time.monotonic()
        rc, lines = lookup(dnslookup, "-p", "64", "a", *sorted(records),
                           servers="127.0.0.2.127.0.0.3")
        elapsed = time.monotonic() - start
    assert rc == 0
    assert lines == [records[n][0][1] for n in sorted(records)]
    assert len(first.queries) == 32
    assert sorted(q.name for q in second.queries) == sorted(dropped)
    assert 3.0 <= elapsed < 4.5
