"""`--report FILE.html`: the page of a run, rendered by headless Chromium, and the same page built
later from the journals of several shards (`import --journal ... --report out.html`, no --run).

One stack for the class; each test runs into its own target paths."""

import glob
import json
import os
import re
import unittest

import browser
from stack import ORG_PATH, ORG_USERS, ImportRunCase, Lines as L, Stack, git, run_cli, write_csv

GITLAB = {"version": "16.11.2-ee", "users": [{"id": 1, "username": "root", "name": "Administrator", "admin": True}]}
APP = {"path": "acme/app", "id": 301, "visibility": "private", "default_branch": "main",
       "git": {"branches": {"main": 2, "develop": 1}, "tags": ["v1.0"]}}
SYNCED = {"path": "acme/synced", "id": 302, "visibility": "private", "default_branch": "main",
          "git": {"branches": {"main": 1, "develop": 1}}}
# A source path and a target path that carry markup, quotes and an ampersand into the page.
HOSTILE_SOURCE = 'acme/<script>alert("src")</script>&amp;'
HOSTILE_TARGET = "page/<script>alert('dst')</script>&\"q\""


def without_ports(value):
    return json.loads(re.sub(r"127\.0\.0\.1:[0-9]+", "127.0.0.1:PORT", json.dumps(value, ensure_ascii=False)))


def journal_rows(path):
    """The last line of each row of a journal, by row number."""
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.endswith("\n"):
                record = json.loads(line)
                rows[record["row"]] = record
    return rows


