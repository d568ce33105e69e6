"""An import whose source is the Gitea stand-in (Gitea's and Forgejo's API), end to end: the task
files `--gen` writes, the dry run's inventory, a run that carries git data, members, webhooks and
branch protections into the Pelmar stand-in, the freeze around the last sync, and the faults
(missing rights, answers that are no JSON, a proxy's 429 with Retry-After).

One stack for the module; setUpClass runs the import once and most tests look at that run, the
others make short runs of their own from the fixture as it was.
"""

import base64
import os
import unittest

from forge_case import ForgeImportCase
from stack import FORGE_TOKENS, Lines as L, git

API = "/api/v1"

# The token's user is in the organisation's owners team, writes to bob's repository without admin
# rights, and owns a repository of its own.
WIDGETS = {
    "owner": "acme", "name": "widgets", "id": 11, "private": True, "default_branch": "main",
    "description": "Widgets service", "size": 2048, "updated_at": "2024-05-01T10:00:00Z",
    "git": {"branches": {"main": 2, "develop": 1, "release/1.x": 1}, "tags": ["v1.0"], "head": "main"},
    # frank has no account in the user map.
    "collaborators": {"carol": "read", "dave": "write", "ops": "admin", "frank": "write"},
    "branch_protections": [
        {"rule_name": "main", "enable_push": True, "enable_push_whitelist": True,
         "push_whitelist_usernames": ["alice"], "push_whitelist_teams": ["developers"],
         "enable_merge_whitelist": True, "merge_whitelist_usernames": ["ops"], "merge_whitelist_teams": [],
         "required_approvals": 2},
        {"rule_name": "develop", "enable_push": True, "required_approvals": 0},
        {"rule_name": "release/*", "enable_push": False, "required_approvals": 0},
    ],
}
GADGETS = {
    "owner": "acme", "name": "gadgets", "id": 12, "private": False, "default_branch": "main",
    "description": "Gadgets library", "size": 512, "updated_at": "2024-04-11T08:30:00Z",
    "git": {"branches": {"main": 1}, "tags": ["v2.0"]},
    "hooks": [
        {"id": 71, "url": "https://ci.acme.test/hooks/gitea", "content_type": "json",
         "events": ["push", "pull_request"], "active": True, "secret": "hook-secret-do-not-show"},
        {"id": 72, "url": "https://chat.acme.test/notify", "content_type": "form",
         "events": ["push", "wiki", "package"], "active": False, "branch_filter": "main"},
    ],
}
TOOLS = {
    "owner": "acme", "name": "tools", "id": 13, "private": False, "internal": True, "default_branch": "trunk",
    "description": "", "size": 0, "updated_at": "2024-03-02T12:00:00Z", "git": {"branches": {"trunk": 1}},
}
SHARED = {
    "owner": "bob", "name": "shared", "id": 14, "private": True, "default_branch": "main",
    "collaborators": {"gitea-admin": "write"}, "git": {"branches": {"main": 1}},
}
# Its answers are made unreadable by faults in the run.
ODD = {"owner": "acme", "name": "odd", "id": 16, "private": True}
DOTFILES = {"owner": "gitea-admin", "name": "dotfiles", "id": 15, "private": True}

FIXTURE = {
    "token_user": "gitea-admin",
    "users": [{"login": name, "id": n} for n, name in enumerate(
        ["gitea-admin", "alice", "bob", "carol", "dave", "erin", "frank", "ops", "mallory"], start=1)],
    "orgs": [{"username": "acme", "id": 100, "full_name": "ACME",
              "teams": [{"id": 1, "name": "Owners", "permission": "owner", "members": ["gitea-admin"],
                         "includes_all_repositories": True},
                        {"id": 2, "name": "developers", "permission": "write", "members": ["alice", "bob"],
                         "repos": ["widgets"]}]}],
    "repos": [WIDGETS, GADGETS, TOOLS, SHARED, ODD, DOTFILES],
    "renamed": {"acme/old-gadgets": "acme/gadgets"},
}

ROWS = [
    ["acme/widgets", "gt/widgets"],
    ["acme/gadgets", "gt/gadgets"],
    ["bob/shared", "gt/shared"],
    ["acme/tools", "gt/tools"],
    ["acme/odd", "gt/odd"],
]
SCHEME = "token"  # of the Authorization header
SECRET_NOTICE = "来源平台不提供 Webhook 的密钥，[%s] 的 Webhook 迁移后没有密钥，请在 Pelmar 中重新设置"


