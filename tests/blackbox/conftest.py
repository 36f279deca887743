"""Shared fixtures of the black-box tests: where the programs are, and how to
run one with a message on descriptor 0."""
import os
import subprocess

import pytest

BUILD = os.environ.get("IPSIFT_BUILD") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
HERE = os.path.dirname(os.path.abspath(__file__))


def program(name):
    path = os.path.join(BUILD, name)
    if not os.path.exists(path):
        path = os.path.join(BUILD, "tools", name)
    return os.path.abspath(path)


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr


def run_program(args, message=b"", env=None, stdin_path=None, timeout=120, tmp=None,
                preexec_fn=None):
    """Runs args with message on descriptor 0 (a regular file, as qmail gives
    it, unless stdin_path names another file or message is None for a pipe);
    preexec_fn runs in the child before the program."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    if message is None:
        p = subprocess.run(args, input=b"", capture_output=True, env=full_env,
                           timeout=timeout, preexec_fn=preexec_fn)
        return Result(p.returncode, p.stdout, p.stderr)
    if stdin_path is None:
        import tempfile
        fd, stdin_path = tempfile.mkstemp(dir=tmp)
        with os.fdopen(fd, "wb") as f:
            f.write(message)
    with open(stdin_path, "rb") as f:
        p = subprocess.run(args, stdin=f, capture_output=True, env=full_env,
                           timeout=timeout, preexec_fn=preexec_fn)
    return Result(p.returncode, p.stdout, p.stderr)


@pytest.fixture
def relaytap():
    return program("relaytap")


@pytest.fixture
def ipsift():
    return program("ipsift")


@pytest.fixture
def run(tmp_path):
    def runner(args, message=b"", **kw):
        kw.setdefault("tmp", str(tmp_path))
        return run_program(args, message, **kw)
    return runner


def pytest_terminal_summary(terminalreporter, config):
    """With IPSIFT_SUMMARY_DIR set, leaves the run's counts and the reason of
    each skip in <dir>/<test file>.txt: one line of counts, then one line per
    reason. make check prints these, as ctest hides the output of passes."""
    where = os.environ.get("IPSIFT_SUMMARY_DIR")
    if not where:
        return
    stats = terminalreporter.stats
    kinds = ("passed", "failed", "error", "skipped", "xfailed", "xpassed")
    counts = ", ".join("%d %s" % (len(stats[k]), "errors" if k == "error" and len(stats[k]) > 1 else k)
                       for k in kinds if stats.get(k))
    reasons = {}
    for report in stats.get("skipped", []):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        reason = reason.removeprefix("Skipped: ")
        reasons[reason] = reasons.get(reason, 0) + 1
    name = "+".join(os.path.splitext(os.path.basename(a))[0] for a in config.args)
    lines = ["%s: %s" % (name, counts or "no tests ran")]
    lines += ["    %d skipped: %s" % (n, reason) for reason, n in reasons.items()]
    os.makedirs(where, exist_ok=True)
    with open(os.path.join(where, name + ".txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
