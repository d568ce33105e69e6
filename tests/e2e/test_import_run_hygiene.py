"""`import --run` meeting the small faults of real life: a git server that fails for a moment,
files saved with a UTF-8 byte-order mark, and clone URLs whose passwords hold characters that
have a meaning in URLs."""

import json
import os
import urllib.request
import unittest

from stack import ORG_PATH, ImportRunCase, Lines as L, run_cli

TOOLS = {"path": "grp/tools", "id": 601, "default_branch": "main",
         "git": {"branches": {"main": 2, "next": 1}, "tags": ["v0.1"]}}
BOM = "\ufeff"


def retry_line(number, pause, action, display, reason):
    return L.info("Git数据传输遇到暂时性故障，%d 秒后进行第 %d 次重试（最多 3 次）：%s %s，原因：%s"
                  % (pause, number, action, display, reason))


class CommonSourceFaultsTest(ImportRunCase):
    """Clone URLs in the project list ("common" source), through the git servers' flaky door."""

    PROJECTS = [TOOLS]

    def setUp(self):
        self.stack.pelmar_reset()

    def flaky(self, mode, failures, key, rel="gitlab/grp/tools.git"):
        return "%s/%s/%d/%s/%s" % (self.stack.git_info["flaky_url"], mode, failures, key, rel)

    def seen(self, mode, failures, key):
        url = "%s/_seen/%s/%d/%s" % (self.stack.git_info["flaky_url"], mode, failures, key)
        with urllib.request.urlopen(url, timeout=30) as resp:
            return json.loads(resp.read())

    def task(self, src, dst, between=""):
        """The lines of a task that copies src to dst; `between` comes after the fetch line."""
        workdir = os.path.join(self.workdir, dst)
        return (L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
                L.clone(src, self.stack.target_url(ORG_PATH + "/" + dst)) + L.fetch(src, workdir) + between +
                L.clean(workdir) + L.job_end("Git数据同步", dst) + L.task_ok(src, dst))

    def test_transient_failures_are_retried_with_one_line_each(self):
        answered_503 = self.flaky("503", 2, "run-503")
        reset = self.flaky("reset", 1, "run-reset")
        status, out, err = self.run_import([[answered_503, "retry/a"], [reset, "retry/b"]], platform="common")

        def unable(url, why):
            return "fatal: unable to access '%s/': %s" % (url, why)

        why_503 = unable(answered_503, "The requested URL returned error: 503")
        expected = (
            self.task(answered_503, "retry/a",
                      retry_line(1, 1, "克隆", answered_503, why_503) + retry_line(2, 2, "克隆", answered_503, why_503)) +
            self.task(reset, "retry/b",
                      retry_line(1, 1, "克隆", reset, unable(reset, "Recv failure: Connection reset by peer"))))
        self.assertEqual(out, self.head + expected + L.summary(2, []))
        self.assertEqual((status, err), (0, ""))
        self.assertSameRefs("grp/tools", ORG_PATH + "/retry/a")
        self.assertSameRefs("grp/tools", ORG_PATH + "/retry/b")
        self.assertWorkdirEmpty()

    def test_authentication_failure_is_not_retried(self):
        url = self.flaky("503", 0, "run-auth")
        dst = "retry/auth"
        status, out, err = self.run_import([[url, dst]], platform="common",
                                           extra_source={"password": "not-the-password"})
        self.assertNotIn("暂时性故障", out)
        self.assertIn(L.failed("从来源拉取 %s 失败，错误原因：fatal: Authentication failed for '%s/'" % (url, url)), out)
        self.assertTrue(out.endswith(L.task_blocked(url, dst) + L.summary(1, [url])), out)
        # One attempt: git's anonymous request and the one with the (wrong) credentials.
        self.assertEqual(self.seen("503", 0, "run-auth"), 2)
        self.assertIsNone(self.stack.pelmar_repo(ORG_PATH + "/" + dst), "rolled back")
        self.assertEqual((status, err), (0, ""))

    def test_passwords_in_source_urls_are_never_shown(self):
        # The URL's own password is not what git uses (the configured credentials are); it must
        # only never be shown, and must not confuse where the host and path are.
        passwords = ["pa#ss-1", "pa?ss-2", "pa/ss-3", "pa@ss-4", "pa%ss-5", "pa ss-6", "p%40s%2Fs%23-7",
                     "/a@b#c?d%e f-8"]
        base = self.stack.source_url("grp/tools")
        rows, shown = [], []
        for i, password in enumerate(passwords):
            rows.append([base.replace("http://", "http://someone:%s@" % password), "odd/p%d" % i])
            shown.append(base.replace("http://", "http://someone:xxxxx@"))
        # A missing repository: its URL also appears in the failure lines and the summary.
        missing = self.stack.source_url("nowhere/x")
        rows.append([missing.replace("http://", "http://someone:%s@" % "no#where?/@-9"), "odd/missing"])
        missing_shown = missing.replace("http://", "http://someone:xxxxx@")

        status, out, err = self.run_import(rows, platform="common")
        expected = "".join(self.task(src, dst) for src, (_, dst) in zip(shown, rows))
        self.assertTrue(out.startswith(self.head + expected), out)
        self.assertTrue(out.endswith(L.task_blocked(missing_shown, "odd/missing") +
                                     L.summary(len(rows), [missing_shown])), out)
        for password in passwords + ["no#where?/@-9"]:
            self.assertNotIn(password, out)
            self.assertNotIn(password, err)
        self.assertNoSecrets(out, err)
        for i in range(len(passwords)):
            self.assertSameRefs("grp/tools", ORG_PATH + "/odd/p%d" % i)
        self.assertEqual(status, 0)


