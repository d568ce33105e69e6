"""`import --run` interrupted by a signal in the middle of a push, run again and resumed: what the
target, the processes, the temporary directory and the working directory hold afterwards, and
the journal that `--resume` reads."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

import browser
from harness import CLI
from stack import ORG_ID, ORG_PATH, ImportRunCase, Lines as L, run_cli, write_csv

ONE = {"path": "res/one", "id": 501, "default_branch": "main", "git": {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]}}
TWO = {"path": "res/two", "id": 502, "default_branch": "main",
       "git": {"branches": {"main": 3, "topic": 1}, "tags": ["v2"], "lightweight_tags": ["lw"]}}
THREE = {"path": "res/three", "id": 503, "default_branch": "main", "git": {"branches": {"main": 1}}}


class ImportResilienceTest(ImportRunCase):
    PROJECTS = [ONE, TWO, THREE]
    THROTTLE = True

    def setUp(self):
        self.stack.pelmar_reset()
        shutil.rmtree(self.workdir, ignore_errors=True)
        self.tmpdir = tempfile.mkdtemp(prefix="tmpdir-", dir=self.tmp)
        # Every process of a run inherits this entry, so whatever is left of a run can be found.
        self.mark = "PELMAR_E2E_RUN=" + uuid.uuid4().hex

    def tearDown(self):
        self.stack.release_pushes()

    # ------------------------------------------------------------------ helpers

    def start_import(self, rows, *flags):
        write_csv(os.path.join(self.cwd, "projects.csv"), rows)
        write_csv(os.path.join(self.cwd, "users.csv"), [["bob", "u-bob"]])
        self.stack.write_config(self.home, workdir=self.workdir)
        env = {
            "HOME": self.home,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "TMPDIR": self.tmpdir,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
        }
        env.update(self.stack.cli_env())
        name, value = self.mark.split("=", 1)
        env[name] = value
        return subprocess.Popen([CLI, "import", "--run", *flags], cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run_import_flags(self, rows, *flags):
        proc = self.start_import(rows, *flags)
        out, err = proc.communicate(timeout=600)
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def interrupt_during_push(self, rows, held, *signals, flags=()):
        """Runs the rows (with flags) with pushes to `held` kept in progress, sends the signals once
        such a push is under way, and returns (status, stdout, stderr)."""
        self.stack.hold_pushes(held)
        proc = self.start_import(rows, *flags)
        deadline = time.monotonic() + 300
        while not self.stack.push_held():
            self.assertIsNone(proc.poll(), "the run ended before its push was held")
            self.assertLess(time.monotonic(), deadline, "no push was held")
            time.sleep(0.05)
        for sig in signals:
            proc.send_signal(sig)
        out, err = proc.communicate(timeout=120)
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def leftover_processes(self):
        """Processes that carry this test's mark in their environment."""
        found = []
        for _ in range(50):
            found = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        if self.mark.encode() in f.read().split(b"\0"):
                            with open("/proc/%s/cmdline" % pid, "rb") as c:
                                found.append(c.read().replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
            if not found:
                break
            time.sleep(0.1)
        return found

    def journal(self):
        path = os.path.join(self.workdir, ".pelmar-cli", "journal.jsonl")
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def assertCleanAfterInterruption(self, dst, out, err):
        """Nothing of the interrupted task is left: target repository, processes, temporary
        files, working directory."""
        self.assertIsNone(self.stack.pelmar_repo(ORG_PATH + "/" + dst))
        self.assertFalse(os.path.exists(self.stack.target_dir(ORG_PATH + "/" + dst)))
        self.assertEqual(self.leftover_processes(), [])
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertFalse(os.path.exists(os.path.join(self.workdir, dst)))
        self.assertWorkdirEmpty()
        self.assertNoSecrets(out, err)

    # ------------------------------------------------------------------ tests

    def test_sigint_during_push_then_resume(self):
        rows = [["res/one", "int/one"], ["res/two", "int/two"], ["res/three", "int/three"]]
        status, out, err = self.interrupt_during_push(rows, "int/two", signal.SIGINT)
        self.assertEqual(status, 130, out + err)
        (removed,) = self.stack.pelmar_requests("RemoveProject")
        pid = removed["path"].split("/")[4]
        url = self.stack.target_url(ORG_PATH + "/int/two")
        workdir = os.path.join(self.workdir, "int/two")
        self.assertIn(L.failed("推送到目标 %s 失败，错误原因：收到中断信号 SIGINT，操作已中止" % url), out)
        self.assertTrue(out.endswith(
            L.clean(workdir) + L.rollback(ORG_ID, pid) + L.job_end("Git数据同步", "int/two", ok=False) +
            L.task_blocked("res/two", "int/two") + L.summary(2, ["res/two"])), out)
        self.assertNotIn("int/three", out)
        self.assertCleanAfterInterruption("int/two", out, err)
        self.assertSameRefs("res/one", ORG_PATH + "/int/one")
        lines = self.journal()
        self.assertEqual([(r["row"], r["target"], r["result"]) for r in lines],
                         [(1, "int/one", "running"), (1, "int/one", "succeeded"),
                          (2, "int/two", "running"), (2, "int/two", "interrupted")])
        self.assertEqual((lines[1]["branches"], lines[1]["tags"]), (2, 1))
        self.assertEqual((lines[3]["failed_job"], lines[3]["rolled_back"]), ("repository", True))

        # The held push goes on against a repository that is gone; then the run is resumed.
        self.stack.release_pushes()
        status, out, err = self.run_import_flags(rows, "--resume")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.startswith(self.head + L.info("运行日志记录该任务已成功，跳过 [ res/one -> int/one ]") +
                                       L.task_start("res/two", "int/two")), out)
        self.assertTrue(out.endswith(L.summary(3, [])), out)
        for src, dst in rows:
            self.assertSameRefs(src, ORG_PATH + "/" + dst)
        self.assertEqual([r["result"] for r in self.journal() if r["result"] != "running"],
                         ["succeeded", "interrupted", "succeeded", "succeeded"])
        self.assertEqual(self.leftover_processes(), [])
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertWorkdirEmpty()

    def test_report_after_sigint_lists_the_rows_never_started(self):
        rows = [["res/one", "ns/one"], ["res/two", "ns/two"], ["res/three", "ns/three"], ["res/one", "ns/four"]]
        status, out, err = self.interrupt_during_push(rows, "ns/two", signal.SIGINT, flags=("--report", "run.html"))
        self.assertEqual(status, 130, out + err)
        # The console counts the rows that ran, as it always did.
        self.assertTrue(out.endswith(L.task_blocked("res/two", "ns/two") + L.summary(2, ["res/two"])), out)
        self.stack.release_pushes()
        expected = [("1", "res/one", "ns/one", "succeeded"), ("2", "res/two", "ns/two", "interrupted"),
                    ("3", "res/three", "ns/three", "not started"), ("4", "res/one", "ns/four", "not started")]
        words = {"succeeded": "成功", "interrupted": "中断", "not started": "未开始"}
        facts = browser.page_facts(browser.render(os.path.join(self.cwd, "run.html"), "html-report-interrupted"))
        self.assertEqual([r[:4] for r in facts["rows"]], [(n, s, t, words[r]) for n, s, t, r in expected])
        self.assertEqual((facts["totals"]["succeeded"], facts["totals"]["interrupted"], facts["totals"]["not started"]),
                         ("1", "1", "2"))
        self.assertEqual(facts["marks"], [("1", "succeeded"), ("2", "interrupted")])

        # Later, from the journal alone: the configuration's project list names the rows that
        # never wrote a line.
        journal = os.path.join(self.workdir, ".pelmar-cli", "journal.jsonl")
        status, out, err = run_cli("import", "--journal", journal, "--report", "later.json", home=self.home,
                                   cwd=self.cwd, env=self.stack.cli_env())
        self.assertEqual((status, err), (0, ""), out)
        with open(os.path.join(self.cwd, "later.json"), encoding="utf-8") as f:
            self.assertEqual([(str(r["row"]), r["source"], r["target"], r["result"]) for r in json.load(f)], expected)
        # Without the list they cannot be known, and the page says so.
        os.rename(os.path.join(self.cwd, "projects.csv"), os.path.join(self.cwd, "projects.old"))
        status, out, err = run_cli("import", "--journal", journal, "--report", "later.html", home=self.home,
                                   cwd=self.cwd, env=self.stack.cli_env())
        self.assertEqual((status, err), (0, ""), out)
        with open(os.path.join(self.cwd, "later.html"), encoding="utf-8") as f:
            facts = browser.page_facts(f.read())
        self.assertEqual([r[:4] for r in facts["rows"]], [(n, s, t, words[r]) for n, s, t, r in expected[:2]])
        with open(os.path.join(self.cwd, "later.html"), encoding="utf-8") as f:
            self.assertIn("未提供仓库列表", f.read())

    def test_sigterm_during_push_then_plain_rerun(self):
        rows = [["res/two", "term/two"]]
        status, out, err = self.interrupt_during_push(rows, "term/two", signal.SIGTERM)
        self.assertEqual(status, 143, out + err)
        self.assertTrue(out.endswith(L.task_blocked("res/two", "term/two") + L.summary(1, ["res/two"])), out)
        self.assertCleanAfterInterruption("term/two", out, err)
        self.stack.release_pushes()
        status, out, err = self.run_import_flags(rows)
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        self.assertSameRefs("res/two", ORG_PATH + "/term/two")

    def test_second_signal_skips_the_rollback_but_not_the_temporary_files(self):
        # Two different signals: a second SIGINT sent at once could merge with the first. Both
        # arrive together, so either may count as the first.
        status, out, err = self.interrupt_during_push([["res/one", "hurry/one"]], "hurry/one",
                                                      signal.SIGINT, signal.SIGTERM)
        self.assertIn(status, (130, 143), out + err)
        repo = self.stack.pelmar_repo(ORG_PATH + "/hurry/one")
        self.assertIsNotNone(repo)
        self.assertIn(L.failed("再次收到中断信号，跳过回滚，请手动在页面删除Pelmar仓库 %s/%d" % (ORG_ID, repo["id"])),
                      out)
        self.assertEqual(self.stack.pelmar_requests("RemoveProject"), [])
        self.assertEqual(self.leftover_processes(), [])
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertTrue(out.endswith(L.summary(1, ["res/one"])), out)

    def test_killed_run_leaves_word_for_the_dry_run_and_resume(self):
        rows = [["res/two", "kill/two"]]
        status, out, err = self.interrupt_during_push(rows, "kill/two", signal.SIGKILL)
        self.assertEqual(status, -signal.SIGKILL)
        repo = self.stack.pelmar_repo(ORG_PATH + "/kill/two")
        self.assertIsNotNone(repo)
        # Written down before the copy began: the only trace of the task in the journal.
        self.assertEqual([(r["row"], r["result"], r["created"], r["target_id"]) for r in self.journal()],
                         [(1, "running", True, repo["id"])])
        self.stack.release_pushes()

        # Without --resume the repository at the path blocks the row; with it, the row would run.
        status, out, err = self.run_import_flags(rows, "--dry-run")
        self.assertEqual(status, 1, out)
        self.assertIn("目标仓库 kill/two 已存在", out)
        status, out, err = self.run_import_flags(rows, "--dry-run", "--resume")
        self.assertEqual(status, 0, out)
        self.assertIn("由上次未完成的任务创建（运行日志记录），导入时将先删除再重新迁移", out)
        self.assertIn("预检查结束，总任务数：1，通过：0，提醒：1，阻塞：0，跳过：0", out)
        self.assertEqual(self.stack.pelmar_requests("RemoveProject"), [])

        status, out, err = self.run_import_flags(rows, "--resume")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.startswith(
            self.head + L.info("运行日志记录目标仓库 [kill/two] 由上次未完成的任务创建，先删除再重新迁移") +
            L.task_start("res/two", "kill/two")), out)
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        (removed,) = self.stack.pelmar_requests("RemoveProject")
        self.assertEqual(removed["path"].split("/")[4], str(repo["id"]))
        self.assertSameRefs("res/two", ORG_PATH + "/kill/two")
        self.assertWorkdirEmpty()
        self.assertEqual(self.leftover_processes(), [])

if __name__ == "__main__":
    import unittest

    unittest.main()
