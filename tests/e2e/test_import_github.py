"""An import whose source is the GitHub stand-in, end to end: the task files `--gen` writes, the dry
run's inventory, a run that carries git data, members, webhooks and branch rules into the Pelmar
stand-in, the freeze around the last sync, and the faults a GitHub source has (missing rights,
answers that are no JSON, the rate limit, refusals).

One stack for the module; setUpClass runs the import once and most tests look at that run, the
others make short runs of their own from the fixture as it was.
"""

import base64
import os
import re
import time
import unittest

from forge_case import ForgeImportCase
from stack import FORGE_TOKENS, Lines as L, git

# The token's user administers the organisation, collaborates on bob's repository without admin
# rights, and owns a repository of its own.
WIDGETS = {
    "owner": "acme", "name": "widgets", "id": 1001, "visibility": "private", "default_branch": "main",
    "description": "Widgets service", "size": 2048, "pushed_at": "2024-05-01T10:00:00Z",
    "git": {"branches": {"main": 2, "develop": 1, "release/1.x": 1}, "tags": ["v1.0"], "head": "main"},
    # frank has no account in the user map.
    "collaborators": {"carol": "pull", "dave": "triage", "bob": "push", "alice": "maintain", "ops": "admin",
                      "frank": "push"},
    "protection": {
        "main": {"enforce_admins": True, "reviews": {"required_approving_review_count": 2},
                 "restrictions": {"users": ["alice"], "teams": ["core"], "apps": []}},
        "develop": {"enforce_admins": False},
        "release/1.x": {"restrictions": {"users": [], "teams": [], "apps": []}},
    },
}
GADGETS = {
    "owner": "acme", "name": "gadgets", "id": 1002, "visibility": "public", "default_branch": "main",
    "description": "Gadgets library", "size": 512, "pushed_at": "2024-04-11T08:30:00Z",
    "git": {"branches": {"main": 1}, "tags": ["v2.0"]},
    "hooks": [
        {"id": 71, "url": "https://ci.acme.test/hooks/github", "content_type": "json",
         "events": ["push", "pull_request"], "active": True, "secret": "hook-secret-do-not-show"},
        {"id": 72, "url": "https://chat.acme.test/notify", "content_type": "form",
         "events": ["push", "watch", "deployment_status"], "active": False},
    ],
}
TOOLS = {
    "owner": "acme", "name": "tools", "id": 1003, "visibility": "internal", "default_branch": "trunk",
    "description": None, "size": 0, "pushed_at": "2024-03-02T12:00:00Z", "git": {"branches": {"trunk": 1}},
}
SHARED = {
    "owner": "bob", "name": "shared", "id": 1004, "visibility": "private", "default_branch": "main",
    "collaborators": {"octo-admin": "push"}, "git": {"branches": {"main": 1}},
}
# Its answers are made unreadable by faults in the run.
ODD = {"owner": "acme", "name": "odd", "id": 1006, "visibility": "private"}
DOTFILES = {"owner": "octo-admin", "name": "dotfiles", "id": 1005, "visibility": "private"}

FIXTURE = {
    "token_user": "octo-admin",
    "users": [{"login": name, "id": n} for n, name in enumerate(
        ["octo-admin", "alice", "bob", "carol", "dave", "erin", "frank", "ops", "mallory"], start=1)],
    "orgs": [{"login": "acme", "id": 900, "default_repository_permission": "read",
              "members": {"octo-admin": "admin", "alice": "member", "bob": "member", "erin": "member"},
              "teams": [{"slug": "core", "name": "Core", "id": 31, "members": ["bob", "erin"],
                         "repos": {"widgets": "push"}}]}],
    "repos": [WIDGETS, GADGETS, TOOLS, SHARED, ODD, DOTFILES],
    "renamed": {"acme/old-gadgets": "acme/gadgets"},
}

ROWS = [
    ["acme/widgets", "gh/widgets"],
    ["acme/gadgets", "gh/gadgets"],
    ["bob/shared", "gh/shared"],
    ["acme/tools", "gh/tools"],
    ["acme/odd", "gh/odd"],
]
CLOCK = re.compile(r"等待到 (\d\d):(\d\d):(\d\d) 再继续")
SCHEME = "Bearer"  # of the Authorization header
SECRET_NOTICE = "来源平台不提供 Webhook 的密钥，[%s] 的 Webhook 迁移后没有密钥，请在 Pelmar 中重新设置"


