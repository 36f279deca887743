"""What the benchmarks share: the private network namespace, the counters
(callgrind instructions, strace system calls, /usr/bin/time fields, wall
times through launcher.c), the messages they feed, the builds of earlier
checkers from git history, and the figures each run leaves for bench/plot.

  enter_namespace(name)       runs the calling script again inside
                              unshare --net --mount (as root), loopback up
  instructions(cmd, stdin)    (user-space instructions, exit status)
  instructions_by_file(cmd, stdin)  ({source file: its functions' own
                              instructions}, exit status), callgrind's view
  syscalls(cmd, stdin)        system calls of the run and its children
  time_field(field, cmd, stdin)  one /usr/bin/time field, as a number
  page_faults(cmd, stdin)     the page faults of a run after its exec (perf):
                              where each lands and the code that made it
  static_program(work, source, name)  a static musl build of a C file
  launcher(work)              bench/launcher.c built; wall_ns runs it
  peak_counter(work)          bench/peak.c built; peak_kib runs it
  peak_kib(counter, cmd, stdin)  (peak resident memory of a run in KiB,
                              exit status), read from its page tables
  wall_ns(launcher, runs, cmd, stdin)  (median nanoseconds, exit status)
  wall_cpu_ns(...)            the same and the median CPU time of a run
  wall_cpu_turns(launcher, runs, [(cmd, stdin)])  [(median wall ns, exit
                              status, median CPU ns)], the commands taking
                              turns run by run
  received, filler, header    qmail header lines and whole headers
  qmail_env(**more)           the environment qmail-local gives a delivery
                              program, plus more
  LoadWatch                   how busy the machine was while it was held
  checker_of(build, commit)   (path of ipsift built from commit into
                              build/bench-COMMIT/, None) or (None, why)
  old_checker, landed_checker  the same for OLD_COMMIT and LANDED_COMMIT
  save(build, name, figures)  build/bench/NAME.json with the machine's
                              description, for bench/plot
"""
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The checker that asks one lookup after another, for the side-by-side runs.
OLD_COMMIT = "209ebd5"
# The landed build the one-relay message is held against: it read relays
# line by line and asked a -r rule's TXT question alone.
LANDED_COMMIT = "740f9a7"

TOP = (b"Return-Path: <sender@example.net>\n"
       b"Delivered-To: postmaster@example.org\n"
       b"Received: (qmail 4711 invoked from network); 31 Dec 2026 05:00:00 -0000\n")


def enter_namespace(name):
    if os.environ.get("IPSIFT_BENCH_INSIDE") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
        return
    if os.getuid() != 0:
        sys.exit("%s: run as root (rbldnsd and the namespace need it)" % name)
    os.environ["IPSIFT_BENCH_INSIDE"] = "1"
    script = os.path.abspath(sys.argv[0])
    os.execvp("unshare", ["unshare", "--net", "--mount", sys.executable, script]
              + sys.argv[1:])


def instructions(cmd, stdin_path, env=None):
    with tempfile.NamedTemporaryFile() as out, open(stdin_path, "rb") as f:
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name]
                           + cmd, stdin=f, capture_output=True, text=True, env=env)
    m = re.search(r"Collected : (\d+)", p.stderr)
    if not m:
        sys.exit("callgrind failed: " + p.stderr[-800:])
    return int(m.group(1)), p.returncode


def instructions_by_file(cmd, stdin_path, env=None):
    """Each source file's share of a run's user-space instructions (the
    functions' own, not their callees'), named by its last two path parts;
    code without line information (musl's) is "libc"."""
    with tempfile.NamedTemporaryFile() as out, open(stdin_path, "rb") as f:
        p = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name]
                           + cmd, stdin=f, capture_output=True, text=True, env=env)
        listing = subprocess.run(["callgrind_annotate", "--threshold=100", out.name],
                                 capture_output=True, text=True, check=True).stdout
    files = {}
    for line in listing.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(\S+?):\S", line)
        if not m or m.group(2) == "PROGRAM":
            continue
        path = m.group(2)
        name = "libc" if path == "???" else "/".join(path.split("/")[-2:])
        files[name] = files.get(name, 0) + int(m.group(1).replace(",", ""))
    return files, p.returncode


