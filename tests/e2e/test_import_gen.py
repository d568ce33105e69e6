"""`import --gen`: task files generated from the GitLab stand-in, templates, refusals, mode precedence."""

import json
import os
import sys
import unittest
import urllib.request

from harness import FAKES_DIR, CliTestCase, StandIn, failed, info, warning

TOKEN = "glpat-e2e-secret"

FIXTURE = {
    "version": "16.11.2-ee",
    "users": [
        {"id": 1, "username": "root", "admin": True},
        {"id": 7, "username": "bob"},
        {"id": 8, "username": "carol"},
        {"id": 9, "username": "dave", "state": "blocked"},
    ],
    "groups": [{"path": "acme"}],
    "projects": [
        {"path": "acme/payments.api", "id": 42, "visibility": "private"},
        {"path": "acme/web", "id": 43, "visibility": "internal"},
        {"path": "acme/kit", "id": 44, "visibility": "public"},
    ],
}

PROJECT_ROWS = "acme/kit,acme/kit,20\nacme/web,acme/web,10\nacme/payments.api,acme/payments.api,0\n"
PROJECT_TABLE = (
    "+-------------------+-------------------+------------+\n"
    "|    SOURCE URL     | TARGET PATH(123)  | VISIBILITY |\n"
    "+-------------------+-------------------+------------+\n"
    "| acme/kit          | acme/kit          |         20 |\n"
    "| acme/web          | acme/web          |         10 |\n"
    "| acme/payments.api | acme/payments.api |          0 |\n"
    "+-------------------+-------------------+------------+\n"
)
USER_ROWS = "carol,vostra-uuid\nbob,vostra-uuid\nroot,vostra-uuid\n"
USER_TABLE = (
    "+-----------------+---------------+\n"
    "| 源平台 USERNAME | 目标平台 UUID |\n"
    "+-----------------+---------------+\n"
    "| carol           | vostra-uuid   |\n"
    "| bob             | vostra-uuid   |\n"
    "| root            | vostra-uuid   |\n"
    "+-----------------+---------------+\n"
)
EMPTY_PROJECT_TABLE = (
    "+------------+------------------+------------+\n"
    "| SOURCE URL | TARGET PATH(123) | VISIBILITY |\n"
    "+------------+------------------+------------+\n"
    "+------------+------------------+------------+\n"
)
EMPTY_USER_TABLE = (
    "+-----------------+---------------+\n"
    "| 源平台 USERNAME | 目标平台 UUID |\n"
    "+-----------------+---------------+\n"
    "+-----------------+---------------+\n"
)
COMMON_ROWS = (
    "https://github.com/namesapce/demo.git,namesapce/demo,10\n"
    "https://gitlab.com/namesapce/demo.git,namesapce/demo,10\n"
    "https://gitee.com/namesapce/demo.git,namesapce/demo,10\n"
    "https://bitbucket.org/namesapce/demo.git,namesapce/demo,10\n"
)
COMMON_TABLE = (
    "+------------------------------------------+-----------------+------------+\n"
    "|                SOURCE URL                | TARGET PATH(55) | VISIBILITY |\n"
    "+------------------------------------------+-----------------+------------+\n"
    "| https://github.com/namesapce/demo.git    | namesapce/demo  |         10 |\n"
    "| https://gitlab.com/namesapce/demo.git    | namesapce/demo  |         10 |\n"
    "| https://gitee.com/namesapce/demo.git     | namesapce/demo  |         10 |\n"
    "| https://bitbucket.org/namesapce/demo.git | namesapce/demo  |         10 |\n"
    "+------------------------------------------+-----------------+------------+\n"
)
LOCAL_ROWS = "/Users/my/Downloads/groupname/demo,groupname/demo,10\n"
LOCAL_TABLE = (
    "+------------------------------------+-----------------+------------+\n"
    "|             SOURCE URL             | TARGET PATH(55) | VISIBILITY |\n"
    "+------------------------------------+-----------------+------------+\n"
    "| /Users/my/Downloads/groupname/demo | groupname/demo  |         10 |\n"
    "+------------------------------------+-----------------+------------+\n"
)


