"""The cutover: `import --run --sync` tops up repositories that an earlier run copied while people
keep working at the source, never overwrites what changed on the target, keeps mirrors, freezes
(archives) the GitLab source around the final sync and releases it again."""

import json
import os
import signal
import subprocess
import time

from harness import CLI
from stack import GITLAB_TOKEN, ORG_ID, ORG_PATH, ImportRunCase, git, refs_of, write_csv

APP = {"path": "cut/app", "id": 601, "default_branch": "main",
       "members": [{"username": "bob", "access_level": 30}],
       "hooks": [{"url": "https://ci.example.com/hook", "push_events": True}],
       "git": {"branches": {"main": 2, "dev": 1, "old": 1, "rewrite": 2}, "tags": ["v1"]}}
LIB = {"path": "cut/lib", "id": 602, "default_branch": "main", "git": {"branches": {"main": 1}, "tags": ["r1"]}}
HELD = {"path": "cut/held", "id": 603, "default_branch": "main", "git": {"branches": {"main": 1, "side": 1}}}
FOREIGN = {"path": "cut/foreign", "id": 604, "default_branch": "main", "git": {"branches": {"main": 1}}}

ROWS = [["cut/app", "cut/app"], ["cut/lib", "cut/lib"]]


def commit_on(directory, parent, text):
    """A new commit in a bare repository, on top of parent (None: a new root); returns its id."""
    gd = ("--git-dir", directory)
    blob = git(*gd, "hash-object", "-w", "--stdin", input=text.encode()).strip()
    tree = git(*gd, "mktree", input=("100644 blob %s\tREADME.md\n" % blob).encode()).strip()
    args = [*gd, "commit-tree", tree, "-m", text]
    if parent:
        args += ["-p", parent]
    return git(*args).strip()


