"""`import --run` from a GitLab source whose git server takes only an access token (user name
"oauth2", the token as the password), with one row naming a project by the path it had before
it moved: the API answers that path with 301 and the import follows it on the same host.
"""

import base64
import os
import unittest

from stack import ORG_PATH, ImportRunCase, Lines as L, git
from test_import_run_gitlab import gitlab_task

APP = {
    "path": "acme/app", "id": 301, "name": "app", "description": "App", "visibility": "internal",
    "default_branch": "main",
    "git": {"branches": {"main": 2, "next": 1}, "tags": ["v1"]},
    "protected_branches": [{"name": "main", "push": [40], "merge": [30]}],
}
GITLAB = {
    "version": "17.5.1-ee",
    "users": [{"id": 1, "username": "root", "admin": True}],
    "groups": [{"path": "acme", "id": 10}],
    "redirects": {"acme/old-app": "acme/app"},
}


class GitlabTokenLoginTest(ImportRunCase):
    PROJECTS = [APP]
    GITLAB = GITLAB
    ROWS = [["acme/app", "app"], ["acme/old-app", "moved/app"]]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.stack
        # GitLab hands out clone URLs of the token-only location.
        cls.clone_url = s.git_info["token_url"] + "/gitlab/acme/app.git"
        s.gitlab_control("POST", "/_control/seed", {"projects": [{"path": "acme/app", "http_url": cls.clone_url}]})
        path, cls.argv_log = cls.logging_git()
        cls.status, cls.out, cls.err = cls.run_import(
            cls.ROWS, env={"PATH": path},
            extra_source={"username": "oauth2", "password": s.git_info["token"]})

    def ls_remote(self, user, password):
        auth = base64.b64encode(f"{user}:{password}".encode()).decode()
        return git("ls-remote", self.clone_url, check=False, env={
            "GIT_CONFIG_COUNT": "1",
            "GIT_CONFIG_KEY_0": "http.extraHeader",
            "GIT_CONFIG_VALUE_0": "Authorization: Basic " + auth,
        })

    def test_the_git_server_takes_only_the_token(self):
        info = self.stack.git_info
        self.assertIn("refs/heads/main", self.ls_remote("oauth2", info["token"]))
        self.assertEqual(self.ls_remote(info["user"], info["password"]), "")
        self.assertEqual(self.ls_remote("oauth2", info["password"]), "")

    def test_import_with_the_token_as_password(self):
        s = self.stack
        expected = self.head
        for src, dst in self.ROWS:
            expected += gitlab_task(src, dst, self.clone_url, s.target_url(ORG_PATH + "/" + dst),
                                    os.path.join(self.workdir, dst))
        expected += L.summary(2, [])
        self.assertEqual(self.out, expected)
        self.assertEqual((self.status, self.err), (0, ""))
        for _, dst in self.ROWS:
            with self.subTest(dst):
                self.assertSameRefs("acme/app", ORG_PATH + "/" + dst)
        self.assertNoSecrets(self.out, self.err)
        with open(self.argv_log, encoding="utf-8") as f:
            runs = [line.split("\0")[:-1] for line in f.read().splitlines()]
        self.assertTrue(runs)
        for argv in runs:
            self.assertFalse(any(s.git_info["token"] in arg for arg in argv), argv)

    def test_moved_project_followed_on_the_same_host(self):
        repo = self.stack.pelmar_repo(ORG_PATH + "/moved/app")
        self.assertEqual((repo["description"], repo["defaultBranch"]), ("App", "main"))
        self.assertEqual(sorted(repo["protectedBranches"]), ["main"])
        requests = [(r["path"], r["status"]) for r in self.stack.gitlab_requests()]
        self.assertIn(("/api/v4/projects/acme%2Fold-app", 301), requests)
        self.assertIn(("/api/v4/projects/301", 200), requests)
        self.assertIn(("/api/v4/projects/acme%2Fold-app/protected_branches", 301), requests)
        self.assertIn(("/api/v4/projects/301/protected_branches", 200), requests)


if __name__ == "__main__":
    unittest.main()
