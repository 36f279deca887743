"""What the benchmarks share: the private network namespace, the counters
(callgrind instructions, strace system calls, /usr/bin/time fields, wall
times through launcher.c), the messages they feed, the build of the old,
sequential checker, and the figures each run leaves for bench/plot.

  enter_namespace(name)       runs the calling script again inside
                              unshare --net --mount (as root), loopback up
  instructions(cmd, stdin)    (user-space instructions, exit status)
  syscalls(cmd, stdin)        system calls of the run and its children
  time_field(field, cmd, stdin)  one /usr/bin/time field, as a number
  static_program(work, source, name)  a static musl build of a C file
  launcher(work)              bench/launcher.c built; wall_ns runs it
  wall_ns(launcher, runs, cmd, stdin)  (median nanoseconds, exit status)
  received, filler, header    qmail header lines and whole headers
  old_checker(build)          (path of the old ipsift, None) or (None, why)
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

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# The sequential checker: one lookup after another, for the side-by-side runs.
OLD_COMMIT = "209ebd5"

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


def syscalls(cmd, stdin_path, env=None):
    with tempfile.NamedTemporaryFile(mode="r") as out, open(stdin_path, "rb") as f:
        subprocess.run(["strace", "-f", "-c", "-o", out.name] + cmd, stdin=f,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        total = [line for line in out.read().splitlines() if line.rstrip().endswith("total")]
    return int(total[-1].split()[3])


def time_field(field, cmd, stdin_path, env=None):
    with open(stdin_path, "rb") as f:
        p = subprocess.run(["/usr/bin/time", "-f", field] + cmd, stdin=f, capture_output=True,
                           text=True, env=env)
    return int(p.stderr.strip().splitlines()[-1])


def static_program(work, source, name):
    path = os.path.join(work, name)
    subprocess.run(["musl-gcc", "-O2", "-static", source, "-o", path], check=True)
    return path


def noop_program(work):
    source = write(work, "noop.c", b"int main(void) { return 0; }\n")
    return static_program(work, source, "noop")


def launcher(work):
    return static_program(work, os.path.join(HERE, "launcher.c"), "launcher")


def wall_ns(launch, runs, cmd, stdin_path, env=None):
    """launch: the launcher's command (perhaps behind taskset)."""
    launch = launch if isinstance(launch, list) else [launch]
    p = subprocess.run(launch + [str(runs), stdin_path] + cmd, capture_output=True,
                       text=True, env=env, check=True)
    median, status = p.stdout.split()
    return int(median), int(status)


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


def old_checker(build):
    """The old checker built once into build/bench-old/ from git history."""
    where = os.path.join(build, "bench-old")
    program = os.path.join(where, "ipsift")
    stamp = os.path.join(where, "commit")
    if os.path.exists(program) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read().strip() == OLD_COMMIT:
                return program, None
    have = subprocess.run(["git", "-C", ROOT, "cat-file", "-e", OLD_COMMIT + "^{commit}"],
                          capture_output=True)
    if have.returncode != 0:
        return None, "commit %s is not in this checkout's git history" % OLD_COMMIT
    shutil.rmtree(where, ignore_errors=True)
    source, tree = os.path.join(where, "src"), os.path.join(where, "tree")
    os.makedirs(source)
    archive = subprocess.run(["git", "-C", ROOT, "archive", OLD_COMMIT], capture_output=True,
                             check=True).stdout
    subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    steps = (["cmake", "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
             ["cmake", "--build", tree, "-j", "2", "--target", "ipsift"])
    for step in steps:
        p = subprocess.run(step, **quiet)
        if p.returncode != 0:
            return None, "the old build failed: " + p.stderr.decode()[-400:]
    shutil.copy(os.path.join(tree, "ipsift"), program)
    with open(stamp, "w") as f:
        f.write(OLD_COMMIT + "\n")
    return program, None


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