class HtmlReportTest(ImportRunCase):
    PROJECTS = [APP, SYNCED]
    GITLAB = GITLAB

    def setUp(self):
        if not browser.chromium():
            self.fail("chromium is not installed (scripts/bootstrap installs it)")
        self.stack.pelmar_reset()

    def cli(self, *args, stack=None):
        stack = stack or self.stack
        return run_cli(*args, home=self.home, cwd=self.cwd, env=stack.cli_env())

    def write_lists(self, rows, stack=None):
        # Fields with quotes are quoted as CSV wants them.
        quoted = [",".join('"%s"' % f.replace('"', '""') if '"' in f or "," in f else f for f in row) for row in rows]
        write_csv(os.path.join(self.cwd, "projects.csv"), quoted)
        write_csv(os.path.join(self.cwd, "users.csv"), [])
        (stack or self.stack).write_config(self.home, workdir=self.workdir)

    def test_run_page_shows_totals_marks_failure_groups_and_every_row_escaped(self):
        rows = [["acme/app", "page/one"], ["acme/missing", "page/missing"], [HOSTILE_SOURCE, HOSTILE_TARGET],
                ["acme/app", "page/two"], ["acme/gone", "page/gone"]]
        self.write_lists(rows)
        journal = os.path.join(self.tmp, "page.jsonl")
        status, out, err = self.cli("import", "--run", "--journal", journal, "--report", "run.html")
        self.assertEqual(status, 0, out + err)
        self.assertIn(L.summary(5, ["acme/missing", HOSTILE_SOURCE, "acme/gone"]), out)
        facts = browser.page_facts(browser.render(os.path.join(self.cwd, "run.html"), "html-report-run"))
        lines = journal_rows(journal)
        self.assertEqual(sorted(lines), [1, 2, 3, 4, 5])

        copied = sum(r.get("bytes_pushed", 0) + r.get("lfs_bytes", 0) for r in lines.values())
        self.assertEqual(facts["totals"], {"rows": "5", "succeeded": "2", "failed": "3", "skipped": "0",
                                           "interrupted": "0", "not started": "0", "bytes": str(copied)})
        self.assertGreater(copied, 0)  # the pushes were counted
        self.assertEqual(len(facts["largest"]), 2)  # and the two copies are the largest tasks
        # One mark per finished task, each with its result.
        self.assertEqual(facts["marks"], sorted((str(n), r["result"]) for n, r in lines.items()))
        # One group per failing job and reason, with exactly its rows.
        expected = {}
        for n, r in sorted(lines.items()):
            if r["result"] == "failed":
                expected.setdefault((r["failed_job"], r["reason"]), []).append(n)
        groups = {}
        for job, reason, members in facts["groups"]:
            groups[(job, reason)] = [int(m[0]) for m in members]
        self.assertEqual(groups, expected)
        # Every row in the table: number, source, target and result as a word; markup arrives as text.
        self.assertEqual([r[:4] for r in facts["rows"]],
                         [(str(i + 1), src, dst, "成功" if dst in ("page/one", "page/two") else "失败")
                          for i, (src, dst) in enumerate(rows)])
        self.assertEqual(facts["scripts"], 1)  # the page's own, and nothing that came in with a name
        self.assertTrue(facts["filter_shown"], "the page's script did not run")
        hostile_reason = lines[3]["reason"]
        self.assertIn(hostile_reason, [g[1] for g in facts["groups"]])

    def test_page_from_three_shards_equals_the_page_of_one_run(self):
        rows = [["acme/app", "shard/r%d" % i] for i in range(5)] + [["acme/missing", "shard/missing"],
                                                                     ["acme/gone", "shard/gone"]]
        self.write_lists(rows)
        for k in (1, 2, 3):
            status, out, err = self.cli("import", "--run", "--shard", "%d/3" % k,
                                        "--journal", os.path.join(self.tmp, "shard-%d.jsonl" % k))
            self.assertEqual(status, 0, out + err)
        # The same rows in one run, against fresh stand-ins (the first ones hold the targets now).
        other = Stack(projects=self.PROJECTS, gitlab=self.GITLAB, org_users=ORG_USERS).start()
        try:
            self.write_lists(rows, stack=other)
            status, out, err = self.cli("import", "--run", "--journal", os.path.join(self.tmp, "one.jsonl"),
                                        "--report", "one.html", stack=other)
            self.assertEqual(status, 0, out + err)
        finally:
            other.stop()
        status, out, err = self.cli("import", "--journal", os.path.join(self.tmp, "shard-*.jsonl"),
                                    "--report", "shards.html")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(out.endswith(L.success("已根据 3 个运行日志写入报告 shards.html，共 7 行")), out)
        one = browser.page_facts(browser.render(os.path.join(self.cwd, "one.html"), "html-report-one-run"), times=False)
        shards = browser.page_facts(browser.render(os.path.join(self.cwd, "shards.html"), "html-report-shards"),
                                    times=False)
        # The failure reasons name the GitLab stand-in, whose port differs between the two stacks.
        self.assertEqual(without_ports(shards), without_ports(one))
        self.assertEqual(one["totals"]["succeeded"], "5")
        self.assertEqual(len(one["groups"]), 2)

        # The journals given one by one, and a CSV report from them, say the same.
        status, out, err = self.cli("import", *sum((["--journal", p] for p in
                                                     sorted(glob.glob(os.path.join(self.tmp, "shard-*.jsonl")))), []),
                                    "--report", "shards.json")
        self.assertEqual(status, 0, out + err)
        with open(os.path.join(self.cwd, "shards.json"), encoding="utf-8") as f:
            self.assertEqual([(r["row"], r["target"], r["result"]) for r in json.load(f)],
                             [(i + 1, dst, "failed" if "missing" in dst or "gone" in dst else "succeeded")
                              for i, (_, dst) in enumerate(rows)])

    def test_torn_journal_still_gives_a_page_with_a_warning(self):
        rows = [["acme/app", "torn/a"], ["acme/app", "torn/b"]]
        self.write_lists(rows)
        journal = os.path.join(self.tmp, "torn.jsonl")
        status, out, err = self.cli("import", "--run", "--journal", journal)
        self.assertEqual(status, 0, out + err)
        with open(journal, "rb") as f:
            data = f.read()
        # The last line (row 2's end) cut short, as a killed run leaves it.
        with open(journal, "wb") as f:
            f.write(data[:-20])
        count = data.count(b"\n")
        status, out, err = self.cli("import", "--journal", journal, "--report", "torn.html")
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn(L.warning("运行日志 %s 第 %d 行不完整或无法解析，已忽略" % (journal, count)), out)
        facts = browser.page_facts(browser.render(os.path.join(self.cwd, "torn.html"), "html-report-torn"))
        # Row 2 is known by its earlier line only: it had started and never ended as far as the
        # journal knows.
        self.assertEqual([(r[0], r[3]) for r in facts["rows"]], [("1", "成功"), ("2", "未结束")])
        self.assertEqual(facts["totals"]["running"], "1")

    def test_table_sorts_and_filters(self):
        # Three rows from a journal written by hand: no stand-in is needed to build the page.
        journal = os.path.join(self.tmp, "sort.jsonl")
        lines = [
            {"row": 1, "source": "g/alpha", "target": "s/alpha", "result": "succeeded",
             "start": "2026-12-16T08:00:00.000Z", "end": "2026-12-16T08:00:30.000Z", "branches": 10},
            {"row": 2, "source": "g/beta", "target": "s/beta", "result": "failed", "failed_job": "repository",
             "reason": "push rejected", "start": "2026-12-16T08:00:00.000Z", "end": "2026-12-16T08:00:05.000Z",
             "branches": 9},
            {"row": 3, "source": "g/gamma", "target": "s/gamma", "result": "succeeded",
             "start": "2026-12-16T08:00:00.000Z", "end": "2026-12-16T08:01:40.000Z", "branches": 100},
        ]
        with open(journal, "w", encoding="utf-8") as f:
            f.write("".join(json.dumps(line) + "\n" for line in lines))
        self.write_lists([])
        os.remove(os.path.join(self.cwd, "projects.csv"))
        status, out, err = self.cli("import", "--journal", journal, "--report", "sort.html")
        self.assertEqual((status, err), (0, ""), out)
        with open(os.path.join(self.cwd, "sort.html"), encoding="utf-8") as f:
            page = f.read()
        # A copy driven by a test script: the page's policy admits only its own script, so the copy
        # goes without the policy.
        driver = """<script>
        var t = document.getElementById('all');
        function order() { return Array.prototype.map.call(t.tBodies[0].rows, function (r) { return r.cells[0].textContent; }).join(','); }
        function visible() { return Array.prototype.filter.call(t.tBodies[0].rows, function (r) { return !r.hidden; }).map(function (r) { return r.cells[0].textContent; }).join(','); }
        var seen = {};
        var head = function (field) { return t.querySelector('th[data-field="' + field + '"] button'); };
        head('seconds').click(); seen.seconds_up = order();
        head('seconds').click(); seen.seconds_down = order();
        head('branches').click(); seen.branches_up = order();
        head('target').click(); head('target').click(); seen.target_down = order();
        var text = document.getElementById('filter-text');
        text.value = 'BETA'; text.dispatchEvent(new Event('input')); seen.text = visible();
        seen.count = document.getElementById('filter-shown').textContent;
        text.value = ''; text.dispatchEvent(new Event('input'));
        var result = document.getElementById('filter-result');
        result.value = 'succeeded'; result.dispatchEvent(new Event('change')); seen.result = visible();
        document.body.setAttribute('data-seen', JSON.stringify(seen));
        </script>"""
        driven = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", page).replace(
            "</body>", driver + "</body>")
        path = os.path.join(self.tmp, "driven.html")
        with open(path, "w", encoding="utf-8") as f:
            f.write(driven)
        body = browser.parse(browser.render(path, "html-report-sorted")).one("body")
        self.assertEqual(json.loads(body.attrs["data-seen"]), {
            "seconds_up": "2,1,3", "seconds_down": "3,1,2", "branches_up": "2,1,3", "target_down": "3,2,1",
            "text": "2", "count": "1", "result": "3,1"})
        # With its policy, the page runs its own script and nothing else, should anything get in.
        with open(path, "w", encoding="utf-8") as f:
            f.write(page.replace("</body>", driver + "</body>"))
        root = browser.parse(browser.render(path, "html-report-policy"))
        self.assertNotIn("data-seen", root.one("body").attrs)
        self.assertNotIn("hidden", root.one("div", id="filter").attrs)

    def test_sync_page_shows_updates_and_conflicts(self):
        rows = [["acme/synced", "sync/app"]]
        self.write_lists(rows)
        status, out, err = self.cli("import", "--run")
        self.assertEqual(status, 0, out + err)
        # Work goes on at the source (main moves) and someone changes develop on the target.
        source = self.stack.source_dir("acme/synced")
        target = self.stack.target_dir(ORG_PATH + "/sync/app")
        for directory, branch in ((source, "main"), (target, "develop")):
            head = git("--git-dir", directory, "rev-parse", branch).strip()
            tree = git("--git-dir", directory, "rev-parse", head + "^{tree}").strip()
            moved = git("--git-dir", directory, "commit-tree", tree, "-p", head, "-m", "later").strip()
            git("--git-dir", directory, "update-ref", "refs/heads/" + branch, moved)
        status, out, err = self.cli("import", "--run", "--sync", "--report", "sync.html")
        self.assertEqual(status, 0, out + err)
        root = browser.parse(browser.render(os.path.join(self.cwd, "sync.html"), "html-report-sync"))
        sync = root.one("section", id="sync")
        counts = {b.attrs["data-key"]: b.text() for b in sync.all("b") if "data-key" in b.attrs}
        self.assertEqual((counts["synced"], counts["refs_updated"], counts["conflicts"]), ("1", "1", "1"))
        self.assertEqual([li.text() for li in root.one("table", id="conflicts").all("li")], ["refs/heads/develop"])
        columns = [th.attrs["data-field"] for th in root.one("table", id="all").all("th")]
        self.assertIn("refs_updated", columns)
        self.assertIn("conflicts", columns)

    def test_journal_mode_refuses_what_it_cannot_read(self):
        self.write_lists([["acme/app", "x/a"]])
        status, out, err = self.cli("import", "--journal", os.path.join(self.tmp, "none-*.jsonl"), "--report", "r.html")
        self.assertEqual(status, 1)
        self.assertTrue(out.endswith(L.failed("没有与 %s 匹配的运行日志文件" % os.path.join(self.tmp, "none-*.jsonl"))),
                        out)
        missing = os.path.join(self.tmp, "missing.jsonl")
        status, out, err = self.cli("import", "--journal", missing, "--report", "r.html")
        self.assertEqual(status, 1)
        self.assertIn("读取运行日志 %s 失败" % missing, out)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "r.html")))


if __name__ == "__main__":
    unittest.main()
