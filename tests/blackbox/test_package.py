"""The Debian package as make deb builds it, with the package's unit tests run
by the build, so that make check fails whenever make deb would: lintian
passes it, it holds the two static programs, their manual pages and the
documents and nothing else, its copyright file carries the licence of
LICENSE, and the programs installed from it handle the demonstration message
of examples/."""
import gzip
import os
import re
import shutil
import struct
import subprocess

import pytest

from conftest import run_program

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(SOURCE, "examples")

CONTENTS = {
    "usr/bin/ipsift", "usr/bin/relaytap",
    "usr/share/man/man1/ipsift.1.gz", "usr/share/man/man1/relaytap.1.gz",
    "usr/share/doc/ipsift/README.md.gz", "usr/share/doc/ipsift/changelog.gz",
    "usr/share/doc/ipsift/copyright", "usr/share/lintian/overrides/ipsift",
}


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """(path of the .deb, the root it was unpacked into with dpkg -x, what the
    build wrote on descriptor 1)."""
    deps = subprocess.run([os.path.join(SOURCE, "tools", "deps"), "-n", "deb"],
                          capture_output=True, text=True)
    if deps.returncode != 0:
        pytest.skip("the package tools are not installed (tools/deps deb): "
                    + deps.stderr.splitlines()[0])
    out = tmp_path_factory.mktemp("deb")
    # make deb as the README gives it: no outer make's flags, and no
    # DEB_BUILD_OPTIONS or DEB_BUILD_PROFILES (nocheck would skip the tests).
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "DEB_BUILD_OPTIONS",
                        "DEB_BUILD_PROFILES")}
    # Within the test's own timeout (PACKAGE_TIMEOUT in tests/CMakeLists.txt),
    # so that a build that hangs fails with its output.
    built = subprocess.run(["make", "-C", SOURCE, "deb", "DEB_DIR=" + str(out)],
                           capture_output=True, text=True, env=env, timeout=270)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    debs = sorted(p for p in os.listdir(out) if p.endswith((".deb", ".ddeb")))
    assert len(debs) == 1, debs
    deb = str(out / debs[0])
    root = out / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    yield deb, root, built.stdout
    shutil.rmtree(out / "ipsift", ignore_errors=True)


def test_the_build_ran_the_unit_tests(package):
    # dh_auto_test's ctest summary: every unit test ran, and passed.
    ran = re.findall(r"^(\d+)% tests passed, (\d+) tests failed out of (\d+)$", package[2],
                     re.MULTILINE)
    assert len(ran) == 1, package[2][-3000:]
    assert ran[0][:2] == ("100", "0") and int(ran[0][2]) > 100


def test_copyright_carries_the_licence(package):
    # debian/copyright in the machine-readable format: the Files stanza's
    # holder and the ISC text of LICENSE, in the stanza's indented form.
    with open(os.path.join(SOURCE, "LICENSE")) as f:
        title, _, notice, _, *terms = f.read().split("\n")
    assert (title, notice) == ("ISC License", "Copyright (c) 2026-2027 the ipsift authors")
    text = (package[1] / "usr/share/doc/ipsift/copyright").read_text()
    stanzas = [s.split("\n") for s in text.strip("\n").split("\n\n")]
    assert stanzas[0][0] == \
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert stanzas[1] == ["Files: *", "Copyright: 2026-2027 the ipsift authors",
                          "License: ISC"]
    assert stanzas[2][0] == "License: ISC"
    body = [line[1:] if line != " ." else "" for line in stanzas[2][1:]]
    assert body == terms[:-1] and terms[-1] == ""


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def program_headers(path):
    """The p_type of each program header of an ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF"
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    return [struct.unpack_from(order + "I", data, phoff + i * phentsize)[0]
            for i in range(phnum)]


def test_holds_the_programs_man_pages_and_documents_only(package):
    deb, root, _ = package
    files = {os.path.relpath(os.path.join(d, f), root)
             for d, _, names in os.walk(root) for f in names}
    assert files == CONTENTS
    assert field(deb, "Package") == "ipsift"
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True, check=True).stdout.strip()
    assert field(deb, "Architecture") == arch
    for page in ("ipsift.1", "relaytap.1"):
        with gzip.open(root / "usr/share/man/man1" / (page + ".gz")) as f, \
                open(os.path.join(SOURCE, "man", page), "rb") as g:
            assert f.read() == g.read()


@pytest.mark.parametrize("name", ["ipsift", "relaytap"])
def test_programs_are_static(package, name):
    PT_DYNAMIC, PT_INTERP = 2, 3
    types = program_headers(package[1] / "usr/bin" / name)
    assert PT_INTERP not in types and PT_DYNAMIC not in types


def test_version_of_the_package_is_the_programs(package):
    deb, root, _ = package
    r = run_program([str(root / "usr/bin/ipsift"), "-V"])
    assert r.returncode == 111
    assert r.stderr.split()[:2] == [b"ipsift", field(deb, "Version").encode()]


def test_relaytap_records_the_relay(package, tmp_path):
    relays = tmp_path / "relays"
    for skip, relay in ((None, b"192.0.2.7\n"), ("1", b"198.51.100.23\n")):
        args = [str(package[1] / "usr/bin/relaytap")] + (["-s", skip] if skip else [])
        r = run_program(args + [str(relays)], stdin_path=os.path.join(EXAMPLES, "message"))
        assert (r.returncode, r.stderr) == (0, b"")
    assert relays.read_bytes() == b"192.0.2.7\n198.51.100.23\n"


@pytest.mark.parametrize("relay, code, report", [
    (b"192.0.2.7", 100, b"ipsift[spam]: 192.0.2.7 is blocked (deny) in %s\n"),
    (b"203.0.113.25", 0, b""),                # allowed by the rules file
    (b"233.252.0.9", 0, b""),                 # not in it, and no DNS list asked
])
def test_ipsift_checks_the_rules_file(package, tmp_path, relay, code, report):
    rules = os.path.join(EXAMPLES, "rules.cdb")
    with open(os.path.join(EXAMPLES, "message"), "rb") as f:
        message = f.read().replace(b"192.0.2.7", relay)
    r = run_program([str(package[1] / "usr/bin/ipsift"), "-X", rules], message,
                    tmp=str(tmp_path))
    expected = report % rules.encode() if report else b""
    assert (r.returncode, r.stderr) == (code, expected)
