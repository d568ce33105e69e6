"""Checks that the GitHub stand-in answers as GitHub's REST documentation says: paging by Link,
rights and auth errors, rate limits and their reset, moved repositories, archiving, clone URLs
that really clone, faults and the request log."""

import http.client
import json
import os
import time
import unittest
import urllib.parse

from forge_case import ForgeCase
from harness import FAKES_DIR
from stack import git

TOKEN = "ghp-admin-token"
BOB = "ghp-bob-token"
MALLORY = "ghp-mallory-token"
FIXTURE = os.path.join(FAKES_DIR, "github_fixtures", "basic.json")
GIT_SPECS = {
    "acme/widgets": {"branches": {"main": 2, "develop": 1, "release/1.x": 1}, "tags": ["v1.0"]},
    "acme/gadgets": {"branches": {"main": 1}},
}


class GitHubCase(ForgeCase):
    PLATFORM = "github"
    FIXTURE = FIXTURE
    GIT_SPECS = GIT_SPECS
    TOKEN = TOKEN
    SCHEME = "Bearer"
    HEADERS = {"Accept": "application/vnd.github+json"}

    def walk(self, path, token=TOKEN):
        """Follows rel="next" to the end; returns (rows, replies)."""
        rows, replies = [], []
        while path:
            r = self.get(path, token)
            self.assertEqual(r.status, 200, r.raw)
            rows += r.json
            replies.append(r)
            nxt = r.links().get("next")
            if nxt:
                u = urllib.parse.urlsplit(nxt)
                self.assertEqual(u.netloc, f"127.0.0.1:{self.server.port}")
                path = u.path + "?" + u.query
            else:
                path = None
        return rows, replies


