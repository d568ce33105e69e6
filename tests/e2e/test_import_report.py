"""`import --run --report FILE` end to end, and the check after the copy: a target git server
that accepts a push and then silently drops a tag fails the task and the target is rolled back.

One stack for the class; each test runs the import into its own target paths.
"""

import csv
import io
import json
import os
import unittest

from stack import ORG_PATH, USER_MAP, ImportRunCase, Lines as L, run_cli, write_csv

GITLAB = {
    "version": "16.11.2-ee",
    "users": [
        {"id": 1, "username": "root", "name": "Administrator", "admin": True},
        {"id": 2, "username": "alice", "name": "Alice"},
        {"id": 3, "username": "zed", "name": "Zed"},
        {"id": 4, "username": "mallory", "name": "Mallory"},
    ],
}
APP = {
    "path": "acme/app", "id": 301, "visibility": "private", "default_branch": "main",
    "git": {"branches": {"main": 2, "develop": 1}, "tags": ["v1.0"]},
    # alice is mapped and known, zed has no mapping, mallory is mapped to an id the target does
    # not know; they sit at different levels so that each one is its own member call.
    "members": [{"username": "alice", "access_level": 30}, {"username": "zed", "access_level": 30},
                {"username": "mallory", "access_level": 40}],
    "hooks": [{"id": 31, "url": "https://ci.example.com/hook", "push_events": True}],
    "protected_branches": [{"name": "main", "push": [40], "merge": [30]}],
}
LOSSY = {
    "path": "acme/lossy", "id": 302, "visibility": "private", "default_branch": "main",
    "git": {"branches": {"main": 1}, "tags": ["v1", "v2"]},
}
USERS = USER_MAP + [["mallory", "u-mallory"]]


class ReportRun(ImportRunCase):
    PROJECTS = [APP, LOSSY]
    GITLAB = GITLAB

    def run_with_report(self, rows, report, extra=()):
        write_csv(os.path.join(self.cwd, "projects.csv"), rows)
        write_csv(os.path.join(self.cwd, "users.csv"), USERS)
        self.stack.write_config(self.home, workdir=self.workdir)
        return run_cli("import", "--run", "--report", report, *extra, home=self.home, cwd=self.cwd,
                       env=self.stack.cli_env())

    def test_mixed_run_json_report_and_dropped_tag(self):
        self.stack.pelmar_reset()
        # An earlier run copied the first row, so that --resume skips it.
        status, out, err = self.run_import([["acme/app", "json/first"]])
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        status, out, err = self.run_with_report(
            [["acme/app", "json/first"], ["acme/app", "json/app"], ["acme/lossy", "json/drop-tag-lossy"]],
            "report.json", extra=("--resume",))
        self.assertEqual(status, 0, err)
        self.assertIn(L.info("运行日志记录该任务已成功，跳过 [ acme/app -> json/first ]"), out)

        # The lossy target accepted the push and lost its first tag: the task fails with one line
        # naming the number of differing refs and the first of them, and the target is removed.
        lossy = ORG_PATH + "/json/drop-tag-lossy"
        url = self.stack.target_url(lossy)
        self.assertIn(L.failed("校验目标 %s 失败，1 个分支或标签与来源不一致：refs/tags/v1（目标缺失）" % url), out)
        self.assertIn("Git数据迁移失败，终止迁移并尝试回滚", out)
        self.assertIn(L.task_blocked("acme/lossy", "json/drop-tag-lossy"), out)
        self.assertIsNone(self.stack.pelmar_repo(lossy))
        self.assertFalse(os.path.exists(self.stack.target_dir(lossy)))
        self.assertIn(L.summary(3, ["acme/lossy"]), out)
        self.assertWorkdirEmpty()

        with open(os.path.join(self.cwd, "report.json"), encoding="utf-8") as f:
            records = json.load(f)
        for record in records:
            self.assertIsInstance(record.pop("seconds"), (int, float))
        self.assertEqual(records, [
            {"row": 1, "source": "acme/app", "target": "json/first", "result": "skipped", "failed_job": "",
             "reason": "", "branches": 0, "tags": 0, "branches_verified": 0, "tags_verified": 0,
             "members_added": 0, "members_skipped": [], "webhooks": 0, "protected_branches": 0,
             "lfs_objects": 0, "lfs_bytes": 0},
            {"row": 2, "source": "acme/app", "target": "json/app", "result": "succeeded", "failed_job": "",
             "reason": "", "branches": 2, "tags": 1, "branches_verified": 2, "tags_verified": 1,
             "members_added": 1,
             "members_skipped": [{"name": "zed", "reason": "no mapping"},
                                 {"name": "mallory", "reason": "unknown at target"}],
             "webhooks": 1, "protected_branches": 1, "lfs_objects": 0, "lfs_bytes": 0},
            {"row": 3, "source": "acme/lossy", "target": "json/drop-tag-lossy", "result": "failed",
             "failed_job": "repository", "reason": "1 个分支或标签与来源不一致：refs/tags/v1（目标缺失）",
             "branches": 1, "tags": 2, "branches_verified": 1, "tags_verified": 1, "members_added": 0,
             "members_skipped": [], "webhooks": 0, "protected_branches": 0, "lfs_objects": 0, "lfs_bytes": 0},
        ])
        # The good target holds exactly the source's refs.
        self.assertSameRefs("acme/app", ORG_PATH + "/json/app")

    def test_csv_report(self):
        self.stack.pelmar_reset()
        os.makedirs(os.path.join(self.cwd, "out"), exist_ok=True)
        status, out, err = self.run_with_report([["acme/app", "csv/app"], ["acme/missing", "csv/missing"]],
                                                "out/report.csv")
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.cwd, "out", "report.csv"), encoding="utf-8", newline="") as f:
            rows = list(csv.reader(io.StringIO(f.read())))
        self.assertEqual(rows[0], ["row", "source", "target", "result", "failed_job", "reason", "branches", "tags",
                                   "branches_verified", "tags_verified", "members_added", "members_skipped",
                                   "webhooks", "protected_branches", "lfs_objects", "lfs_bytes", "seconds"])
        self.assertEqual(len(rows), 3)
        for row in rows[1:]:
            float(row.pop())  # seconds
        self.assertEqual(rows[1], ["1", "acme/app", "csv/app", "succeeded", "", "", "2", "1", "2", "1", "1",
                                   "zed: no mapping; mallory: unknown at target", "1", "1", "0", "0"])
        self.assertEqual(rows[2][:5], ["2", "acme/missing", "csv/missing", "failed", "project"])
        self.assertIn("acme/missing", rows[2][5])
        self.assertEqual(rows[2][6:], ["0"] * 5 + ["", "0", "0", "0", "0"])

    def test_unknown_report_format_stops_before_the_run(self):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()
        status, out, err = self.run_with_report([["acme/app", "txt/app"]], "report.txt")
        self.assertEqual(status, 1)
        self.assertEqual(out, self.head + L.failed("报告文件 report.txt 的格式无法识别，仅支持扩展名 .csv、.json 或 .html"))
        self.assertEqual(self.stack.pelmar_requests(), [])
        self.assertEqual(self.stack.gitlab_requests(), [])
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "report.txt")))


if __name__ == "__main__":
    unittest.main()
