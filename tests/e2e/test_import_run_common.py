"""`import --run` from a generic git host ("common") and from repositories on the local disk
("local"), end to end against the Pelmar stand-in and real git servers."""

import os
import subprocess
import unittest

from stack import ORG_ID, ORG_PATH, ImportRunCase, Lines as L, git

TOOLS = {"path": "grp/tools", "id": 301, "default_branch": "main",
         "git": {"branches": {"main": 2, "next": 1}, "tags": ["v0.1", "v0.2"]}}
LIB = {"path": "grp/sub/lib.core", "id": 302, "default_branch": "stable",
       "git": {"branches": {"stable": 1, "wip/x": 2}, "tags": ["1.0.0"], "head": "stable"}}


def common_task(src, dst, dst_url, workdir):
    return (L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
            L.clone(src, dst_url) + L.fetch(src, workdir) + L.clean(workdir) +
            L.job_end("Git数据同步", dst) + L.task_ok(src, dst))


class CommonFlowTest(ImportRunCase):
    """Clone URLs in the project list; HTTP basic and SSH; what a token-only setting does."""

    PROJECTS = [TOOLS, LIB]
    SSH = True

    def setUp(self):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()

    def check_created(self, dst, src_path, visibility=10):
        repo = self.stack.pelmar_repo(ORG_PATH + "/" + dst)
        self.assertEqual((repo["description"], repo["localImportUrl"], repo["visibilityLevel"]),
                         ("仓库迁移自本地仓库", "", visibility))
        self.assertSameRefs(src_path, ORG_PATH + "/" + dst)
        # No default-branch step for a generic host: HEAD stays as the new repository had it.
        self.assertEqual(repo["defaultBranch"], "")
        self.assertEqual(self.stack.pelmar_requests("UpdateProject"), [])

    def test_http_basic(self):
        s = self.stack
        rows = [[s.source_url("grp/tools"), "basic/tools", ""], [s.source_url("grp/sub/lib.core"), "basic/lib.core", "0"]]
        status, out, err = self.run_import(rows, platform="common")
        expected = "".join(common_task(src, dst, s.target_url(ORG_PATH + "/" + dst), os.path.join(self.workdir, dst))
                           for src, dst, *_ in rows)
        self.assertEqual(out, self.head + expected + L.summary(2, []))
        self.assertEqual((status, err), (0, ""))
        self.check_created("basic/tools", "grp/tools")
        self.check_created("basic/lib.core", "grp/sub/lib.core", visibility=0)
        self.assertEqual(s.gitlab_requests(), [])
        self.assertNoSecrets(out, err)
        self.assertWorkdirEmpty()

    def test_password_in_the_source_url_is_never_shown(self):
        s = self.stack
        userinfo = "%s:%s@" % (s.git_info["user"], s.git_info["password"])
        shown = "%s:xxxxx@" % s.git_info["user"]
        good = s.source_url("grp/tools").replace("http://", "http://" + userinfo)
        bad = s.source_url("nowhere/x").replace("http://", "http://" + userinfo)
        status, out, err = self.run_import([[good, "cred/tools"], [bad, "cred/nowhere"]], platform="common")
        good_shown, bad_shown = good.replace(userinfo, shown), bad.replace(userinfo, shown)
        expected = common_task(good_shown, "cred/tools", s.target_url(ORG_PATH + "/cred/tools"),
                               os.path.join(self.workdir, "cred/tools"))
        self.assertTrue(out.startswith(self.head + expected), out)
        self.assertTrue(out.endswith(L.task_blocked(bad_shown, "cred/nowhere") + L.summary(2, [bad_shown])), out)
        self.assertNoSecrets(out, err)
        self.assertSameRefs("grp/tools", ORG_PATH + "/cred/tools")

    def test_ssh(self):
        s = self.stack
        if not s.has_ssh:
            self.skipTest("no SSH git server: %s" % s.ssh_error)
        src = s.source_url("grp/tools", "ssh")
        status, out, err = self.run_import([[src, "ssh/tools"]], platform="common", source="ssh", target="ssh")
        self.assertEqual(out, self.head + common_task(src, "ssh/tools", s.target_url(ORG_PATH + "/ssh/tools", "ssh"),
                                          os.path.join(self.workdir, "ssh/tools")) + L.summary(1, []))
        self.check_created("ssh/tools", "grp/tools")
        self.assertWorkdirEmpty()

    def test_token_only_credentials_are_not_a_way_to_authenticate(self):
        # A password (token) without a user name and no key file gives no credentials at all:
        # the run stops at the first row, before anything is created.
        s = self.stack
        for side, expected in (("source", "请检查配置文件，源仓库的认证方式必须设置"),
                               ("target", "请检查配置文件，目标仓库的认证方式必须设置")):
            with self.subTest(side):
                token = {"username": "", "password": s.git_info["token"], "localSSHKeyPath": ""}
                status, out, err = self.run_import(
                    [[s.source_url("grp/tools", "bearer"), "bearer/tools"], [s.source_url("grp/tools"), "x/tools"]],
                    platform="common", **{"extra_" + side: token})
                self.assertEqual(out, self.head + L.failed(expected) + L.failed("初始化仓库任务失败 common"))
                self.assertEqual(s.pelmar_requests("CreateRepository"), [])
                self.assertNoSecrets(out, err)

    def test_ssh_url_with_only_basic_credentials_rolls_back(self):
        s = self.stack
        if not s.has_ssh:
            self.skipTest("no SSH git server: %s" % s.ssh_error)
        src = s.source_url("grp/tools", "ssh")
        dst = "mixed/tools"
        status, out, err = self.run_import([[src, dst]], platform="common")
        pid = self.removed_id()
        self.assertEqual(out, self.head + (
            L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
            L.clone(src, s.target_url(ORG_PATH + "/" + dst)) +
            L.failed("从来源拉取 %s 失败，错误原因：%s 指定了SSH协议，但未找到SSH密钥对  文件" % (src, src)) +
            L.rollback(ORG_ID, pid) + L.job_end("Git数据同步", dst, ok=False) + L.task_blocked(src, dst) +
            L.summary(1, [src])))
        self.assertIsNone(s.pelmar_repo(ORG_PATH + "/" + dst))
        self.assertFalse(os.path.exists(s.target_dir(ORG_PATH + "/" + dst)))
        self.assertWorkdirEmpty()

    def removed_id(self):
        """Id of the repository the last rollback removed (the stand-in has forgotten it)."""
        removes = self.stack.pelmar_requests("RemoveProject")
        self.assertTrue(removes, "no repository was removed")
        return removes[-1]["path"].split("/")[4]


