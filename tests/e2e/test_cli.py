"""The command tree and start-up: exit statuses and exact console bytes of the built binary."""

import os
import stat
import subprocess
import unittest

from harness import CliTestCase, failed, info, success, warning

VERSION = info("Pelmar-cli 当前版本：0.23.9")
ROOT_LONG = (
    "Pelmar-cli 是一款帮助你轻松使用 Pelmar 的小工具，目前已经支持：\n\n"
    "1. 导入三方代码库 Git 数据至 Pelmar，特别针对自建 Gitlab 追加支持迁移成员权限、合并请求和WebHooks数据；\n"
    "2. 预检查三方代码库导入设置参数，降低因参数配置错误导致的导入失败率；\n"
    "3. 批量导入三方代码库，并提供导入过程的进度说明，协助排查导入问题；\n"
)
STATUS_FAILED = failed("检查状态 未指定或类型不支持，当前仅支持 pelmar-cli status --check config")
TEMPLATE = (
    "import:\n"
    "    source:\n"
    "        platform: gitlab\n"
    "        apiEndpoint: https://gitlab.example.com\n"
    "        accessToken: qwtnbrk\n"
    "        host: gitlab.example.com\n"
    "        username: foo\n"
    "        password: jqx\n"
    "        accessKey: dropThis\n"
    "        secretKey: dropThis\n"
    "        orgID: dropThis\n"
    "        localSSHKeyPath: /home/user/.ssh/id_rsa\n"
    "        asMember: true\n"
    "    target:\n"
    "        platform: pelmar\n"
    "        apiEndpoint: openapi.region-1.pelmar.example.com\n"
    '        accessToken: ""\n'
    "        host: git.pelmar.example.com\n"
    "        username: foo\n"
    "        password: jqx\n"
    "        accessKey: hmpqrtw\n"
    "        secretKey: hmpqrtw\n"
    "        orgID: 6s4kwz872gy3kvcouolc295o\n"
    "        localSSHKeyPath: /home/user/.ssh/id_rsa\n"
    "        asMember: false\n"
    "    projectlistpath: projects.csv\n"
    "    usermappath: users.csv\n"
    "    workdir: /path/to/user/migration\n"
)
BAD_AS_MEMBER = 'import:\n  source:\n    platform: gitlab\n    asMember: "yes"\n'