def syscalls(cmd, stdin_path, env=None):
    with tempfile.NamedTemporaryFile(mode="r") as out, open(stdin_path, "rb") as f:
        subprocess.run(["strace", "-f", "-c", "-o", out.name] + cmd, stdin=f,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        total = [line for line in out.read().splitlines() if line.rstrip().endswith("total")]
    return int(total[-1].split()[3])


def _data_symbols(program):
    """([(start, end, name)] of the program's sized data symbols, the start
    of its bss), from nm."""
    listing = subprocess.run(["nm", "-n", "-S", "-C", program], capture_output=True, text=True,
                             check=True).stdout
    symbols, bss = [], None
    for line in listing.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4 and parts[2] in "bBdDrRvV":
            start = int(parts[0], 16)
            symbols.append((start, start + int(parts[1], 16), parts[3]))
        elif len(parts) == 3 and parts[2] == "__bss_start":
            bss = int(parts[0], 16)
    return symbols, bss


def page_faults(cmd, stdin_path, env=None):
    """The page faults of one run from its exec on, as perf records them:
    [(place, what, code)], place one of "text", "read-only data", "data",
    "bss", "stack", "vDSO", "mapped memory"; what the data symbol it lands
    in, if any; code the function that touched it ("kernel" for the
    kernel's own writes during exec). None when perf cannot count them."""
    if not shutil.which("perf"):
        return None
    with tempfile.NamedTemporaryFile() as out, open(stdin_path, "rb") as f:
        p = subprocess.run(["perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d",
                            "-o", out.name] + cmd, stdin=f, capture_output=True, env=env)
        script = subprocess.run(["perf", "script", "-i", out.name, "--show-mmap-events",
                                 "-F", "ip,sym,addr"], capture_output=True, text=True)
    if p.returncode < 0 or script.returncode != 0:
        return None
    program = os.path.realpath(cmd[0])
    symbols, bss = _data_symbols(program)
    maps, faults = [], []
    mapping = re.compile(r"PERF_RECORD_MMAP2 \S+ \[(0x[0-9a-f]+)\((0x[0-9a-f]+)\) .*\]:"
                         r" (\S+) (.*)$")
    for line in script.stdout.splitlines():
        m = mapping.search(line)
        if m:
            start, size = int(m.group(1), 16), int(m.group(2), 16)
            maps.append((start, start + size, m.group(3), m.group(4).strip()))
            continue
        parts = line.split()
        if len(parts) < 3 or line.startswith("PERF_RECORD"):
            continue
        addr, code = int(parts[0], 16), parts[-1]
        if int(parts[-2], 16) >= 1 << 63:
            code = "kernel"
        place = "mapped memory"
        for start, end, mode, name in maps:
            if start <= addr < end:
                if name == "[stack]":
                    place = "stack"
                elif name.startswith("[v"):
                    place = "vDSO"
                elif os.path.realpath(name) == program:
                    place = {"r-xp": "text", "r--p": "read-only data"}.get(mode, "data")
                    if place == "data" and bss is not None and addr >= bss:
                        place = "bss"
                elif bss is not None and bss <= addr and start <= bss + (1 << 24):
                    place = "bss"
        what = next((n for s, e, n in symbols if s <= addr < e), "")
        faults.append((place, what, code))
    return faults


def time_field(field, cmd, stdin_path, env=None):
    with open(stdin_path, "rb") as f:
        p = subprocess.run(["/usr/bin/time", "-f", field] + cmd, stdin=f, capture_output=True,
                           text=True, env=env)
    return int(p.stderr.strip().splitlines()[-1])


def qmail_env(**more):
    """What qmail-local hands a delivery program: the environment qmail was
    started with (PATH here) and the message's variables, in a fixed order,
    so that no run depends on the shell that started the benchmark."""
    env = {"PATH": "/var/qmail/bin:/usr/local/bin:/usr/bin:/bin"}
    env.update(more)
    env.update({
        "USER": "alias", "HOME": "/var/qmail/alias",
        "UFLINE": "From sender@example.net  Thu Dec 31 05:00:00 2026",
        "RPLINE": "Return-Path: <sender@example.net>",
        "DTLINE": "Delivered-To: postmaster@example.org",
        "SENDER": "sender@example.net", "NEWSENDER": "sender@example.net",
        "RECIPIENT": "postmaster@example.org", "LOCAL": "postmaster", "HOST": "example.org",
        "HOST2": "example", "HOST3": "example", "HOST4": "example",
        "EXT": "", "EXT2": "", "EXT3": "", "EXT4": ""})
    return env


class LoadWatch:
    """How busy the machine was while the benchmark ran: the share of all
    CPUs' time not idle (from /proc/stat, the benchmark's own runs included)
    and the 1-minute load average, sampled every 2 seconds."""

    def __init__(self):
        self.samples = []
        self._stop = threading.Event()
        self._thread = None

    @staticmethod
    def _cpu_times():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        idle = fields[3] + fields[4]  # idle and iowait
        return sum(fields) - idle, sum(fields)

    @staticmethod
    def _load():
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])

    def _watch(self):
        while not self._stop.wait(2.0):
            self.samples.append(self._load())

    def __enter__(self):
        self.samples = [self._load()]
        self._start = self._cpu_times()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        busy, total = self._cpu_times()
        self.samples.append(self._load())
        self.busy = (busy - self._start[0]) / max(1, total - self._start[1])

    def figures(self):
        return {"cpus_busy": self.busy, "cpus": os.cpu_count(),
                "load_min": min(self.samples), "load_max": max(self.samples),
                "load_median": sorted(self.samples)[len(self.samples) // 2]}

    def describe(self):
        f = self.figures()
        return (f"machine load during this benchmark: {f['cpus_busy'] * 100:.0f}% of"
                f" {f['cpus']} CPUs busy (its own runs included), 1-minute load average"
                f" {f['load_min']:.1f} to {f['load_max']:.1f} (median {f['load_median']:.1f})")


def static_program(work, source, name):
    path = os.path.join(work, name)
    subprocess.run(["musl-gcc", "-O2", "-static", source, "-o", path], check=True)
    return path


def noop_program(work):
    source = write(work, "noop.c", b"int main(void) { return 0; }\n")
    return static_program(work, source, "noop")


def launcher(work):
    return static_program(work, os.path.join(HERE, "launcher.c"), "launcher")


def peak_counter(work):
    return static_program(work, os.path.join(HERE, "peak.c"), "peak")


def peak_kib(counter, cmd, stdin_path, env=None):
    p = subprocess.run([counter, stdin_path] + cmd, capture_output=True, text=True, env=env,
                       check=True)
    peak, status = p.stdout.split()
    return int(peak), int(status)


def wall_cpu_ns(launch, runs, cmd, stdin_path, env=None):
    """(median wall ns, exit status, median CPU ns of the run, user and
    system); launch: the launcher's command (perhaps behind taskset)."""
    launch = launch if isinstance(launch, list) else [launch]
    p = subprocess.run(launch + [str(runs), stdin_path] + cmd, capture_output=True,
                       text=True, env=env, check=True)
    median, status, cpu = p.stdout.split()
    return int(median), int(status), int(cpu)


def wall_cpu_turns(launch, runs, commands, env=None):
    """[(median wall ns, exit status, median CPU ns)] of each (cmd,
    stdin_path), run in turns: one run of each, then the next of each."""
    launch = launch if isinstance(launch, list) else [launch]
    with tempfile.NamedTemporaryFile(mode="w", suffix=".plan") as plan:
        for cmd, stdin_path in commands:
            fields = [stdin_path] + cmd
            if any("\t" in f or "\n" in f or not f for f in fields):
                sys.exit("bench: a plan's field cannot be empty or hold a tab: %r" % fields)
            plan.write("\t".join(fields) + "\n")
        plan.flush()
        p = subprocess.run(launch + ["-p", plan.name, str(runs)], capture_output=True,
                           text=True, env=env, check=True)
    return [tuple(int(x) for x in line.split()) for line in p.stdout.splitlines()]


def wall_ns(launch, runs, cmd, stdin_path, env=None):
    median, status, _ = wall_cpu_ns(launch, runs, cmd, stdin_path, env)
    return median, status


def must(what, got, want):
    if got != want:
        sys.exit("bench: %s exited %s, expected %s" % (what, got, want))


def write(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def received(addr):
    return (b"Received: from unknown (HELO relay.example.net) (%s)\n"
            b"  by mx.example.org with SMTP; 31 Dec 2026 05:00:00 -0000\n" % addr.encode())


def filler(size):
    """Header lines of about size bytes that hold no relay address."""
    out, total, i = [], 0, 0
    while total < size:
        line = b"X-Filler-%d: lorem ipsum dolor sit amet, consectetur adipiscing\n" % i
        out.append(line)
        total += len(line)
        i += 1
    return b"".join(out)


def header(*relays):
    """A qmail header with one Received line per relay, then the body."""
    return TOP + b"".join(received(a) for a in relays) + b"Subject: x\n\nbody\n"


def checker_of(build, commit):
    """ipsift of commit built once from git history into build/bench-COMMIT/:
    (its path, None), or (None, why not)."""
    where = os.path.join(build, "bench-" + commit)
    program = os.path.join(where, "ipsift")
    stamp = os.path.join(where, "commit")
    if os.path.exists(program) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read().strip() == commit:
                return program, None
    have = subprocess.run(["git", "-C", ROOT, "cat-file", "-e", commit + "^{commit}"],
                          capture_output=True)
    if have.returncode != 0:
        return None, "commit %s is not in this checkout's git history" % commit
    shutil.rmtree(where, ignore_errors=True)
    source, tree = os.path.join(where, "src"), os.path.join(where, "tree")
    os.makedirs(source)
    archive = subprocess.run(["git", "-C", ROOT, "archive", commit], capture_output=True,
                             check=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    steps = (["cmake", "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
             ["cmake", "--build", tree, "-j", "4", "--target", "ipsift"])
    for step in steps:
        p = subprocess.run(step, **quiet)
        if p.returncode != 0:
            return None, "the build of %s failed: %s" % (commit, p.stderr.decode()[-400:])
    shutil.copy(os.path.join(tree, "ipsift"), program)
    with open(stamp, "w") as f:
        f.write(commit + "\n")
    return program, None


def old_checker(build):
    """The checker that asks one lookup after another (OLD_COMMIT)."""
    return checker_of(build, OLD_COMMIT)


def landed_checker(build):
    """The build of LANDED_COMMIT."""
    return checker_of(build, LANDED_COMMIT)


def machine():
    cpu = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            models = [l.split(":", 1)[1].strip() for l in f if l.startswith("model name")]
        cpu = models[0] if models else cpu
    except OSError:
        pass
    return {"date": datetime.date.today().isoformat(), "cpu": cpu,
            "kernel": "Linux " + platform.release(), "cpus": len(os.sched_getaffinity(0))}


def save(build, name, figures):
    where = os.path.join(build, "bench")
    os.makedirs(where, exist_ok=True)
    with open(os.path.join(where, name + ".json"), "w") as f:
        json.dump(dict(figures, machine=machine()), f, indent=1)
