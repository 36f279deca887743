"""DNS servers for the black-box tests, all bound to loopback addresses on
port 53 inside the test's private network namespace.

FakeDNS(address, records=None, behaviour=None, default="answer",
        udp=True, tcp=True, port=53, delays=None, tcp_handshake=None)
    A scriptable server on address:53, UDP and TCP, each served by its own
    thread. Usable as a context manager; stop() closes every socket.

    records: {name: [record, ...]}. A record is (type, value) or
        (type, value, owner): type "A" (value "192.0.2.1"), "TXT" (value a
        str, a bytes, or a list of them: one character-string each) or
        "CNAME" (value a name). Names match without regard to case and a
        trailing dot. The answer holds the name's CNAME records first, then
        those of the asked type, in table order; owner defaults to the name.
        A name not in the table is answered with NXDOMAIN.
    behaviour: {name: how} for single names; default: how for all others.
    how is one of the texts below, a list of them (each reply is sent in
        turn, e.g. ["wrong-id", "answer"] sends a forged reply before the
        true one), a dict {"udp": how, "tcp": how}, bytes (sent as they
        stand; over TCP with the 2-byte length prefix) or a callable
        f(request_bytes, transport) -> bytes, list of bytes, or None.
        "answer"           the table's answer (NOERROR, or NXDOMAIN)
        "nxdomain"         RCODE 3, no records
        "servfail"         RCODE 2
        "refused"          RCODE 5
        "truncate"         UDP: TC bit, no records; TCP: the full answer
        "wrong-id"         the answer with another id and a forged record
        "wrong-name"       the answer to another name, with a forged record
        "wrong-type"       the question's type changed, with a forged record
        "wrong-class"      the question's class CH, with a forged record
        "no-question"      QDCOUNT 0, with a forged record
        "pointer-loop"     the question name is a pointer to itself
        "oversize"         UDP: a valid answer of more than 512 bytes
                           whose records are all forged; TCP: the answer
        "tcp-close-early"  UDP: TC bit; TCP: half the answer, then close
        "tcp-zero-length"  UDP: TC bit; TCP: a length prefix of 0, then close
        "silent"           no reply (TCP: the connection stays open)
        "qr-clear"         the answer with a forged record, its QR bit clear
                           (as if the query were echoed)
        "opcode-2"         the answer with a forged record, opcode 2 (STATUS)
        "nxdomain-forged"  RCODE 3 carrying forged records
    Forged records are A FORGED_ADDRESS and TXT FORGED_TEXT, so a reply
    taken that should have been ignored shows in the result.
    delays: {name: seconds}: UDP replies for that name are sent that much
        later, from a timer, so that other replies may overtake them.
    hold_until=n: no UDP reply leaves until n different questions (name and
        type) have come; then all go out, and later ones at once.
    udp=False or tcp=False leaves that transport closed, so the system
    refuses it (ICMP port unreachable, or a TCP reset).
    tcp_handshake: seconds after the first query (of either transport) before
        a TCP connection can complete: until then the listen queue is kept
        full, so the system drops the clients' SYNs and they try again (a
        handshake tarpit). A connection then completes within a second or
        two of that time.

    queries: list of Query(transport, id, port, name, qtype), one per query
        received, in arrival order (name as sent, qtype a name like "A");
        arrivals: the time.monotonic() of each.
    clear(): forgets the queries received so far.
    errors: exceptions raised while building replies (a bad table or
        behaviour); the request got no reply.

Rbldnsd(address, zones, log=False, port=53)
    Debian's rbldnsd serving zones on address:port: zones is {zone: data}.
    data is a list of ip4set lines, e.g. {"bl.test": ["192.0.2.7
    :127.0.0.2:listed"]}; or a (dataset, lines) pair for another dataset,
    e.g. ("ip6trie", ["2001:db8:5::25 :127.0.0.2:listed"]); or a list of
    such pairs, whose answers rbldnsd gives together (an address found in
    two of them gets both A records).
    The data live in a world-readable temporary directory, since rbldnsd
    drops to its own user. start() (or entering the context) waits until the
    server answers; stop() ends it. With log=True every query is logged to
    self.log_path (read it with queries_logged(): one list of words per
    query, [time, client, name, type, "IN:", result]).

rbldnsd_available() -> (bool, reason); skip_unless_rbldnsd() skips the
    calling test unless running as real root (IPSIFT_REAL_ROOT=1, rbldnsd will
    not serve inside a user namespace) with /usr/sbin/rbldnsd installed.

Unbound(address, config, root)
    Debian's unbound as the host's DNS cache on address:53, run in the
    foreground with a configuration of its own in a world-readable temporary
    directory (it drops to its own user): no chroot, no remote control, no
    trust anchor unless config gives one, and root hints that name a single
    root server at the loopback address root (a FakeDNS there records
    whatever unbound asks beyond the zones that config sends elsewhere).
    config is unbound.conf text appended to that base, e.g.
    "stub-zone:\n  name: bl.test\n  stub-addr: 127.0.0.2@530\n".
    start() (or entering the context) waits until the server answers;
    stop() ends it. unbound_available() -> (bool, reason);
    skip_unless_unbound() skips the calling test when /usr/sbin/unbound is
    missing.

resolv_conf(text)
    Context manager: writes text to a temporary file and bind-mounts it over
    /etc/resolv.conf (the test's private mount namespace), unmounting after.
"""
import collections
import copy
import itertools
import os
import selectors
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import contextlib

