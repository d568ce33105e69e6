"""`import --list`: which task file is shown, with which header, and what is refused."""

import os
import unittest

from harness import CliTestCase, failed, info

class ImportListTest(CliTestCase):
    def config(self):
        text = (
            "import:\n"
            "  source:\n"
            "    platform: gitlab\n"
            "    apiEndpoint: http://127.0.0.1:9\n"
            "  target:\n"
            "    orgID: \"123\"\n"
            "  projectListPath: lists/projects.csv\n"
            "  userMapPath: lists/users.csv\n"
        )
        path = self.write(os.path.join(self.home, "config.yaml"), text)
        return info(f"配置文件路径：{path}")

    def test_lists_the_file_the_mode_names(self):
        head = self.config()
        self.write("lists/projects.csv", "a/b,team/b,0\n")
        self.write("lists/users.csv", "bob,u-1\ncarol,vostra-uuid\n")
        cases = [
            ("project",
             "+------------+---------------------+---+\n"
             "| 源仓库路径 | 目标仓库路径 (123)  |   |\n"
             "+------------+---------------------+---+\n"
             "| a/b        | team/b              | 0 |\n"
             "+------------+---------------------+---+\n"
             + info(f"Projects 文件读取自: {self.cwd}/lists/projects.csv \n")),
            ("user",
             "+------------+--------------+\n"
             "| 源平台用户 | 目标平台用户 |\n"
             "+------------+--------------+\n"
             "| bob        | u-1          |\n"
             "| carol      | vostra-uuid  |\n"
             "+------------+--------------+\n"
             + info(f"成员映射文件读取自: {self.cwd}/lists/users.csv \n")),
        ]
        for kind, expected in cases:
            with self.subTest(kind=kind):
                status, out, err = self.run_cli("import", "--list", kind, "--gen", "project", "--run")
                self.assertEqual(status, 0, err)
                self.assertEqual(out, head + expected)
        # Listing never rewrites the files, and --gen was not acted on.
        with open(os.path.join(self.cwd, "lists/projects.csv"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "a/b,team/b,0\n")

    def test_missing_file_is_one_failure(self):
        head = self.config()
        status, out, err = self.run_cli("import", "--list", "user")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, head + failed("无法打开成员映射列表文件 [lists/users.csv] ，失败原因 : "
                                            "open lists/users.csv: no such file or directory"))

    def test_refused_types(self):
        head = self.config()
        for kind in ("Project", "users", "USER", " project"):
            with self.subTest(kind=kind):
                status, out, err = self.run_cli("import", "--list", kind)
                self.assertEqual(status, 0, err)
                self.assertEqual(
                    out, head + failed(f"抱歉，您输入的 {kind} 类型不正确，仅支持 --list project 或 --list user"))


if __name__ == "__main__":
    unittest.main()
