"""Checks that the Gitea stand-in answers as Gitea's API documentation says: page/limit paging
with X-Total-Count and Link, rights and auth errors, permissions, teams, hooks, branch
protections, redirects, archiving, clone URLs that really clone, a proxy's 429 and other faults."""

import http.client
import json
import os
import unittest
import urllib.parse

from forge_case import ForgeCase
from harness import FAKES_DIR
from stack import FORGE_TOKENS, Stack, git

TOKEN = "gt-admin-token"
BOB = "gt-bob-token"
MALLORY = "gt-mallory-token"
FIXTURE = os.path.join(FAKES_DIR, "gitea_fixtures", "basic.json")
GIT_SPECS = {"acme/widgets": {"branches": {"main": 2, "release/1.0": 1}, "tags": ["v1.0"]}}
ADMIN_TEXT = "user should be an owner or a collaborator with admin write of a repository"


class GiteaCase(ForgeCase):
    PLATFORM = "gitea"
    FIXTURE = FIXTURE
    GIT_SPECS = GIT_SPECS
    TOKEN = TOKEN
    SCHEME = "token"
    HEADERS = {}


class AnswersTest(GiteaCase):
    def test_auth_rights_and_errors(self):
        swagger = f"http://127.0.0.1:{self.server.port}/api/swagger"
        # method, path, token, status, message
        cases = [
            ("GET", "/api/v1/user", "gt-unknown", 401, "invalid username, password or token"),
            ("GET", "/api/v1/user", None, 401, "token is required"),
            ("GET", "/api/v1/repos/acme/widgets", MALLORY, 404, "The target couldn't be found."),
            ("GET", "/api/v1/repos/acme/widgets", None, 404, "The target couldn't be found."),
            ("GET", "/api/v1/repos/acme/gadgets/hooks", BOB, 403, ADMIN_TEXT),
            ("GET", "/api/v1/repos/acme/widgets/branch_protections", BOB, 403, ADMIN_TEXT),
            ("PATCH", "/api/v1/repos/acme/widgets", BOB, 403, ADMIN_TEXT),
            ("GET", "/api/v1/orgs/acme/teams", MALLORY, 403, "Must be an organization member"),
            ("GET", "/api/v1/repos/acme/widgets/collaborators/dave/permission", BOB, 403,
             "Only admins can query all permissions, repo admins can query all repo permissions, collaborators "
             "can query only their own"),
        ]
        for method, path, token, status, message in cases:
            with self.subTest(path=path, token=token):
                r = self.request(method, path, token, body={"archived": True} if method == "PATCH" else None)
                self.assertEqual(r.status, status, r.raw)
                self.assertEqual(r.json["message"], message)
                self.assertEqual(r.json["url"], swagger)
        self.assertEqual(self.get("/api/v1/repos/acme/gadgets", None).status, 200)  # public, anonymous
        self.assertEqual(self.get("/api/v1/user?token=" + BOB, None).json["login"], "bob")

    def test_repository_shapes_and_permissions(self):
        # token, repo, private, internal, default_branch, size, permissions
        cases = [
            (TOKEN, "acme/widgets", True, False, "main", 2048, {"admin": True, "push": True, "pull": True}),
            (BOB, "acme/widgets", True, False, "main", 2048, {"admin": False, "push": True, "pull": True}),
            (MALLORY, "acme/gadgets", False, False, "main", 512, {"admin": False, "push": False, "pull": True}),
            (MALLORY, "acme/tools", False, True, "trunk", 0, {"admin": False, "push": False, "pull": True}),
            (TOKEN, "gitea-admin/dotfiles", True, False, "main", 12, {"admin": True, "push": True, "pull": True}),
        ]
        for token, repo, private, internal, branch, size, perms in cases:
            with self.subTest(repo=repo, token=token):
                j = self.get("/api/v1/repos/" + repo, token).json
                self.assertEqual((j["full_name"], j["private"], j["internal"], j["default_branch"], j["size"]),
                                 (repo, private, internal, branch, size))
                self.assertEqual(j["permissions"], perms)
                self.assertRegex(j["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(self.get("/api/v1/repos/acme/tools", None).status, 404)  # internal: signed in only
        # collaborator permission: owner team, admin, write (collaborator or team), read, none
        expected = {"gitea-admin": "owner", "erin": "admin", "dave": "write", "alice": "write", "carol": "read",
                    "mallory": "none"}
        for user, perm in expected.items():
            with self.subTest(user=user):
                j = self.get(f"/api/v1/repos/acme/widgets/collaborators/{user}/permission").json
                self.assertEqual((j["permission"], j["role_name"], j["user"]["login"]), (perm, perm, user))
        own = self.get("/api/v1/repos/acme/widgets/collaborators/bob/permission", BOB).json
        self.assertEqual(own["permission"], "write")

    def test_page_and_limit_with_total_count(self):
        self.control("POST", "seed", {"orgs": [{"username": "bulk", "teams": [
            {"id": 90, "name": "Owners", "permission": "owner", "members": ["gitea-admin"],
             "includes_all_repositories": True}]}],
                                      "repos": [{"owner": "bulk", "name": "r%03d" % i, "private": True}
                                                for i in range(75)]})
        # query, rows on the page, rels
        cases = [
            ("", 30, {"next", "last"}),
            ("?limit=20", 20, {"next", "last"}),
            ("?limit=20&page=2", 20, {"next", "last", "first", "prev"}),
            ("?limit=20&page=4", 15, {"first", "prev"}),
            ("?limit=200", 50, {"next", "last"}),  # cut to the instance's maximum
            ("?limit=100&page=9", 0, {"first", "prev"}),
        ]
        for query, rows, rels in cases:
            with self.subTest(query=query):
                r = self.get("/api/v1/orgs/bulk/repos" + query)
                self.assertEqual(r.status, 200)
                self.assertEqual(len(r.json), rows)
                self.assertEqual(r.header("X-Total-Count"), "75")
                self.assertEqual(set(r.links()), rels)
        seen, path = [], "/api/v1/orgs/bulk/repos?limit=20"
        while path:
            r = self.get(path)
            seen += [x["id"] for x in r.json]
            nxt = r.links().get("next")
            path = (lambda u: u.path + "?" + u.query)(urllib.parse.urlsplit(nxt)) if nxt else None
        self.assertEqual((len(seen), len(set(seen))), (75, 75))
        one = self.get("/api/v1/repos/acme/widgets/collaborators")
        self.assertEqual((one.header("X-Total-Count"), one.header("Link")), ("3", None))
        self.assertEqual(self.get("/api/v1/orgs/bulk/repos", BOB).header("X-Total-Count"), "0")
        self.control("POST", "seed", {"no_link": True})  # as some Gitea lists answer: the count only
        r = self.get("/api/v1/orgs/bulk/repos?limit=20&page=2")
        self.assertEqual((len(r.json), r.header("X-Total-Count"), r.header("Link")), (20, "75", None))

    def test_repository_search_lists_what_the_caller_sees(self):
        # token, query, full names in the answer
        cases = [
            (TOKEN, "", ["gitea-admin/dotfiles", "acme/gadgets", "acme/tools", "acme/widgets"]),
            (TOKEN, "?sort=id", ["acme/widgets", "acme/gadgets", "acme/tools", "gitea-admin/dotfiles"]),
            (MALLORY, "?sort=id", ["acme/gadgets", "acme/tools"]),
            (None, "", ["acme/gadgets"]),
            (TOKEN, "?q=GET", ["acme/gadgets", "acme/widgets"]),
            (TOKEN, "?uid=5&sort=id", ["acme/widgets"]),  # dave: a collaborator there
            (TOKEN, "?limit=2&page=2&sort=id", ["acme/tools", "gitea-admin/dotfiles"]),
        ]
        for token, query, names in cases:
            with self.subTest(token=token, query=query):
                r = self.get("/api/v1/repos/search" + query, token)
                self.assertEqual(r.status, 200)
                self.assertIs(r.json["ok"], True)
                self.assertEqual([x["full_name"] for x in r.json["data"]], names)
        r = self.get("/api/v1/repos/search?limit=2&sort=id")
        self.assertEqual((r.header("X-Total-Count"), set(r.links())), ("4", {"next", "last"}))

    def test_teams_collaborators_hooks_and_protections(self):
        def logins(path):
            return sorted(u["login"] for u in self.get(path).json)

        self.assertEqual(logins("/api/v1/repos/acme/widgets/collaborators"), ["carol", "dave", "erin"])
        teams = self.get("/api/v1/orgs/acme/teams").json
        self.assertEqual([(t["id"], t["name"], t["permission"], t["includes_all_repositories"]) for t in teams],
                         [(1, "Owners", "owner", True), (2, "developers", "write", False)])
        self.assertEqual(logins("/api/v1/teams/2/members"), ["alice", "bob"])
        self.assertEqual([r["full_name"] for r in self.get("/api/v1/teams/2/repos").json],
                         ["acme/widgets", "acme/gadgets"])
        self.assertEqual([t["name"] for t in self.get("/api/v1/repos/acme/tools/teams").json], ["Owners"])
        self.assertEqual(logins("/api/v1/orgs/acme/members"), ["alice", "bob", "gitea-admin"])
        self.assertEqual(self.get("/api/v1/users/carol").json["full_name"], "Carol Reader")
        self.assertEqual(self.get("/api/v1/orgs/acme").json["username"], "acme")
        self.assertEqual(self.get("/api/v1/orgs/nobody").status, 404)
        hooks = self.get("/api/v1/repos/acme/gadgets/hooks")
        self.assertEqual(hooks.header("X-Total-Count"), "2")
        self.assertEqual([(h["id"], h["type"], h["config"]["url"], h["config"]["content_type"], h["events"],
                           h["active"], h["branch_filter"]) for h in hooks.json],
                         [(71, "gitea", "https://ci.acme.test/hooks/gitea", "json", ["push", "pull_request"], True,
                           "*"),
                          (72, "gitea", "https://chat.acme.test/notify", "form", ["push", "wiki", "package"], False,
                           "main")])
        self.assertNotIn(b"hook-secret-do-not-show", hooks.raw)
        rules = self.get("/api/v1/repos/acme/widgets/branch_protections").json
        self.assertEqual([(b["rule_name"], b["branch_name"], b["enable_push"], b["enable_push_whitelist"],
                           b["push_whitelist_usernames"], b["push_whitelist_teams"], b["enable_merge_whitelist"],
                           b["merge_whitelist_usernames"], b["merge_whitelist_teams"], b["required_approvals"])
                          for b in rules],
                         [("main", "main", True, True, ["alice"], ["developers"], True, ["erin"], [], 2),
                          ("release/*", "release/*", False, False, [], [], False, [], [], 0)])

    def test_renamed_repository_redirects(self):
        for status in (301, 307):  # current releases, older ones
            with self.subTest(status=status):
                self.control("POST", "seed", {"redirect_status": status})
                r = self.get("/api/v1/repos/acme/old-gadgets/hooks?limit=5")
                self.assertEqual((r.status, r.header("Location")), (status, "/api/v1/repos/acme/gadgets/hooks?limit=5"))
                self.assertEqual(self.get(r.header("Location")).status, 200)
        self.assertEqual(self.get("/api/v1/repos/acme/old-widgets", MALLORY).status, 404)

    def test_archive_toggle_and_clone(self):
        marker = os.path.join(self.git_root, "acme", "widgets.git", "archived")
        for archived in (True, False):
            r = self.request("PATCH", "/api/v1/repos/acme/widgets", body={"archived": archived})
            self.assertEqual((r.status, r.json["archived"]), (200, archived))
            self.assertEqual(self.get("/api/v1/repos/acme/widgets").json["archived"], archived)
            self.assertEqual(os.path.exists(marker), archived)
        self.assertEqual(self.request("PATCH", "/api/v1/repos/acme/widgets", body={"archived": "x"}).status, 422)
        info = self.git.info
        url = self.get("/api/v1/repos/acme/widgets").json["clone_url"]
        self.assertEqual(url, info["http_url"] + "/gitea/acme/widgets.git")
        parts = urllib.parse.urlsplit(url)
        auth = f"{parts.scheme}://{urllib.parse.quote(info['user'])}:{urllib.parse.quote(info['password'])}@" \
               f"{parts.netloc}{parts.path}"
        dest = os.path.join(self.dir, "clone")
        git("clone", "-q", "--mirror", auth, dest)
        refs = git("--git-dir", dest, "for-each-ref", "--format=%(refname) %(objectname)")
        self.assertEqual(dict(line.split(" ", 1) for line in refs.splitlines()), self.refs["acme/widgets"])

    def test_proxy_429_and_faults(self):
        path = "/api/v1/repos/acme/widgets/collaborators"
        # fault, check of the faulty answer
        cases = [
            ({"kind": "429", "retry_after": 3}, lambda r: r.status == 429 and r.header("Retry-After") == "3"),
            ({"kind": "slow", "delay_ms": 300}, lambda r: r.status == 200 and isinstance(r.json, list)),
            ({"kind": "notjson"}, lambda r: r.status == 200 and r.raw.startswith(b"<html>")),
            ({"kind": "shape"}, lambda r: r.status == 200 and isinstance(r.json, dict)),
            ({"kind": "5xx"}, lambda r: r.status == 500 and "message" in r.json),
        ]
        for spec, check in cases:
            with self.subTest(kind=spec["kind"]):
                self.control("POST", "fault", dict(spec, path_prefix="/repos/acme/widgets/collaborators"))
                self.assertTrue(check(self.get(path)))
                self.assertEqual(self.get(path).status, 200)
        self.control("POST", "fault", {"path_prefix": "/repos/acme/widgets", "kind": "shape"})
        self.assertIsInstance(self.get("/api/v1/repos/acme/widgets").json, list)
        self.control("POST", "fault", {"path_prefix": "/api/v1/user", "kind": "drop", "count": 2})
        for _ in range(2):
            with self.assertRaises((http.client.HTTPException, ConnectionError)):
                self.get("/api/v1/user")
        self.assertEqual(self.get("/api/v1/user").status, 200)
        log = self.control("GET", "requests")
        self.assertEqual([e["status"] for e in log[-3:]], [-1, -1, 200])
        self.assertEqual(log[-1]["headers"]["Authorization"], "token " + TOKEN)



class StackTest(unittest.TestCase):
    """The stack starts both forge stand-ins next to the others; an archived repository refuses
    pushes through the served git URL, as the freeze relies on."""

    def test_stack_serves_both_forges(self):
        repo = {"owner": "acme", "name": "app", "git": {"branches": {"main": 1}}}
        # The token's user owns the repository, so a private one is in sight.
        stack = Stack(ssh=False, github={"token_user": "acme", "repos": [dict(repo, visibility="private")]},
                      gitea={"token_user": "acme", "repos": [dict(repo, private=True)]}).start()
        try:
            info = stack.git_info
            for kind, api in (("github", "/api/v3/repos/acme/app"), ("gitea", "/api/v1/repos/acme/app")):
                with self.subTest(kind=kind):
                    src = stack.config(platform=kind)["import"]["source"]
                    self.assertEqual((src["apiEndpoint"], src["accessToken"]),
                                     (stack.forge_url(kind), FORGE_TOKENS[kind]))
                    self.assertIn(FORGE_TOKENS[kind], stack.secrets())
                    scheme = "Bearer" if kind == "github" else "token"
                    conn = http.client.HTTPConnection("127.0.0.1", stack.forges[kind].port, timeout=30)
                    conn.request("GET", api, headers={"Authorization": f"{scheme} {FORGE_TOKENS[kind]}"})
                    j = json.loads(conn.getresponse().read())
                    conn.close()
                    self.assertEqual(j["clone_url"], stack.forge_source_url(kind, "acme/app"))
                    stack.forge_control(kind, "POST", "/_control/repo", {"repo": "acme/app", "set": {"archived": True}})
                    parts = urllib.parse.urlsplit(j["clone_url"])
                    auth = f"http://{info['user']}:{urllib.parse.quote(info['password'], safe='')}@" \
                           f"{parts.netloc}{parts.path}"
                    work = os.path.join(stack.dir, kind + "-clone")
                    git("clone", "-q", auth, work)
                    self.assertEqual(git("-C", work, "rev-parse", "HEAD").strip(),
                                     stack.forge_refs[kind]["acme/app"]["refs/heads/main"])
                    git("-C", work, "commit", "-q", "--allow-empty", "-m", "after the freeze")
                    with self.assertRaises(RuntimeError):
                        git("-C", work, "push", "-q", "origin", "main")
                    stack.forge_reset(kind)
                    git("-C", work, "push", "-q", "origin", "main")
                    self.assertEqual([e["path"] for e in stack.forge_requests(kind)], [])
        finally:
            stack.stop()


if __name__ == "__main__":
    unittest.main()
