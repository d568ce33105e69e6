"""Planning a migration end to end: the dry run's inventory in its report, `--order size` (largest
repositories first, by the source's sizes or an earlier dry run's report) and `--inherited-members`
(members a project has through its groups and the groups it is shared with).
"""

import csv
import io
import json
import os
import shutil
import unittest

from stack import ORG_PATH, ImportRunCase, Lines as L, git, run_cli, to_yaml, write_csv

GITLAB = {
    "version": "16.11.2-ee",
    "users": [
        {"id": 1, "username": "root", "name": "Administrator", "admin": True},
        {"id": 2, "username": "alice", "name": "Alice"},
        {"id": 3, "username": "gina", "name": "Gina"},
        {"id": 4, "username": "sam", "name": "Sam"},
        {"id": 5, "username": "zed", "name": "Zed"},
    ],
    "groups": [
        {"path": "team", "id": 30, "members": [{"username": "gina", "access_level": 40},
                                               {"username": "alice", "access_level": 20}]},
        {"path": "qa", "id": 31, "members": [{"username": "sam", "access_level": 40}]},
        {"path": "solo", "id": 32},
        {"path": "sized", "id": 33},
    ],
}
# Own members alice (also a Reporter of the group: her own Developer level stands) and zed
# (unmapped); gina through the group; sam through the shared group, capped at Developer.
APP = {
    "path": "team/app", "id": 501, "archived": True, "last_activity_at": "2024-11-02T17:41:12.012Z",
    "repository_size": 5000, "lfs_objects_size": 100,
    "git": {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]},
    "members": [{"username": "alice", "access_level": 30}, {"username": "zed", "access_level": 30}],
    "shared_with": [{"group": "qa", "access_level": 30}],
    "hooks": [{"id": 51, "url": "https://ci.example.com/hook", "push_events": True}],
    "protected_branches": [{"name": "main", "push": [40], "merge": [30]}],
}
PLAIN = {"path": "solo/plain", "id": 502, "repository_size": 20, "git": {"branches": {"main": 1}},
         "members": [{"username": "alice", "access_level": 40}]}
SMALL = {"path": "sized/small", "id": 511, "repository_size": 10, "git": {"branches": {"main": 1}}}
BIG = {"path": "sized/big", "id": 512, "repository_size": 9000, "git": {"branches": {"main": 1}}}
MID = {"path": "sized/mid", "id": 513, "repository_size": 500, "lfs_objects_size": 4000,
       "git": {"branches": {"main": 1}}}
EXTRA = {"path": "sized/extra", "id": 514, "repository_size": 7, "git": {"branches": {"main": 1}}}

# Target ids the organisation of the stand-in knows.
USERS = [["alice", "u-alice"], ["gina", "u-carol"], ["sam", "u-dave"]]
INHERITED_LINE = L.info("[team/app] 另有 2 个成员经由群组获得访问权限，未启用 --inherited-members，这些成员不会迁移")


def read_report(path):
    with open(path, encoding="utf-8") as f:
        if path.endswith(".json"):
            return {r["target"]: r for r in json.load(f)}
        return {r["target"]: r for r in csv.DictReader(io.StringIO(f.read()))}


def started(out):
    """The targets of the tasks in the order they started."""
    marker = "+ + + 开始迁移 [ "
    return [line.split(" -> ", 1)[1].split(" ]", 1)[0] for line in out.splitlines() if marker in line]