class ImportSyncTest(ImportRunCase):
    PROJECTS = [APP, LIB, HELD, FOREIGN]
    THROTTLE = True

    def setUp(self):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()
        # Each test starts with writable sources, whatever an earlier one froze.
        for project in self.PROJECTS:
            self.stack.gitlab_control("POST", "/api/v4/projects/%d/unarchive?private_token=%s" % (
                project["id"], GITLAB_TOKEN), {})

    def tearDown(self):
        self.stack.release_pushes()

    # ------------------------------------------------------------------ helpers

    def journal(self):
        path = os.path.join(self.workdir, ".pelmar-cli", "journal.jsonl")
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def last_line(self, target):
        return [r for r in self.journal() if r["target"] == target and r["result"] != "running"][-1]

    def source_dir(self, path):
        return self.stack.source_dir(path)

    def target_full(self, path):
        return ORG_PATH + "/" + path

    def gitlab_project(self, project_id):
        return self.stack.gitlab_control("GET", "/api/v4/projects/%d?private_token=%s" % (project_id, GITLAB_TOKEN))

    def sync(self, rows=ROWS, *flags, env=None):
        return self.run_import(rows, args=("--sync",) + flags, env=env)

    # ------------------------------------------------------------------ the cutover, step by step

    def test_cutover(self):
        status, out, err = self.run_import(ROWS, args=("--keep-mirrors",))
        self.assertEqual(status, 0, out + err)
        app = self.target_full("cut/app")
        self.assertEqual(self.stack.ls_remote(app), self.stack.source_refs["cut/app"])
        mirror = os.path.join(self.workdir, "cut", "app")
        self.assertTrue(os.path.isfile(os.path.join(mirror, "HEAD")), "the mirror was not kept")
        self.assertGreater(self.last_line("cut/app")["mirror_bytes"], 0)
        hooks_before = len(self.stack.pelmar_repo(app)["webhooks"])

        # People keep working at the source: new commits, a new tag, a deleted and a rewritten branch.
        src = self.source_dir("cut/app")
        refs = refs_of(src)
        main = commit_on(src, refs["refs/heads/main"], "main moves on\n")
        git("--git-dir", src, "update-ref", "refs/heads/main", main)
        git("--git-dir", src, "tag", "v2", main)
        git("--git-dir", src, "update-ref", "-d", "refs/heads/old")
        rewritten = commit_on(src, None, "rewritten history\n")
        git("--git-dir", src, "update-ref", "refs/heads/rewrite", rewritten)
        # Someone pushes to the target's dev meanwhile.
        tgt = self.stack.target_dir(app)
        target_dev = commit_on(tgt, refs_of(tgt)["refs/heads/dev"], "work done on the target\n")
        git("--git-dir", tgt, "update-ref", "refs/heads/dev", target_dev)
        # And GitLab gains a webhook and a member.
        self.stack.gitlab_control("POST", "/_control/seed", {"projects": [{
            "path": "cut/app", "hooks": [{"url": "https://deploy.example.com/hook", "push_events": True}],
            "members": [{"username": "carol", "access_level": 40}]}]})

        status, out, err = self.sync(ROWS, "--keep-mirrors")
        source_now = refs_of(src)
        target_now = self.stack.ls_remote(app)
        expected = dict(source_now, **{"refs/heads/dev": target_dev})
        self.assertEqual(target_now, expected, out + err)
        self.assertIn("refs/heads/dev", out)
        line = self.last_line("cut/app")
        self.assertEqual((line["result"], line["failed_job"]), ("failed", "sync"))
        self.assertTrue(line["synced"])
        self.assertEqual((line["refs_created"], line["refs_updated"], line["refs_deleted"]), (1, 2, 1))
        self.assertEqual(line["conflicts"], ["refs/heads/dev"])
        self.assertGreater(line["bytes_pushed"], 0)
        self.assertIn("仓库 [cut/lib] 已是最新，无需同步", out)
        self.assertEqual(self.last_line("cut/lib")["result"], "succeeded")
        repo = self.stack.pelmar_repo(app)
        self.assertEqual(len(repo["webhooks"]), hooks_before + 1, "only the new webhook is added")
        self.assertIn("u-carol", json.dumps(repo["members"]))

        # A second sync changes nothing and clones nothing: only ref listings reach git.
        path, log = self.logging_git()
        status, out, err = self.sync(ROWS, "--keep-mirrors", env={"PATH": path})
        self.assertEqual(self.stack.ls_remote(app), expected)
        with open(log, encoding="utf-8", errors="replace") as f:
            runs = [line.split("\0") for line in f.read().splitlines() if line]
        verbs = {run[0] for run in runs if run and run[0] != "git-lfs"}
        self.assertNotIn("clone", verbs)
        self.assertNotIn("fetch", verbs)
        self.assertNotIn("push", verbs)
        self.assertEqual(len(self.stack.pelmar_repo(app)["webhooks"]), hooks_before + 1, "nothing added twice")

        # The target's dev is put back as the source has it: the final sync, with the source frozen.
        git("--git-dir", tgt, "update-ref", "refs/heads/dev", source_now["refs/heads/dev"])
        status, out, err = self.sync(ROWS, "--keep-mirrors", "--freeze-source")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(self.stack.ls_remote(app), source_now)
        self.assertTrue(self.gitlab_project(601)["archived"])
        self.assertEqual(self.last_line("cut/app")["source_frozen"], "frozen")
        # An archived project takes no pushes.
        refused = subprocess.run(["git", "--git-dir", src, "push", self.stack.source_url("cut/app"), "HEAD:refs/heads/x"],
                                 capture_output=True, env=dict(os.environ, **self.stack.cli_env()))
        self.assertNotEqual(refused.returncode, 0)

        # --unfreeze-source releases it and moves no data.
        status, out, err = self.run_import(ROWS, args=("--unfreeze-source",))
        self.assertEqual(status, 0, out + err)
        self.assertFalse(self.gitlab_project(601)["archived"])

        # A frozen sync that fails (a conflict) releases the source again.
        main_target = commit_on(tgt, source_now["refs/heads/main"], "another target change\n")
        git("--git-dir", tgt, "update-ref", "refs/heads/main", main_target)
        status, out, err = self.sync(ROWS, "--freeze-source")
        self.assertFalse(self.gitlab_project(601)["archived"], out)
        self.assertIn("已取消归档 GitLab 项目 cut/app", out)
        self.assertEqual(self.last_line("cut/app")["source_frozen"], "unfrozen")

    def test_dry_run_tells_what_a_sync_would_do(self):
        rows = [["cut/lib", "cut/dry"]]
        status, out, err = self.run_import(rows)
        self.assertEqual(status, 0, out + err)
        src = self.source_dir("cut/lib")
        tip = commit_on(src, refs_of(src)["refs/heads/main"], "dry run sees me\n")
        git("--git-dir", src, "update-ref", "refs/heads/main", tip)
        try:
            report = os.path.join(self.tmp, "dry.json")
            status, out, err = self.run_import(rows, args=("--sync", "--dry-run", "--freeze-source", "--report", report))
            with open(report, encoding="utf-8") as f:
                row = json.load(f)[0]
            self.assertIn("将增量同步：新建 0 个、更新 1 个、删除 0 个分支或标签", row["reason"])
            self.assertIn("将先归档（冻结）GitLab 源项目", row["reason"])
            self.assertEqual((row["synced"], row["refs_updated"], row["conflicts"]), (True, 1, []))
            # Nothing moved.
            self.assertNotEqual(self.stack.ls_remote(self.target_full("cut/dry"))["refs/heads/main"], tip)
            self.assertFalse(self.gitlab_project(602)["archived"])
        finally:
            git("--git-dir", src, "update-ref", "refs/heads/main", refs_of(src)["refs/heads/main"] + "~1")
            self.stack.source_refs["cut/lib"] = refs_of(src)

    def test_interrupted_sync_leaves_the_target_whole_and_resumes(self):
        rows = [["cut/lib", "cut/int-lib"], ["cut/held", "cut/int-held"]]
        status, out, err = self.run_import(rows)
        self.assertEqual(status, 0, out + err)
        held = self.target_full("cut/int-held")
        before = self.stack.ls_remote(held)
        src = self.source_dir("cut/held")
        refs = refs_of(src)
        for branch in ("main", "side"):
            tip = commit_on(src, refs["refs/heads/" + branch], "%s moves\n" % branch)
            git("--git-dir", src, "update-ref", "refs/heads/" + branch, tip)
        after = refs_of(src)

        self.stack.hold_pushes("int-held")
        write_csv(os.path.join(self.cwd, "projects.csv"), rows)
        env = dict(os.environ, HOME=self.home, **self.stack.cli_env())
        proc = subprocess.Popen([CLI, "import", "--run", "--sync"], cwd=self.cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 300
        while not self.stack.push_held():
            self.assertIsNone(proc.poll(), "the run ended before its push was held")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)
        self.stack.release_pushes()
        proc.communicate(timeout=120)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(self.stack.ls_remote(held), (before, after), "the target was left half synced")
        self.assertNotEqual(self.last_line("cut/int-held")["result"], "succeeded")

        status, out, err = self.run_import(rows, args=("--sync", "--resume"))
        self.assertEqual(status, 0, out + err)
        self.assertIn("运行日志记录该任务已成功，跳过 [ cut/lib -> cut/int-lib ]", out)
        self.assertEqual(self.stack.ls_remote(held), after)

    def test_a_server_without_atomic_pushes_gets_the_refs_one_by_one(self):
        rows = [["cut/held", "cut/one-by-one"]]
        status, out, err = self.run_import(rows)
        self.assertEqual(status, 0, out + err)
        full = self.target_full("cut/one-by-one")
        tgt = self.stack.target_dir(full)
        git("--git-dir", tgt, "config", "receive.advertiseAtomic", "false")
        # The target refuses one branch, and takes the other.
        hook = os.path.join(tgt, "hooks", "update")
        with open(hook, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\n[ "$1" = refs/heads/side ] && { echo "side is locked" >&2; exit 1; }\nexit 0\n')
        os.chmod(hook, 0o755)
        src = self.source_dir("cut/held")
        refs = refs_of(src)
        for branch in ("main", "side"):
            git("--git-dir", src, "update-ref", "refs/heads/" + branch,
                commit_on(src, refs["refs/heads/" + branch], "%s once more\n" % branch))
        report = os.path.join(self.tmp, "one-by-one.json")
        status, out, err = self.run_import(rows, args=("--sync", "--report", report))
        self.assertIn("不支持原子推送，逐个更新分支和标签", out)
        now = self.stack.ls_remote(full)
        self.assertEqual(now["refs/heads/main"], refs_of(src)["refs/heads/main"])
        self.assertEqual(now["refs/heads/side"], refs["refs/heads/side"])
        with open(report, encoding="utf-8") as f:
            row = json.load(f)[0]
        self.assertEqual((row["result"], row["refs_applied"]), ("failed", ["refs/heads/main"]))
        self.stack.source_refs["cut/held"] = refs_of(src)

    def test_a_repository_the_tool_did_not_make_is_never_touched(self):
        # (description, journal line or None): the path holds a repository made by someone else.
        cases = [
            ("no journal record", None),
            ("recorded with another id", {"row": 1, "source": "cut/foreign", "result": "succeeded",
                                          "failed_job": "", "reason": "", "created": True, "rolled_back": False,
                                          "target_id": 987654, "verified_refs": {}}),
        ]
        for index, (name, line) in enumerate(cases):
            with self.subTest(name):
                target = "cut/foreign-%d" % index
                seeded = self.stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": target}]})["repos"][0]
                journal_dir = os.path.join(self.workdir, ".pelmar-cli")
                os.makedirs(journal_dir, exist_ok=True)
                journal = os.path.join(self.tmp, "foreign-%d.jsonl" % index)
                with open(journal, "w", encoding="utf-8") as f:
                    if line:
                        f.write(json.dumps(dict(line, target=target)) + "\n")
                status, out, err = self.run_import([["cut/foreign", target]], args=("--sync", "--journal", journal))
                repo = self.stack.pelmar_repo(self.target_full(target))
                self.assertEqual(repo["id"], seeded)
                self.assertEqual(repo["refs"], {}, "a foreign repository was written to")
                with open(journal, encoding="utf-8") as f:
                    last = [json.loads(x) for x in f if x.strip()][-1]
                self.assertEqual(last["result"], "failed", out)
                self.assertEqual(last["failed_job"], "project")


if __name__ == "__main__":
    import unittest

    unittest.main()