from dnslib import A, CLASS, CNAME, DNSRecord, QTYPE, RCODE, RR, TXT

FORGED_ADDRESS = "192.0.2.66"
FORGED_TEXT = "forged"

Query = collections.namedtuple("Query", "transport id port name qtype")


def _key(name):
    return str(name).rstrip(".").lower()


def _qtype_name(code):
    try:
        return QTYPE[code]
    except Exception:
        return str(code)


class FakeDNS:
    def __init__(self, address, records=None, behaviour=None, default="answer",
                 udp=True, tcp=True, port=53, delays=None, tcp_handshake=None,
                 hold_until=None):
        self.address = address
        self.port = port
        self.hold_until = hold_until
        self._held = []
        self._distinct = set()
        self.records = {_key(k): v for k, v in (records or {}).items()}
        self.behaviour = {_key(k): v for k, v in (behaviour or {}).items()}
        self.delays = {_key(k): v for k, v in (delays or {}).items()}
        self.default = default
        self.tcp_handshake = tcp_handshake
        self.queries = []
        self.arrivals = []  # when each query came (time.monotonic)
        self.errors = []
        self._lock = threading.Lock()
        self._stopping = False
        self._sockets = []
        self._threads = []
        self._wake_r, self._wake_w = os.pipe()
        self._udp = self._tcp = None
        if udp:
            self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # Room for the questions of a thousand lookups that arrive at once.
            self._udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
            self._udp.bind((address, port))
            self._sockets.append(self._udp)
        if tcp:
            self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._tcp.bind((address, port))
            self._tcp.listen(0 if tcp_handshake else 16)
            self._sockets.append(self._tcp)
            if tcp_handshake:
                # A connection of our own fills the queue of one.
                self._sockets.append(socket.create_connection((address, port)))
        self.start()

    # Lifecycle.
    def start(self):
        if self._threads:
            return self
        if self._udp is not None:
            self._spawn(self._serve_udp)
        if self._tcp is not None:
            self._spawn(self._serve_tcp)
        return self

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def stop(self):
        if self._stopping:
            return
        self._stopping = True
        os.write(self._wake_w, b"x")
        for t in list(self._threads):
            t.join(timeout=5)
        with self._lock:
            for s in self._sockets:
                try:
                    s.close()
                except OSError:
                    pass
            self._sockets = []
        os.close(self._wake_r)
        os.close(self._wake_w)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def clear(self):
        with self._lock:
            self.queries = []

    # What to send for one request.
    def _how(self, name, transport):
        how = self.behaviour.get(_key(name), self.default)
        if isinstance(how, dict):
            how = how.get(transport, "answer")
        return how

    def replies(self, data, transport, port=0):
        """The list of messages to send for one request, recorded as coming
        from the given source port (tests may call it directly)."""
        try:
            request = DNSRecord.parse(data)
        except Exception:
            return []
        q = request.q
        with self._lock:
            self.queries.append(Query(transport, request.header.id, port,
                                      str(q.qname).rstrip("."), _qtype_name(q.qtype)))
            self.arrivals.append(time.monotonic())
        how = self._how(q.qname, transport)
        hows = how if isinstance(how, list) else [how]
        out = []
        for h in hows:
            if callable(h):
                r = h(data, transport)
                if r is None:
                    continue
                out.extend(r if isinstance(r, list) else [r])
            elif isinstance(h, (bytes, bytearray)):
                out.append(bytes(h))
            else:
                r = self._canned(request, h, transport)
                if r is not None:
                    out.append(r)
        return out

    def answer(self, request, forged=False):
        """The table's answer to a parsed request, as a dnslib record."""
        reply = request.reply()
        q = request.q
        if forged:
            reply.add_answer(RR(q.qname, QTYPE.A, rdata=A(FORGED_ADDRESS), ttl=60))
            reply.add_answer(RR(q.qname, QTYPE.TXT, rdata=TXT(FORGED_TEXT), ttl=60))
            return reply
        entries = self.records.get(_key(q.qname))
        if entries is None:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply
        ordered = [e for e in entries if e[0] == "CNAME"]
        ordered += [e for e in entries if e[0] != "CNAME" and getattr(QTYPE, e[0]) == q.qtype]
        for e in ordered:
            owner = e[2] if len(e) > 2 else q.qname
            reply.add_answer(RR(owner, getattr(QTYPE, e[0]), rdata=_rdata(e[0], e[1]),
                                ttl=60))
        return reply

    def _canned(self, request, how, transport):
        udp = transport == "udp"
        if how == "silent":
            return None
        if how == "answer" or (how in ("truncate", "oversize") and not udp):
            return self.answer(request).pack()
        if how in ("nxdomain", "servfail", "refused"):
            reply = request.reply()
            reply.header.rcode = {"nxdomain": RCODE.NXDOMAIN, "servfail": RCODE.SERVFAIL,
                                  "refused": RCODE.REFUSED}[how]
            return reply.pack()
        if how in ("truncate", "tcp-close-early", "tcp-zero-length") and udp:
            reply = request.reply()
            reply.header.tc = 1
            return reply.pack()
        if how == "tcp-close-early":
            whole = self.answer(request).pack()
            return ("partial", struct.pack(">H", len(whole)) + whole[: len(whole) // 2])
        if how == "tcp-zero-length":
            return ("partial", b"\x00\x00")
        if how == "oversize":
            reply = self.answer(request, forged=True)
            while len(reply.pack()) <= 512:
                reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A(FORGED_ADDRESS),
                                    ttl=60))
            return reply.pack()
        # The reply shares the request's question: change a copy.
        forged = self.answer(copy.deepcopy(request), forged=True)
        if how == "wrong-id":
            forged.header.id = (request.header.id + 1) & 0xFFFF
            return forged.pack()
        if how == "wrong-name":
            forged.q.qname = "x" + str(request.q.qname)
            return forged.pack()
        if how == "wrong-type":
            forged.q.qtype = QTYPE.MX
            return forged.pack()
        if how == "wrong-class":
            forged.q.qclass = CLASS.CH
            return forged.pack()
        if how == "no-question":
            packed = bytearray(forged.pack())
            packed[4:6] = b"\x00\x00"
            return bytes(packed)
        if how in ("qr-clear", "opcode-2", "nxdomain-forged"):
            packed = bytearray(forged.pack())
            if how == "qr-clear":
                packed[2] &= 0x7F
            elif how == "opcode-2":
                packed[2] = (packed[2] & 0x87) | (2 << 3)
            else:
                packed[3] = (packed[3] & 0xF0) | RCODE.NXDOMAIN
            return bytes(packed)
        if how == "pointer-loop":
            header = bytearray(request.reply().pack()[:12])
            return bytes(header) + b"\xc0\x0c" + struct.pack(">HH", request.q.qtype, 1)
        raise ValueError("unknown behaviour %r" % (how,))

    # Transports.
    def _serve_udp(self):
        sel = selectors.DefaultSelector()
        sel.register(self._udp, selectors.EVENT_READ)
        sel.register(self._wake_r, selectors.EVENT_READ)
        while not self._stopping:
            for key, _ in sel.select():
                if key.fileobj is not self._udp:
                    continue
                try:
                    data, peer = self._udp.recvfrom(65535)
                except OSError:
                    continue
                try:
                    replies = self.replies(data, "udp", peer[1])
                except Exception as e:  # keep serving; the test sees no reply
                    self.errors.append(e)
                    continue
                if self.hold_until is not None:
                    # Nothing is answered until enough different questions
                    # have come; then everything held goes out at once.
                    try:
                        q = DNSRecord.parse(data).q
                        self._distinct.add((_key(q.qname), q.qtype))
                    except Exception:
                        pass
                    self._held.append((replies, peer))
                    if len(self._distinct) >= self.hold_until:
                        for held in self._held:
                            self._send_udp(*held)
                        self._held = []
                    continue
                delay = self._delay(data)
                if delay:
                    timer = threading.Timer(delay, self._send_udp, (replies, peer))
                    timer.daemon = True
                    timer.start()
                else:
                    self._send_udp(replies, peer)
        sel.close()

    def _delay(self, data):
        if not self.delays:
            return 0
        try:
            return self.delays.get(_key(DNSRecord.parse(data).q.qname), 0)
        except Exception:
            return 0

    def _send_udp(self, replies, peer):
        for reply in replies:
            if isinstance(reply, tuple):
                reply = reply[1]
            try:
                self._udp.sendto(reply, peer)
            except OSError:
                pass

    def _serve_tcp(self):
        if self.tcp_handshake and not self._hold_handshakes():
            return
        sel = selectors.DefaultSelector()
        sel.register(self._tcp, selectors.EVENT_READ)
        sel.register(self._wake_r, selectors.EVENT_READ)
        while not self._stopping:
            for key, _ in sel.select():
                if key.fileobj is not self._tcp:
                    continue
                try:
                    conn, peer = self._tcp.accept()
                except OSError:
                    continue
                with self._lock:
                    self._sockets.append(conn)
                self._spawn(self._serve_connection, conn, peer)
        sel.close()

    def _hold_handshakes(self):
        """Keeps the listen queue full until tcp_handshake seconds after the
        first query, then takes our own connection out of it; False when the
        server stops first."""
        wake = selectors.DefaultSelector()
        wake.register(self._wake_r, selectors.EVENT_READ)
        try:
            while not self.queries:
                if wake.select(timeout=0.01):
                    return False
            if wake.select(timeout=self.tcp_handshake):
                return False
        finally:
            wake.close()
        conn, _ = self._tcp.accept()
        conn.close()
        return True

    def _serve_connection(self, conn, peer):
        sel = selectors.DefaultSelector()
        sel.register(conn, selectors.EVENT_READ)
        sel.register(self._wake_r, selectors.EVENT_READ)
        buffer = b""
        try:
            while not self._stopping:
                events = sel.select(timeout=60)
                if not events or any(k.fileobj is not conn for k, _ in events):
                    return
                chunk = conn.recv(65535)
                if not chunk:
                    return
                buffer += chunk
                while len(buffer) >= 2:
                    (n,) = struct.unpack(">H", buffer[:2])
                    if len(buffer) < 2 + n:
                        break
                    data, buffer = buffer[2 : 2 + n], buffer[2 + n :]
                    try:
                        replies = self.replies(data, "tcp", peer[1])
                    except Exception as e:
                        self.errors.append(e)
                        return
                    for reply in replies:
                        if isinstance(reply, tuple):
                            conn.sendall(reply[1])
                            return
                        conn.sendall(struct.pack(">H", len(reply)) + reply)
        except OSError:
            return
        finally:
            sel.close()
            with self._lock:
                if conn in self._sockets:
                    self._sockets.remove(conn)
            conn.close()