class GithubImportTest(ForgeImportCase):
    PLATFORM = "github"
    FIXTURE = FIXTURE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Every answer about acme/tools is a login page, as a proxy in front of the API might send;
        # every answer about acme/odd is JSON of the wrong shape (a list for an object).
        cls.forge("POST", "fault", {"path_prefix": "/repos/acme/tools", "kind": "notjson", "count": 100})
        cls.forge("POST", "fault", {"path_prefix": "/repos/acme/odd", "kind": "shape", "count": 100})
        cls.status, cls.out, cls.err = cls.cli("--run", "--report", "run.json", rows=ROWS)
        cls.report = cls.read_report("run.json")
        cls.requests = cls.api_requests()
        cls.forge_reset()

    # ------------------------------------------------------------------ the run

    def test_run_carries_each_readable_repository(self):
        self.assertExitedCleanly(self.status, self.err)
        self.assertNoSecrets(self.out, self.err)
        self.assertEqual({t: r["result"] for t, r in self.report.items()},
                         {"gh/widgets": "succeeded", "gh/gadgets": "succeeded", "gh/shared": "failed",
                          "gh/tools": "failed", "gh/odd": "failed"})
        # A failed row does not change the exit status; the summary names it.
        self.assertEqual(self.status, 0)
        self.assertTrue(self.out.endswith(L.summary(5, ["bob/shared", "acme/tools", "acme/odd"])), self.out)
        for source, target in ROWS[:2]:
            with self.subTest(source):
                self.assertSameForgeRefs(source, target)
        cases = [
            # target, visibility, description, default branch
            ("gh/widgets", 0, "Widgets service", "main"),
            ("gh/gadgets", 10, "Gadgets library", "main"),
        ]
        for target, visibility, description, branch in cases:
            with self.subTest(target):
                repo = self.target(target)
                self.assertEqual((repo["visibilityLevel"], repo["description"], repo["defaultBranch"]),
                                 (visibility, description, branch))
        self.assertWorkdirEmpty()

    def test_run_only_reads_the_source_with_the_token_in_its_header(self):
        token = FORGE_TOKENS[self.PLATFORM]
        self.assertTrue(self.requests)
        for request in self.requests:
            self.assertEqual(request["method"], "GET", request)
            self.assertEqual(request["headers"].get("Authorization"), "%s %s" % (SCHEME, token))
            self.assertNotIn(token, request["path"] + request["query"])

    def test_members_through_the_user_map(self):
        # Roles: read and triage 10, write 30, maintain and admin 40; frank has no account.
        self.assertEqual(self.members("gh/widgets"),
                         {"10": ["u-carol", "u-dave"], "30": ["u-bob"], "40": ["u-alice", "u-ops"]})
        self.assertEqual(self.report["gh/widgets"]["members_skipped"], [{"name": "frank", "reason": "no mapping"}])
        self.assertEqual(self.members("gh/gadgets"), {})

    def test_webhooks_with_events_mapped_and_notices(self):
        hooks = self.target("gh/gadgets")["webhooks"]
        got = [(h["url"], h["pushEvents"], h["tagPushEvents"], h["noteEvents"], h["mergeRequestsEvents"])
               for h in hooks]
        self.assertEqual(got, [("https://ci.acme.test/hooks/github", True, True, False, True),
                               ("https://chat.acme.test/notify", True, True, False, False)])
        for request in self.stack.pelmar_requests("AddWebhook"):
            self.assertNotIn("hook-secret-do-not-show", request["body"])
        unmapped = "Webhook https://chat.acme.test/notify 的事件 watch, deployment_status 在 Pelmar 中没有对应，未迁移"
        secret = SECRET_NOTICE % "gh/gadgets"
        self.assertEqual(self.report["gh/gadgets"]["notices"], [unmapped, secret])
        # On the console too, and the secret's notice once for the row; a row without hooks has none.
        self.assertEqual(self.out.count(unmapped), 1)
        self.assertEqual(self.out.count(secret), 1)
        self.assertNotIn(SECRET_NOTICE % "gh/widgets", self.out)
        self.assertEqual(self.target("gh/widgets")["webhooks"], [])

    def test_branch_rules_never_more_permissive(self):
        rules = self.target("gh/widgets")["protectedBranches"]
        self.assertEqual(rules, {
            # Reviews and a push restriction to named people: maintainers only, both ways.
            "main": {"branch": "main", "allow_merge": [40], "allow_push": [40]},
            # Protected without more: writers, as the source lets them.
            "develop": {"branch": "develop", "allow_merge": [30, 40], "allow_push": [30, 40]},
            # Restricted to nobody.
            "release/1.x": {"branch": "release/1.x", "allow_merge": [40], "allow_push": [40]},
        })
        notices = self.report["gh/widgets"]["notices"]
        by_rule = {n.split(" ")[1]: n for n in notices if n.startswith("保护分支 ")}
        self.assertEqual(sorted(by_rule), ["main", "release/1.x"])
        for part in ("推送限于指定用户或团队", "合并需要 2 个审批"):
            self.assertIn(part, by_rule["main"])
        for notice in by_rule.values():
            self.assertTrue(notice.endswith("已按更严格的级别（仅管理员）迁移"), notice)
            self.assertEqual(self.out.count(notice), 1)

    def test_token_without_admin_rights_leaves_nothing(self):
        text = "GitHub 令牌对仓库 bob/shared 缺少 admin 权限，无法读取 Webhook 和保护分支"
        self.assertIn(text, self.out)
        self.assertIn("admin", self.report["gh/shared"]["reason"])
        self.assertNothingAtTarget("gh/shared")

    def test_answers_that_cannot_be_read_are_clear_errors(self):
        for source, target in (("acme/tools", "gh/tools"), ("acme/odd", "gh/odd")):
            with self.subTest(source):
                lines = [line for line in self.out.splitlines() if source in line and "无法读取" in line]
                self.assertTrue(lines, self.out)
                self.assertIn("/repos/" + source, lines[0])
                self.assertIn("无法读取", self.report[target]["reason"])
                self.assertNothingAtTarget(target)

    # ------------------------------------------------------------------ task files

    def test_gen_project_reads_every_page(self):
        # More repositories than one page of 100 holds, of each visibility.
        kinds = ["private", "internal", "public"]
        bulk = [{"owner": "acme", "name": "bulk-%03d" % i, "id": 5000 + i, "visibility": kinds[i % 3]}
                for i in range(110)]
        self.forge("POST", "seed", {"repos": bulk})
        status, out, err = self.cli("--gen", "project")
        self.assertEqual(status, 0, out + err)
        with open(os.path.join(self.cwd, "projects.csv"), encoding="utf-8") as f:
            rows = f.read().splitlines()
        codes = {"private": "0", "internal": "10", "public": "20"}
        expected = ["acme/widgets,acme/widgets,0", "acme/gadgets,acme/gadgets,20", "acme/tools,acme/tools,10",
                    "bob/shared,bob/shared,0", "acme/odd,acme/odd,0",
                    "octo-admin/dotfiles,octo-admin/dotfiles,0"]
        expected += ["acme/%s,acme/%s,%s" % (r["name"], r["name"], codes[r["visibility"]]) for r in bulk]
        self.assertEqual(sorted(rows), sorted(expected))
        pages = [r["query"] for r in self.api_requests("/user/repos")]
        self.assertEqual(len(pages), 2, pages)
        self.assertIn("page=2", pages[1])

    def test_gen_user_lists_each_user_once(self):
        status, out, err = self.cli("--gen", "user")
        self.assertEqual(status, 0, out + err)
        with open(os.path.join(self.cwd, "users.csv"), encoding="utf-8") as f:
            names = [line.split(",")[0] for line in f.read().splitlines()]
        # Organisation members, collaborators and owners; mallory reaches nothing.
        self.assertEqual(sorted(names), ["alice", "bob", "carol", "dave", "erin", "frank", "octo-admin", "ops"])

    # ------------------------------------------------------------------ dry run

    def test_dry_run_inventory(self):
        rows = [["acme/widgets", "dry/widgets"], ["acme/old-gadgets", "dry/gadgets"], ["bob/shared", "dry/shared"]]
        for name in ("dry.json", "dry.csv"):
            with self.subTest(name):
                self.forge("POST", "clear")
                self.stack.pelmar_reset()
                status, out, err = self.cli("--run", "--dry-run", "--report", name, rows=rows)
                self.assertEqual(status, 1, out + err)
                report = {t: {k: str(v).lower() for k, v in r.items()} for t, r in self.read_report(name).items()}
                widgets = report["dry/widgets"]
                # members: six collaborators of its own; the token's user and erin reach it through
                # the organisation and its team.
                self.assertEqual({k: widgets[k] for k in ("result", "repository_size", "last_activity", "archived",
                                                           "members_own", "members_inherited")},
                                 {"result": "succeeded", "repository_size": str(2048 * 1024),
                                  "last_activity": "2024-05-01t10:00:00z", "archived": "false",
                                  "members_own": "6", "members_inherited": "2"})
                self.assertIn("frank", widgets["reason"])
                # Found at its new name after the move.
                self.assertEqual((report["dry/gadgets"]["result"], report["dry/gadgets"]["repository_size"]),
                                 ("succeeded", str(512 * 1024)))
                self.assertEqual(report["dry/shared"]["result"], "blocked")
                self.assertIn("admin", report["dry/shared"]["reason"])
                for request in self.api_requests():
                    self.assertEqual(request["method"], "GET", request)
                for request in self.stack.pelmar_requests():
                    self.assertIn(request["action"], ("GetPelmarOrganization", "GetRepository"), request)
                for _, target in rows:
                    self.assertIsNone(self.target(target))

    # ------------------------------------------------------------------ cutover

    def test_freeze_and_unfreeze_the_source(self):
        rows = [["acme/widgets", "gh/widgets"]]
        source = self.stack.forge_source_dir("github", "acme/widgets")
        # As an Enterprise Server is addressed: the API under /api/v3.
        enterprise = {"apiEndpoint": self.stack.forge_url("github") + "/api/v3"}
        status, out, err = self.cli("--run", "--sync", "--freeze-source", "--report", "sync.json", rows=rows,
                                    extra_source=enterprise)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(self.forge_repo("acme/widgets")["archived"])
        self.assertEqual(self.read_report("sync.json")["gh/widgets"]["source_frozen"], "frozen")
        self.assertIn("已归档 GitHub 项目 acme/widgets", out)
        self.assertEqual([r["method"] for r in self.api_requests("/api/v3/repos/acme/widgets")
                          if r["method"] != "GET"], ["PATCH"])
        self.assertFalse(self.probe_push(source), "the frozen source took a push")

        status, out, err = self.cli("--run", "--unfreeze-source", rows=rows, extra_source=enterprise)
        self.assertEqual(status, 0, out + err)
        self.assertFalse(self.forge_repo("acme/widgets")["archived"])
        self.assertIn("已取消归档 GitHub 项目 acme/widgets", out)
        self.assertTrue(self.probe_push(source), "the released source refused a push")

    def probe_push(self, directory):
        """Whether the source's git server takes a push of a new branch (removed again)."""
        head = git("--git-dir", directory, "rev-parse", "HEAD").strip()
        url = self.stack.forge_source_url("github", "acme/widgets")
        auth = "%s:%s" % (self.stack.git_info["user"], self.stack.git_info["password"])
        header = "Authorization: Basic " + base64.b64encode(auth.encode()).decode()
        try:
            git("--git-dir", directory, "push", url, "%s:refs/heads/probe" % head, env={
                "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.extraHeader", "GIT_CONFIG_VALUE_0": header})
        except RuntimeError as e:
            self.assertIn("archived", str(e))
            return False
        git("--git-dir", directory, "update-ref", "-d", "refs/heads/probe")
        return True

    # ------------------------------------------------------------------ rate limits and refusals

    def test_rate_limit_waits_and_sends_nothing_early(self):
        cases = [
            # name, control route and body that sets the limit up, the console line's start
            ("budget", "ratelimit", {"limit": 2, "window": 3}, "GitHub API 请求额度已用完"),
            ("secondary", "fault", {"kind": "secondary", "path_prefix": "/repos/acme/tools/hooks",
                                    "retry_after": 2, "count": 1}, "GitHub API 要求稍后重试"),
        ]
        for name, route, body, line in cases:
            with self.subTest(name):
                self.forge_reset()
                self.forge("POST", route, body)
                target = "rl/" + name
                status, out, err = self.cli("--run", rows=[["acme/tools", target]])
                self.assertEqual(status, 0, out + err)
                waits = [text for text in out.splitlines() if line in text]
                self.assertTrue(waits, out)
                self.assertRegex(waits[0], CLOCK)
                self.assertEqual(self.forge("GET", "ratelimit")["early_requests"], 0)
                self.assertSameForgeRefs("acme/tools", target)

    def test_refusal_is_not_retried(self):
        # The same run carries the members who reach the repository through the organisation.
        reset = str(int(time.time()) + 3600)
        self.forge("POST", "fault", {
            "path_prefix": "/repos/acme/tools/hooks", "kind": "custom", "status": 403, "count": 5,
            "body": {"message": "Resource not accessible by personal access token",
                     "documentation_url": "https://docs.github.com/rest", "status": "403"},
            "headers": {"x-ratelimit-limit": "5000", "x-ratelimit-remaining": "4990", "x-ratelimit-reset": reset}})
        status, out, err = self.cli("--run", "--inherited-members", rows=[["acme/tools", "refused/tools"]])
        self.assertExitedCleanly(status, err)
        self.assertEqual(len(self.api_requests("/repos/acme/tools/hooks")), 1)
        self.assertIn("403 Resource not accessible by personal access token", out)
        self.assertNotIn("等待到", out)
        # The organisation's base permission (read) for alice and bob; its admin and erin have no
        # account in the user map.
        self.assertEqual(self.members("refused/tools"), {"10": ["u-alice", "u-bob"]})


if __name__ == "__main__":
    unittest.main()
