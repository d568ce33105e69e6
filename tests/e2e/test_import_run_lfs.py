"""`import --run` with sources that keep large files in Git LFS: every object of every branch and
tag arrives at the target, a source that lacks objects fails and rolls back, and without git-lfs
on the PATH the task stops before anything is created."""

import json
import os
import shutil
import subprocess

from stack import (ORG_ID, ORG_PATH, ImportRunCase, Lines as L, add_lfs_commit, git, lfs_store, refs_of)

ASSETS = {"path": "media/assets", "id": 401, "name": "assets", "description": "", "visibility": "private",
          "default_branch": "main", "git": {"branches": {"main": 1, "develop": 2}}}
BROKEN = {"path": "media/broken", "id": 402, "name": "broken", "description": "", "visibility": "private",
          "default_branch": "main", "git": {"branches": {"main": 1}}}
PLAIN = {"path": "media/plain", "id": 403, "name": "plain", "description": "", "visibility": "private",
         "default_branch": "main", "git": {"branches": {"main": 1}, "tags": ["v1"]}}
# Pointers committed without any .gitattributes: only GitLab's count of LFS objects tells.
HIDDEN = {"path": "media/hidden", "id": 404, "name": "hidden", "description": "", "visibility": "private",
          "default_branch": "main", "git": {"branches": {"main": 1}}, "lfs_objects_size": 4000}

MISSING_TEXT = "源仓库使用了 Git LFS，但 PATH 中没有 git-lfs 程序，为避免丢失大文件，任务终止，请安装 git-lfs 后重试"


