"""Shared helpers for the end-to-end tests: run the built binary in a private HOME."""

import os
import shutil
import subprocess
import tempfile
import unittest

CLI = os.environ.get("PELMAR_CLI", "")
SOURCE_DIR = os.environ.get("PELMAR_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
FAKES_DIR = os.path.join(SOURCE_DIR, "tests", "fakes")

ESC = "\x1b"


def tag(level):
    """The coloured tag that starts a console line of the given level (0 success .. 3 failure)."""
    codes = {0: ("32", "【成功】"), 1: ("36", "【提示】"), 2: ("33", "【警告】"), 3: ("31", "【失败】")}
    code, text = codes[level]
    return f"{ESC}[{code}m{text}{ESC}[0m "


def success(text):
    return tag(0) + text + "\n"


def info(text):
    return tag(1) + text + "\n"


def warning(text):
    return tag(2) + text + "\n"


def failed(text):
    return tag(3) + text + "\n"


class CliTestCase(unittest.TestCase):
    """Gives each test a temporary HOME and working directory, removed afterwards."""

    maxDiff = None

    def setUp(self):
        if not CLI:
            self.skipTest("PELMAR_CLI is not set")
        self.tmp = tempfile.mkdtemp(prefix="pelmar-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(self.home)
        os.makedirs(self.cwd)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, extra=None):
        env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
        }
        if extra:
            env.update(extra)
        return env

    def run_cli(self, *args, env=None, cwd=None, timeout=600):
        """Runs pelmar-cli and returns (status, stdout text, stderr text)."""
        proc = subprocess.run(
            [CLI, *args],
            cwd=cwd or self.cwd,
            env=self.env(env),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
        )
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")

    def write(self, path, text, mode=0o644):
        full = path if os.path.isabs(path) else os.path.join(self.cwd, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.chmod(full, mode)
        return full


class StandIn:
    """A stand-in server from tests/fakes: started with argv, ready once it prints one JSON line."""

    def __init__(self, argv, env=None, timeout=60):
        import json
        import select
        import time

        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=full_env, start_new_session=True
        )
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                self.stop()
                raise RuntimeError(f"stand-in {argv} did not get ready")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    self.stop()
                    raise RuntimeError(f"stand-in {argv} exited before it was ready")
                line += chunk
        self.info = json.loads(line.decode().splitlines()[0])

    @property
    def port(self):
        return self.info["port"]

    def stop(self):
        import signal

        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
