"""`pelmar-cli backup`: recovery of a bare repository from bundle files, through the real binary."""

import os
import subprocess
import unittest

from harness import CliTestCase, failed, info, warning

START = info("开始从备份数据中恢复，备份格式类型：[Bundle] ...")


class BackupTest(CliTestCase):
    def setUp(self):
        super().setUp()
        self.git_env = dict(
            os.environ,
            HOME=self.home,
            GIT_CONFIG_NOSYSTEM="1",
            GIT_AUTHOR_NAME="t",
            GIT_AUTHOR_EMAIL="t@example.invalid",
            GIT_COMMITTER_NAME="t",
            GIT_COMMITTER_EMAIL="t@example.invalid",
        )
        # A configuration file, so that start-up has nothing to warn about.
        status, _, err = self.run_cli("init")
        self.assertEqual(status, 0, err)

    def git(self, *args, cwd=None):
        return subprocess.run(
            ["git", "-c", "init.defaultBranch=main", *args],
            cwd=cwd or self.tmp,
            env=self.git_env,
            check=True,
            capture_output=True,
            text=True,
        ).stdout

    def make_chain(self, directory, names):
        """A source repository and one bundle per name: the first full, the others incremental."""
        src = os.path.join(self.tmp, "src")
        if not os.path.isdir(src):
            os.makedirs(src)
            self.git("init", "-q", cwd=src)
        os.makedirs(directory, exist_ok=True)
        for step, name in enumerate(names):
            before = self.git("for-each-ref", "--format=%(objectname)", cwd=src).split()
            with open(os.path.join(src, "f.txt"), "w") as f:
                f.write(f"{name}\n")
            self.git("add", "f.txt", cwd=src)
            self.git("commit", "-q", "-m", name, cwd=src)
            self.git("tag", f"t{step}-{len(before)}", cwd=src)
            args = ["bundle", "create", "-q", os.path.join(directory, name), "--all"]
            if before:
                args += ["--not", *before]
            self.git(*args, cwd=src)
        return src

    def refs(self, repo):
        return self.git("for-each-ref", "--format=%(refname) %(objectname)", cwd=repo)

    def backup(self, *args):
        status, out, err = self.run_cli("backup", *args)
        self.assertEqual(status, 0, err)
        return out

    def assert_tail(self, out, expected):
        self.assertTrue(out.endswith(expected), f"{out!r}\n does not end with\n{expected!r}")
        # Nothing of the recovery is printed before its start line.
        self.assertEqual(out.count("恢复"), expected.count("恢复"), out)

    def test_recovers_full_and_increments(self):
        backups = os.path.join(self.tmp, "backups")
        src = self.make_chain(backups, ["repo-full-d1.bundle", "repo-inc-1-d2.bundle", "repo-inc-2-d3.bundle"])
        to = os.path.join(self.tmp, "restored")
        out = self.backup("--mod", "recover", "-f", "bundle", "--from", backups, "--to", to)
        self.assert_tail(
            out,
            START
            + warning(f"恢复目录 [{to}] 不存在或无权限，尝试创建")
            + info(f"从备份 [{backups}/repo-full-d1.bundle] 通过克隆初次恢复")
            + info(f"从备份 [{backups}/repo-inc-1-d2.bundle] 增量恢复，增量序号: 1")
            + info(f"从备份 [{backups}/repo-inc-2-d3.bundle] 增量恢复，增量序号: 2"),
        )
        self.assertEqual(self.refs(to), self.refs(src))
        self.assertEqual(self.git("remote", cwd=to), "")

    def test_relative_paths_that_look_like_options(self):
        self.make_chain(os.path.join(self.cwd, "-b"), ["r-full-1.bundle", "r-inc-1-x.bundle"])
        out = self.backup("-m", "recover", "-f", "bundle", "--from=-b", "--to=-o")
        self.assert_tail(
            out,
            START
            + warning("恢复目录 [-o] 不存在或无权限，尝试创建")
            + info("从备份 [-b/r-full-1.bundle] 通过克隆初次恢复")
            + info("从备份 [-b/r-inc-1-x.bundle] 增量恢复，增量序号: 1"),
        )
        self.assertEqual(self.refs(os.path.join(self.cwd, "-o")), self.refs(os.path.join(self.tmp, "src")))

    def test_rejected_values(self):
        cases = [
            ("capital mode", ["--mod", "Recover", "-f", "bundle"],
             warning("抱歉，您输入的备份模式不正确，当前仅支持恢复模式，即 --mod recover")),
            ("zip format", ["--mod", "recover", "-f", "zip"], warning("抱歉，您输入的备份类型不正确，当前仅支持 -f bundle")),
            ("missing from", ["--mod", "recover", "-f", "bundle", "--to", "x"],
             START + failed("文件来源路径 [] 不存在或无权限，请检查后重试")),
            ("from does not exist", ["--mod", "recover", "-f", "bundle", "--from", "nope", "--to", "x"],
             START + failed("文件来源路径 [nope] 不存在或无权限，请检查后重试")),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                out = self.backup(*args)
                self.assertTrue(out.endswith(expected), out)
                self.assertFalse(os.path.exists(os.path.join(self.cwd, "x")))


if __name__ == "__main__":
    unittest.main()