class CliTest(CliTestCase):
    def home_config(self):
        return os.path.join(self.home, "config.yaml")

    def not_found(self):
        return warning(f'读取配置文件错误，错误原因：Config File "config" Not Found in "[{self.home}]"')

    def path_line(self, path):
        return info(f"配置文件路径：{path}")

    def test_root_help_and_parser_errors(self):
        # A broken configuration proves that help and the bare root never read it.
        self.write(self.home_config(), BAD_AS_MEMBER)
        cases = [
            # args, status, stdout starts with, stderr starts with
            ((), 0, ROOT_LONG + "\nUsage:\n  pelmar-cli [command]\n", ""),
            (("-t",), 0, ROOT_LONG + "\nUsage:\n", ""),
            (("--toggle=true",), 0, ROOT_LONG + "\nUsage:\n", ""),
            (("--help",), 0, ROOT_LONG + "\nUsage:\n", ""),
            (("help",), 0, ROOT_LONG + "\nUsage:\n", ""),
            (("import", "--help"), 0, "import 命令可以帮助你一键导入三方代码库", ""),
            (("import", "--run=false", "-h"), 0, "import 命令可以帮助你一键导入三方代码库", ""),
            (("help", "version"), 0, "查看当前的pelmar-cli当前版本号。\n\nUsage:\n  pelmar-cli version [flags]\n", ""),
            (("status", "-h"), 0, "预检查本地和 Pelmar 服务端的连接状态\n\nUsage:\n  pelmar-cli status [flags]\n", ""),
            (("help", "-h"), 0, "Help provides help for any command in the application.\n", ""),
            (("completion", "--help"), 0, "Generate the autocompletion script for pelmar-cli", ""),
            (("help", "nothing"), 0, "Unknown help topic [`nothing`]\nUsage:\n", ""),
            (("foo",), 1, "", 'Error: unknown command "foo" for "pelmar-cli"\nRun \'pelmar-cli --help\' for usage.\n'),
            (("import", "-t"), 1, "", "Error: "),
            (("-t", "version"), 1, "", "Error: "),
            (("version", "--bogus"), 1, "", "Error: "),
            (("import", "--list"), 1, "", "Error: "),
            (("import", "--run=maybe"), 1, "", "Error: "),
            (("backup", "--mod"), 1, "", "Error: "),
        ]
        for args, status, out_prefix, err_prefix in cases:
            with self.subTest(args=args):
                code, out, err = self.run_cli(*args)
                self.assertEqual(code, status, (out, err))
                self.assertTrue(out.startswith(out_prefix), out)
                self.assertTrue(err.startswith(err_prefix), err)
                if status == 1:
                    self.assertEqual(out, "")
                    self.assertIn("' for usage.\n", err)
                else:
                    self.assertEqual(err, "")
                    self.assertNotIn("【", out)

    def test_root_help_lists_commands_and_flags(self):
        code, out, _ = self.run_cli()
        self.assertEqual(code, 0)
        self.assertEqual(
            out[len(ROOT_LONG):],
            "\nUsage:\n  pelmar-cli [command]\n\n"
            "Available Commands:\n"
            "  backup      pelmar Git数据备份与恢复\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  import      配置并导入三方代码库\n"
            "  init        初始化配置文件\n"
            "  status      预检查本地和 Pelmar 服务端的连接状态\n"
            "  version     pelmar-cli当前的版本号\n\n"
            "Flags:\n"
            "      --config string   config file (default is $HOME/.pelmar-cli.yaml)\n"
            "  -h, --help            help for pelmar-cli\n"
            "  -t, --toggle          Help message for toggle\n\n"
            'Use "pelmar-cli [command] --help" for more information about a command.\n',
        )
        code, out, _ = self.run_cli("backup", "--help")
        self.assertIn(
            "Flags:\n"
            "  -f, --format string   备份文件格式，当前支持：bundle\n"
            "      --from string     备份、恢复，文件来源路径\n"
            "  -h, --help            help for backup\n"
            "  -m, --mod string      备份名称\n"
            "  -r, --recursive       是否递归备份\n"
            "      --to string       备份、恢复，文件存放路径\n\n"
            "Global Flags:\n"
            "      --config string   config file (default is $HOME/.pelmar-cli.yaml)\n",
            out,
        )

    def test_version_and_status_output(self):
        self.write("a.yaml", "import:\n  source:\n    platform: gitlab\n")
        self.write("a.txt", "import: {}\n")
        here = self.path_line("./a.yaml")
        cases = [
            # args, write home config, stdout
            (("version",), False, lambda: self.not_found() + VERSION),
            (("version", "extra", "words"), False, lambda: self.not_found() + VERSION),
            (("version",), True, lambda: self.path_line(self.home_config()) + VERSION),
            (("version", "--config", "./a.yaml"), True, lambda: here + VERSION),
            (("--config=./a.yaml", "version"), False, lambda: here + VERSION),
            (("version", "--config", "./missing.yaml"), False,
             lambda: warning("读取配置文件错误，错误原因：open ./missing.yaml: No such file or directory") + VERSION),
            (("version", "--config", "./a.txt"), False,
             lambda: warning('读取配置文件错误，错误原因：Unsupported Config Type "txt"') + VERSION),
            (("status", "--check", "config", "--config", "./a.yaml"), False, lambda: here),
            (("status", "--check", "Config", "--config", "./a.yaml"), False, lambda: here + STATUS_FAILED),
            (("status", "--check=pelmar", "--config", "./a.yaml"), False, lambda: here + warning("检测Pelmar联通性即将上线。")),
            (("status",), False, lambda: self.not_found() + STATUS_FAILED),
            (("status", "--check", ""), False, lambda: self.not_found() + STATUS_FAILED),
            (("status", "--check=", "--config", "./a.yaml"), False, lambda: here + STATUS_FAILED),
        ]
        for args, home_config, expected in cases:
            with self.subTest(args=args, home_config=home_config):
                if home_config:
                    self.write(self.home_config(), "import:\n  workDir: /w\n")
                elif os.path.exists(self.home_config()):
                    os.remove(self.home_config())
                code, out, err = self.run_cli(*args)
                self.assertEqual((code, out, err), (0, expected(), ""))

    def test_undecodable_configuration_stops_every_action(self):
        cases = [
            ("bad boolean", BAD_AS_MEMBER, {}),
            ("mapping where a text is expected", "import:\n  target:\n    host: {a: 1}\n", {}),
            ("boolean from the environment", "import:\n  source:\n    asMember: true\n", {"IMPORT.SOURCE.ASMEMBER": "yes"}),
        ]
        for name, text, env in cases:
            self.write(self.home_config(), text)
            expected = self.path_line(self.home_config()) + failed(f"配置文件解析失败，请检查配置文件：{self.home_config()}")
            for args in (("version",), ("status", "--check", "config"), ("init",), ("import", "--run"), ("backup",)):
                with self.subTest(name=name, args=args):
                    code, out, err = self.run_cli(*args, env=env)
                    self.assertEqual((code, out, err), (1, expected, ""))
            with open(self.home_config(), encoding="utf-8") as f:
                self.assertEqual(f.read(), text)

    def test_unreadable_inputs_only_warn(self):
        os.makedirs(os.path.join(self.cwd, "dir.yaml"))
        self.write("list.yaml", "- a\n- b\n")
        self.write("deep.yaml", "[" * 100000)
        self.write("junk.yaml", "\x00\x01garbage: [::\n")
        cases = [
            ("dir.yaml", "read dir.yaml: is a directory"),
            ("list.yaml", None),
            ("deep.yaml", None),
            ("junk.yaml", None),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                code, out, err = self.run_cli("version", "--config", path)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith(warning("读取配置文件错误，错误原因：")[:-1]), out)
                self.assertTrue(out.endswith(VERSION), out)
                if reason:
                    self.assertEqual(out, warning("读取配置文件错误，错误原因：" + reason) + VERSION)

    def test_environment_overrides_do_not_leak_into_output(self):
        self.write(self.home_config(), "import:\n  source:\n    password: file-secret\n")
        code, out, err = self.run_cli("version", env={"IMPORT.SOURCE.PASSWORD": "env-secret"})
        self.assertEqual((code, out, err), (0, self.path_line(self.home_config()) + VERSION, ""))

    def test_init_writes_private_template(self):
        created = success(f"初始化 config.yaml 成功，路径地址为：{self.home_config()}，请按照帮助文档正确填写配置。")
        code, out, err = self.run_cli("init")
        self.assertEqual((code, out, err), (0, self.not_found() + created, ""))
        with open(self.home_config(), encoding="utf-8") as f:
            self.assertEqual(f.read(), TEMPLATE)
        self.assertEqual(stat.S_IMODE(os.stat(self.home_config()).st_mode), 0o600)

        # An edited, world-readable file is replaced without asking and becomes private.
        self.write(self.home_config(), "import:\n  workDir: /edited\n", mode=0o644)
        code, out, err = self.run_cli("init")
        self.assertEqual((code, out, err), (0, self.path_line(self.home_config()) + created, ""))
        with open(self.home_config(), encoding="utf-8") as f:
            self.assertEqual(f.read(), TEMPLATE)
        self.assertEqual(stat.S_IMODE(os.stat(self.home_config()).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.home)), ["config.yaml"])

        # --config only chooses what is read; init still writes to the home directory.
        other = self.write("other.yaml", "import:\n  workDir: /other\n")
        os.remove(self.home_config())
        code, out, err = self.run_cli("init", "--config", "other.yaml")
        self.assertEqual((code, out, err), (0, self.path_line("other.yaml") + created, ""))
        self.assertTrue(os.path.exists(self.home_config()))
        with open(other, encoding="utf-8") as f:
            self.assertEqual(f.read(), "import:\n  workDir: /other\n")

        # The written template loads back.
        code, out, err = self.run_cli("status", "--check", "config")
        self.assertEqual((code, out, err), (0, self.path_line(self.home_config()), ""))

    def test_init_failure_when_home_file_cannot_be_replaced(self):
        os.makedirs(os.path.join(self.home, "config.yaml", "inner"))
        code, out, err = self.run_cli("init")
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith(failed("初始化 config.yaml 失败, 写入配置失败，请自行创建")), out)
        self.assertEqual(sorted(os.listdir(self.home)), ["config.yaml"])

    def test_completion_scripts(self):
        self.write(self.home_config(), BAD_AS_MEMBER)
        for shell, first_line in (("bash", "# bash completion for pelmar-cli\n"),
                                  ("zsh", "#compdef pelmar-cli\n"),
                                  ("fish", "# fish completion for pelmar-cli\n")):
            with self.subTest(shell=shell):
                code, out, err = self.run_cli("completion", shell)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith(first_line), out[:80])
                self.assertNotIn("【", out)
                for word in ("backup", "import", "init", "status", "version", "recursive", "check", "config", "gen"):
                    self.assertIn(word, out)
        code, out, err = self.run_cli("completion", "tcsh")
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("Error: "), err)

    def test_bash_completion_completes_commands_and_flags(self):
        _, script, _ = self.run_cli("completion", "bash")
        path = self.write("completion.bash", script)
        cases = [
            (["pelmar-cli", "ver"], "version"),
            (["pelmar-cli", "import", "--r"], "--report --resume --run"),
            (["pelmar-cli", "backup", "--rec"], "--recursive"),
            (["pelmar-cli", "status", "--c"], "--check --config"),
            (["pelmar-cli", "-"], "--config -t --toggle --help -h"),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                quoted = " ".join(f"'{w}'" for w in words)
                program = (
                    f"source '{path}'; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; "
                    '_pelmar_cli; echo "${COMPREPLY[*]}"'
                )
                proc = subprocess.run(["bash", "-c", program], capture_output=True, text=True, check=True)
                self.assertEqual(sorted(proc.stdout.split()), sorted(expected.split()))


if __name__ == "__main__":
    unittest.main()
