"""`import --run --dry-run` end to end: every row is checked with read-only requests only, one
table and one summary line are printed, and nothing is written at either stand-in or in the
working directory.
"""

import json
import os
import unittest

from stack import ORG_ID, ORG_PATH, ImportRunCase, Lines as L, run_cli, write_csv

GITLAB = {
    "version": "16.11.2-ee",
    "users": [
        {"id": 1, "username": "root", "name": "Administrator", "admin": True},
        {"id": 2, "username": "alice", "name": "Alice"},
        {"id": 3, "username": "zed", "name": "Zed"},
    ],
}
GOOD = {
    "path": "acme/good", "id": 401, "visibility": "private", "default_branch": "main",
    "git": {"branches": {"main": 2, "develop": 1}, "tags": ["v1.0"]},
    "members": [{"username": "alice", "access_level": 30}],
    "hooks": [{"id": 41, "url": "https://ci.example.com/hook", "push_events": True}],
    "protected_branches": [{"name": "main", "push": [40], "merge": [30]}],
}
TAKEN = {"path": "acme/taken", "id": 402, "git": {"branches": {"main": 1}}}
UNMAPPED = {
    "path": "acme/unmapped", "id": 403, "git": {"branches": {"main": 1}},
    "members": [{"username": "alice", "access_level": 40}, {"username": "zed", "access_level": 30}],
}
# GitLab reports a repository far larger than any disk.
HUGE = {"path": "acme/huge", "id": 404, "git": {"branches": {"main": 1}}, "repository_size": 2 ** 62}

# Every record of a project list has as many fields as the first: an empty visibility column.
ROWS = [
    ["acme/good", "grp/good", ""],
    ["acme/missing", "grp/missing", ""],
    ["acme/taken", "grp/taken", ""],
    ["acme/unmapped", "grp/unmapped", ""],
    ["acme/good", "grp/badvis", "private"],
]


class DryRun(ImportRunCase):
    PROJECTS = [GOOD, TAKEN, UNMAPPED, HUGE]
    GITLAB = GITLAB

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": "grp/taken"}]})
        cls.target_before = sorted(r["pathWithNamespace"] for r in cls.stack.pelmar_state()["repos"])

    def dry_run(self, rows, *extra):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()
        write_csv(os.path.join(self.cwd, "projects.csv"), rows)
        write_csv(os.path.join(self.cwd, "users.csv"), [["alice", "u-alice"]])
        self.stack.write_config(self.home, workdir=self.workdir)
        return run_cli("import", "--run", "--dry-run", *extra, home=self.home, cwd=self.cwd,
                       env=self.stack.cli_env())

    def assertNothingWritten(self):
        for request in self.stack.pelmar_requests():
            self.assertIn(request["action"], ("GetPelmarOrganization", "GetRepository"), request)
        for request in self.stack.gitlab_requests():
            self.assertEqual(request["method"], "GET", request)
        after = sorted(r["pathWithNamespace"] for r in self.stack.pelmar_state()["repos"])
        self.assertEqual(after, self.target_before)
        self.assertFalse(os.path.exists(self.workdir), "the dry run made the working directory")

    def test_each_kind_of_row_gets_its_verdict(self):
        status, out, err = self.dry_run(ROWS, "--report", "dry.json")
        self.assertEqual(status, 1, err)
        self.assertNothingWritten()

        with open(os.path.join(self.cwd, "dry.json"), encoding="utf-8") as f:
            records = {r["target"]: r for r in json.load(f)}
        self.assertEqual({t: r["result"] for t, r in records.items()}, {
            "grp/good": "succeeded", "grp/missing": "blocked", "grp/taken": "blocked",
            "grp/unmapped": "succeeded", "grp/badvis": "blocked"})
        self.assertEqual(records["grp/good"]["reason"], "")
        self.assertIn("来源项目无法访问", records["grp/missing"]["reason"])
        self.assertEqual(records["grp/taken"]["reason"], "目标仓库 grp/taken 已存在")
        self.assertEqual(records["grp/unmapped"]["reason"], "用户映射中缺少 1 个成员的账号，这些成员将不会迁移：zed")
        self.assertEqual(records["grp/unmapped"]["members_skipped"], [{"name": "zed", "reason": "no mapping"}])
        self.assertEqual(records["grp/badvis"]["reason"], "仓库可见性 private 无效，须为整数（0 为私有）")
        good = records["grp/good"]
        self.assertEqual((good["branches"], good["tags"], good["members_added"], good["webhooks"],
                          good["protected_branches"]), (2, 1, 1, 1, 1))

        # One table, then one summary line; the target client's own failure lines stay out.
        table = [line for line in out.splitlines() if line.startswith(("+", "|"))]
        verdicts = {}
        for line in table:
            cells = [c.strip() for c in line.strip("|").split("|")]
            if len(cells) == 5 and cells[1].startswith("grp/"):
                verdicts[cells[1]] = cells[2]
        self.assertEqual(verdicts, {"grp/good": "通过", "grp/missing": "阻塞", "grp/taken": "阻塞",
                                    "grp/unmapped": "提醒", "grp/badvis": "阻塞"})
        self.assertTrue(out.endswith(L.warning("预检查结束，总任务数：5，通过：1，提醒：1，阻塞：3")), out)
        self.assertNotIn("调用 Pelmar", out)
        self.assertNotIn("任务开始", out)

    def test_every_row_passing_exits_zero(self):
        status, out, err = self.dry_run([["acme/good", "grp/good"]])
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith(L.success("预检查结束，总任务数：1，通过：1，提醒：0，阻塞：0")), out)
        self.assertNothingWritten()

    def test_repository_larger_than_the_free_space_is_blocked(self):
        status, out, err = self.dry_run([["acme/huge", "grp/huge"]], "--report", "huge.json")
        self.assertEqual(status, 1, err)
        with open(os.path.join(self.cwd, "huge.json"), encoding="utf-8") as f:
            (record,) = json.load(f)
        self.assertEqual(record["result"], "blocked")
        self.assertRegex(record["reason"], r"^工作目录可用空间 \S+ \S+ 小于来源仓库大小 4\.0 EiB$")
        self.assertNothingWritten()


if __name__ == "__main__":
    unittest.main()
