"""The shared case file of "Received: from " fields (tests/cases/relay_shapes.txt):
one case a line, NAME READINGS AUTH FIELD, the field with \\n \\t \\r \\\\ and
\\xHH escapes. READINGS is the certain relay, "doubt:" and the readings in
doubt joined by commas ("maybe:" where the field may also name no relay),
"none" or "overfull"; AUTH a protocol or "-".

A case's relay is the certain relay, else None; its readings the addresses
to check, in the field's order (the certain relay alone, or those in
doubt)."""
import os
import re
from collections import namedtuple

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases", "relay_shapes.txt")

RelayCase = namedtuple("RelayCase", "name text relay readings doubt maybe_none auth field")

_ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "\\": b"\\"}


def unescape(text):
    out = bytearray()
    raw = text.encode("latin-1")
    i = 0
    while i < len(raw):
        c = raw[i:i + 1]
        if c != b"\\" or i + 1 == len(raw):
            out += c
            i += 1
            continue
        e = chr(raw[i + 1])
        if e == "x":
            out.append(int(raw[i + 2:i + 4], 16))
            i += 4
        else:
            out += _ESCAPES.get(e, e.encode("latin-1"))
            i += 2
    return bytes(out)


def relay_cases():
    """Every case of the file, in its order."""
    cases = []
    with open(PATH, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, text, auth, field = re.split(r" +", line, maxsplit=3)
            maybe_none = text.startswith("maybe:")
            doubt = text.startswith("doubt:") or maybe_none
            if doubt:
                readings = text[text.index(":") + 1:].split(",")
            elif text in ("none", "overfull"):
                readings = []
            else:
                readings = [text]
            relay = readings[0] if readings and not doubt else None
            cases.append(RelayCase(name, text, relay, readings, doubt, maybe_none,
                                   None if auth == "-" else auth, unescape(field)))
    return cases
