"""The relay of a field as the programs' static build reads it (the test
tool fieldrelay): the shared case file, and a cost in proportion to the
field's length for fields made to be expensive: thousands of parentheses,
brackets and "by"s, unbalanced ones, comments servers write, nested and
repeated, "[IPv6:" with junk, helo= holding every shape of the case file
at once. fieldrelay and relaytap read one such field under callgrind, whose
instruction counts are exact, at two sizes eight times apart: the
instructions per byte may differ by a fifth at most."""
import os
import re
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import program
from relay_cases import relay_cases

FIELDRELAY = program("fieldrelay")


@pytest.mark.parametrize("case", relay_cases(), ids=lambda c: c.name)
def test_shared_relay_shapes(run, case):
    r = run([FIELDRELAY], case.field)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout.decode() == "%s %s\n" % (case.text, case.auth or "-")


EVERY_SHAPE = b" ".join(c.field.replace(b"\n", b" ") for c in relay_cases())


def repeat(unit, size):
    return (unit * (size // len(unit) + 1))[:size]


# Each shape: the from-part of one field of about size bytes.
SHAPES = {
    "open parentheses": lambda n: repeat(b"(", n),
    "close parentheses": lambda n: repeat(b")", n),
    "groups before by": lambda n: repeat(b"(a) by ", n),
    "server groups before by": lambda n: repeat(b"(r [192.0.2.1]) (1.1.1.1) by ", n),
    "known comments before by": lambda n: b"x (r [192.0.2.1])" + repeat(
        b" (No client certificate requested) (authenticated bits=0) by", n),
    "nested comments": lambda n: repeat(b"(using ", n // 2) + repeat(b") by ", n // 2),
    "client comments": lambda n: repeat(b"(Client CN \"(a) by (Authenticated sender: @1.1.1.1) by ", n),
    "ident groups": lambda n: repeat(b"x@1.1.1.1) by ", n),
    "long names": lambda n: repeat(b"(" + b"a" * 300 + b" [1.1.1.1]) by ", n),
    "IPv6 tags with junk": lambda n: repeat(b"(x [IPv6:1.2.3.4:: ] [IPv6:", n),
    # Whole copies of the case file, as many as n holds SMALL: a part of it
    # ends in another case and reads another way than the whole.
    "helo with every shape": lambda n: b"[192.0.2.1] (helo=" + EVERY_SHAPE * (n // SMALL) + b")",
    "by-clauses": lambda n: repeat(b" by h (by h (by h (a) with ESMTPA", n),
    "bys": lambda n: repeat(b" by", n),
    "whitespace": lambda n: repeat(b" ", n) + b"(1.1.1.1) by x; 1",
    "true by with a long tail": lambda n: b"x (1.1.1.1) by " + repeat(b"a ", n) + b"; 1",
    "dates": lambda n: b"x (1.1.1.1) by x;" + repeat(b"1 ", n),
    "digits and dots": lambda n: repeat(b"1.", n),
}
SMALL, LARGE = 32 << 10, 256 << 10


def instructions(command, data, work):
    fd, path = tempfile.mkstemp(dir=work)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    with open(path, "rb") as stdin:
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
                           + command, stdin=stdin, capture_output=True, text=True, timeout=60)
    m = re.search(r"Collected : (\d+)", p.stderr)
    assert m, p.stderr[-500:]
    return int(m.group(1)) / len(data)


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="no valgrind")
@pytest.mark.skipif(os.environ.get("IPSIFT_SANITIZE") == "ON",
                    reason="valgrind does not run sanitizer builds")
@pytest.mark.parametrize("tool", ["fieldrelay", "relaytap"])
def test_cost_per_byte_does_not_grow(relaytap, tmp_path, tool):
    command = [FIELDRELAY] if tool == "fieldrelay" else [relaytap, str(tmp_path / "out")]

    def per_byte(job):
        name, size = job
        field = b"Received: from " + SHAPES[name](size) + b"\n"
        data = field if tool == "fieldrelay" else field + b"Subject: x\n\n"
        return instructions(command, data, str(tmp_path))

    jobs = [(name, size) for name in SHAPES for size in (SMALL, LARGE)]
    with ThreadPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 2)) as pool:
        costs = dict(zip(jobs, pool.map(per_byte, jobs)))
    growth = {name: costs[(name, LARGE)] / costs[(name, SMALL)] for name in SHAPES}
    report = ", ".join("%s %.1f/%.1f" % (n, costs[(n, SMALL)], costs[(n, LARGE)]) for n in SHAPES)
    assert max(growth.values()) <= 1.2, report