MEMBER_APP = {"path": "bom/app", "id": 602, "default_branch": "main", "visibility": "internal",
              "git": {"branches": {"main": 1}, "tags": ["v1"]},
              "members": [{"username": "alice", "access_level": 30}]}


class ByteOrderMarkTest(ImportRunCase):
    """Project list, user map and configuration file saved with a byte-order mark, as spreadsheets
    and some editors do: the run is the same as without."""

    PROJECTS = [MEMBER_APP]

    def test_files_with_a_byte_order_mark(self):
        s = self.stack
        with open(os.path.join(self.cwd, "projects.csv"), "w", encoding="utf-8-sig", newline="") as f:
            f.write("bom/app,bom/app,10\r\n")
        # The mark sits before the user whose mapping matters.
        with open(os.path.join(self.cwd, "users.csv"), "w", encoding="utf-8-sig", newline="") as f:
            f.write("alice,u-alice\r\nbob,u-bob\r\n")
        config = s.write_config(self.home, workdir=self.workdir)
        with open(config, encoding="utf-8") as f:
            text = f.read()
        with open(config, "w", encoding="utf-8") as f:
            f.write(BOM + text)
        status, out, err = run_cli("import", "--run", home=self.home, cwd=self.cwd, env=s.cli_env())

        src, dst = "bom/app", "bom/app"
        workdir = os.path.join(self.workdir, dst)
        expected = (L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
                    L.clone(s.source_url(src), s.target_url(ORG_PATH + "/" + dst)) +
                    L.fetch(s.source_url(src), workdir) + L.clean(workdir) + L.job_end("Git数据同步", dst) +
                    L.job("Webhook迁移", dst) + L.job("保护分支迁移", dst) + L.job("成员迁移", dst) +
                    L.task_ok(src, dst))
        self.assertEqual(out, self.head + expected + L.summary(1, []))
        self.assertEqual((status, err), (0, ""))
        self.assertSameRefs(src, ORG_PATH + "/" + dst)
        self.assertEqual(s.pelmar_repo(ORG_PATH + "/" + dst)["members"], {"30": ["u-alice"]})


if __name__ == "__main__":
    unittest.main()