class LocalFlowTest(ImportRunCase):
    """A repository on the local disk: only its own branches and tags are pushed, it keeps no
    extra remote, and it is never removed."""

    PROJECTS = [TOOLS]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.stack
        cls.local = os.path.join(cls.tmp, "checkout", "tools")
        # A clone knows the source's other branches only as remote-tracking branches.
        git("clone", "-q", s.source_dir("grp/tools"), cls.local)
        git("-C", cls.local, "branch", "topic", "origin/next")
        git("-C", cls.local, "tag", "-a", "local-tag", "-m", "made here")
        cls.local_refs_before = git("-C", cls.local, "for-each-ref", "--format=%(refname) %(objectname)")
        cls.status, cls.out, cls.err = cls.run_import([[cls.local, "local/tools"]], platform="local",
                                                      source="none")

    def test_console_bytes(self):
        dst = "local/tools"
        url = self.stack.target_url(ORG_PATH + "/" + dst)
        self.assertEqual(self.out, self.head + (
            L.task_start(self.local, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
            L.info("从 %s 推送到 %s" % (self.local, url)) + L.job_end("Git数据同步", dst) +
            L.task_ok(self.local, dst) + L.summary(1, [])))
        self.assertEqual((self.status, self.err), (0, ""))

    def test_only_local_branches_and_tags_pushed(self):
        refs = self.stack.ls_remote(ORG_PATH + "/local/tools")
        self.assertEqual(sorted(refs), ["refs/heads/main", "refs/heads/topic", "refs/tags/local-tag",
                                        "refs/tags/v0.1", "refs/tags/v0.2"])
        local = dict(line.split(" ", 1) for line in self.local_refs_before.splitlines())
        for name, sha in refs.items():
            self.assertEqual(local[name], sha, name)

    def test_local_repository_untouched(self):
        self.assertTrue(os.path.isdir(os.path.join(self.local, ".git")))
        self.assertEqual(git("-C", self.local, "remote").split(), ["origin"])
        self.assertEqual(git("-C", self.local, "for-each-ref", "--format=%(refname) %(objectname)"),
                         self.local_refs_before)
        self.assertEqual(subprocess.run(["git", "-C", self.local, "status", "--porcelain"],
                                        capture_output=True, text=True).stdout, "")
        # Only the run's own bookkeeping: no working copy of a local repository is made.
        self.assertEqual(os.listdir(self.workdir), [".pelmar-cli"])

    def test_repository_record(self):
        repo = self.stack.pelmar_repo(ORG_PATH + "/local/tools")
        self.assertEqual((repo["description"], repo["localImportUrl"], repo["visibilityLevel"]),
                         ("仓库迁移自本地仓库", "", 10))


if __name__ == "__main__":
    unittest.main()
