"""`import --run` when things go wrong: each case checks the console lines, the summary, the exit
status and that nothing is left behind on the target or in the working directory (or, where the
run deliberately keeps something, that exactly that is kept)."""

import json
import os
import re
import shutil
import unittest

from stack import ORG_ID, ORG_PATH, ImportRunCase, Lines as L, git, make_bare_repository, run_cli

GOOD = {"path": "fail/good", "id": 401, "default_branch": "main", "visibility": "internal",
        "git": {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]},
        "members": [{"username": "bob", "access_level": 30}]}
EMPTY = {"path": "fail/empty", "id": 402, "default_branch": "main", "git": None}
MISSING = {"path": "fail/missing", "id": 403, "default_branch": "main", "git": {"branches": {"main": 1}}}
ODD_DEFAULT = {"path": "fail/odd-default", "id": 404, "default_branch": "production",
               "git": {"branches": {"main": 1}}}
HOOKED = {"path": "fail/hooked", "id": 405, "default_branch": "main", "git": {"branches": {"main": 1, "rel": 1}},
          "hooks": [{"id": 31, "url": "https://a.example.com/h", "push_events": True},
                    {"id": 32, "url": "https://b.example.com/h", "note_events": True}],
          "protected_branches": [{"name": "main", "push": [40], "merge": [40]},
                                 {"name": "rel", "push": [30], "merge": [30]}]}

TIMESTAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def gitlab_ok(src, dst, stack, workdir, member_ok=True):
    out = (L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
           L.clone(stack.source_url(src), stack.target_url(ORG_PATH + "/" + dst)) +
           L.fetch(stack.source_url(src), os.path.join(workdir, dst)) + L.clean(os.path.join(workdir, dst)) +
           L.job_end("Git数据同步", dst) + L.job("Webhook迁移", dst) + L.job("保护分支迁移", dst))
    if member_ok:
        return out + L.job("成员迁移", dst) + L.task_ok(src, dst)
    return out + L.job("成员迁移", dst, ok=False) + L.task_nonblocking(src, dst) + L.task_ok(src, dst)