class ImportGenTest(CliTestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile

        cls.fixture_dir = tempfile.mkdtemp(prefix="pelmar-gen-fixture-")
        path = os.path.join(cls.fixture_dir, "fixture.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(FIXTURE, f)
        cls.server = StandIn([sys.executable, os.path.join(FAKES_DIR, "fake_gitlab.py"), "--fixture", path,
                              "--token", TOKEN])
        cls.base = f"http://127.0.0.1:{cls.server.port}"

    @classmethod
    def tearDownClass(cls):
        import shutil

        cls.server.stop()
        shutil.rmtree(cls.fixture_dir, ignore_errors=True)

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=30) as reply:
            return json.loads(reply.read() or b"null")

    def api_requests(self):
        return [r for r in self.control("/_control/requests") if not r["path"].startswith("/_control")]

    def setUp(self):
        super().setUp()
        self.control("/_control/clear", {})
        self.control("/_control/faults/clear", {})

    def config(self, platform="gitlab", endpoint=None, token=TOKEN, as_member=False, org="123",
               project_list="projects.csv", user_map="users.csv"):
        endpoint = self.base if endpoint is None else endpoint
        text = (
            "import:\n"
            "  source:\n"
            f"    platform: {platform}\n"
            f"    apiEndpoint: {endpoint}\n"
            f"    accessToken: {token}\n"
            f"    asMember: {'true' if as_member else 'false'}\n"
            "  target:\n"
            f"    orgID: \"{org}\"\n"
            f"  projectListPath: {project_list}\n"
            f"  userMapPath: {user_map}\n"
        )
        path = self.write(os.path.join(self.home, "config.yaml"), text)
        return info(f"配置文件路径：{path}")

    def gen(self, *args, env=None):
        status, out, err = self.run_cli("import", *args, env=env)
        self.assertEqual(status, 0, err)
        return out

    def read(self, name):
        with open(os.path.join(self.cwd, name), encoding="utf-8", newline="") as f:
            return f.read()

    def test_project_list_from_gitlab(self):
        head = self.config()
        self.assertEqual(self.gen("--gen", "project"), head + PROJECT_TABLE)
        self.assertEqual(self.read("projects.csv"), PROJECT_ROWS)
        queries = [r["query"] for r in self.api_requests()]
        self.assertEqual(queries, ["membership=false&page=1&per_page=100"])
        # The token travels only in its header.
        self.assertEqual(self.api_requests()[0]["headers"].get("PRIVATE-TOKEN"), TOKEN)
        # Loopback addresses never go through a proxy.
        self.assertEqual(self.gen("--gen", "project", env={"HTTP_PROXY": "http://127.0.0.1:1"}), head + PROJECT_TABLE)

    def test_member_switch_from_the_configuration(self):
        head = self.config(as_member=True)
        out = self.gen("--gen", "project")
        self.assertEqual([r["query"] for r in self.api_requests()], ["membership=true&page=1&per_page=100"])
        self.assertTrue(out.startswith(head + "+"), out)

    def test_user_map_from_gitlab(self):
        head = self.config()
        self.assertEqual(self.gen("--gen", "user"), head + USER_TABLE)
        self.assertEqual(self.read("users.csv"), USER_ROWS)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "projects.csv")))

    def test_existing_file_survives_a_failed_listing(self):
        cases = [
            ("project", "projects.csv",
             failed("调用Gitlab获取仓库列表异常，错误信息：Gitlab:ListAllProjects 调用失败，错误原因：GET "
                    f"{self.base}/api/v4/projects: 401 Unauthorized"),
             EMPTY_PROJECT_TABLE),
            ("user", "users.csv", failed("Get all users failed"), EMPTY_USER_TABLE),
        ]
        for kind, name, failure, table in cases:
            with self.subTest(kind=kind):
                head = self.config(token="not-the-token")
                self.write(name, "kept,by,hand\n")
                out = self.gen("--gen", kind)
                self.assertEqual(out, head + failure +
                                 warning(f"由于列表获取失败，未写入任务文件 {name}，已有内容保持不变。") + table)
                self.assertEqual(self.read(name), "kept,by,hand\n")
                self.assertNotIn("not-the-token", out)

    def test_error_page_of_a_proxy_gives_the_status_alone(self):
        head = self.config()
        self.control("/_control/fault", {"path_prefix": "/api/v4/projects", "count": 1, "kind": "custom",
                                         "status": 403, "content_type": "text/html",
                                         "body": "<html>\n<body><h1>403 Forbidden</h1>\n<p>blocked</p></body>\n</html>\n"})
        out = self.gen("--gen", "project")
        self.assertEqual(out, head + failed("调用Gitlab获取仓库列表异常，错误信息：Gitlab:ListAllProjects 调用失败，错误原因：GET "
                                            f"{self.base}/api/v4/projects: 403")
                         + warning("由于列表获取失败，未写入任务文件 projects.csv，已有内容保持不变。") + EMPTY_PROJECT_TABLE)

    def test_empty_instance_writes_an_empty_file(self):
        head = self.config(as_member=True)
        self.write("projects.csv", "old,row,0\n")
        out = self.gen("--gen", "project")
        # root is a member of nothing here: membership=true lists no project
        self.assertEqual(out, head + EMPTY_PROJECT_TABLE)
        self.assertEqual(self.read("projects.csv"), "")

    def test_public_host_lists_member_projects_only(self):
        # The public host is reached through a proxy on loopback (the stand-in itself), so no
        # traffic leaves the machine; the token's user is a member of nothing there.
        head = self.config(endpoint="http://gitlab.com")
        self.write("projects.csv", "old,row,0\n")
        out = self.gen("--gen", "project", env={"HTTP_PROXY": self.base, "NO_PROXY": ""})
        self.assertEqual(out, head + warning("导入来源为PaaS平台 http://gitlab.com, 仅支持导入作为成员的仓库")
                         + EMPTY_PROJECT_TABLE)
        self.assertEqual(self.read("projects.csv"), "")
        seen = self.api_requests()
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0]["headers"].get("Host"), "gitlab.com")
        self.assertEqual(seen[0]["path"], "/api/v4/projects")
        self.assertEqual(seen[0]["query"], "membership=true&page=1&per_page=100")

    def test_templates_for_other_platforms(self):
        cases = [
            ("local", LOCAL_ROWS, LOCAL_TABLE),
            ("common", COMMON_ROWS, COMMON_TABLE),
            ("bitbucket", COMMON_ROWS, COMMON_TABLE),
        ]
        for platform, rows, table in cases:
            for kind in ("user", "project", "anything"):
                with self.subTest(platform=platform, kind=kind):
                    head = self.config(platform=platform, org="55", project_list="tpl/list.csv")
                    os.makedirs(os.path.join(self.cwd, "tpl"), exist_ok=True)
                    out = self.gen("--gen", kind)
                    expected_head = head + warning(
                        f"您输入的 {platform} 平台不支持生成导入信息 (目前仅支持 gitlab)，将为您自动生成模版文件 tpl/list.csv 。"
                    ) + warning("请您根据模版文件填写导入信息后再执行导入操作。")
                    self.assertEqual(out, expected_head + table)
                    self.assertEqual(self.read("tpl/list.csv"), rows)
                    self.assertFalse(os.path.exists(os.path.join(self.cwd, "users.csv")))
        self.assertEqual(self.api_requests(), [])

    def test_refusals(self):
        cases = [
            (("--gen", "users"), failed("抱歉，您输入的 users 类型不正确，仅支持 --gen project 或 --gen user")),
            (("--gen", "Project"), failed("抱歉，您输入的 Project 类型不正确，仅支持 --gen project 或 --gen user")),
            (("--list", "Project"), failed("抱歉，您输入的 Project 类型不正确，仅支持 --list project 或 --list user")),
            (("--list", "users", "--gen", "project"),
             failed("抱歉，您输入的 users 类型不正确，仅支持 --list project 或 --list user")),
            (("--run=false",), failed("未识别有效的 import 子命令，请适用 pelmar-cli --help 获取帮助。")),
            ((), failed("未识别有效的 import 子命令，请适用 pelmar-cli --help 获取帮助。")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                head = self.config()
                self.assertEqual(self.gen(*args), head + expected)
                self.assertEqual(os.listdir(self.cwd), [])
        self.assertEqual(self.api_requests(), [])

    def test_list_wins_over_gen_and_run(self):
        head = self.config()
        self.write("projects.csv", "a/b,a/b,0\n")
        out = self.gen("--list", "project", "--gen", "user", "--run")
        self.assertTrue(out.startswith(head + "+"), out)
        self.assertIn("a/b", out)
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "users.csv")))
        self.assertEqual(self.api_requests(), [])
        # --gen wins over --run: a user map is generated and no import runs.
        out = self.gen("--gen", "user", "--run")
        self.assertEqual(out, head + USER_TABLE)
        self.assertEqual(self.read("users.csv"), USER_ROWS)

    def test_without_configuration_a_template_goes_nowhere(self):
        status, out, err = self.run_cli("import", "--gen", "project")
        self.assertEqual(status, 0, err)
        expected = warning(f'读取配置文件错误，错误原因：Config File "config" Not Found in "[{self.home}]"') + warning(
            "您输入的  平台不支持生成导入信息 (目前仅支持 gitlab)，将为您自动生成模版文件  。"
        ) + warning("请您根据模版文件填写导入信息后再执行导入操作。") + "generate csv failed with "
        self.assertTrue(out.startswith(expected), out)
        self.assertTrue(out.endswith(
            "+------------------------------------------+----------------+------------+\n"
            "|                SOURCE URL                | TARGET PATH()  | VISIBILITY |\n"
            "+------------------------------------------+----------------+------------+\n"
            "| https://github.com/namesapce/demo.git    | namesapce/demo |         10 |\n"
            "| https://gitlab.com/namesapce/demo.git    | namesapce/demo |         10 |\n"
            "| https://gitee.com/namesapce/demo.git     | namesapce/demo |         10 |\n"
            "| https://bitbucket.org/namesapce/demo.git | namesapce/demo |         10 |\n"
            "+------------------------------------------+----------------+------------+\n"), out)
        self.assertEqual(os.listdir(self.cwd), [])

    def test_unparsable_endpoint_stops_with_status_one(self):
        self.config(endpoint="'http://git lab.example.com'")
        self.write("projects.csv", "kept\n")
        status, out, err = self.run_cli("import", "--gen", "project")
        self.assertEqual(status, 1)
        self.assertRegex(err, r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to create client: parse '
                              r'"http://git lab.example.com": invalid character " " in host name\n$')
        self.assertEqual(self.read("projects.csv"), "kept\n")


