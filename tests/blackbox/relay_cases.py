"""The shared case file of "Received: from " fields (tests/cases/relay_shapes.txt):
one case a line, NAME RELAY AUTH FIELD, the field with \\n \\t \\r \\\\ and \\xHH
escapes. RELAY is an address, "none", "ambiguous" or
"unreadable"; AUTH a protocol or "-"."""
import os
import re
from collections import namedtuple

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cases", "relay_shapes.txt")

RelayCase = namedtuple("RelayCase", "name relay auth field")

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
            name, relay, auth, field = re.split(r" +", line, maxsplit=3)
            cases.append(RelayCase(name, relay, None if auth == "-" else auth, unescape(field)))
    return cases