def _rdata(kind, value):
    if kind == "A":
        return A(value)
    if kind == "CNAME":
        return CNAME(value)
    if kind == "TXT":
        parts = value if isinstance(value, list) else [value]
        return TXT([p if isinstance(p, bytes) else p.encode() for p in parts])
    raise ValueError("unknown record type %r" % (kind,))


# rbldnsd.
def rbldnsd_available():
    if os.environ.get("IPSIFT_REAL_ROOT") != "1":
        return False, "rbldnsd needs real root (IPSIFT_REAL_ROOT=1); it will not serve in a user namespace"
    if not os.path.exists("/usr/sbin/rbldnsd"):
        return False, "rbldnsd is not installed (/usr/sbin/rbldnsd)"
    return True, ""


def _skip_unless(available):
    import pytest
    ok, reason = available()
    if not ok:
        pytest.skip(reason)


def skip_unless_rbldnsd():
    _skip_unless(rbldnsd_available)


def query_udp(address, name, qtype="A", timeout=1.0, port=53):
    """One plain UDP query; the parsed reply or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(timeout)
        s.sendto(DNSRecord.question(name, qtype).pack(), (address, port))
        return DNSRecord.parse(s.recv(65535))
    except OSError:
        return None
    finally:
        s.close()


def _datasets(data):
    """The (dataset, lines) pairs of one zone's data."""
    if isinstance(data, tuple):
        return [data]
    if data and all(isinstance(d, tuple) for d in data):
        return list(data)
    return [("ip4set", data)]


