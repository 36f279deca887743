"""The texts that say what ipsift does: its usage text, the README and the
manual page agree option by option; every example line carries -w; and the
awk examples, as the README and the manual page give them, count the verdict
lines of a log that ipsift wrote, raw and through tai64nlocal."""
import os
import re
import shlex
import subprocess

import pytest

from conftest import program, run_program
from ipsift_helpers import INVOKED, LITERAL, message, received, rules_cdb

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def source_text(name):
    with open(os.path.join(SOURCE, name)) as f:
        return f.read()


README = source_text("README.md")
MAN = source_text("man/ipsift.1")


def unescape(roff):
    """A line of the manual page as the reader sees its words."""
    for escape, text in (("\\(aq", "'"), ("\\(dq", '"'), ("\\-", "-"), ("\\&", ""),
                         ("\\fI", ""), ("\\fR", ""), ("\\fP", ""), ("\\fB", "")):
        roff = roff.replace(escape, text)
    return roff


def usage_entries(usage):
    """Option letter: its text in the usage text, continuation lines included."""
    out, letter = {}, None
    for line in usage.split("\n"):
        m = re.match(r"  -(\w) ", line)
        if m:
            letter = m.group(1)
            out[letter] = line
        elif letter and line.startswith("           "):
            out[letter] += " " + line.strip()
        else:
            letter = None
    return out


def readme_entries():
    block = README.split("    ipsift [options] [dir]\n\n", 1)[1].split("\n\n", 1)[0]
    out, letter = {}, None
    for line in block.split("\n"):
        m = re.match(r"    -(\w)[ ,]", line)
        if m:
            letter = m.group(1)
            out[letter] = line
        else:
            out[letter] += " " + line.strip()
    return out


def man_entries():
    """Option letter: (the tag line, the text) of the OPTIONS section."""
    section = MAN.split(".SH OPTIONS\n", 1)[1].split("\n.SH ", 1)[0]
    out = {}
    for item in section.split(".TP\n")[1:]:
        tag, *body = item.strip("\n").split("\n")
        letter = re.match(r"\.BI? \\-(\w)", tag).group(1)
        words = [re.sub(r"^\.[A-Z]+ ?", "", unescape(line)).replace('"', "") for line in body]
        out[letter] = (unescape(tag), " ".join(words))
    return out


@pytest.fixture(scope="module")
def usage():
    r = subprocess.run([program("ipsift"), "-h"], capture_output=True, timeout=60)
    assert r.returncode == 111
    return r.stderr.decode()


def ranges(text):
    return set(re.findall(r"(-?\d+) to (-?\d+)", text))


@pytest.mark.parametrize("letter, want", [
    ("i", {("1", "10")}),
    ("n", {("1", "1000")}),
    ("w", {("1", "86400")}),
    ("T", {("-1000", "1000"), ("-100", "100")}),     # the threshold, and a weight
])
def test_ranges_agree(usage, letter, want):
    assert ranges(usage_entries(usage)[letter]) == want
    assert ranges(readme_entries()[letter]) == want
    assert ranges(man_entries()[letter][1]) == want


def words(text):
    return {w.rstrip(".") for w in re.split(r"[\s,;()]+", text)}


def test_private_ranges_agree(usage):
    # The usage text lists the IPv4 ranges as first - last, the others as
    # networks; all three name the same IPv6 ones.
    v6 = {"::1", "::", "fe80::/10", "fc00::/7"}
    assert v6 <= words(usage_entries(usage)["p"])
    assert v6 <= words(readme_entries()["p"])
    assert v6 <= words(man_entries()["p"][1])
    assert {"127.0.0.0", "10.0.0.0", "172.16.0.0", "192.168.0.0"} <= words(usage_entries(usage)["p"])
    assert {"127/8", "10/8", "172.16/12", "192.168/16"} <= words(readme_entries()["p"])


def test_x_takes_networks_in_each_text(usage):
    for text in (usage_entries(usage)["x"], readme_entries()["x"], man_entries()["x"][1]):
        assert {"192.0.2.7", "10.0.0.0/8", "2001:db8::/32"} <= words(text), text


def test_codes_and_weights_agree(usage):
    rules = {"r", "R", "A", "a", "C", "d"}
    sentence = re.compile(r"((?:-\w, )*-\w,? and -\w) take ``addr=CODES''|"
                          r"\(((?:-\w, )*-\w,? and -\w) take zone=CODES")
    said = [m.group(1) or m.group(2) for m in sentence.finditer(usage + README)]
    assert [set(re.findall(r"-(\w)", s)) for s in said] == [{"A", "a", "C", "d"}] * 2
    tags = {letter: tag for letter, (tag, _) in man_entries().items()}
    assert {l for l in rules if "=codes" in tags[l]} == {"A", "a", "C", "d"}
    # Every list rule but -C takes a weight.
    assert {l for l in rules if "*W" in tags[l]} == rules - {"C"}
    assert "every list rule but -C may take ``addr*W''" in usage_entries(usage)["T"]
    assert "every list rule but -C may take zone*W" in readme_entries()["T"]