class ImportGenPastOffsetLimitTest(CliTestCase):
    """An instance with more projects than offset paging reaches, and no totals. GitLab stops offset
    paging past 50,000 rows; the stand-in's cap is lowered to 2,000 here, so the 405 and the turn to
    keyset paging come after 20 pages instead of 500, with the same requests around the switch
    (the sanitizer build spends about a millisecond on each row it lists)."""

    PROJECTS = 2100
    OFFSET_LIMIT = 2000

    @classmethod
    def setUpClass(cls):
        import tempfile

        cls.fixture_dir = tempfile.mkdtemp(prefix="pelmar-gen-bulk-")
        path = os.path.join(cls.fixture_dir, "fixture.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"generate": {"projects": cls.PROJECTS, "group": "bulk"}, "offset_limit": cls.OFFSET_LIMIT}, f)
        cls.server = StandIn([sys.executable, os.path.join(FAKES_DIR, "fake_gitlab.py"), "--fixture", path,
                              "--token", TOKEN, "--no-totals"])
        cls.base = f"http://127.0.0.1:{cls.server.port}"

    @classmethod
    def tearDownClass(cls):
        import shutil

        cls.server.stop()
        shutil.rmtree(cls.fixture_dir, ignore_errors=True)

    def test_every_project_in_order_by_keyset_after_the_405(self):
        path = self.write(os.path.join(self.home, "config.yaml"),
                          f"import:\n  source:\n    platform: gitlab\n    apiEndpoint: {self.base}\n"
                          f"    accessToken: {TOKEN}\n  target:\n    orgID: \"123\"\n"
                          "  projectListPath: projects.csv\n  userMapPath: users.csv\n")
        status, out, err = self.run_cli("import", "--gen", "project")
        self.assertEqual(status, 0, err)
        with open(os.path.join(self.cwd, "projects.csv"), encoding="utf-8", newline="") as f:
            rows = f.read().splitlines()
        # Newest first, as offset paging lists them, each project once.
        expected = ["bulk/project-%05d,bulk/project-%05d,0" % (n, n) for n in range(self.PROJECTS, 0, -1)]
        self.assertEqual(len(rows), len(expected))
        self.assertTrue(rows == expected, "rows out of order or missing")
        lines = out.splitlines(keepends=True)
        self.assertEqual("".join(lines[:5]), info(f"配置文件路径：{path}") + (
            "+--------------------+--------------------+------------+\n"
            "|     SOURCE URL     |  TARGET PATH(123)  | VISIBILITY |\n"
            "+--------------------+--------------------+------------+\n"
            "| bulk/project-02100 | bulk/project-02100 |          0 |\n"))
        self.assertEqual(len(lines), 1 + 3 + self.PROJECTS + 1)
        queries = [(r["query"], r["status"]) for r in self.control_requests()]
        self.assertEqual(queries[:2], [("membership=false&page=1&per_page=100", 200),
                                       ("membership=false&page=2&per_page=100", 200)])
        last_offset_page = self.OFFSET_LIMIT // 100
        self.assertEqual(queries[last_offset_page - 1:], [
            ("membership=false&page=%d&per_page=100" % last_offset_page, 200),
            ("membership=false&page=%d&per_page=100" % (last_offset_page + 1), 405),
            ("id_before=101&membership=false&order_by=id&pagination=keyset&per_page=100&sort=desc", 200),
        ])

    def control_requests(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.base + "/_control/requests", timeout=60) as reply:
            return [r for r in json.loads(reply.read()) if not r["path"].startswith("/_control")]


if __name__ == "__main__":
    unittest.main()