class Plan(ImportRunCase):
    PROJECTS = [APP, PLAIN, SMALL, BIG, MID, EXTRA]
    GITLAB = GITLAB

    def cli(self, rows, *args, **config):
        write_csv(os.path.join(self.cwd, "projects.csv"), rows)
        write_csv(os.path.join(self.cwd, "users.csv"), USERS)
        config.setdefault("workdir", self.workdir)
        self.stack.write_config(self.home, **config)
        return run_cli("import", "--run", *args, home=self.home, cwd=self.cwd, env=self.stack.cli_env())

    # ------------------------------------------------------------------ inventory

    def test_dry_run_report_carries_the_inventory(self):
        rows = [["team/app", "inv/app"], ["solo/plain", "inv/plain"]]
        for name in ("inv.csv", "inv.json"):
            with self.subTest(name):
                status, out, err = self.cli(rows, "--dry-run", "--report", name)
                self.assertEqual(status, 0, err)
                # Said once, for the row with inherited members only, before the table.
                self.assertEqual(out.count(INHERITED_LINE), 1, out)
                self.assertLess(out.index(INHERITED_LINE), out.index("+--"))
                self.assertNotIn("[solo/plain] 另有", out)
                records = read_report(os.path.join(self.cwd, name))
                app, plain = records["inv/app"], records["inv/plain"]
                text = name.endswith(".csv")
                want = {"repository_size": 5000, "lfs_size": 100, "last_activity": "2024-11-02T17:41:12.012Z",
                        "archived": True, "members_own": 2, "members_inherited": 2, "inherited_not_carried": 2,
                        "branches": 2, "tags": 1, "webhooks": 1, "protected_branches": 1, "members_added": 1}
                if text:
                    want = {k: ("true" if v is True else str(v)) for k, v in want.items()}
                self.assertEqual({k: app[k] for k in want}, want)
                self.assertEqual((plain["members_inherited"], plain["inherited_not_carried"]),
                                 ("0", "0") if text else (0, 0))
                self.assertEqual(plain["archived"], "false" if text else False)

        # With the choice the inherited members count as carried, and the line is gone.
        status, out, err = self.cli(rows, "--dry-run", "--inherited-members", "--report", "with.json")
        self.assertEqual(status, 0, err)
        self.assertNotIn("另有", out)
        app = read_report(os.path.join(self.cwd, "with.json"))["inv/app"]
        self.assertEqual((app["members_inherited"], app["inherited_not_carried"], app["members_added"]), (2, 0, 3))

    def test_dry_run_of_a_local_source_measures_it_on_disk(self):
        local = os.path.join(self.tmp, "checkout", "plain")
        shutil.rmtree(local, ignore_errors=True)
        git("clone", "-q", self.stack.source_dir("solo/plain"), local)
        lfs_dir = os.path.join(local, ".git", "lfs", "objects", "aa", "bb")
        os.makedirs(lfs_dir)
        with open(os.path.join(lfs_dir, "aabb"), "wb") as f:
            f.write(b"x" * 3000)
        on_disk = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(os.path.join(local, ".git"))
                      for n in names if not os.path.islink(os.path.join(d, n)))
        for name in ("local.csv", "local.json"):
            with self.subTest(name):
                status, out, err = self.cli([[local, "inv/local"]], "--dry-run", "--report", name, platform="local")
                self.assertEqual(status, 0, err)
                record = read_report(os.path.join(self.cwd, name))["inv/local"]
                fields = ("repository_size", "lfs_size", "last_activity", "archived", "members_own",
                          "members_inherited", "inherited_not_carried", "branches")
                if name.endswith(".csv"):
                    want = (str(on_disk - 3000), "3000", "2023-11-14T22:13:20.000Z", "", "", "", "", "1")
                else:
                    want = (on_disk - 3000, 3000, "2023-11-14T22:13:20.000Z", None, None, None, None, 1)
                self.assertEqual(tuple(record[f] for f in fields), want)

    def test_real_run_report_keeps_its_columns(self):
        status, out, err = self.cli([["solo/plain", "cols/plain"]], "--report", "run.csv")
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.cwd, "run.csv"), encoding="utf-8") as f:
            header = f.readline().strip()
        self.assertEqual(header, "row,source,target,result,failed_job,reason,branches,tags,branches_verified,"
                                 "tags_verified,members_added,members_skipped,webhooks,protected_branches,"
                                 "lfs_objects,lfs_bytes,seconds")

    # ------------------------------------------------------------------ members through groups

    def test_members_through_groups_only_with_the_choice(self):
        # own (alice), inherited from the group (gina), through a shared group (sam, capped at 30):
        # each without and with the choice, by flag and by configuration key.
        cases = [
            ("default", (), {}, {"30": ["u-alice"]}),
            ("flag", ("--inherited-members",), {}, {"30": ["u-alice", "u-dave"], "40": ["u-carol"]}),
            ("configuration key", (), {"inheritedMembers": True}, {"30": ["u-alice", "u-dave"], "40": ["u-carol"]}),
            ("configuration key off", (), {"inheritedMembers": False}, {"30": ["u-alice"]}),
        ]
        for i, (name, args, extra, members) in enumerate(cases):
            with self.subTest(name):
                dst = "mem%d/app" % i
                write_csv(os.path.join(self.cwd, "projects.csv"), [["team/app", dst]])
                write_csv(os.path.join(self.cwd, "users.csv"), USERS)
                config = self.stack.config(workdir=self.workdir)
                config["import"].update(extra)
                with open(os.path.join(self.home, "config.yaml"), "w", encoding="utf-8") as f:
                    f.write(to_yaml(config))
                status, out, err = run_cli("import", "--run", *args, home=self.home, cwd=self.cwd,
                                           env=self.stack.cli_env())
                self.assertEqual(status, 0, err)
                self.assertTrue(out.endswith(L.summary(1, [])), out)
                self.assertEqual(self.stack.pelmar_repo(ORG_PATH + "/" + dst)["members"], members)

    # ------------------------------------------------------------------ largest first

    def test_order_size_starts_the_largest_first(self):
        rows = [["sized/small", "o1/small"], ["sized/big", "o1/big"], ["sized/mid", "o1/mid"],
                ["sized/extra", "o1/extra"]]
        status, out, err = self.cli(rows, "--order", "size", "--report", "o1.json")
        self.assertEqual(status, 0, err)
        # mid: 500 bytes of git data and 4000 of LFS objects.
        self.assertEqual(started(out), ["o1/big", "o1/mid", "o1/small", "o1/extra"])
        self.assertIn(L.info("按仓库大小排序：4 个仓库大小已知，从大到小先开始；0 个大小未知，按列表顺序排在其后"), out)
        with open(os.path.join(self.cwd, "o1.json"), encoding="utf-8") as f:
            self.assertEqual([(r["row"], r["target"]) for r in json.load(f)],
                             [(1, "o1/small"), (2, "o1/big"), (3, "o1/mid"), (4, "o1/extra")])

        # The default stays list order, without the line.
        status, out, err = self.cli([[s, t.replace("o1/", "o2/")] for s, t in rows])
        self.assertEqual(status, 0, err)
        self.assertEqual(started(out), ["o2/small", "o2/big", "o2/mid", "o2/extra"])
        self.assertNotIn("按仓库大小排序", out)

    def test_order_size_by_an_earlier_dry_runs_report(self):
        rows = [["sized/small", "o3/small"], ["sized/big", "o3/big"], ["sized/mid", "o3/mid"],
                ["sized/extra", "o3/extra"]]
        status, _, err = self.cli(rows, "--dry-run", "--report", "sizes.csv")
        self.assertEqual(status, 0, err)
        # The file, not the source, decides: small made the largest, mid and extra left out.
        path = os.path.join(self.cwd, "sizes.csv")
        with open(path, encoding="utf-8") as f:
            records = list(csv.DictReader(f))
        fields = list(records[0].keys())
        for r in records:
            if r["target"] == "o3/small":
                r["repository_size"] = "99999"
        records = [r for r in records if r["target"] in ("o3/small", "o3/big")]
        with open(path, "w", encoding="utf-8", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=fields, lineterminator="\n")
            writer.writeheader()
            writer.writerows(records)
        status, out, err = self.cli(rows, "--order", "size", "--sizes", "sizes.csv", "--jobs", "1")
        self.assertEqual(status, 0, err)
        self.assertEqual(started(out), ["o3/small", "o3/big", "o3/mid", "o3/extra"])
        self.assertIn(L.info("按仓库大小排序：2 个仓库大小已知，从大到小先开始；2 个大小未知，按列表顺序排在其后"), out)

    def test_sizes_file_that_cannot_be_used_stops_before_anything_starts(self):
        with open(os.path.join(self.cwd, "broken.json"), "w", encoding="utf-8") as f:
            f.write('[{"source": "sized/small", "target": "x", "repository_size": "big"}]')
        missing = os.path.join(self.cwd, "nowhere.csv")
        cases = [
            (missing, L.failed("无法读取仓库大小文件 %s：No such file or directory" % missing)),
            ("broken.json", L.failed("仓库大小文件 broken.json 第 1 条记录的大小不是整数")),
        ]
        for sizes, line in cases:
            with self.subTest(sizes):
                self.stack.pelmar_reset()
                status, out, err = self.cli([["sized/small", "bad/small"]], "--order", "size", "--sizes", sizes)
                self.assertEqual(status, 1, err)
                self.assertTrue(out.endswith(line), out)
                self.assertNotIn("开始迁移", out)
                self.assertIsNone(self.stack.pelmar_repo(ORG_PATH + "/bad/small"))

    def test_order_flags_rejected_on_the_command_line(self):
        for args, reason in [(("--order", "biggest"), 'invalid argument "biggest" for "--order" flag: want list or size'),
                             (("--sizes", "s.csv"), "--sizes needs --order size"),
                             (("--order", "list", "--sizes", "s.csv"), "--sizes needs --order size")]:
            with self.subTest(args):
                status, out, err = self.cli([["sized/small", "rej/small"]], *args)
                self.assertEqual(status, 1)
                self.assertIn(reason, err)
                self.assertNotIn("开始迁移", out)


if __name__ == "__main__":
    unittest.main()