class AnswersTest(GitHubCase):
    def test_auth_rights_and_errors(self):
        docs_404 = "https://docs.github.com/rest/repos/repos#get-a-repository"
        protection = "https://docs.github.com/rest/branches/branch-protection#get-branch-protection"
        # method, path, token, status, message, documentation_url (None: not checked)
        cases = [
            ("GET", "/user", "ghp-unknown", 401, "Bad credentials", "https://docs.github.com/rest"),
            ("GET", "/user", None, 401, "Requires authentication", None),
            ("GET", "/repos/acme/widgets", MALLORY, 404, "Not Found", docs_404),
            ("GET", "/repos/acme/widgets", None, 404, "Not Found", docs_404),
            ("GET", "/repos/acme/nothing", TOKEN, 404, "Not Found", docs_404),
            ("GET", "/repos/acme/gadgets/hooks", BOB, 403, "Must have admin rights to Repository.", None),
            ("GET", "/repos/acme/widgets/branches/main/protection", BOB, 403,
             "Must have admin rights to Repository.", None),
            ("PATCH", "/repos/acme/gadgets", BOB, 403, "Must have admin rights to Repository.", None),
            ("GET", "/repos/acme/gadgets/collaborators", MALLORY, 403,
             "Must have push access to view repository collaborators.", None),
            ("GET", "/repos/acme/widgets/branches/develop/protection", TOKEN, 404, "Branch not protected", protection),
            ("GET", "/repos/acme/widgets/branches/nope/protection", TOKEN, 404, "Branch not found", protection),
            ("GET", "/api/v3/repos/acme/widgets/branches/develop/protection", TOKEN, 404, "Branch not protected",
             protection),
        ]
        for method, path, token, status, message, doc in cases:
            with self.subTest(path=path, token=token):
                r = self.request(method, path, token, body={"archived": True} if method == "PATCH" else None)
                self.assertEqual(r.status, status, r.raw)
                self.assertEqual(r.json["message"], message)
                self.assertEqual(r.json["status"], str(status))
                if doc:
                    self.assertEqual(r.json["documentation_url"], doc)
                self.assertIsNotNone(r.header("x-ratelimit-remaining"))
        # "token" works as well as "Bearer"; an anonymous caller sees public repositories.
        self.assertEqual(self.request("GET", "/user", TOKEN, scheme="token").json["login"], "octo-admin")
        self.assertEqual(self.get("/repos/acme/gadgets", None).status, 200)

    def test_repository_shapes_and_caller_permissions(self):
        # token, path, private, visibility, default_branch, size, permissions of the caller
        cases = [
            (TOKEN, "/repos/acme/widgets", True, "private", "main", 2048,
             {"admin": True, "maintain": True, "push": True, "triage": True, "pull": True}),
            (BOB, "/repos/acme/widgets", True, "private", "main", 2048,
             {"admin": False, "maintain": False, "push": True, "triage": True, "pull": True}),
            (BOB, "/repos/acme/gadgets", False, "public", "main", 512,
             {"admin": False, "maintain": True, "push": True, "triage": True, "pull": True}),
            (BOB, "/repos/acme/tools", True, "internal", "trunk", 0,
             {"admin": False, "maintain": False, "push": False, "triage": False, "pull": True}),
            (MALLORY, "/repos/acme/gadgets", False, "public", "main", 512,
             {"admin": False, "maintain": False, "push": False, "triage": False, "pull": True}),
            (TOKEN, "/api/v3/repos/octo-admin/dotfiles", True, "private", "main", 12,
             {"admin": True, "maintain": True, "push": True, "triage": True, "pull": True}),
        ]
        for token, path, private, visibility, branch, size, perms in cases:
            with self.subTest(path=path, token=token):
                r = self.get(path, token)
                self.assertEqual(r.status, 200, r.raw)
                j = r.json
                self.assertEqual((j["private"], j["visibility"], j["default_branch"], j["size"]),
                                 (private, visibility, branch, size))
                self.assertEqual(j["permissions"], perms)
                self.assertEqual(j["full_name"], path.split("/repos/")[1])
                self.assertRegex(j["pushed_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(self.get("/repos/acme/tools", MALLORY).status, 404)  # internal: members only

    def test_paging_follows_link_to_the_last_page(self):
        self.control("POST", "seed", {"orgs": [{"login": "bulk", "members": {"octo-admin": "admin"}}],
                                      "repos": [{"owner": "bulk", "name": "r%03d" % i} for i in range(75)]})
        # path, per_page, pages, rows
        cases = [
            ("/orgs/bulk/repos?per_page=20", 20, 4, 75),
            ("/api/v3/orgs/bulk/repos?per_page=20&type=all", 20, 4, 75),
            ("/orgs/bulk/repos", 30, 3, 75),
            ("/orgs/bulk/repos?per_page=500", 100, 1, 75),
            ("/user/repos?per_page=25", 25, 4, 79),
        ]
        for path, per_page, pages, total in cases:
            with self.subTest(path=path):
                rows, replies = self.walk(path)
                self.assertEqual(len(replies), pages)
                self.assertEqual(len(rows), total)
                self.assertEqual(len({r["id"] for r in rows}), total)
                first = replies[0]
                if pages == 1:
                    self.assertIsNone(first.header("Link"))
                    continue
                self.assertEqual(set(first.links()), {"next", "last"})
                last = urllib.parse.urlsplit(first.links()["last"])
                self.assertEqual(urllib.parse.parse_qs(last.query)["page"], [str(pages)])
                self.assertEqual(urllib.parse.parse_qs(last.query)["per_page"], [str(per_page)])
                self.assertTrue(last.path.startswith("/api/v3/") == path.startswith("/api/v3/"))
                self.assertEqual(set(replies[-1].links()), {"first", "prev"})
        names = [r["full_name"] for r in self.walk("/user/repos?per_page=25")[0]]
        self.assertEqual(names, sorted(names, key=str.lower))  # full_name ascending by default
        self.assertEqual(self.get("/orgs/bulk/repos", BOB).json, [])  # private, bob not a member

    def test_members_teams_and_collaborators(self):
        def logins(path, token=TOKEN, key=None):
            r = self.get(path, token)
            self.assertEqual(r.status, 200, r.raw)
            return {u["login"]: (u[key] if key else None) for u in r.json} if key else sorted(
                u["login"] for u in r.json)

        direct = {"carol": "read", "dave": "triage", "bob": "write", "erin": "maintain", "frank": "admin"}
        self.assertEqual(logins("/repos/acme/widgets/collaborators?affiliation=direct", key="role_name"), direct)
        self.assertEqual(logins("/repos/acme/widgets/collaborators?affiliation=outside", key="role_name"),
                         {"carol": "read", "dave": "triage", "frank": "admin"})
        everyone = logins("/repos/acme/widgets/collaborators", key="role_name")
        self.assertEqual(everyone, dict(direct, **{"octo-admin": "admin", "alice": "write"}))
        perms = {u["login"]: u["permissions"] for u in self.get("/repos/acme/widgets/collaborators").json}
        self.assertEqual(perms["dave"], {"pull": True, "triage": True, "push": False, "maintain": False,
                                         "admin": False})
        self.assertEqual(logins("/orgs/acme/members"), ["alice", "bob", "erin", "octo-admin"])
        self.assertEqual(logins("/orgs/acme/members?role=admin"), ["octo-admin"])
        self.assertEqual(logins("/orgs/acme/members", MALLORY), ["alice"])  # public members only
        self.assertEqual([t["slug"] for t in self.get("/orgs/acme/teams").json], ["core"])
        self.assertEqual(self.get("/orgs/acme/teams", MALLORY).status, 403)
        self.assertEqual(logins("/orgs/acme/teams/core/members"), ["alice", "bob"])
        repos = {r["name"]: r["role_name"] for r in self.get("/orgs/acme/teams/core/repos").json}
        self.assertEqual(repos, {"widgets": "write", "gadgets": "maintain"})
        self.assertEqual([(t["slug"], t["permission"]) for t in self.get("/repos/acme/gadgets/teams").json],
                         [("core", "maintain")])
        # permission of one user: the classic value and the exact role
        for user, perm, role in (("erin", "write", "maintain"), ("dave", "read", "triage"), ("alice", "write", "write"),
                                 ("mallory", "none", "none")):
            with self.subTest(user=user):
                j = self.get(f"/repos/acme/widgets/collaborators/{user}/permission").json
                self.assertEqual((j["permission"], j["role_name"], j["user"]["login"]), (perm, role, user))
        self.assertEqual(self.get("/users/carol").json["name"], "Carol Outside")
        self.assertEqual(self.get("/orgs/acme").json["type"], "Organization")

    def test_hooks_branches_and_protection(self):
        hooks = self.get("/repos/acme/gadgets/hooks").json
        self.assertEqual([(h["id"], h["config"]["url"], h["config"]["content_type"], h["events"], h["active"])
                          for h in hooks],
                         [(71, "https://ci.acme.test/hooks/github", "json", ["push", "pull_request"], True),
                          (72, "https://chat.acme.test/notify", "form", ["push", "watch", "deployment_status"],
                           False)])
        self.assertNotIn(b"hook-secret-do-not-show", self.get("/repos/acme/gadgets/hooks").raw)
        self.assertEqual(self.get("/repos/acme/widgets/hooks").json, [])
        # Branches come from the served repository, with the commit it has.
        branches = self.get("/repos/acme/widgets/branches").json
        self.assertEqual({b["name"]: b["commit"]["sha"] for b in branches},
                         {k[len("refs/heads/"):]: v for k, v in self.refs["acme/widgets"].items()
                          if k.startswith("refs/heads/")})
        protected = self.get("/repos/acme/widgets/branches?protected=true").json
        self.assertEqual(sorted(b["name"] for b in protected), ["main", "release/1.x"])
        main = self.get("/repos/acme/widgets/branches/main/protection").json
        self.assertEqual(main["required_pull_request_reviews"]["required_approving_review_count"], 2)
        self.assertEqual([u["login"] for u in main["restrictions"]["users"]], ["alice"])
        self.assertEqual([t["slug"] for t in main["restrictions"]["teams"]], ["core"])
        self.assertEqual(main["restrictions"]["apps"], [])
        self.assertTrue(main["enforce_admins"]["enabled"])
        release = self.get("/repos/acme/widgets/branches/release%2F1.x/protection").json
        self.assertNotIn("required_pull_request_reviews", release)
        self.assertEqual((release["restrictions"]["users"], release["restrictions"]["teams"]), ([], []))
        self.assertFalse(release["enforce_admins"]["enabled"])

    def test_moved_repository_answers_301_to_its_id(self):
        for prefix in ("", "/api/v3"):
            for rest in ("", "/hooks?per_page=5"):
                with self.subTest(prefix=prefix, rest=rest):
                    r = self.get(f"{prefix}/repos/acme/old-gadgets{rest}")
                    self.assertEqual(r.status, 301)
                    loc = f"http://127.0.0.1:{self.server.port}{prefix}/repositories/1002{rest}"
                    self.assertEqual(r.header("Location"), loc)
                    self.assertEqual(r.json["message"], "Moved Permanently")
                    self.assertEqual(r.json["url"], loc)
                    follow = self.get(urllib.parse.urlsplit(loc).path + ("?" + urllib.parse.urlsplit(loc).query
                                                                           if "?" in loc else ""))
                    self.assertEqual(follow.status, 200)
                    if not rest:
                        self.assertEqual(follow.json["full_name"], "acme/gadgets")
        self.assertEqual(self.get("/repos/acme/old-gadgets", MALLORY).status, 301)  # public target
        # A rename at run time moves the old name as well.
        self.control("POST", "repo", {"repo": "acme/widgets", "set": {"name": "widgets-v2"}})
        self.assertEqual(self.get("/repos/acme/widgets").header("Location"),
                         f"http://127.0.0.1:{self.server.port}/repositories/1001")
        self.assertEqual(self.get("/repos/acme/widgets", MALLORY).status, 404)  # still private

    def test_archive_toggle_and_marker(self):
        marker = os.path.join(self.git_root, "acme", "gadgets.git", "archived")
        for archived in (True, True, False):
            r = self.request("PATCH", "/repos/acme/gadgets", body={"archived": archived})
            self.assertEqual(r.status, 200, r.raw)
            self.assertEqual(r.json["archived"], archived)
            self.assertEqual(self.get("/repos/acme/gadgets").json["archived"], archived)
            self.assertEqual(os.path.exists(marker), archived)
        # bad bodies: status, message start
        cases = [(b"{not json", 400, "Problems parsing JSON"), ({"archived": "yes"}, 422, "Invalid request.")]
        for body, status, message in cases:
            with self.subTest(body=body):
                r = self.request("PATCH", "/repos/acme/gadgets", body=body)
                self.assertEqual(r.status, status)
                self.assertTrue(r.json["message"].startswith(message))
        self.request("PATCH", "/repos/acme/gadgets", body={"archived": True})
        r = self.request("PATCH", "/repos/acme/gadgets", body={"description": "new"})
        self.assertEqual((r.status, r.json["message"]), (403, "Repository was archived so is read-only."))
        self.control("POST", "reset")
        self.assertFalse(self.get("/repos/acme/gadgets").json["archived"])
        self.assertFalse(os.path.exists(marker))

    def test_clone_url_clones_the_served_repository(self):
        info = self.git.info
        url = self.get("/repos/acme/widgets").json["clone_url"]
        self.assertEqual(url, info["http_url"] + "/github/acme/widgets.git")
        parts = urllib.parse.urlsplit(url)
        auth = f"{parts.scheme}://{urllib.parse.quote(info['user'])}:{urllib.parse.quote(info['password'])}@" \
               f"{parts.netloc}{parts.path}"
        dest = os.path.join(self.dir, "clone")
        git("clone", "-q", "--mirror", auth, dest)
        refs = git("--git-dir", dest, "for-each-ref", "--format=%(refname) %(objectname)")
        self.assertEqual(dict(line.split(" ", 1) for line in refs.splitlines()), self.refs["acme/widgets"])


class RateLimitTest(GitHubCase):
    def test_budget_exhaustion_and_reset(self):
        self.control("POST", "ratelimit", {"limit": 3, "window": 4})
        seen = []
        for _ in range(3):
            r = self.get("/user")
            self.assertEqual(r.status, 200)
            seen.append((r.header("x-ratelimit-limit"), r.header("x-ratelimit-remaining"),
                         r.header("x-ratelimit-used"), r.header("x-ratelimit-resource")))
        self.assertEqual(seen, [("3", "2", "1", "core"), ("3", "1", "2", "core"), ("3", "0", "3", "core")])
        reset = int(r.header("x-ratelimit-reset"))
        self.assertTrue(time.time() < reset <= time.time() + 5)
        # rate_limit itself is free and tells the same.
        core = self.get("/rate_limit").json["resources"]["core"]
        self.assertEqual((core["remaining"], core["reset"]), (0, reset))
        over = self.get("/repos/acme/widgets")
        self.assertEqual(over.status, 403)
        self.assertEqual(over.json["message"], "API rate limit exceeded for user ID 1.")
        self.assertEqual((over.header("x-ratelimit-remaining"), over.header("x-ratelimit-reset")), ("0", str(reset)))
        self.assertEqual(self.get("/user", BOB).status, 200)  # another token has its own budget
        state = self.control("GET", "ratelimit")
        self.assertEqual(state["early_requests"], 2)  # the over-budget request and the free one
        self.assertEqual(state["tokens"]["octo-admin"]["remaining"], 0)
        while time.time() < reset:
            time.sleep(0.05)
        after = self.get("/user")
        self.assertEqual((after.status, after.header("x-ratelimit-remaining")), (200, "2"))
        log = self.control("GET", "requests")
        self.assertEqual([e["early"] for e in log if e["path"] in ("/user", "/repos/acme/widgets", "/rate_limit")
                          and e["headers"].get("Authorization") == "Bearer " + TOKEN],
                         [False, False, False, True, True, False])
        self.assertEqual(self.control("GET", "ratelimit")["early_requests"], 2)

    def test_429_variant_and_secondary_limit(self):
        self.control("POST", "ratelimit", {"limit": 1, "window": 60, "status": 429})
        self.get("/user")
        r = self.get("/user")
        self.assertEqual((r.status, r.header("x-ratelimit-remaining")), (429, "0"))
        self.control("POST", "ratelimit", {"limit": 100, "window": 60})
        self.control("POST", "fault", {"path_prefix": "/repos", "kind": "secondary", "retry_after": 3})
        r = self.get("/api/v3/repos/acme/widgets")
        self.assertEqual(r.status, 403)
        self.assertEqual(r.header("retry-after"), "3")
        self.assertNotEqual(r.header("x-ratelimit-remaining"), "0")
        self.assertIn("secondary rate limit", r.json["message"])
        self.assertEqual(self.get("/repos/acme/widgets").status, 200)  # one fault, but sent too early
        time.sleep(3.05)
        self.assertEqual(self.get("/repos/acme/widgets").status, 200)
        self.assertEqual([e["early"] for e in self.control("GET", "requests")][-3:], [False, True, False])


class FaultTest(GitHubCase):
    def test_faults_strike_once_per_arming(self):
        path = "/repos/acme/widgets/collaborators"
        # kind and extra settings, check of the answer
        cases = [
            ({"kind": "slow", "delay_ms": 300}, lambda r: r.status == 200 and isinstance(r.json, list)),
            ({"kind": "notjson"}, lambda r: r.status == 200 and r.raw.startswith(b"<html>")),
            ({"kind": "shape"}, lambda r: r.status == 200 and isinstance(r.json, dict)),
            ({"kind": "5xx", "status": 502}, lambda r: r.status == 502 and "message" in r.json),
            ({"kind": "html"}, lambda r: r.status == 502 and r.header("Content-Type") == "text/html"),
            ({"kind": "429", "retry_after": 7}, lambda r: r.status == 429 and r.header("Retry-After") == "7"),
            ({"kind": "custom", "status": 418, "body": {"x": 1}}, lambda r: r.status == 418 and r.json == {"x": 1}),
        ]
        for spec, check in cases:
            with self.subTest(kind=spec["kind"]):
                self.control("POST", "fault", dict(spec, path_prefix=path))
                self.assertTrue(check(self.get("/api/v3" + path)))
                r = self.get(path)
                self.assertEqual(r.status, 200)
                self.assertIsInstance(r.json, list)
        self.control("POST", "fault", {"path_prefix": "/repos/acme/gadgets", "kind": "shape"})
        self.assertIsInstance(self.get("/repos/acme/gadgets").json, list)  # a list where an object belongs
        self.control("POST", "fault", {"path_prefix": "/user", "kind": "drop", "method": "GET"})
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.get("/user")
        self.assertEqual(self.control("GET", "requests")[-1]["status"], -1)
        self.control("POST", "clear")
        self.get("/user")
        self.assertEqual([(e["method"], e["path"], e["status"]) for e in self.control("GET", "requests")],
                         [("GET", "/user", 200)])


if __name__ == "__main__":
    unittest.main()
