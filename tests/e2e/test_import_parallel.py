"""`import --run --jobs N`: several tasks at once. Each task's lines come out whole, the summary
lists the failed tasks in project-list order, a 429 met by one worker holds the others off the
host, and SIGINT stops and rolls back every running task."""

import collections
import json
import os
import pty
import re
import select
import signal
import subprocess
import time

from stack import CLI, ORG_ID, ORG_PATH, ImportRunCase, Lines as L, write_csv

TOOLS = {"path": "grp/tools", "id": 601, "default_branch": "main",
         "git": {"branches": {"main": 2, "next": 1}, "tags": ["v0.1"]}}


def blocks(out):
    """The task blocks of a run's output (from a task's start line to the next one or the
    summary), with the run's repository ids and prefixes made comparable."""
    lines = out.splitlines(keepends=True)
    found, current = [], None
    for line in lines:
        if "开始迁移" in line or "迁移结束" in line:
            if current is not None:
                found.append("".join(current))
            current = [line] if "开始迁移" in line else None
        elif current is not None:
            current.append(line)
    return collections.Counter(re.sub(r"仓库 %s/\d+" % ORG_ID, "仓库 ORG/ID", b) for b in found)


class ParallelRunTest(ImportRunCase):
    PROJECTS = [TOOLS]
    THROTTLE = True

    def setUp(self):
        self.stack.pelmar_reset()

    def tearDown(self):
        self.stack.release_pushes()

    def start(self, rows, *flags, stderr=subprocess.PIPE):
        write_csv(os.path.join(self.cwd, "projects.csv"), rows)
        write_csv(os.path.join(self.cwd, "users.csv"), [])
        self.stack.write_config(self.home, platform="common", workdir=self.workdir)
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
               "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}
        env.update(self.stack.cli_env())
        return subprocess.Popen([CLI, "import", "--run", *flags], cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr)

    def run_rows(self, rows, *flags):
        proc = self.start(rows, *flags)
        out, err = proc.communicate(timeout=600)
        return proc.returncode, out.decode(), err.decode()

    def rows(self, prefix):
        """Eight rows; the second and the sixth name a source that does not exist."""
        src = self.stack.source_url("grp/tools")
        missing = self.stack.source_url("grp/missing")
        return [[missing if i in (1, 5) else src, "%s/r%d" % (prefix, i)] for i in range(8)]

    def test_four_jobs_print_each_task_whole(self):
        s = self.stack
        # The same list one task at a time gives the reference blocks.
        seq = self.rows("seq")
        status, expected, err = self.run_rows(seq)
        self.assertEqual((status, err), (0, ""))
        par = self.rows("par")
        s.pelmar_reset()
        status, out, err = self.run_rows(par, "--jobs", "4", "--report", "par.json")
        self.assertEqual((status, err), (0, ""), out)
        # The report and the journal as with one task at a time: every row, in list order.
        with open(os.path.join(self.cwd, "par.json"), encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual([(r["row"], r["target"], r["result"]) for r in report],
                         [(i + 1, dst, "failed" if i in (1, 5) else "succeeded") for i, (_, dst) in enumerate(par)])
        with open(os.path.join(self.workdir, ".pelmar-cli", "journal.jsonl"), encoding="utf-8") as f:
            ended = [json.loads(line) for line in f]
        ended = sorted((r["row"], r["result"]) for r in ended if r["target"].startswith("par/") and r["result"] != "running")
        self.assertEqual(ended, [(r["row"], r["result"]) for r in report])
        self.assertTrue(out.startswith(self.head), out)
        failed = [par[1][0], par[5][0]]
        self.assertTrue(out.endswith(L.summary(8, failed)), out)
        # Every block whole and none mixed with another: the same blocks as one at a time.
        self.assertEqual(blocks(out), blocks(expected.replace("seq/", "par/")))
        self.assertIn("开始迁移", out[len(self.head):].splitlines()[0])
        for i, (_, dst) in enumerate(par):
            if i in (1, 5):
                self.assertIsNone(s.pelmar_repo(ORG_PATH + "/" + dst))
            else:
                self.assertSameRefs("grp/tools", ORG_PATH + "/" + dst)
        self.assertWorkdirEmpty()

    def test_a_429_holds_every_worker_off_the_host(self):
        s = self.stack
        s.pelmar_fault(action="GetRepository", count=1, status=429, retry_after="5")
        # Many more rows than workers: without the hold, the others would keep the host busy.
        rows = [[s.source_url("grp/tools"), "limit/r%d" % i] for i in range(16)]
        proc = self.start(rows, "--jobs", "4")
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.communicate()))
        deadline = time.monotonic() + 120
        while not any(r["status"] == 429 for r in s.pelmar_requests()):
            self.assertIsNone(proc.poll(), "the run ended before the 429")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        # Nobody asks until the time announced has passed: at most the requests that the three
        # other workers had on their way when the 429 came (a loaded machine may deliver them
        # late) land meanwhile, where free workers would have sent dozens.
        time.sleep(0.5)
        before = len(s.pelmar_requests())
        time.sleep(3.5)
        self.assertLessEqual(len(s.pelmar_requests()) - before, 3)
        out, err = proc.communicate(timeout=300)
        self.assertEqual((proc.returncode, err.decode()), (0, ""))
        self.assertTrue(out.decode().endswith(L.summary(16, [])), out.decode())
        for _, dst in rows:
            self.assertSameRefs("grp/tools", ORG_PATH + "/" + dst)

    def test_sigint_rolls_back_every_running_task(self):
        s = self.stack
        rows = [[s.source_url("grp/tools"), "stop/r%d" % i] for i in range(6)]
        s.hold_pushes("stop/")
        proc = self.start(rows, "--jobs", "4")
        deadline = time.monotonic() + 120
        while len(s.pelmar_requests("CreateRepository")) < 4 or not s.push_held():
            self.assertIsNone(proc.poll(), "the run ended before its tasks were under way")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        out = out.decode()
        self.assertEqual(proc.returncode, 130, out + err.decode())
        started = [dst for _, dst in rows if L.task_start(rows[0][0], dst) in out]
        self.assertEqual(len(started), 4, out)
        # Four tasks ran and were stopped: each one failed, rolled back, and is named in list order.
        self.assertTrue(out.endswith(L.summary(4, [rows[0][0]] * 4)), out)
        self.assertEqual(len(s.pelmar_requests("RemoveProject")), 4)
        for _, dst in rows:
            self.assertIsNone(s.pelmar_repo(ORG_PATH + "/" + dst))
        self.assertWorkdirEmpty()
        self.assertEqual(self.leftover(), [])

    def leftover(self):
        """git processes still working on this test's repositories."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if "stop/r" in cmd and "git" in cmd:
                found.append(cmd)
        return found

    def run_with_terminal_stderr(self, rows, *flags):
        """Runs with standard error on a pseudo-terminal; (status, stdout, what the terminal got)."""
        master, slave = pty.openpty()
        proc = self.start(rows, *flags, stderr=slave)
        os.close(slave)
        screen = bytearray()
        out = bytearray()
        streams = [master, proc.stdout.fileno()]
        while streams:
            ready, _, _ = select.select(streams, [], [], 60)
            self.assertTrue(ready, "no output for a minute")
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the terminal side reports EIO once the child is gone
                    chunk = b""
                if not chunk:
                    streams.remove(fd)
                else:
                    (screen if fd == master else out).extend(chunk)
        os.close(master)
        proc.stdout.close()
        proc.wait(timeout=60)
        return proc.returncode, out.decode(), screen.decode("utf-8", "replace")

    def test_status_block_on_a_terminal_only(self):
        s = self.stack
        rows = [[s.source_url("grp/tools"), "tty/r%d" % i] for i in range(3)]
        status, out, screen = self.run_with_terminal_stderr(rows, "--jobs", "2")
        self.assertEqual(status, 0, out + screen)
        self.assertIn("迁移进度：已完成 ", screen)
        self.assertIn("[tty/r", screen)
        # The block is taken off the screen at the end; standard output carries only the task lines.
        self.assertTrue(screen.endswith("\x1b[J"), repr(screen[-200:]))
        self.assertNotIn("迁移进度", out)
        self.assertTrue(out.endswith(L.summary(3, [])), out)

        s.pelmar_reset()
        rows = [[s.source_url("grp/tools"), "quiet/r%d" % i] for i in range(3)]
        status, out, screen = self.run_with_terminal_stderr(rows, "--jobs", "2", "--no-progress")
        self.assertEqual((status, screen), (0, ""), out)
        self.assertTrue(out.endswith(L.summary(3, [])), out)

    def test_bad_job_counts_are_refused_before_anything_runs(self):
        from stack import run_cli
        write_csv(os.path.join(self.cwd, "projects.csv"), [["x", "y"]])
        for bad in ("0", "-1", "x", "65", "2.5"):
            status, out, err = run_cli("import", "--run", "--jobs", bad, home=self.home, cwd=self.cwd,
                                       env=self.stack.cli_env())
            self.assertEqual((status, out), (1, ""), bad)
            self.assertIn('invalid argument "%s" for "--jobs" flag' % bad, err)
        self.assertEqual(self.stack.pelmar_requests(), [])


if __name__ == "__main__":
    import unittest

    unittest.main()