def blob(name, size):
    """Deterministic content that differs per name."""
    seed = name.encode()
    return (seed * (size // len(seed) + 1))[:size]


def lfs_lines(objects):
    count, size = len(objects), sum(objects.values())
    return (L.info("检测到仓库使用 Git LFS，共 %d 个 LFS 对象（%d 字节），开始迁移" % (count, size)) +
            L.success("LFS 对象迁移完成并校验一致：%d 个（%d 字节）" % (count, size)))


class LfsRunTest(ImportRunCase):
    PROJECTS = [ASSETS, BROKEN, PLAIN, HIDDEN]
    SSH = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.stack
        assets = s.source_dir("media/assets")
        cls.objects = {}
        cls.objects.update(add_lfs_commit(assets, "main", {"a.bin": blob("a", 3000), "b.bin": blob("b", 70)}))
        # develop keeps its attributes one directory down.
        cls.objects.update(add_lfs_commit(assets, "develop", {"c.bin": blob("c", 5000)}, attributes_dir="art"))
        # An object only a tag reaches: its branch is gone.
        git("--git-dir", assets, "update-ref", "refs/heads/release", "refs/heads/main")
        cls.objects.update(add_lfs_commit(assets, "release", {"d.bin": blob("d", 1234), "a.bin": blob("a2", 10)}))
        git("--git-dir", assets, "tag", "-a", "v2", "-m", "v2", "refs/heads/release")
        git("--git-dir", assets, "update-ref", "-d", "refs/heads/release")
        s.source_refs["media/assets"] = refs_of(assets)

        broken = s.source_dir("media/broken")
        add_lfs_commit(broken, "main", {"kept.bin": blob("kept", 100)})
        cls.missing = add_lfs_commit(broken, "main", {"gone%d.bin" % i: blob("gone%d" % i, 50 + i) for i in range(6)},
                                     store=False)
        s.source_refs["media/broken"] = refs_of(broken)

        hidden = s.source_dir("media/hidden")
        cls.hidden = add_lfs_commit(hidden, "main", {"h.bin": blob("h", 4000)}, attributes=False)
        s.source_refs["media/hidden"] = refs_of(hidden)

    def setUp(self):
        self.stack.pelmar_reset()
        self.stack.gitlab_reset()

    def target_store(self, dst):
        return lfs_store(self.stack.target_dir(ORG_PATH + "/" + dst))

    def test_every_object_of_every_branch_and_tag_arrives(self):
        s = self.stack
        path, log = self.logging_git()
        src, dst = s.source_url("media/assets"), "lfs/assets"
        workdir = os.path.join(self.workdir, dst)
        status, out, err = self.run_import([[src, dst]], platform="common", env={"PATH": path})
        self.assertEqual(out, self.head + L.task_start(src, dst) + L.job("仓库同步", dst) +
                         L.job_start("Git数据同步", dst) + L.clone(src, s.target_url(ORG_PATH + "/" + dst)) +
                         L.fetch(src, workdir) + lfs_lines(self.objects) + L.clean(workdir) +
                         L.job_end("Git数据同步", dst) + L.task_ok(src, dst) + L.summary(1, []))
        self.assertEqual(status, 0)
        self.assertEqual(len(self.objects), 5)
        self.assertEqual(self.target_store(dst), self.objects)
        self.assertSameRefs("media/assets", ORG_PATH + "/" + dst)
        self.assertNoSecrets(out, err)
        self.assertWorkdirEmpty()
        # No credential in any argument list of git or git-lfs.
        with open(log, encoding="utf-8") as f:
            runs = [line.split("\0") for line in f.read().split("\n") if line]
        self.assertTrue(any(argv[:2] == ["git-lfs", "fetch"] for argv in runs), runs)
        self.assertTrue(any(argv[:2] == ["git-lfs", "push"] for argv in runs), runs)
        for argv in runs:
            for secret in s.secrets():
                self.assertFalse(any(secret in arg for arg in argv), argv)

    def test_gitlab_source(self):
        s = self.stack
        status, out, err = self.run_import([["media/assets", "lfs/gl-assets"]], args=("--report", "lfs.json"))
        self.assertIn(lfs_lines(self.objects), out)
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        self.assertEqual(self.target_store("lfs/gl-assets"), self.objects)
        self.assertNoSecrets(out, err)
        with open(os.path.join(self.cwd, "lfs.json"), encoding="utf-8") as f:
            record = json.load(f)[0]
        self.assertEqual((record["result"], record["lfs_objects"], record["lfs_bytes"]),
                         ("succeeded", len(self.objects), sum(self.objects.values())))

    def test_objects_gitlab_counts_arrive_without_attributes(self):
        status, out, err = self.run_import([["media/hidden", "lfs/gl-hidden"]])
        self.assertIn(lfs_lines(self.hidden), out)
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        self.assertEqual(self.target_store("lfs/gl-hidden"), self.hidden)

    def test_over_ssh(self):
        s = self.stack
        if not s.has_ssh:
            self.skipTest("no SSH git server: %s" % s.ssh_error)
        src = s.source_url("media/assets", "ssh")
        status, out, err = self.run_import([[src, "lfs/ssh-assets"]], platform="common", source="ssh", target="ssh")
        self.assertIn(lfs_lines(self.objects), out)
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        self.assertEqual(self.target_store("lfs/ssh-assets"), self.objects)

    def test_local_source_is_left_as_it_was(self):
        local = os.path.join(self.tmp, "local-assets.git")
        shutil.copytree(self.stack.source_dir("media/assets"), local)
        before = git("--git-dir", local, "config", "--local", "--list")
        status, out, err = self.run_import([[local, "lfs/local-assets"]], platform="local")
        self.assertIn(lfs_lines(self.objects), out)
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        self.assertEqual(self.target_store("lfs/local-assets"), self.objects)
        self.assertEqual(git("--git-dir", local, "config", "--local", "--list"), before)

    def test_objects_missing_at_the_source_fail_the_task_and_roll_back(self):
        s = self.stack
        src, dst = s.source_url("media/broken"), "lfs/broken"
        status, out, err = self.run_import([[src, dst]], platform="common")
        line = next(l for l in out.splitlines() if "来源缺少" in l)
        self.assertRegex(line, "来源缺少 6 个 LFS 对象，前 5 个：[0-9a-f]{64}(, [0-9a-f]{64}){4}$")
        shown = line.rsplit("：", 1)[1].split(", ")
        self.assertTrue(set(shown) <= set(self.missing), shown)
        removes = s.pelmar_requests("RemoveProject")
        self.assertEqual(len(removes), 1)
        self.assertIn(L.rollback(ORG_ID, removes[0]["path"].split("/")[4]), out)
        self.assertTrue(out.endswith(L.job_end("Git数据同步", dst, ok=False) + L.task_blocked(src, dst) +
                                     L.summary(1, [src])), out)
        self.assertIsNone(s.pelmar_repo(ORG_PATH + "/" + dst))
        self.assertFalse(os.path.exists(s.target_dir(ORG_PATH + "/" + dst)))
        self.assertWorkdirEmpty()

    def test_a_target_that_loses_objects_fails_the_count_and_rolls_back(self):
        s = self.stack
        src, dst = s.source_url("media/assets"), "lfs/lfs-drop"
        status, out, err = self.run_import([[src, dst]], platform="common")
        size = sum(self.objects.values())
        self.assertIn(L.failed("目标仓库的 LFS 对象与来源不一致：来源 5 个（%d 字节），目标 0 个（0 字节）" % size), out)
        self.assertTrue(out.endswith(L.job_end("Git数据同步", dst, ok=False) + L.task_blocked(src, dst) +
                                     L.summary(1, [src])), out)
        self.assertIsNone(s.pelmar_repo(ORG_PATH + "/" + dst))
        self.assertWorkdirEmpty()

    def test_a_failed_download_is_not_reported_as_missing_objects(self):
        s = self.stack
        marker = os.path.join(s.source_dir("media/assets"), "lfs", "refuse-downloads")
        open(marker, "w").close()
        try:
            src, dst = s.source_url("media/assets"), "lfs/refused"
            status, out, err = self.run_import([[src, dst]], platform="common")
        finally:
            os.unlink(marker)
        self.assertIn(L.failed("从来源拉取 LFS 对象失败，错误原因：").rstrip("\n"), out)
        self.assertNotIn("来源缺少", out)
        self.assertTrue(out.endswith(L.job_end("Git数据同步", dst, ok=False) + L.task_blocked(src, dst) +
                                     L.summary(1, [src])), out)
        self.assertIsNone(s.pelmar_repo(ORG_PATH + "/" + dst))
        self.assertNoSecrets(out, err)
        self.assertWorkdirEmpty()

    def git_only_path(self):
        """A PATH with git and ssh but no git-lfs."""
        directory = os.path.join(self.tmp, "no-lfs-bin")
        os.makedirs(directory, exist_ok=True)
        for tool in ("git", "ssh", "ssh-keygen"):
            link = os.path.join(directory, tool)
            if not os.path.exists(link) and shutil.which(tool):
                os.symlink(shutil.which(tool), link)
        return directory

    def test_without_git_lfs_nothing_is_created(self):
        s = self.stack
        local = os.path.join(self.tmp, "local-for-guard.git")
        if not os.path.exists(local):
            shutil.copytree(s.source_dir("media/assets"), local)
        cases = [
            ("common", s.source_url("media/assets"), "guard/common", []),
            ("local", local, "guard/local", []),
            ("gitlab", "media/assets", "guard/gitlab", []),
            ("gitlab", "media/hidden", "guard/gitlab-count", []),
        ]
        for platform, src, dst, _ in cases:
            with self.subTest(platform):
                s.pelmar_reset()
                status, out, err = self.run_import([[src, dst]], platform=platform,
                                                   env={"PATH": self.git_only_path()})
                self.assertEqual(out, self.head + L.task_start(src, dst) + L.job_start("仓库同步", dst) +
                                 L.failed(MISSING_TEXT) + L.job_end("仓库同步", dst, ok=False) +
                                 L.task_blocked(src, dst) + L.summary(1, [src]))
                self.assertEqual(s.pelmar_requests("CreateRepository"), [])
                self.assertIsNone(s.pelmar_repo(ORG_PATH + "/" + dst))
                self.assertWorkdirEmpty()

    def test_without_git_lfs_a_repository_without_lfs_goes_as_before(self):
        s = self.stack
        src, dst = s.source_url("media/plain"), "guard/plain"
        workdir = os.path.join(self.workdir, dst)
        status, out, err = self.run_import([[src, dst]], platform="common", env={"PATH": self.git_only_path()})
        self.assertEqual(out, self.head + L.task_start(src, dst) + L.job("仓库同步", dst) +
                         L.job_start("Git数据同步", dst) + L.clone(src, s.target_url(ORG_PATH + "/" + dst)) +
                         L.fetch(src, workdir) + L.clean(workdir) + L.job_end("Git数据同步", dst) +
                         L.task_ok(src, dst) + L.summary(1, []))
        self.assertSameRefs("media/plain", ORG_PATH + "/" + dst)


if __name__ == "__main__":
    import unittest

    unittest.main()
