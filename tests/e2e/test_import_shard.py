"""`import --run --shard K/N`: N processes that share one project list run every row exactly once."""

import json
import os
import subprocess

from stack import CLI, ORG_PATH, ImportRunCase, Lines as L, write_csv

TOOLS = {"path": "grp/tools", "id": 401, "default_branch": "main",
         "git": {"branches": {"main": 2, "next": 1}, "tags": ["v0.1"]}}


class ShardTest(ImportRunCase):
    PROJECTS = [TOOLS]

    def setUp(self):
        self.stack.pelmar_reset()

    def test_three_shards_run_every_row_once(self):
        s = self.stack
        src = s.source_url("grp/tools")
        rows = [[src, "shard/r%d" % i] for i in range(7)]
        write_csv(os.path.join(self.cwd, "projects.csv"), rows)
        write_csv(os.path.join(self.cwd, "users.csv"), [])
        s.write_config(self.home, platform="common", workdir=self.workdir)
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
               "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}
        env.update(s.cli_env())
        # Three machines at once, as an Indexed Job or GNU parallel would start them.
        procs = [subprocess.Popen([CLI, "import", "--run", "--shard", "%d/3" % k], cwd=self.cwd, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for k in (1, 2, 3)]
        outs = []
        for proc in procs:
            out, err = proc.communicate(timeout=600)
            self.assertEqual((proc.returncode, err.decode()), (0, ""))
            outs.append(out.decode())
        # Shard k takes the rows at 0-based positions i with i mod 3 = k-1.
        for k, out in enumerate(outs, start=1):
            mine = [dst for i, (_, dst) in enumerate(rows) if i % 3 == k - 1]
            started = [line for line in out.splitlines(keepends=True) if "开始迁移" in line]
            self.assertEqual(started, [L.task_start(src, dst) for dst in mine])
            self.assertTrue(out.endswith(L.summary(len(mine), [])), out)
        created = [json.loads(r["body"])["path"] for r in s.pelmar_requests("CreateRepository")]
        self.assertEqual(sorted(created), sorted(dst for _, dst in rows))
        for _, dst in rows:
            self.assertSameRefs("grp/tools", ORG_PATH + "/" + dst)

    def test_bad_share_is_refused_before_anything_runs(self):
        for bad in ("0/3", "4/3", "1/0", "x", "1/3/1", "-1/3"):
            write_csv(os.path.join(self.cwd, "projects.csv"), [["x", "y"]])
            status, out, err = self.run_cli_args("import", "--run", "--shard", bad)
            self.assertEqual(status, 1, bad)
            self.assertEqual(out, "", bad)
            self.assertIn('invalid argument "%s" for "--shard" flag' % bad, err)
        self.assertEqual(self.stack.pelmar_requests(), [])

    def run_cli_args(self, *args):
        from stack import run_cli
        return run_cli(*args, home=self.home, cwd=self.cwd, env=self.stack.cli_env())