def test_q_says_what_it_keeps_and_drops(usage):
    for text in (usage_entries(usage)["q"], readme_entries()["q"], man_entries()["q"][1]):
        for said in ("report line", "warning", "-l", "usage", "version", "fatal"):
            assert said in text.lower(), (said, text)


def test_the_names_of_the_rules_say_what_blocks(usage):
    entries = usage_entries(usage)
    assert "(if A record exist block mail)" in entries["A"] and "reverted" not in entries["A"]
    assert "reverted" in entries["a"] and "(if A record NOT exist block mail)" in entries["a"]
    assert "(if TXT record exist block mail)" in entries["r"]
    assert "reverted" in entries["R"] and "(if TXT record NOT exist block mail)" in entries["R"]
    assert "allow list" in entries["C"]


def test_no_rlb(usage):
    assert "RLB" not in usage + README + MAN
    assert not re.search(r"\bRBL\b", usage)


def example_lines():
    """The command lines of README and manual page that start ipsift."""
    starts = re.compile(r"\s*\|?(?:[A-Z]+=\S+ )*(?:condredirect \S+ )?ipsift -[^-]")
    readme = [line for line in README.split("\n")
              if line.startswith("    ") and starts.match(line)]
    man = [unescape(line) for block in re.findall(r"\.EX\n(.*?)\.EE\n", MAN, re.S)
           for line in block.split("\n") if starts.match(unescape(line))]
    return readme, man


def test_every_example_carries_w():
    readme, man = example_lines()
    assert len(readme) >= 9 and len(man) >= 8
    for line in readme + man:
        assert re.search(r" -w \d+ ", line), line


# The log: blocks by a list (twice) and by the rules file, a message that
# passes, and a header line that a sender wrote to look like a verdict.
FORGED = b"verdict blocked exit=100 relay=203.0.113.9 by=list:forged.example code=-\n"


@pytest.fixture(scope="module")
def shared_log(tmp_path_factory):
    work = tmp_path_factory.mktemp("log")
    cdb = rules_cdb(str(work), ["198.51.100.1:deny"])
    log = str(work / "log")
    runs = [
        (["-A", LITERAL], message("192.0.2.7"), 100),
        (["-X", cdb, "-a", LITERAL], message("198.51.100.1"), 100),
        (["-a", LITERAL], INVOKED + FORGED + received("192.0.2.9") + b"\nbody\n", 0),
        (["-m", "-A", LITERAL], message("192.0.2.8", "192.0.2.7"), 100),
    ]
    for args, msg, code in runs:
        r = run_program([program("ipsift"), "-w", "10", "-l", log] + args, msg, tmp=str(work))
        assert r.returncode == code, r.stderr
    with open(log, "rb") as f:
        assert FORGED.rstrip(b"\n") in f.read()    # the header line is in the log
    return log, cdb


def readme_awk():
    return [line.strip() for line in README.split("\n")
            if re.match(r"    (awk|tai64nlocal < \S+ \| awk) '", line)]


def man_awk():
    return [unescape(block) for block in re.findall(r"\.EX\n(.*?)\.EE\n", MAN, re.S)
            if "awk" in block]


@pytest.mark.parametrize("where", ["README", "man"])
def test_the_awk_examples_count_the_blocks(shared_log, where):
    log, cdb = shared_log
    commands = readme_awk() if where == "README" else man_awk()
    assert len(commands) == 2
    raw, local = sorted(commands, key=lambda c: "tai64nlocal" in c)
    assert "tai64nlocal" in local and "tai64nlocal" not in raw
    want = sorted(["2 by=list:127.0.0.2", "1 by=rules:" + cdb])
    for command in (raw, local):
        assert command.count("/var/log/ipsift/log") == 1, command
        line = command.replace("/var/log/ipsift/log", shlex.quote(log))
        r = subprocess.run(["sh", "-c", line], capture_output=True, text=True, timeout=60)
        assert (r.returncode, r.stderr) == (0, ""), command
        assert sorted(r.stdout.splitlines()) == want, command
    # The raw example read after tai64nlocal finds nothing: the fields moved.
    moved = subprocess.run(["sh", "-c", "tai64nlocal < %s | %s" % (
        shlex.quote(log), raw.replace("/var/log/ipsift/log", ""))],
        capture_output=True, text=True, timeout=60)
    assert moved.stdout == ""
