"""`import --run` from a GitLab source into the Pelmar stand-in, end to end: the real binary, the
GitLab stand-in, the Pelmar stand-in over HTTPS and git moving through real git servers.

Each class starts one stack and runs the import once in setUpClass; its tests then look at the
console bytes, the Pelmar stand-in's state, the refs of every target and the requests made.
"""

import json
import os
import unittest

from stack import ORG_ID, ORG_PATH, ImportRunCase, Lines as L

# acme has members of its own that a new GitLab must not merge into project members.
NEW_GITLAB = {
    "version": "16.11.2-ee",
    "users": [
        {"id": 1, "username": "root", "name": "Administrator", "admin": True},
        {"id": 2, "username": "alice", "name": "Alice"},
        {"id": 3, "username": "bob", "name": "Bob"},
        {"id": 4, "username": "carol", "name": "Carol"},
        {"id": 5, "username": "dave", "name": "Dave"},
        {"id": 6, "username": "erin", "name": "Erin"},
    ],
    "groups": [
        {"path": "acme", "id": 10, "name": "Acme",
         "members": [{"username": "bob", "access_level": 30}, {"username": "carol", "access_level": 50}]},
        {"path": "acme/platform", "id": 11, "name": "Platform", "members": [{"username": "alice", "access_level": 40}]},
    ],
}

API_SERVER = {
    "path": "acme/platform/api-server", "id": 101, "name": "api-server", "description": "API server",
    "visibility": "internal", "default_branch": "develop",
    "git": {"branches": {"main": 2, "develop": 3, "feature/login": 1}, "tags": ["v1.0", "v1.1"],
            "lightweight_tags": ["nightly"], "head": "develop"},
    "members": [{"username": "alice", "access_level": 40}, {"username": "bob", "access_level": 20},
                {"username": "dave", "access_level": 10}, {"username": "erin", "access_level": 30}],
    "hooks": [
        {"id": 201, "url": "https://ci.example.com/hook", "push_events": True, "tag_push_events": True,
         "merge_requests_events": False, "note_events": False, "token": "gitlab-hook-secret-token"},
        {"id": 202, "url": "https://chat.example.com/notify", "push_events": False, "tag_push_events": False,
         "merge_requests_events": True, "note_events": True},
    ],
    "protected_branches": [
        {"name": "main", "push": [40], "merge": [30]},
        {"name": "develop", "push": [30], "merge": [30, 40]},
        {"name": "release/*", "push": [0], "merge": [40]},
        {"name": "hotfix", "push": [40, 60], "merge": []},
    ],
}
DOCS_SITE = {
    "path": "acme/docs.site", "id": 102, "name": "docs.site", "description": "", "visibility": "public",
    "default_branch": "main",
    "git": {"branches": {"main": 1, "gh-pages": 2}, "tags": ["v2.0"]},
    "members": [{"username": "bob", "access_level": 30}],
}
SECRET_VAULT = {
    "path": "acme/secret-vault", "id": 103, "name": "secret-vault", "description": "Secrets",
    "visibility": "private", "default_branch": "trunk",
    "git": {"branches": {"trunk": 2}, "tags": ["r1"]},
    "members": [{"username": "carol", "access_level": 40}],
}

OLD_GITLAB = {
    "old_version": True,
    "version": {"version": "11.2.0", "revision": "7e5ac8c"},
    "users": [{"id": 1, "username": "root", "name": "Administrator", "admin": True}],
    "groups": [{"path": "legacy", "id": 5, "name": "Legacy",
                "members": [{"username": "ops", "access_level": 40}, {"username": "bob", "access_level": 30},
                            {"username": "carol", "access_level": 50}]}],
}
LEGACY_APP = {
    "path": "legacy/app.core", "id": 3, "description": "Core app", "default_branch": "master",
    "git": {"branches": {"master": 2}, "tags": ["1.0"]},
    "members": [{"username": "bob", "access_level": 40}, {"username": "carol", "access_level": 30}],
    "hooks": [{"id": 1, "url": "http://ci.legacy.example/hook", "push_events": True, "tag_push_events": True}],
    "protected_branches": [{"name": "master", "push": [40], "merge": [40]}],
}


def gitlab_task(src, dst, src_url, dst_url, workdir):
    """What one GitLab task prints when every job succeeds."""
    return (L.task_start(src, dst) + L.job("仓库同步", dst) + L.job_start("Git数据同步", dst) +
            L.clone(src_url, dst_url) + L.fetch(src_url, workdir) + L.clean(workdir) +
            L.job_end("Git数据同步", dst) + L.job("Webhook迁移", dst) + L.job("保护分支迁移", dst) +
            L.job("成员迁移", dst) + L.task_ok(src, dst))


