"""ipsift behind the host's DNS cache: unbound answers the list zone from a
local rbldnsd mirror through a stub zone, set up as the README's recipe for
many mail hosts says. ipsift asks only the cache (DNSCACHEIP, port 53);
the mirror listens on another port of the same address."""

import pytest

from dnsservers import (FakeDNS, Rbldnsd, Unbound, skip_unless_rbldnsd,
                        skip_unless_unbound)
from ipsift_helpers import message

CACHE = "127.0.0.2"
MIRROR = CACHE
MIRROR_PORT = 530
# The only root server the cache knows of: a recorder that refuses all.
ROOT = "127.0.0.55"

ZONE = "bl.test"
# A mirrored ip4set file as the lists' rsync feeds carry it; its SOA makes
# "not listed" answers cacheable too.
DATA = ["$SOA 3600 ns.bl.test. hostmaster.bl.test. 0 600 300 86400 300",
        "192.0.2.7 :127.0.0.2:Listed $ in bl.test",
        "198.51.100.0/24 :127.0.0.4:whole network listed"]

# The recipe: what a validating cache (it has a root trust anchor) needs to
# ask a mirror on a loopback address for one zone.
TRUST_ANCHOR = ('trust-anchor: ". DS 20326 8 2 '
                'E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D"')
NO_LOCALHOST_LIMIT = "do-not-query-localhost: no"
INSECURE = 'domain-insecure: "bl.test"'
# test. is one of unbound's own zones; a list zone under a public name
# needs no such line.
TRANSPARENT = 'local-zone: "bl.test." transparent'
RECIPE = [NO_LOCALHOST_LIMIT, INSECURE, TRANSPARENT]
STUB = ['name: "bl.test"', "stub-addr: %s@%d" % (MIRROR, MIRROR_PORT)]


def config(server):
    lines = ["server:"] + ["    " + line for line in [TRUST_ANCHOR] + server]
    lines += ["stub-zone:"] + ["    " + line for line in STUB]
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def mirror():
    skip_unless_unbound()
    skip_unless_rbldnsd()
    with Rbldnsd(MIRROR, {ZONE: DATA}, log=True, port=MIRROR_PORT) as server:
        yield server


@pytest.fixture
def root(mirror):
    with FakeDNS(ROOT, default="refused") as server:
        yield server


@pytest.fixture
def cache(root):
    with Unbound(CACHE, config(RECIPE), ROOT) as server:
        yield server


def sift(run, ipsift, args, addrs):
    return run([ipsift] + args, message(*addrs), env={"DNSCACHEIP": CACHE})


def report(text):
    return b"" if text is None else ("ipsift[spam]: %s\n" % text).encode()


def mirror_log(mirror):
    """The (name, type) of every query the mirror has served so far."""
    return [(line[2].lower(), line[3]) for line in mirror.queries_served()]


@pytest.mark.parametrize("args, addrs, code, text", [
    (["-r", ZONE], ["192.0.2.7"], 100, "Listed 192.0.2.7 in bl.test"),
    (["-r", ZONE], ["192.0.2.9"], 0, None),
    (["-A", ZONE], ["198.51.100.77"], 100, "198.51.100.77 is listed in bl.test"),
    # The list's answer code passes through the cache unchanged.
    (["-A", ZONE + "=127.0.0.2"], ["198.51.100.77"], 0, None),
    (["-A", ZONE + "=127.0.0.4"], ["198.51.100.77"], 100,
     "198.51.100.77 is listed in bl.test (127.0.0.4)"),
    (["-w", "10", "-m", "-r", ZONE], ["192.0.2.9", "198.51.100.1"], 100,
     "whole network listed"),
    (["-w", "10", "-m", "-r", ZONE, "-A", ZONE], ["192.0.2.9", "203.0.113.5"], 0, None),
])
def test_verdict_through_the_cache(cache, root, ipsift, run, args, addrs, code, text):
    r = sift(run, ipsift, args, addrs)
    assert (r.returncode, r.stderr) == (code, report(text))
    # The stub zone is all the cache asked for.
    assert root.queries == []


def test_second_run_answered_from_the_cache(cache, mirror, ipsift, run):
    for addr, code, text in [("192.0.2.7", 100, "Listed 192.0.2.7 in bl.test"),
                             ("192.0.2.9", 0, None)]:
        name = ".".join(reversed(addr.split("."))) + "." + ZONE
        before = mirror_log(mirror)
        first = sift(run, ipsift, ["-r", ZONE, "-A", ZONE], [addr])
        asked = mirror_log(mirror)[len(before):]
        # Unbound may ask shorter names first (query name minimisation). A
        # name the list does not hold is NXDOMAIN for every type: once one
        # answer says so, the cache may answer the other question itself.
        mine = sorted(q for q in asked if q[0] == name)
        if code == 100:
            assert mine == [(name, "A"), (name, "TXT")]
        else:
            assert mine in ([(name, "A")], [(name, "TXT")], [(name, "A"), (name, "TXT")])
        second = sift(run, ipsift, ["-r", ZONE, "-A", ZONE], [addr])
        assert mirror_log(mirror)[len(before) + len(asked):] == []
        assert (first.returncode, first.stderr) == (code, report(text))
        assert (second.returncode, second.stderr) == (first.returncode, first.stderr)


WARNING = b"ipsift: warning: DNS list lookups failed: bl.test\n"


@pytest.mark.parametrize("server, stderr", [
    # The cache validates the list zone against the root's keys: it asks
    # the root servers and fails the lookup.
    ([NO_LOCALHOST_LIMIT, TRANSPARENT], WARNING),
    # The cache will not ask a loopback address.
    ([INSECURE, TRANSPARENT], WARNING),
    # The cache answers the zone itself: nothing is listed.
    ([NO_LOCALHOST_LIMIT, INSECURE], b""),
    # rbldnsd has no names between the zone and a full address: a strict
    # cache takes "no such name" for a shorter name as the answer.
    (RECIPE + ["qname-minimisation-strict: yes"], b""),
], ids=["no-domain-insecure", "localhost-not-asked", "no-transparent-zone",
        "strict-minimisation"])
def test_recipe_lines_that_matter(mirror, root, ipsift, run, server, stderr):
    # A cache's failure answer ends the lookup at once; -w caps the time the
    # cache itself takes to find that it cannot answer.
    with Unbound(CACHE, config(server), ROOT):
        r = sift(run, ipsift, ["-w", "1", "-r", ZONE], ["192.0.2.7"])
    assert (r.returncode, r.stderr) == (0, stderr)