class GiteaImportTest(ForgeImportCase):
    PLATFORM = "gitea"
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
                         {"gt/widgets": "succeeded", "gt/gadgets": "succeeded", "gt/shared": "failed",
                          "gt/tools": "failed", "gt/odd": "failed"})
        # A failed row does not change the exit status; the summary names it.
        self.assertEqual(self.status, 0)
        self.assertTrue(self.out.endswith(L.summary(5, ["bob/shared", "acme/tools", "acme/odd"])), self.out)
        for source, target in ROWS[:2]:
            with self.subTest(source):
                self.assertSameForgeRefs(source, target)
        cases = [
            # target, visibility, description, default branch
            ("gt/widgets", 0, "Widgets service", "main"),
            ("gt/gadgets", 10, "Gadgets library", "main"),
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
        # Collaborators: read 10, write 30, admin 40; frank has no account.
        self.assertEqual(self.members("gt/widgets"), {"10": ["u-carol"], "30": ["u-dave"], "40": ["u-ops"]})
        self.assertEqual(self.report["gt/widgets"]["members_skipped"], [{"name": "frank", "reason": "no mapping"}])
        self.assertEqual(self.members("gt/gadgets"), {})

    def test_webhooks_with_events_mapped_and_notices(self):
        hooks = self.target("gt/gadgets")["webhooks"]
        got = [(h["url"], h["pushEvents"], h["tagPushEvents"], h["noteEvents"], h["mergeRequestsEvents"])
               for h in hooks]
        self.assertEqual(got, [("https://ci.acme.test/hooks/gitea", True, True, False, True),
                               ("https://chat.acme.test/notify", True, True, False, False)])
        for request in self.stack.pelmar_requests("AddWebhook"):
            self.assertNotIn("hook-secret-do-not-show", request["body"])
        unmapped = "Webhook https://chat.acme.test/notify 的事件 wiki, package 在 Pelmar 中没有对应，未迁移"
        secret = SECRET_NOTICE % "gt/gadgets"
        self.assertEqual(self.report["gt/gadgets"]["notices"], [unmapped, secret])
        self.assertEqual(self.out.count(unmapped), 1)
        self.assertEqual(self.out.count(secret), 1)
        self.assertNotIn(SECRET_NOTICE % "gt/widgets", self.out)
        self.assertEqual(self.target("gt/widgets")["webhooks"], [])

    def test_branch_rules_never_more_permissive(self):
        rules = self.target("gt/widgets")["protectedBranches"]
        self.assertEqual(rules, {
            # Push and merge allow lists of named people, and approvals: maintainers only.
            "main": {"branch": "main", "allow_merge": [40], "allow_push": [40]},
            # Protected without more: writers, as the source lets them.
            "develop": {"branch": "develop", "allow_merge": [30, 40], "allow_push": [30, 40]},
            # Nobody pushes; writers merge.
            "release/*": {"branch": "release/*", "allow_merge": [30, 40], "allow_push": [40]},
        })
        notices = self.report["gt/widgets"]["notices"]
        by_rule = {n.split(" ")[1]: n for n in notices if n.startswith("保护分支 ")}
        self.assertEqual(sorted(by_rule), ["main", "release/*"])
        for part in ("推送限于指定用户或团队", "合并限于指定用户或团队", "合并需要 2 个审批"):
            self.assertIn(part, by_rule["main"])
        for notice in by_rule.values():
            self.assertTrue(notice.endswith("已按更严格的级别（仅管理员）迁移"), notice)
            self.assertEqual(self.out.count(notice), 1)

    def test_token_without_admin_rights_leaves_nothing(self):
        self.assertIn("Gitea 令牌对仓库 bob/shared 缺少 admin 权限，无法读取 Webhook 和保护分支", self.out)
        self.assertIn("admin", self.report["gt/shared"]["reason"])
        self.assertNothingAtTarget("gt/shared")

    def test_answers_that_cannot_be_read_are_clear_errors(self):
        for source, target in (("acme/tools", "gt/tools"), ("acme/odd", "gt/odd")):
            with self.subTest(source):
                lines = [line for line in self.out.splitlines() if source in line and "json" in line]
                self.assertTrue(lines, self.out)
                self.assertIn("/api/v1/repos/" + source, lines[0])
                self.assertIn("json", self.report[target]["reason"])
                self.assertNothingAtTarget(target)

    # ------------------------------------------------------------------ task files

    def test_gen_project_reads_every_page(self):
        # More repositories than one page of 50 holds, of each visibility.
        kinds = [{"private": True}, {"internal": True}, {}]
        bulk = [dict({"owner": "acme", "name": "bulk-%03d" % i, "id": 500 + i}, **kinds[i % 3]) for i in range(60)]
        self.forge("POST", "seed", {"repos": bulk})
        status, out, err = self.cli("--gen", "project")
        self.assertEqual(status, 0, out + err)
        with open(os.path.join(self.cwd, "projects.csv"), encoding="utf-8") as f:
            rows = f.read().splitlines()
        codes = ["0", "10", "20"]
        expected = ["acme/widgets,acme/widgets,0", "acme/gadgets,acme/gadgets,20", "acme/tools,acme/tools,10",
                    "bob/shared,bob/shared,0", "acme/odd,acme/odd,0",
                    "gitea-admin/dotfiles,gitea-admin/dotfiles,0"]
        expected += ["acme/bulk-%03d,acme/bulk-%03d,%s" % (i, i, codes[i % 3]) for i in range(60)]
        self.assertEqual(sorted(rows), sorted(expected))
        self.assertGreaterEqual(len(self.api_requests(API + "/repos/search")), 2)

    def test_gen_user_lists_each_user_once(self):
        status, out, err = self.cli("--gen", "user")
        self.assertEqual(status, 0, out + err)
        with open(os.path.join(self.cwd, "users.csv"), encoding="utf-8") as f:
            names = [line.split(",")[0] for line in f.read().splitlines()]
        # The organisation's team members, collaborators and owners; mallory reaches nothing.
        self.assertEqual(sorted(names), ["alice", "bob", "carol", "dave", "frank", "gitea-admin", "ops"])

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
                # members: four collaborators of its own; the owners' and developers' teams bring
                # gitea-admin, alice and bob.
                self.assertEqual({k: widgets[k] for k in ("result", "repository_size", "last_activity", "archived",
                                                           "members_own", "members_inherited")},
                                 {"result": "succeeded", "repository_size": str(2048 * 1024),
                                  "last_activity": "2024-05-01t10:00:00z", "archived": "false",
                                  "members_own": "4", "members_inherited": "3"})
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
        rows = [["acme/widgets", "gt/widgets"]]
        source = self.stack.forge_source_dir("gitea", "acme/widgets")
        status, out, err = self.cli("--run", "--sync", "--freeze-source", "--report", "sync.json", rows=rows)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(self.forge_repo("acme/widgets")["archived"])
        self.assertEqual(self.read_report("sync.json")["gt/widgets"]["source_frozen"], "frozen")
        self.assertIn("已归档 Gitea 项目 acme/widgets", out)
        self.assertFalse(self.probe_push(source), "the frozen source took a push")

        status, out, err = self.cli("--run", "--unfreeze-source", rows=rows)
        self.assertEqual(status, 0, out + err)
        self.assertFalse(self.forge_repo("acme/widgets")["archived"])
        self.assertIn("已取消归档 Gitea 项目 acme/widgets", out)
        self.assertTrue(self.probe_push(source), "the released source refused a push")

    def probe_push(self, directory):
        """Whether the source's git server takes a push of a new branch (removed again)."""
        head = git("--git-dir", directory, "rev-parse", "HEAD").strip()
        url = self.stack.forge_source_url("gitea", "acme/widgets")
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

    # ------------------------------------------------------------------ a proxy's 429

    def test_retry_after_of_a_proxy_is_honoured(self):
        # The same run carries the members who reach the repository through the organisation's teams.
        self.forge("POST", "fault", {"path_prefix": "/repos/acme/widgets", "method": "GET", "kind": "429",
                                     "retry_after": 2, "count": 1})
        status, out, err = self.cli("--run", "--inherited-members", rows=[["acme/widgets", "proxied/widgets"]])
        self.assertEqual(status, 0, out + err)
        self.assertSameForgeRefs("acme/widgets", "proxied/widgets")
        first, second = [r for r in self.api_requests() if r["path"].startswith(API + "/repos/acme/widgets")][:2]
        self.assertEqual((first["status"], second["status"]), (429, 200))
        self.assertEqual(second["path"], first["path"])
        # Not before the two seconds the answer asked for.
        self.assertGreaterEqual(second["time"] - first["time"], 1.9)
        # developers (write) bring alice and bob; the owners' team brings gitea-admin, who has no
        # account in the user map.
        self.assertEqual(self.members("proxied/widgets"),
                         {"10": ["u-carol"], "30": ["u-alice", "u-bob", "u-dave"], "40": ["u-ops"]})


if __name__ == "__main__":
    unittest.main()