class GitlabFlowTest(ImportRunCase):
    """Three projects (subgroup, dotted path, private) from a new GitLab, over HTTP basic."""

    PROJECTS = [API_SERVER, DOCS_SITE, SECRET_VAULT]
    GITLAB = NEW_GITLAB
    ROWS = [
        ["acme/platform/api-server", "platform/api-server", ""],
        ["acme/docs.site", "docs.site", "0"],
        ["acme/secret-vault", "vault/secret-vault", "20"],
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        path, cls.argv_log = cls.logging_git()
        cls.status, cls.out, cls.err = cls.run_import(cls.ROWS, env={"PATH": path})
        cls.state = cls.stack.pelmar_state()
        cls.repos = {r["pathWithNamespace"]: r for r in cls.state["repos"]}

    def test_console_bytes(self):
        s = self.stack
        expected = self.head
        for src, dst, *_ in self.ROWS:
            expected += gitlab_task(src, dst, s.source_url(src), s.target_url(ORG_PATH + "/" + dst),
                                    os.path.join(self.workdir, dst))
        expected += L.summary(3, [])
        self.assertEqual(self.out, expected)
        self.assertEqual(self.err, "")
        self.assertEqual(self.status, 0)
        self.assertNoSecrets(self.out, self.err)
        self.assertWorkdirEmpty()

    def test_git_gets_no_secret_on_its_command_line(self):
        with open(self.argv_log, encoding="utf-8") as f:
            runs = [line.split("\0")[:-1] for line in f.read().splitlines()]
        self.assertTrue(any("clone" in argv or "fetch" in argv for argv in runs), runs)
        self.assertTrue(any("push" in argv for argv in runs), runs)
        for argv in runs:
            for secret in self.stack.secrets():
                self.assertFalse(any(secret in arg for arg in argv), argv)

    def test_branches_and_tags_arrive_unchanged(self):
        for src, dst, *_ in self.ROWS:
            with self.subTest(src):
                self.assertSameRefs(src, ORG_PATH + "/" + dst)
        # Annotated tags stay tag objects: the ref names the tag, not the commit.
        refs = self.repos[ORG_PATH + "/platform/api-server"]["refs"]
        self.assertNotEqual(refs["refs/tags/v1.0"], refs["refs/heads/develop"])
        self.assertEqual(refs["refs/tags/nightly"], refs["refs/heads/develop"])

    def test_repositories_created_as_the_source_says(self):
        s = self.stack
        cases = [
            # target, visibility, description, default branch, source
            ("platform/api-server", 10, "API server", "develop", "acme/platform/api-server"),  # internal
            ("docs.site", 0, "", "main", "acme/docs.site"),  # public, column "0"
            ("vault/secret-vault", 10, "Secrets", "trunk", "acme/secret-vault"),  # private, column "20"
        ]
        self.assertEqual(sorted(self.repos), sorted(ORG_PATH + "/" + c[0] for c in cases))
        for dst, visibility, description, branch, src in cases:
            with self.subTest(dst):
                repo = self.repos[ORG_PATH + "/" + dst]
                self.assertEqual(repo["visibilityLevel"], visibility)
                self.assertEqual(repo["description"], description)
                self.assertEqual(repo["localImportUrl"], s.source_url(src))
                self.assertEqual(repo["defaultBranch"], branch)
                self.assertEqual(repo["head"], "refs/heads/" + branch)
        # Parent groups were made by the service on the way.
        self.assertEqual(sorted(g["path"] for g in self.state["groups"]),
                         [ORG_PATH + "/platform", ORG_PATH + "/vault"])

    def test_webhooks_copied_without_secret(self):
        hooks = self.repos[ORG_PATH + "/platform/api-server"]["webhooks"]
        got = [(h["url"], h["pushEvents"], h["tagPushEvents"], h["noteEvents"], h["mergeRequestsEvents"],
                h["description"]) for h in hooks]
        self.assertEqual(got, [
            ("https://ci.example.com/hook", True, True, False, False, "Migrate webhook from gitlab withpid: 101wid:201"),
            ("https://chat.example.com/notify", False, False, True, True,
             "Migrate webhook from gitlab withpid: 101wid:202"),
        ])
        for hook in hooks:
            self.assertEqual(sorted(hook["body"]), ["description", "mergeRequestsEvents", "noteEvents",
                                                    "pushEvents", "tagPushEvents", "url"])
        for request in self.stack.pelmar_requests("AddWebhook"):
            self.assertNotIn("gitlab-hook-secret-token", request["body"])
            self.assertEqual(request["query"], "organizationId=" + ORG_ID)
        for dst in ("docs.site", "vault/secret-vault"):
            self.assertEqual(self.repos[ORG_PATH + "/" + dst]["webhooks"], [])

    def test_protected_branch_levels(self):
        rules = self.repos[ORG_PATH + "/platform/api-server"]["protectedBranches"]
        self.assertEqual(rules, {
            "main": {"branch": "main", "allow_merge": [30, 40], "allow_push": [40]},
            "develop": {"branch": "develop", "allow_merge": [30, 40, 40], "allow_push": [30, 40]},
            "release/*": {"branch": "release/*", "allow_merge": [40], "allow_push": [10]},
            "hotfix": {"branch": "hotfix", "allow_merge": None, "allow_push": [40, 10]},
        })
        self.assertEqual(self.repos[ORG_PATH + "/docs.site"]["protectedBranches"], {})

    def test_members_of_the_project_only(self):
        # A new GitLab already lists what the project inherits: the group is not asked, and
        # unmapped users (erin) are left out silently.
        self.assertEqual(self.repos[ORG_PATH + "/platform/api-server"]["members"],
                         {"10": ["u-bob", "u-dave"], "40": ["u-alice"]})
        self.assertEqual(self.repos[ORG_PATH + "/docs.site"]["members"], {"30": ["u-bob"]})
        self.assertEqual(self.repos[ORG_PATH + "/vault/secret-vault"]["members"], {"40": ["u-carol"]})
        pid = self.repos[ORG_PATH + "/platform/api-server"]["id"]
        calls = [(r["path"], json.loads(r["body"])) for r in self.stack.pelmar_requests("AddRepositoryMember")]
        # One call per level, in the order 10, 30, 40, ids joined with commas.
        self.assertEqual([c for c in calls if c[0] == "/repository/%d/members" % pid], [
            ("/repository/%d/members" % pid, {"accessLevel": 10, "vostraPks": "u-bob,u-dave"}),
            ("/repository/%d/members" % pid, {"accessLevel": 40, "vostraPks": "u-alice"}),
        ])
        gitlab_paths = [r["path"] for r in self.stack.gitlab_requests()]
        self.assertFalse([p for p in gitlab_paths if p.startswith("/api/v4/groups/")], gitlab_paths)

    def test_gitlab_paths_sent_as_one_escaped_segment(self):
        paths = {r["path"] for r in self.stack.gitlab_requests()}
        self.assertIn("/api/v4/projects/acme%2Fdocs%2Esite", paths)
        self.assertIn("/api/v4/projects/acme%2Fplatform%2Fapi-server/protected_branches", paths)


class OldGitlabMembersTest(ImportRunCase):
    """On GitLab 11.4.4 and older the top-level group's members join the project's own; the
    higher level wins. The same run also checks the default branch "master" and SSH, when root."""

    PROJECTS = [LEGACY_APP]
    GITLAB = OLD_GITLAB

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.status, cls.out, cls.err = cls.run_import([["legacy/app.core", "legacy/app.core"]])

    def test_group_members_merged_higher_level_wins(self):
        repo = self.stack.pelmar_repo(ORG_PATH + "/legacy/app.core")
        # bob: project 40 beats group 30; carol: group 50 beats project 30; ops: group only.
        self.assertEqual(repo["members"], {"40": ["u-bob", "u-carol", "u-ops"]})
        paths = [r["path"] for r in self.stack.gitlab_requests()]
        self.assertIn("/api/v4/groups/legacy/members", paths)

    def test_whole_task_succeeds(self):
        s = self.stack
        dst = "legacy/app.core"
        expected = gitlab_task("legacy/app.core", dst, s.source_url("legacy/app.core"),
                               s.target_url(ORG_PATH + "/" + dst), os.path.join(self.workdir, dst))
        self.assertEqual(self.out, self.head + expected + L.summary(1, []))
        self.assertSameRefs("legacy/app.core", ORG_PATH + "/" + dst)
        repo = self.stack.pelmar_repo(ORG_PATH + "/" + dst)
        self.assertEqual((repo["defaultBranch"], repo["visibilityLevel"]), ("master", 0))
        self.assertEqual([h["description"] for h in repo["webhooks"]], ["Migrate webhook from gitlab withpid: 3wid:1"])


class GitlabOverSSHTest(ImportRunCase):
    """The GitLab flow with both sides on SSH: the SSH clone URLs of both platforms are used."""

    PROJECTS = [DOCS_SITE]
    GITLAB = NEW_GITLAB
    SSH = True

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the SSH git server needs root to run sshd")
        super().setUpClass()
        if not cls.stack.has_ssh:
            raise unittest.SkipTest("no SSH git server: %s" % cls.stack.ssh_error)
        cls.status, cls.out, cls.err = cls.run_import([["acme/docs.site", "ssh/docs.site"]],
                                                      source="ssh", target="ssh")

    def test_ssh_both_ways(self):
        s = self.stack
        dst = "ssh/docs.site"
        expected = gitlab_task("acme/docs.site", dst, s.source_url("acme/docs.site", "ssh"),
                               s.target_url(ORG_PATH + "/" + dst, "ssh"), os.path.join(self.workdir, dst))
        self.assertEqual(self.out, self.head + expected + L.summary(1, []))
        self.assertSameRefs("acme/docs.site", ORG_PATH + "/" + dst)
        self.assertNoSecrets(self.out, self.err)


if __name__ == "__main__":
    unittest.main()
