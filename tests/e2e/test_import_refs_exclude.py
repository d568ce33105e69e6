"""import.refs.exclude: the refs it names stay out of the copy, the check, the sync and the dry
run's counts; the target's own refs under those names are never touched."""

import json
import os
import unittest

from stack import ORG_PATH, ImportRunCase, git, refs_of

TOOLS = {"path": "grp/tools", "id": 401, "default_branch": "main",
         "git": {"branches": {"main": 2, "keep": 1, "archive/old": 1, "archive/deep/x": 1},
                 "tags": ["v1", "nightly-1", "nightly-2/x"]}}
EXCLUDE = {"refs": {"exclude": ["refs/heads/archive/**", "refs/tags/nightly-*"]}}
# `*` stops at a slash, `**` does not.
LEFT_OUT = {"refs/heads/archive/old", "refs/heads/archive/deep/x", "refs/tags/nightly-1"}


class RefsExcludeTest(ImportRunCase):
    PROJECTS = [TOOLS]

    def setUp(self):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()

    def report(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_copy_then_sync_leave_the_excluded_refs_alone(self):
        s = self.stack
        rows = [[s.source_url("grp/tools"), "ex/tools", ""]]
        target = ORG_PATH + "/ex/tools"
        report = os.path.join(self.tmp, "copy.json")
        status, out, err = self.run_import(rows, platform="common", extra_import=EXCLUDE, args=("--report", report))
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("按配置 import.refs.exclude 排除 3 个分支或标签", out)
        source = refs_of(s.source_dir("grp/tools"))
        self.assertEqual(refs_of(s.target_dir(target)), {k: v for k, v in source.items() if k not in LEFT_OUT})
        row = self.report(report)[0]
        self.assertEqual((row["result"], row["refs_excluded"], row["branches"], row["tags"]), ("succeeded", 3, 2, 2))

        # At the source a new excluded branch appears and main moves; at the target someone keeps a
        # branch of their own under an excluded name. The sync carries main and touches neither.
        src_dir, dst_dir = s.source_dir("grp/tools"), s.target_dir(target)
        keep = source["refs/heads/keep"]
        self.addCleanup(git, "--git-dir", src_dir, "update-ref", "refs/heads/main", source["refs/heads/main"])
        self.addCleanup(git, "--git-dir", src_dir, "update-ref", "-d", "refs/heads/archive/new")
        git("--git-dir", src_dir, "update-ref", "refs/heads/archive/new", source["refs/heads/main"])
        git("--git-dir", src_dir, "update-ref", "refs/heads/main", keep)
        git("--git-dir", dst_dir, "update-ref", "refs/heads/archive/target-only", keep)
        report = os.path.join(self.tmp, "sync.json")
        status, out, err = self.run_import(rows, platform="common", extra_import=EXCLUDE,
                                           args=("--sync", "--report", report))
        self.assertEqual((status, err), (0, ""), out)
        at_target = refs_of(dst_dir)
        self.assertEqual(at_target["refs/heads/main"], keep)
        self.assertEqual(at_target["refs/heads/archive/target-only"], keep)
        self.assertNotIn("refs/heads/archive/new", at_target)
        row = self.report(report)[0]
        self.assertEqual((row["result"], row["conflicts"], row["refs_excluded"], row["refs_updated"]),
                         ("succeeded", [], 4, 1))

    def test_dry_run_counts_and_a_bad_pattern(self):
        s = self.stack
        rows = [[s.source_url("grp/tools"), "dry/tools", ""]]
        report = os.path.join(self.tmp, "dry.json")
        status, out, err = self.run_import(rows, platform="common", extra_import=EXCLUDE,
                                           args=("--dry-run", "--report", report))
        self.assertEqual((status, err), (0, ""), out)
        row = self.report(report)[0]
        self.assertEqual((row["result"], row["refs_excluded"], row["branches"], row["tags"]), ("succeeded", 3, 2, 2))

        bad = {"refs": {"exclude": ["heads/archive/*"]}}
        status, out, err = self.run_import(rows, platform="common", extra_import=bad)
        self.assertIn("配置文件中 import.refs.exclude 无效：ref pattern \"heads/archive/*\" must start with refs/", out)
        self.assertEqual(s.pelmar_requests("CreateProject"), [])


if __name__ == "__main__":
    unittest.main()