class ImportRunFailuresTest(ImportRunCase):
    PROJECTS = [GOOD, EMPTY, MISSING, ODD_DEFAULT, HOOKED]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A project whose git repository is gone from the server.
        shutil.rmtree(cls.stack.source_dir("fail/missing"))

    def setUp(self):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def repos(self, *prefixes):
        """Target repositories whose path in the organisation starts with one of the prefixes
        (each test uses target paths of its own, the stand-in is shared)."""
        return {r["pathWithNamespace"]: r for r in self.stack.pelmar_state()["repos"]
                if r["pathWithNamespace"][len(ORG_PATH) + 1:].startswith(prefixes)}

    def removed_ids(self):
        return [r["path"].split("/")[4] for r in self.stack.pelmar_requests("RemoveProject")]

    # ------------------------------------------------------------------ configuration

    def test_missing_field_only_first_reported(self):
        cases = [
            ("gitlab", ["source.accessToken"], "AccessToken"),
            ("gitlab", ["source.host", "target.orgID"], "Host"),
            ("gitlab", ["target.secretKey", "target.orgID"], "SecretKey"),
            ("gitlab", ["source.apiEndpoint"], "APIEndpoint"),
            ("common", ["target.host"], "Host"),
            ("local", ["target.orgID"], "OrgID"),
            ("local", ["target.platform", "source.host"], "Platform"),
        ]
        for platform, drop, field in cases:
            with self.subTest(platform=platform, drop=drop):
                status, out, err = self.run_import([["fail/good", "cfg/app"]], platform=platform, drop=drop)
                self.assertEqual((status, out, err), (0, self.head + L.failed("配置文件中缺少 %s 字段" % field), ""))
        self.assertEqual(self.stack.pelmar_requests(), [])
        self.assertEqual(self.stack.gitlab_requests(), [])

    def test_unknown_platform_does_nothing(self):
        for platform in ("GitLab", "", "svn"):
            with self.subTest(platform=platform):
                self.assertEqual(self.run_import([["fail/good", "cfg/app"]], platform=platform), (0, self.head, ""))
        self.assertEqual(self.stack.pelmar_requests(), [])

    def test_missing_git_credentials_stop_before_anything_is_created(self):
        cases = [
            # source, target, extra target settings, lines
            ("basic", "none", {}, ["请检查配置文件，目标仓库的认证方式必须设置"]),
            ("basic", "basic", {"password": ""}, ["请检查配置文件，目标仓库的认证方式必须设置"]),
            ("none", "basic", {}, ["请检查配置文件，源仓库的认证方式必须设置"]),
        ]
        for source, target, extra, lines in cases:
            with self.subTest(source=source, target=target, extra=extra):
                status, out, err = self.run_import([["fail/good", "cred/a"], ["fail/good", "cred/b"]],
                                                   source=source, target=target, extra_target=extra)
                expected = self.head + "".join(L.failed(t) for t in lines) + L.failed("初始化仓库任务失败 gitlab")
                self.assertEqual((status, out, err), (0, expected, ""))
                self.assertNoSecrets(out, err)
        self.assertEqual(self.stack.pelmar_requests("CreateRepository"), [])
        self.assertEqual(self.repos("cred/"), {})

    def test_project_list_problems(self):
        end = L.failed("初始化导入项目失败")
        cases = [
            # file content (None: no file), lines after the configuration line
            ("fail/good\nfail/dev\n",
             L.failed("读取到不合法的行内容 [fail/good]") + L.failed("读取到不合法的行内容 [fail/dev]") + end),
            ("fail/good,a/b,0\nfail/good,a/c\n",
             L.failed("解析仓库列表文件 [projects.csv] 失败，错误原因 : record on line 2: wrong number of fields\n") + end),
            ("", end),
            (None, L.failed("打开仓库列表文件 [projects.csv] 失败，错误原因 : open projects.csv: "
                            "no such file or directory\n") + end),
        ]
        path = os.path.join(self.cwd, "projects.csv")
        self.stack.write_config(self.home, workdir=self.workdir)
        for text, expected in cases:
            with self.subTest(text=text):
                if text is None:
                    os.remove(path)
                else:
                    with open(path, "w") as f:
                        f.write(text)
                status, out, err = self.run_cli_raw()
                self.assertEqual((status, out, err), (0, self.head + expected, ""))
        self.assertEqual(self.stack.pelmar_requests("CreateRepository"), [])

    def run_cli_raw(self):
        return run_cli("import", "--run", home=self.home, cwd=self.cwd, env=self.stack.cli_env())

    # ------------------------------------------------------------------ repository creation

    def test_invalid_visibility_column(self):
        rows = [["fail/good", "vis/a", "private"], ["fail/good", "vis/b", "10 "], ["fail/good", "vis/c", "1.0"],
                ["fail/good", "vis/d", "2147483648"], ["fail/good", "vis/e", "-0"]]
        status, out, err = self.run_import(rows)
        expected = self.head
        for src, dst, vis in rows[:4]:
            expected += (L.task_start(src, dst) + L.job_start("仓库同步", dst) +
                         L.failed("检测到错误仓库可见性 %s，请按迁移文档更正" % vis) +
                         L.job_end("仓库同步", dst, ok=False) + L.task_blocked(src, dst))
        expected += gitlab_ok("fail/good", "vis/e", self.stack, self.workdir)
        self.assertEqual(out, expected + L.summary(5, ["fail/good"] * 4))
        self.assertEqual(sorted(self.repos("vis/")), [ORG_PATH + "/vis/e"])
        self.assertEqual(self.repos("vis/")[ORG_PATH + "/vis/e"]["visibilityLevel"], 0)

    def test_creation_refused_when_path_exists(self):
        seeded = self.stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": "taken/app", "description": "keep me",
                                                    "members": {"40": ["u-alice"]}}]})["repos"][0]
        # Content of its own, which a refused creation must leave alone.
        before = make_bare_repository(self.stack.target_dir(ORG_PATH + "/taken/app"), {"branches": {"keep": 1}})
        status, out, err = self.run_import([["fail/good", "taken/app"], ["fail/good", "taken/other"]])
        self.assertTrue(out.startswith(self.head), out)
        head, sep, rest = out[len(self.head):].partition(L.job_end("仓库同步", "taken/app", ok=False))
        self.assertTrue(sep, out)
        self.assertEqual(head[:len(L.task_start("fail/good", "taken/app") + L.job_start("仓库同步", "taken/app"))],
                         L.task_start("fail/good", "taken/app") + L.job_start("仓库同步", "taken/app"))
        self.assertRegex(head, re.escape(L.failed("调用 Pelmar CreateProject 创建 taken/app 仓库失败，错误信息：")[:-1]))
        self.assertIn("already exists", head)
        self.assertEqual(rest, L.task_blocked("fail/good", "taken/app") +
                         gitlab_ok("fail/good", "taken/other", self.stack, self.workdir) +
                         L.summary(2, ["fail/good"]))
        repo = self.repos("taken/")[ORG_PATH + "/taken/app"]
        self.assertEqual((repo["id"], repo["description"], repo["members"]), (seeded, "keep me", {"40": ["u-alice"]}))
        self.assertEqual(repo["refs"], before)
        self.assertEqual(self.stack.pelmar_requests("RemoveProject"), [])

    # ------------------------------------------------------------------ git data

    def test_source_that_cannot_be_fetched_is_rolled_back(self):
        rows = [["fail/good", "fetch/ok"], ["fail/empty", "fetch/empty"], ["fail/missing", "fetch/missing"]]
        status, out, err = self.run_import(rows)
        removed = self.removed_ids()
        self.assertEqual(len(removed), 2)
        expected = self.head + gitlab_ok("fail/good", "fetch/ok", self.stack, self.workdir)
        pattern = re.escape(expected)
        for (src, dst), pid in zip(rows[1:], removed):
            url = self.stack.source_url(src)
            pattern += re.escape(
                L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
                L.clone(url, self.stack.target_url(ORG_PATH + "/" + dst)) +
                L.fetch(url, os.path.join(self.workdir, dst)) +
                L.failed("从来源拉取 %s 失败，错误原因：" % url)[:-1]) + "[^\n]+\n" + re.escape(
                L.rollback(ORG_ID, pid) + L.job_end("Git数据同步", dst, ok=False) + L.task_blocked(src, dst))
        pattern += re.escape(L.summary(3, ["fail/empty", "fail/missing"]))
        self.assertRegex(out, "^" + pattern + "$")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(sorted(self.repos("fetch/")), [ORG_PATH + "/fetch/ok"])
        for dst in ("fetch/empty", "fetch/missing"):
            self.assertFalse(os.path.exists(self.stack.target_dir(ORG_PATH + "/" + dst)))
            # The clean-up is armed only after a successful fetch: whatever the failed fetch left
            # stays (an empty directory where git removed its half-made clone, an empty bare
            # repository for an empty source), holding no ref. The leftover test shows what a
            # rerun then meets.
            leftover = os.path.join(self.workdir, dst)
            if os.path.exists(leftover) and os.listdir(leftover):
                self.assertEqual(git("--git-dir", leftover, "for-each-ref"), "")
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "fetch/ok")))
        self.assertNoSecrets(out, err)

    def test_push_rejected_by_the_server(self):
        src, dst = "fail/good", "refuse-push/app"
        status, out, err = self.run_import([[src, dst]])
        (pid,) = self.removed_ids()
        workdir = os.path.join(self.workdir, dst)
        url = self.stack.target_url(ORG_PATH + "/" + dst)
        head = self.head + (L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
                L.clone(self.stack.source_url(src), url) + L.fetch(self.stack.source_url(src), workdir) +
                L.failed("推送到目标 %s 失败，错误原因：" % url)[:-1])
        tail = (L.clean(workdir) + L.rollback(ORG_ID, pid) + L.job_end("Git数据同步", dst, ok=False) +
                L.task_blocked(src, dst) + L.summary(1, [src]))
        self.assertTrue(out.startswith(head), out)
        self.assertTrue(out.endswith(tail), out)
        # The server's own words reach the user, after the fixed separator.
        self.assertIn("\n详细原因如下:\n", out)
        self.assertIn("push declined: repository is read-only", out)
        self.assertEqual(self.repos("refuse-push/"), {})
        self.assertFalse(os.path.exists(self.stack.target_dir(ORG_PATH + "/" + dst)))
        self.assertFalse(os.path.exists(workdir))
        self.assertNoSecrets(out, err)

    def test_default_branch_refused_is_only_a_warning(self):
        src, dst = "fail/odd-default", "odd/app"
        status, out, err = self.run_import([[src, dst]])
        repo = self.repos(dst)[ORG_PATH + "/" + dst]
        warning = L.warning(
            "设置 Pelmar 仓库 %s 的默认分支失败，请在页面手动设置，错误原因：Pelmar:UpdateProject:%d 调用成功，但结果为：false"
            % (ORG_PATH + "/" + dst, repo["id"]))
        workdir = os.path.join(self.workdir, dst)
        url = self.stack.source_url(src)
        self.assertEqual(out, self.head + (
            L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
            L.clone(url, self.stack.target_url(ORG_PATH + "/" + dst)) + L.fetch(url, workdir) + warning +
            L.clean(workdir) + L.job_end("Git数据同步", dst) + L.job("Webhook迁移", dst) +
            L.job("保护分支迁移", dst) + L.job("成员迁移", dst) + L.task_ok(src, dst) + L.summary(1, [])))
        self.assertSameRefs(src, ORG_PATH + "/" + dst)
        self.assertEqual(self.stack.pelmar_requests("RemoveProject"), [])
        self.assertEqual(json.loads(self.stack.pelmar_requests("UpdateProject")[0]["body"]),
                         {"default_branch": "production"})

    # ------------------------------------------------------------------ webhooks, protected branches

    def test_refused_webhook_raw_text_then_next_line_on_the_same_line(self):
        src, dst = "fail/hooked", "hooks/app"
        self.stack.pelmar_fault(action="AddWebhook", status=500, count=1)
        status, out, err = self.run_import([[src, dst]])
        repo = self.repos(dst)[ORG_PATH + "/" + dst]
        failure = L.failed("调用 Pelmar CreateProjectHooks 获取 %d 仓库 webhooks 失败，错误信息：" % repo["id"])[:-1]
        start = out.index(L.job_start("Webhook迁移", dst)) + len(L.job_start("Webhook迁移", dst))
        self.assertTrue(out[start:].startswith(failure), out[start:])
        # The raw text has no line end: the job's status line follows on the same line.
        self.assertIn("【错误】迁移代码评审-创建 webhook 失败" + L.job_end("Webhook迁移", dst), out)
        self.assertEqual([h["url"] for h in repo["webhooks"]], ["https://b.example.com/h"])
        self.assertTrue(out.endswith(L.job("保护分支迁移", dst) + L.job("成员迁移", dst) + L.task_ok(src, dst) +
                                     L.summary(1, [])), out)

    def test_refused_protected_branch_next_one_still_sent(self):
        src, dst = "fail/hooked", "branches/app"
        self.stack.pelmar_fault(action="AddProjectProtectBranch", success_false=True, count=1)
        status, out, err = self.run_import([[src, dst]])
        repo = self.repos(dst)[ORG_PATH + "/" + dst]
        self.assertIn(
            L.job_start("保护分支迁移", dst) +
            L.warning("创建保护分支 main 失败，已跳过，错误原因：Pelmar:AddProjectProtectBranch:%d 调用成功，但结果为：false"
                      % repo["id"]) + L.job_end("保护分支迁移", dst) + L.job("成员迁移", dst) + L.task_ok(src, dst) +
            L.summary(1, []), out)
        self.assertEqual(repo["protectedBranches"], {"rel": {"branch": "rel", "allow_merge": [30, 40],
                                                             "allow_push": [30, 40]}})
        self.assertEqual(len(self.stack.pelmar_requests("AddProjectProtectBranch")), 2)

    # ------------------------------------------------------------------ members

    def test_malformed_user_map_stops_the_run_before_anything_is_created(self):
        # The map is read whole before the first task: a bad line anywhere in it stops the run
        # with one line naming it, and no task of the list starts.
        rows = [["fail/good", "umap/first"], ["fail/good", "umap/second"]]
        cases = [
            # map lines, line named, the reason's pattern
            (["bob,u-bob,x"], 1, re.escape("应为 2 列（用户名,目标用户ID），实际为 3 列")),
            (["bob,u-bob,x", "carol,u-carol,y"], 1, re.escape("应为 2 列（用户名,目标用户ID），实际为 3 列")),
            (["bob,u-bob", "carol,u-carol,extra"], 2, "[^\n]*line 2[^\n]*"),
            (["bob,u-bob", "", "carol,u-carol,extra"], 3, re.escape("record on line 3") + "[^\n]*"),
        ]
        for users, line, reason in cases:
            with self.subTest(users=users):
                self.stack.pelmar_reset()
                status, out, err = self.run_import(rows, users=users)
                self.assertEqual((status, err), (0, ""))
                self.assertRegex(out, "^" + re.escape(self.head + L.failed(
                    "成员映射文件 [users.csv] 第 %d 行格式错误，导入未开始，请修正后重试，错误原因：" % line)[:-1]) +
                    reason + "\n$")
                self.assertEqual(self.repos("umap/first", "umap/second"), {})
                self.assertEqual(self.stack.pelmar_requests(), [])

    def test_placeholder_user_id_is_refused_with_the_member_page(self):
        status, out, err = self.run_import([["fail/good", "umap/placeholder"]], users=[["bob", "vostra-uuid"]])
        self.assertIn(L.warning("添加成员失败，请核对账号UID:[vostra-uuid] 是否正确，并被邀请到企业 [" +
                                "https://devops.pelmar.com/organization/org-member/" + ORG_ID + "] 下。"), out)
        self.assertTrue(out.endswith(L.job_end("成员迁移", "umap/placeholder") +
                                     L.task_ok("fail/good", "umap/placeholder") + L.summary(1, [])), out)

    # ------------------------------------------------------------------ working directory

    def test_target_path_outside_the_working_directory(self):
        # Refused before the target repository is made, so a refused row leaves nothing on the
        # target and touches nothing outside the working directory; the next row still runs.
        outside = os.path.join(self.tmp, "outside")
        for i, dst in enumerate(("../outside/app", "a/../../outside/app", outside + "/app")):
            with self.subTest(dst=dst):
                self.stack.pelmar_reset()
                inside = "inside-%d/app" % i
                status, out, err = self.run_import([["fail/good", dst], ["fail/good", inside]])
                self.assertEqual(out, self.head + (
                    L.task_start("fail/good", dst) + L.job_start("仓库同步", dst) +
                    L.failed("目标仓库路径 [%s] 不在工作目录 [%s] 之内，拒绝在该路径下创建或清理工作目录"
                             % (dst, self.workdir)) +
                    L.job_end("仓库同步", dst, ok=False) + L.task_blocked("fail/good", dst) +
                    gitlab_ok("fail/good", inside, self.stack, self.workdir) + L.summary(2, ["fail/good"])))
                self.assertEqual(status, 0)
                self.assertFalse(os.path.exists(outside))
                created = [json.loads(r["body"])["path"] for r in self.stack.pelmar_requests("CreateRepository")]
                self.assertEqual(created, [inside])

    def test_working_directory_left_by_an_earlier_run(self):
        # The tool's own leftover is cleared and the task runs; anything else in the way is refused
        # and kept as it was.
        url = self.stack.source_url("fail/good")

        def by_this_tool(leftover, dst):
            # A fetch of an empty repository fails and leaves an empty bare repository behind.
            status, out, err = self.run_import([["fail/empty", dst]])
            self.assertTrue(os.path.isfile(os.path.join(leftover, "HEAD")), out)
            self.assertTrue(out.endswith(L.summary(1, ["fail/empty"])), out)

        def bare(leftover, dst):
            os.makedirs(leftover, exist_ok=True)
            git("init", "--bare", "-q", leftover)

        def files(leftover, dst):
            os.makedirs(leftover, exist_ok=True)
            open(os.path.join(leftover, "notes.txt"), "w").close()

        cases = [
            # target path, what is left there, the refusal (None: cleared)
            ("left/app", by_this_tool, None),
            ("left/bare", bare, "repository already exists"),
            ("left/files", files, "is not empty"),
        ]
        for dst, make, refusal in cases:
            with self.subTest(dst=dst):
                self.stack.pelmar_reset()
                leftover = os.path.join(self.workdir, dst)
                make(leftover, dst)
                before = sorted(os.listdir(leftover))
                status, out, err = self.run_import([["fail/good", dst]])
                if refusal is None:
                    self.assertEqual((status, err), (0, ""), out)
                    self.assertIn(L.info("清理上次运行遗留的工作目录：%s" % leftover) + L.fetch(url, leftover), out)
                    self.assertTrue(out.endswith(L.summary(1, [])), out)
                    self.assertSameRefs("fail/good", ORG_PATH + "/" + dst)
                    self.assertWorkdirEmpty()
                    continue
                self.assertIn(L.failed("从来源拉取 %s 失败，错误原因：" % url)[:-1], out)
                self.assertIn(refusal, out)
                self.assertTrue(out.endswith(L.job_end("Git数据同步", dst, ok=False) +
                                             L.task_blocked("fail/good", dst) + L.summary(1, ["fail/good"])), out)
                self.assertEqual(self.repos(dst), {})
                self.assertEqual(sorted(os.listdir(leftover)), before)

if __name__ == "__main__":
    unittest.main()