class _Server:
    """A server program run in the foreground for a test: its process and
    its temporary directory, removed by stop()."""

    def _end(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Rbldnsd(_Server):
    _sentinels = itertools.count()

    def __init__(self, address, zones, log=False, port=53):
        self.address = address
        self.port = port
        self.zones = zones
        self.directory = tempfile.mkdtemp(prefix="rbldnsd-")
        self.log_path = os.path.join(self.directory, "queries.log") if log else None
        self.process = None
        os.chmod(self.directory, 0o755)
        # One file per dataset; the arguments that name them, zone by zone.
        self.datasets = []
        for zone, data in zones.items():
            for kind, lines in _datasets(data):
                name = "data%d" % len(self.datasets)
                path = os.path.join(self.directory, name)
                with open(path, "w") as f:
                    f.write("".join(line + "\n" for line in lines))
                os.chmod(path, 0o644)
                self.datasets.append("%s:%s:%s" % (zone, kind, name))

    def start(self):
        args = ["/usr/sbin/rbldnsd", "-n", "-q", "-4", "-b", "%s/%d" % (self.address, self.port),
                "-w", self.directory]
        if self.log_path:
            # Created by rbldnsd after it drops to its user: leave it room.
            os.chmod(self.directory, 0o777)
            args += ["-l", "+" + self.log_path]
        args += self.datasets
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        probe = next(iter(self.zones))
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("rbldnsd exited: %r" % self.process.stderr.read())
            if query_udp(self.address, probe, "SOA", timeout=0.2, port=self.port) is not None:
                return self
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("rbldnsd did not answer on %s port %d" % (self.address, self.port))

    def queries_logged(self):
        if not self.log_path or not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [line.split() for line in f if line.strip()]

    def queries_served(self):
        """The logged queries (fields of each line) once rbldnsd has served
        every query sent before the call. rbldnsd serves and logs one query
        after another, so once a sentinel query sent now shows, every earlier
        one shows too; the sentinels are left out. A program that exits on
        its first answer may leave its other questions unread till then."""
        sentinel = "sentinel%d.%s" % (next(self._sentinels), next(iter(self.zones)))
        query_udp(self.address, sentinel, "A", port=self.port)
        end = time.monotonic() + 5
        while True:
            logged = self.queries_logged()
            if any(q[2].lower() == sentinel and q[3] == "A" for q in logged):
                return [q for q in logged if not q[2].lower().startswith("sentinel")]
            assert time.monotonic() < end, "rbldnsd did not log %s" % sentinel
            time.sleep(0.02)

    def stop(self):
        self._end()
        if self.process is not None:
            self.process.stderr.close()
        self.process = None
        shutil.rmtree(self.directory, ignore_errors=True)


# unbound.
def unbound_available():
    if not os.path.exists("/usr/sbin/unbound"):
        return False, "unbound is not installed (/usr/sbin/unbound)"
    return True, ""


def skip_unless_unbound():
    _skip_unless(unbound_available)


UNBOUND_BASE = """server:
    interface: {address}
    port: 53
    do-ip6: no
    access-control: 127.0.0.0/8 allow
    num-threads: 1
    chroot: ""
    username: "unbound"
    directory: "{directory}"
    pidfile: "{directory}/unbound.pid"
    use-syslog: no
    logfile: ""
    verbosity: 1
    root-hints: "{directory}/root.hints"
remote-control:
    control-enable: no
"""


class Unbound(_Server):
    def __init__(self, address, config, root):
        self.address = address
        self.directory = tempfile.mkdtemp(prefix="unbound-")
        self.conf_path = os.path.join(self.directory, "unbound.conf")
        self.process = None
        self._stderr = None
        os.chmod(self.directory, 0o755)
        files = {
            "unbound.conf": UNBOUND_BASE.format(address=address, directory=self.directory)
                            + config,
            "root.hints": ".  3600000 NS root.invalid.\nroot.invalid.  3600000 A %s\n" % root,
        }
        for name, text in files.items():
            path = os.path.join(self.directory, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o644)

    def start(self):
        self._stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(["/usr/sbin/unbound", "-d", "-c", self.conf_path],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self._stderr)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("unbound exited: %r" % self.messages())
            # invalid. is one of unbound's own zones: the probe asks nobody.
            if query_udp(self.address, "probe.invalid", "A", timeout=0.2) is not None:
                return self
            time.sleep(0.05)
        messages = self.messages()
        self.stop()
        raise RuntimeError("unbound did not answer on %s: %r" % (self.address, messages))

    def messages(self):
        """What unbound wrote to descriptor 2 so far."""
        if self._stderr is None:
            return b""
        self._stderr.seek(0)
        return self._stderr.read()

    def stop(self):
        self._end()
        self.process = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None
        shutil.rmtree(self.directory, ignore_errors=True)


@contextlib.contextmanager
def resolv_conf(text):
    fd, path = tempfile.mkstemp(prefix="resolv-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o644)
    subprocess.run(["mount", "--bind", path, "/etc/resolv.conf"], check=True)
    try:
        yield path
    finally:
        subprocess.run(["umount", "/etc/resolv.conf"], check=True)
        os.unlink(path)
