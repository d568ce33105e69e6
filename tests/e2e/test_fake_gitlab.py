"""Checks that the GitLab stand-in answers like GitLab: paging headers, error bodies, auth, faults."""

import http.client
import json
import os
import socket
import sys
import tempfile
import unittest
import urllib.parse

from harness import FAKES_DIR, StandIn

TOKEN = "glpat-test-token"
BASIC = os.path.join(FAKES_DIR, "gitlab_fixtures", "basic.json")


def start(fixture=BASIC, *extra, generate=None):
    """Starts the stand-in on a fresh port; generate= writes a temporary fixture first."""
    path = fixture
    tmp = None
    if generate is not None:
        tmp = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        json.dump(generate, tmp)
        tmp.close()
        path = tmp.name
    try:
        return StandIn([sys.executable, os.path.join(FAKES_DIR, "fake_gitlab.py"), "--fixture", path,
                        "--token", TOKEN, *extra])
    finally:
        if tmp:
            os.unlink(tmp.name)


class Reply:
    def __init__(self, resp):
        self.status = resp.status
        self.headers = resp.headers
        self.raw = resp.read()

    @property
    def json(self):
        return json.loads(self.raw)

    def header(self, name):
        return self.headers.get(name)

    def links(self):
        out = {}
        for part in (self.header("Link") or "").split(", "):
            if part:
                url, rel = part.split("; ")
                out[rel[len('rel="'):-1]] = url[1:-1]
        return out


class FakeCase(unittest.TestCase):
    fixture = BASIC
    extra = ()
    generate = None

    @classmethod
    def setUpClass(cls):
        cls.server = start(cls.fixture, *cls.extra, generate=cls.generate)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def request(self, method, path, token=TOKEN, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            h = dict(headers or {})
            if token is not None:
                h["PRIVATE-TOKEN"] = token
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers=h)
            return Reply(conn.getresponse())
        finally:
            conn.close()

    def get(self, path, token=TOKEN, headers=None):
        return self.request("GET", path, token, headers)

    def control(self, path, body=None):
        r = self.request("POST", "/_control/" + path, token=None, body=body if body is not None else {})
        self.assertEqual(r.status, 200, r.raw)
        return r

    def tearDown(self):
        self.control("faults/clear")


class PagingTest(FakeCase):
    generate = {"generate": {"hooks_of": {"grp/p": 250}, "projects": 0}}

    def test_offset_headers(self):
        hooks = "/api/v4/projects/grp%2Fp/hooks"
        # query, rows, X-Page, X-Per-Page, X-Next-Page, X-Prev-Page, X-Total-Pages, rels
        cases = [
            ("", 20, "1", "20", "2", "", "13", {"next", "first", "last"}),
            ("?per_page=100", 100, "1", "100", "2", "", "3", {"next", "first", "last"}),
            ("?page=2&per_page=100", 100, "2", "100", "3", "1", "3", {"prev", "next", "first", "last"}),
            ("?page=3&per_page=100", 50, "3", "100", "", "2", "3", {"prev", "first", "last"}),
            ("?page=2&per_page=200", 100, "2", "100", "3", "1", "3", {"prev", "next", "first", "last"}),
            ("?page=9&per_page=100", 0, "9", "100", "", "", "3", {"first", "last"}),
        ]
        for query, rows, page, per_page, nxt, prev, pages, rels in cases:
            with self.subTest(query=query):
                r = self.get(hooks + query)
                self.assertEqual(r.status, 200)
                self.assertEqual(len(r.json), rows)
                self.assertEqual(r.header("X-Page"), page)
                self.assertEqual(r.header("X-Per-Page"), per_page)
                self.assertEqual(r.header("X-Next-Page"), nxt)  # present even when empty
                self.assertEqual(r.header("X-Prev-Page"), prev)
                self.assertEqual(r.header("X-Total"), "250")
                self.assertEqual(r.header("X-Total-Pages"), pages)
                self.assertEqual(set(r.links()), rels)

    def test_pages_do_not_overlap_and_links_echo_request(self):
        seen = []
        url = "/api/v4/projects/grp%2Fp/hooks?per_page=200"
        while url:
            r = self.get(url)
            seen += [h["id"] for h in r.json]
            nxt = r.links().get("next")
            if nxt:
                parsed = urllib.parse.urlsplit(nxt)
                self.assertEqual(parsed.netloc, f"127.0.0.1:{self.server.port}")
                self.assertIn("per_page=200", parsed.query)  # the requested value, not the clamped one
                url = parsed.path + "?" + parsed.query
            else:
                url = None
        self.assertEqual(len(seen), 250)
        self.assertEqual(len(set(seen)), 250)

    def test_empty_list(self):
        r = self.get("/api/v4/projects/grp%2Fp/protected_branches")
        self.assertEqual((r.status, r.json), (200, []))
        self.assertEqual([r.header(h) for h in ("X-Total", "X-Total-Pages", "X-Next-Page", "X-Prev-Page")],
                         ["0", "1", "", ""])
        self.assertEqual(set(r.links()), {"first", "last"})

    def test_bad_paging_values(self):
        cases = [
            ("per_page=0", {"error": "per_page has a value not allowed"}),
            ("per_page=-1", {"error": "per_page does not have a valid value"}),
            ("per_page=abc", {"error": "per_page is invalid"}),
            ("page=-2", {"error": "page does not have a valid value"}),
        ]
        for query, body in cases:
            with self.subTest(query=query):
                r = self.get("/api/v4/projects/grp%2Fp/hooks?" + query)
                self.assertEqual((r.status, r.json), (400, body))


class NoTotalsTest(FakeCase):
    extra = ("--no-totals",)

    def test_totals_dropped(self):
        r = self.get("/api/v4/users?per_page=2")
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.header("X-Total"))
        self.assertIsNone(r.header("X-Total-Pages"))
        self.assertEqual(r.header("X-Next-Page"), "2")
        self.assertEqual(set(r.links()), {"next", "first"})


class BulkTest(FakeCase):
    generate = {"generate": {"projects": 6000, "users": 10005, "members_of": {"bulk/project-00001": 150}}}

    def test_totals_dropped_above_ten_thousand(self):
        r = self.get("/api/v4/users?active=true&per_page=100")
        self.assertEqual(len(r.json), 100)
        self.assertIsNone(r.header("X-Total"))
        self.assertIsNone(r.header("X-Total-Pages"))
        self.assertNotIn("last", r.links())
        self.assertEqual(r.header("X-Next-Page"), "2")

    def test_project_listing_walks_past_fifty_pages_and_caps_offset(self):
        r = self.get("/api/v4/projects?membership=true&page=50&per_page=100")
        self.assertEqual(r.status, 200)
        self.assertEqual(len(r.json), 100)
        self.assertEqual((r.header("X-Next-Page"), r.header("X-Total")), ("51", "6000"))
        r = self.get("/api/v4/projects?membership=true&page=501&per_page=100")
        self.assertEqual(r.status, 405)
        self.assertTrue(r.json["error"].startswith("Offset pagination has a maximum allowed offset of 50000"))

    def test_generated_members_first_page_only_by_default(self):
        r = self.get("/api/v4/projects/bulk%2Fproject-00001/members")
        self.assertEqual((len(r.json), r.header("X-Total"), r.header("X-Next-Page")), (20, "150", "2"))


class OffsetLimitTest(FakeCase):
    generate = {"version": "17.0.0", "offset_limit": 10, "generate": {"projects": 12, "users": 12}}

    def test_offset_limit_for_projects_and_for_users_from_17(self):
        self.assertEqual(self.get("/api/v4/projects?page=2&per_page=5").status, 200)
        cases = [("/api/v4/projects?page=3&per_page=5", "Project"), ("/api/v4/users?page=3&per_page=5", "User")]
        for path, kind in cases:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 405)
                self.assertEqual(r.json["error"], "Offset pagination has a maximum allowed offset of 10 for requests "
                                                  f"that return objects of type {kind}. Remaining records can be "
                                                  "retrieved using keyset pagination.")
        try:
            self.control("version", {"version": "16.11.2"})
            self.assertEqual(self.get("/api/v4/users?page=3&per_page=5").status, 200)
        finally:
            self.control("version", {"version": "17.0.0"})


class RoutingTest(FakeCase):
    def test_project_id_forms(self):
        for raw in ["acme%2Fbackend%2Fpayments.api", "acme%2fbackend%2fpayments.api",
                    "acme%2Fbackend%2Fpayments%2Eapi", "acme%2Fbackend%2Fpayments%2eapi",
                    "ACME%2FBackend%2FPayments.API", "42"]:
            with self.subTest(raw=raw):
                r = self.get("/api/v4/projects/" + raw)
                self.assertEqual(r.status, 200, r.raw)
                self.assertEqual((r.json["id"], r.json["path_with_namespace"]), (42, "acme/backend/payments.api"))

    def test_not_found_bodies(self):
        cases = [
            ("GET", "/api/v4/projects/acme%2Fnope", 404, {"message": "404 Project Not Found"}),
            ("GET", "/api/v4/projects/999", 404, {"message": "404 Project Not Found"}),
            ("GET", "/api/v4/projects/acme%2Fnope/hooks", 404, {"message": "404 Project Not Found"}),
            ("GET", "/api/v4/projects/acme/backend/payments.api", 404, {"error": "404 Not Found"}),
            ("GET", "/api/v4/projects/acme/members", 404, {"message": "404 Project Not Found"}),
            ("GET", "/api/v4/groups/nope/members", 404, {"message": "404 Group Not Found"}),
            ("GET", "/api/v4/groups/acme/backend/members", 404, {"error": "404 Not Found"}),
            ("GET", "/api/v4/nothing", 404, {"error": "404 Not Found"}),
            ("POST", "/api/v4/projects", 404, {"error": "404 Not Found"}),
            ("GET", "/api/v4/projects/acme%2Fweb-site/protected_branches", 403, {"message": "403 Forbidden"}),
        ]
        for method, path, status, body in cases:
            with self.subTest(path=path, method=method):
                r = self.request(method, path)
                self.assertEqual((r.status, r.json), (status, body))
                self.assertEqual(r.header("Content-Type"), "application/json")

    def test_moved_project_redirects(self):
        r = self.get("/api/v4/projects/acme%2Fold%2Epayments")
        self.assertEqual(r.status, 301)
        self.assertTrue(r.header("Location").endswith("/api/v4/projects/42"))
        # The same request at the new place: sub-resource and query are kept; the body is text.
        r = self.get("/api/v4/projects/acme%2Fold%2Epayments/hooks?page=2&per_page=100")
        self.assertEqual(r.status, 301)
        location = f"http://127.0.0.1:{self.server.port}/api/v4/projects/42/hooks?page=2&per_page=100"
        self.assertEqual(r.header("Location"), location)
        self.assertEqual(r.raw.decode(), "This resource has been moved permanently to " + location)
        self.assertTrue(r.header("Content-Type").startswith("text/plain"))
        # A redirect given as a full URL is answered verbatim (another host, for instance).
        self.control("seed", {"redirects": {"acme/gone-away": "https://elsewhere.example/api/v4/projects/9"}})
        r = self.get("/api/v4/projects/acme%2Fgone-away/members")
        self.assertEqual((r.status, r.header("Location")), (301, "https://elsewhere.example/api/v4/projects/9"))


class AuthTest(FakeCase):
    def test_tokens(self):
        unauthorized = {"message": "401 Unauthorized"}
        cases = [
            ("wrong token", "/api/v4/projects", {"PRIVATE-TOKEN": "nope"}, 401, unauthorized),
            ("wrong token before lookup", "/api/v4/projects/acme%2Fnope", {"PRIVATE-TOKEN": "nope"}, 401, unauthorized),
            ("no token on version", "/api/v4/version", {}, 401, unauthorized),
            ("no token on users", "/api/v4/users", {}, 401, unauthorized),
            ("bearer", "/api/v4/version", {"Authorization": "Bearer " + TOKEN}, 200, None),
            ("query token", "/api/v4/version?private_token=" + TOKEN, {}, 200, None),
            ("header name case", "/api/v4/version", {"private-token": TOKEN}, 200, None),
            ("scope", "/api/v4/projects", {"PRIVATE-TOKEN": "readuser-token"}, 403, None),
            ("expired", "/api/v4/projects", {"PRIVATE-TOKEN": "expired-token"}, 401, None),
        ]
        for name, path, headers, status, body in cases:
            with self.subTest(name):
                r = self.get(path, token=None, headers=headers)
                self.assertEqual(r.status, status, r.raw)
                if body is not None:
                    self.assertEqual(r.json, body)
        self.assertEqual(self.get("/api/v4/projects", token=None, headers={"PRIVATE-TOKEN": "readuser-token"}).json["error"],
                         "insufficient_scope")
        self.assertEqual(self.get("/api/v4/projects", token=None, headers={"PRIVATE-TOKEN": "expired-token"}).json["error"],
                         "invalid_token")

    def test_anonymous_sees_public_only(self):
        r = self.get("/api/v4/projects", token=None)
        self.assertEqual([p["path_with_namespace"] for p in r.json], ["open-source/tool.kit"])
        self.assertEqual(self.get("/api/v4/projects/acme%2Fbackend%2Fpayments.api", token=None).status, 404)

    def test_visibility_and_roles(self):
        def paths(token, query=""):
            r = self.get("/api/v4/projects?per_page=100" + query, token=token)
            self.assertEqual(r.status, 200)
            return sorted(p["path_with_namespace"] for p in r.json)

        everything = ["acme/backend/empty-one", "acme/backend/payments.api", "acme/web-site", "jdoe/scratch",
                      "open-source/tool.kit"]
        self.assertEqual(paths(TOKEN), everything)  # root is an administrator
        self.assertEqual(paths(TOKEN, "&membership=true"), [])
        self.assertEqual(paths("bob-token", "&membership=true"),
                         ["acme/backend/empty-one", "acme/backend/payments.api", "acme/web-site"])
        self.assertEqual(paths("bob-token", "&membership=false"),
                         ["acme/backend/empty-one", "acme/backend/payments.api", "acme/web-site",
                          "open-source/tool.kit"])
        self.assertEqual(self.get("/api/v4/projects/jdoe%2Fscratch", token="bob-token").status, 404)
        # Hooks need Maintainer: carol has Reporter from acme and Developer through the shared group.
        r = self.get("/api/v4/projects/acme%2Fbackend%2Fpayments.api/hooks", token="carol-token")
        self.assertEqual((r.status, r.json), (403, {"message": "403 Forbidden"}))
        self.assertEqual(self.get("/api/v4/projects/acme%2Fbackend%2Fpayments.api/hooks", token="bob-token").status, 200)


class EntityTest(FakeCase):
    def test_members_direct_and_inherited(self):
        pid = "/api/v4/projects/acme%2Fbackend%2Fpayments.api"
        direct = {m["username"]: m["access_level"] for m in self.get(pid + "/members").json}
        self.assertEqual(direct, {"bob": 40, "project_42_bot_3f9a1c0d2e": 30})
        every = self.get(pid + "/members/all").json
        levels = {m["username"]: m["access_level"] for m in every}
        # jdoe from acme/backend, carol: max(Reporter from acme, Owner of the shared group capped at 30).
        self.assertEqual(levels, {"bob": 40, "project_42_bot_3f9a1c0d2e": 30, "jdoe": 40, "carol": 30})
        self.assertEqual(len(every), 4)
        self.assertEqual({m["id"] for m in every}, {7, 11, 3, 8})  # user ids, not membership ids
        owner = self.get("/api/v4/projects/jdoe%2Fscratch/members").json
        self.assertEqual([(m["username"], m["access_level"]) for m in owner], [("jdoe", 50)])
        group = self.get("/api/v4/groups/acme/members?per_page=200")
        self.assertEqual(group.header("X-Per-Page"), "100")
        self.assertEqual([m["username"] for m in group.json], ["bob", "carol"])

    def test_project_shapes(self):
        p = self.get("/api/v4/projects/acme%2Fbackend%2Fpayments.api").json
        self.assertIsNone(p["description"])
        self.assertEqual(p["visibility"], "private")
        self.assertEqual(p["default_branch"], "main")
        self.assertNotIn("owner", p)
        self.assertEqual(p["namespace"]["kind"], "group")
        self.assertEqual(p["http_url_to_repo"], f"http://127.0.0.1:{self.server.port}/acme/backend/payments.api.git")
        personal = self.get("/api/v4/projects/jdoe%2Fscratch").json
        self.assertEqual((personal["namespace"]["kind"], personal["owner"]["username"]), ("user", "jdoe"))
        self.assertEqual(personal["description"], "")
        empty = self.get("/api/v4/projects/44").json
        self.assertEqual((empty["empty_repo"], empty["default_branch"], empty["readme_url"]), (True, "main", None))

    def test_statistics_for_reporters_and_up(self):
        # GitLab shows a project's statistics to administrators and to Reporters (20) and up only:
        # a Guest gets the project without the key.
        self.control("seed", {"projects": [{"path": "stats/p", "repository_size": 77, "lfs_objects_size": 5,
                                            "archived": True, "last_activity_at": "2024-01-02T03:04:05.678Z",
                                            "members": [{"username": "bob", "access_level": 10},
                                                        {"username": "carol", "access_level": 20}]}]})
        path = "/api/v4/projects/stats%2Fp?statistics=true"
        root = self.get(path).json
        self.assertEqual((root["statistics"]["repository_size"], root["statistics"]["lfs_objects_size"]), (77, 5))
        self.assertEqual((root["archived"], root["last_activity_at"]), (True, "2024-01-02T03:04:05.678Z"))
        self.assertEqual(self.get(path, token="carol-token").json["statistics"]["repository_size"], 77)
        guest = self.get(path, token="bob-token")
        self.assertEqual(guest.status, 200)
        self.assertNotIn("statistics", guest.json)
        self.assertNotIn("statistics", self.get("/api/v4/projects/stats%2Fp").json)

    def test_hooks_hide_secrets(self):
        r = self.get("/api/v4/projects/acme%2Fbackend%2Fpayments.api/hooks")
        for secret in (b"hook-secret-do-not-leak", b"tenant-secret", b"s3cr3t-value"):
            self.assertNotIn(secret, r.raw)
        hooks = r.json
        self.assertTrue(all("token" not in h for h in hooks))
        self.assertEqual(hooks[0]["custom_headers"], [{"key": "X-Tenant"}])
        self.assertEqual(hooks[1]["url_variables"], [{"key": "secret"}])
        self.assertEqual([(h["id"], h["project_id"], h["push_events"], h["tag_push_events"], h["note_events"],
                           h["merge_requests_events"]) for h in hooks],
                         [(11, 42, True, True, False, True), (12, 42, False, False, True, False)])

    def test_protected_branches(self):
        rules = self.get("/api/v4/projects/acme%2Fbackend%2Fpayments.api/protected_branches").json
        got = [(r["name"], [e["access_level"] for e in r["push_access_levels"]],
                [e["access_level"] for e in r["merge_access_levels"]]) for r in rules]
        self.assertEqual(got, [("main", [40, 40], [30]), ("release/*", [0], [40]), ("hotfix", [40], [])])
        self.assertEqual(rules[0]["push_access_levels"][1]["deploy_key_id"], 1)
        self.assertEqual(rules[1]["push_access_levels"][0]["access_level_description"], "No one")

    def test_users(self):
        admin_view = self.get("/api/v4/users?active=true&per_page=100").json
        names = [u["username"] for u in admin_view]
        self.assertNotIn("dave", names)  # blocked
        self.assertNotIn("erin", names)  # deactivated
        self.assertIn("project_42_bot_3f9a1c0d2e", names)
        self.assertEqual([u["id"] for u in admin_view], sorted((u["id"] for u in admin_view), reverse=True))
        self.assertIn("is_admin", admin_view[0])
        basic = self.get("/api/v4/users?active=true", token="bob-token").json
        self.assertEqual(set(basic[0]), {"id", "username", "name", "state", "locked", "avatar_url", "web_url"})
        everyone = [u["username"] for u in self.get("/api/v4/users?per_page=100").json]
        self.assertIn("dave", everyone)

    def test_merge_requests(self):
        base = "/api/v4/projects/acme%2Fbackend%2Fpayments.api/merge_requests"
        cases = [("", [8, 7]), ("?state=all", [8, 7]), ("?state=opened", [8]), ("?state=merged", [7]),
                 ("?state=closed", [])]
        for query, iids in cases:
            with self.subTest(query=query):
                self.assertEqual([mr["iid"] for mr in self.get(base + query).json], iids)
        r = self.get(base + "?state=open")
        self.assertEqual((r.status, r.json), (400, {"error": "state does not have a valid value"}))
        opened, merged = self.get(base).json
        self.assertEqual((opened["merged_at"], opened["merge_commit_sha"], opened["description"]), (None, None, None))
        self.assertEqual((merged["source_branch"], merged["target_branch"], merged["merge_user"]["username"]),
                         ("feature/refunds", "main", "bob"))
        self.assertEqual(self.get("/api/v4/projects/open-source%2Ftool.kit/merge_requests").status, 403)

    def test_version_control(self):
        self.assertEqual(self.get("/api/v4/version").json["version"], "16.11.2-ee")
        try:
            self.control("version", {"fail": True})
            r = self.get("/api/v4/version")
            self.assertEqual((r.status, r.json), (500, {"message": "500 Internal Server Error"}))
            self.control("version", {"fail": False, "version": "15.3.0-ee"})
            self.assertEqual(self.get("/api/v4/version").json["version"], "15.3.0-ee")
        finally:
            self.control("version", {"fail": False, "version": "16.11.2-ee"})


class ExtrasTest(FakeCase):
    def test_keyset_projects(self):
        seen, url = [], "/api/v4/projects?pagination=keyset&order_by=id&sort=asc&per_page=2"
        while url:
            r = self.get(url)
            self.assertEqual(r.status, 200)
            self.assertIsNone(r.header("X-Page"))
            seen += [p["id"] for p in r.json]
            nxt = r.links().get("next")
            url = None
            if nxt:
                self.assertIn("id_after=", nxt)
                parts = urllib.parse.urlsplit(nxt)
                url = parts.path + "?" + parts.query
        self.assertEqual(seen, [42, 43, 44, 57, 60])
        r = self.get("/api/v4/projects?pagination=keyset")
        self.assertEqual(r.status, 405)
        # Newest first, continuing below an id (as a client does once offset paging is refused).
        r = self.get("/api/v4/projects?pagination=keyset&order_by=id&sort=desc&per_page=2&id_before=57")
        self.assertEqual([p["id"] for p in r.json], [44, 43])
        self.assertIn("id_before=43", r.links()["next"])

    def test_keyset_users(self):
        everyone = [u["id"] for u in self.get("/api/v4/users?per_page=100").json]
        for sort, expected in (("desc", everyone), ("asc", sorted(everyone))):
            with self.subTest(sort=sort):
                seen, url = [], f"/api/v4/users?pagination=keyset&order_by=id&sort={sort}&per_page=3"
                while url:
                    r = self.get(url)
                    self.assertEqual(r.status, 200, r.raw)
                    self.assertIsNone(r.header("X-Next-Page"))
                    seen += [u["id"] for u in r.json]
                    nxt = r.links().get("next")
                    url = None
                    if nxt:
                        parts = urllib.parse.urlsplit(nxt)
                        self.assertIn("cursor", urllib.parse.parse_qs(parts.query))
                        url = parts.path + "?" + parts.query
                self.assertEqual(seen, expected)
        self.assertEqual(self.get("/api/v4/users?pagination=keyset&order_by=name").status, 405)
        self.assertEqual(self.get("/api/v4/users?pagination=keyset&cursor=%21%21").status, 400)

    def test_group_members_all(self):
        r = self.get("/api/v4/groups/acme%2Fbackend/members/all")
        self.assertEqual({m["username"]: m["access_level"] for m in r.json}, {"jdoe": 40, "bob": 30, "carol": 20})
        self.assertEqual(self.get("/api/v4/groups/9").json["full_path"], "acme")
        # A personal namespace is no group.
        self.assertEqual(self.get("/api/v4/groups/jdoe/members").json, {"message": "404 Group Not Found"})

    def test_ratelimit_headers_on_every_answer(self):
        self.assertIsNone(self.get("/api/v4/version").header("RateLimit-Limit"))
        try:
            self.control("ratelimit", {"limit": 600})
            r = self.get("/api/v4/projects/404")
            self.assertEqual((r.status, r.header("RateLimit-Limit")), (404, "600"))
            self.assertIsNotNone(r.header("RateLimit-Reset"))
        finally:
            self.control("ratelimit", {"limit": 0})
        self.assertIsNone(self.get("/api/v4/version").header("RateLimit-Limit"))

    def test_seed_while_running(self):
        self.control("seed", {"projects": [{"path": "late/new.repo", "hooks": [{"url": "https://h.example/1"}]}],
                              "generate": {"hooks_of": {"late/new.repo": 3}}})
        r = self.get("/api/v4/projects/late%2Fnew%2Erepo/hooks")
        self.assertEqual((r.status, r.header("X-Total")), (200, "4"))
        self.assertEqual(r.json[0]["url"], "https://h.example/1")
        self.assertEqual(len({h["id"] for h in r.json}), 4)


class EnterpriseTest(FakeCase):
    # The parent group is listed after its subgroup and must still keep its own settings.
    generate = {"ee": True, "users": [{"username": "rm", "name": "Release Manager"}],
                "groups": [{"path": "g/sub"}, {"path": "g", "id": 500, "name": "Gee", "visibility": "public"}],
                "projects": [{"path": "g/p", "protected_branches": [
                    {"name": "main", "push": [40, {"user": "rm"}], "merge": [{"group": "g"}, 30],
                     "code_owner_approval_required": True}]}]}

    def test_protected_branch_ee_shape(self):
        rule = self.get("/api/v4/projects/g%2Fp/protected_branches").json[0]
        push, merge = rule["push_access_levels"], rule["merge_access_levels"]
        self.assertEqual([(e["access_level"], e["user_id"] is None, e["group_id"]) for e in push],
                         [(40, True, None), (None, False, None)])
        self.assertEqual(push[1]["access_level_description"], "Release Manager")
        self.assertEqual([(e["access_level"], e["group_id"] is None) for e in merge], [(None, False), (30, True)])
        self.assertTrue(rule["code_owner_approval_required"])

    def test_parent_listed_late(self):
        g = self.get("/api/v4/groups/g").json
        self.assertEqual((g["id"], g["name"], g["visibility"]), (500, "Gee", "public"))
        self.assertEqual(self.get("/api/v4/groups/g%2Fsub").json["parent_id"], 500)


class OldVersionTest(FakeCase):
    extra = ("--old-version", "--http-url-template", "http://git.test:8080/{path}.git",
             "--ssh-url-template", "ssh://git@127.0.0.1:2222/{path}.git")

    def test_old_shapes(self):
        self.assertEqual(self.get("/api/v4/version").json, {"version": "16.11.2-ee", "revision": "5f3b6c2a1d0"})
        empty = self.get("/api/v4/projects/acme%2Fbackend%2Fempty-one").json
        self.assertIsNone(empty["default_branch"])
        hook = self.get("/api/v4/projects/42/hooks").json[0]
        self.assertNotIn("name", hook)
        self.assertNotIn("custom_headers", hook)
        self.assertNotIn("created_by", self.get("/api/v4/projects/42/members").json[0])
        p = self.get("/api/v4/projects/42").json
        self.assertEqual((p["http_url_to_repo"], p["ssh_url_to_repo"]),
                         ("http://git.test:8080/acme/backend/payments.api.git",
                          "ssh://git@127.0.0.1:2222/acme/backend/payments.api.git"))


class FaultTest(FakeCase):
    def test_rate_limited(self):
        self.control("fault", {"path_prefix": "/api/v4/projects", "kind": "429", "retry_after": 3,
                               "ratelimit_reset": 1730800860})
        r = self.get("/api/v4/projects")
        self.assertEqual((r.status, r.raw), (429, b"Retry later\n"))
        self.assertEqual(r.header("Content-Type"), "text/plain")
        self.assertEqual((r.header("Retry-After"), r.header("RateLimit-Reset"), r.header("RateLimit-Remaining")),
                         ("3", "1730800860", "0"))
        self.assertEqual(r.header("RateLimit-ResetTime"), "Tue, 05 Nov 2024 10:01:00 GMT")
        self.assertEqual(self.get("/api/v4/projects").status, 200)  # one shot

    def test_fault_kinds(self):
        cases = [
            ({"kind": "5xx"}, 500, b'{"message":"500 Internal Server Error"}', "application/json"),
            ({"kind": "5xx", "status": 503}, 503, b'{"message":"503 Service Unavailable"}', "application/json"),
            ({"kind": "html502"}, 502, None, "text/html; charset=utf-8"),
            ({"kind": "empty", "status": 504}, 504, b"", "text/plain"),
            ({"kind": "429app", "retry_after": 600}, 429, None, "application/json"),
            ({"kind": "slow", "delay": 0.2}, 200, None, "application/json"),
        ]
        for fault, status, body, ctype in cases:
            with self.subTest(fault=fault):
                self.control("fault", dict(fault, path_prefix="/api/v4/version"))
                r = self.get("/api/v4/version")
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Content-Type"), ctype)
                if body is not None:
                    self.assertEqual(r.raw, body)
                self.assertEqual(self.get("/api/v4/version").status, 200)  # transient

    def test_drop_connection(self):
        self.control("fault", {"path_prefix": "/api/v4/version", "kind": "drop"})
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.get("/api/v4/version")
        self.assertEqual(self.get("/api/v4/version").status, 200)

    def test_skip_count_and_query_match(self):
        # Fails the third page only, twice, on the decoded path.
        self.control("fault", {"path_prefix": "/api/v4/users", "query_contains": "page=3", "count": 2,
                               "kind": "5xx"})
        statuses = [self.get(f"/api/v4/users?page={n}&per_page=1").status for n in (1, 2, 3, 3, 3)]
        self.assertEqual(statuses, [200, 200, 500, 500, 200])
        self.control("fault", {"path_prefix": "/api/v4/projects/acme/backend/payments.api", "skip": 1,
                               "kind": "5xx"})
        path = "/api/v4/projects/acme%2Fbackend%2Fpayments%2Eapi"
        self.assertEqual([self.get(path).status for _ in range(3)], [200, 500, 200])

    def test_custom_answer_and_exact_params(self):
        self.control("fault", {"path_prefix": "/api/v4/users", "params": {"page": "3"}, "kind": "custom",
                               "status": 202, "body": [{"id": 1}], "headers": {"X-Next-Page": ""}})
        r = self.get("/api/v4/users?page=30&per_page=1")
        self.assertEqual(r.status, 200)  # page=30 is not page=3
        r = self.get("/api/v4/users?active=true&page=3&per_page=100")
        self.assertEqual((r.status, r.json, r.header("X-Next-Page")), (202, [{"id": 1}], ""))
        self.control("fault", {"path_prefix": "/api/v4/version", "kind": "custom", "status": 200,
                               "body": "not json", "content_type": "application/json"})
        r = self.get("/api/v4/version")
        self.assertEqual((r.status, r.raw, r.header("Content-Type")), (200, b"not json", "application/json"))

    def test_failing_version_statuses(self):
        try:
            for status, body in [(403, {"message": "403 Forbidden"}), (404, {"error": "404 Not Found"}),
                                 (502, {"message": "502 Bad Gateway"})]:
                with self.subTest(status=status):
                    self.control("version", {"fail": True, "status": status})
                    r = self.get("/api/v4/version")
                    self.assertEqual((r.status, r.json), (status, body))
        finally:
            self.control("version", {"fail": False})

    def test_bad_fault_rejected(self):
        r = self.request("POST", "/_control/fault", token=None, body={"kind": "explode"})
        self.assertEqual(r.status, 400)


class ShippedFixturesTest(unittest.TestCase):
    """Every fixture in gitlab_fixtures loads, and its headline facts hold."""

    def test_fixtures(self):
        folder = os.path.join(FAKES_DIR, "gitlab_fixtures")
        # fixture, request, expected (status, X-Total or None, a key, its value)
        checks = {
            "basic.json": ("/api/v4/projects/acme%2Fbackend%2Fpayments%2Eapi", 200, None, "id", 42),
            "bulk.json": ("/api/v4/projects?membership=true&per_page=100", 200, "6000", None, None),
            "old.json": ("/api/v4/projects/legacy%2Fempty-repo", 200, None, "default_branch", None),
        }
        self.assertEqual(sorted(os.listdir(folder)), sorted(checks))
        for name, (path, status, total, key, value) in checks.items():
            with self.subTest(fixture=name):
                server = start(os.path.join(folder, name))
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                    conn.request("GET", path, headers={"PRIVATE-TOKEN": TOKEN})
                    r = Reply(conn.getresponse())
                    conn.close()
                    self.assertEqual(r.status, status, r.raw)
                    self.assertEqual(r.header("X-Total"), total)
                    if key is not None:
                        self.assertEqual(r.json[key], value)
                finally:
                    server.stop()


class RequestLogTest(FakeCase):
    def test_log_keeps_raw_path_query_and_headers(self):
        self.control("clear")
        self.get("/api/v4/projects/acme%2Fbackend%2Fpayments%2Eapi/hooks?page=1&per_page=100",
                 headers={"User-Agent": "probe"})
        self.get("/api/v4/version", token="nope")
        log = self.request("GET", "/_control/requests", token=None).json
        self.assertEqual([(e["method"], e["path"], e["query"], e["status"]) for e in log],
                         [("GET", "/api/v4/projects/acme%2Fbackend%2Fpayments%2Eapi/hooks", "page=1&per_page=100", 200),
                          ("GET", "/api/v4/version", "", 401)])
        self.assertEqual(log[0]["headers"]["PRIVATE-TOKEN"], TOKEN)
        self.assertEqual(log[0]["headers"]["User-Agent"], "probe")
        self.control("clear")
        self.assertEqual(self.request("GET", "/_control/requests", token=None).json, [])


class WireTest(FakeCase):
    def read_head(self, sock):
        """The status line of the next answer, read up to the blank line that ends its head."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            self.assertTrue(chunk, "connection closed before the end of an answer's head: %r" % data)
            data += chunk
        return data.split(b"\r\n", 1)[0]

    def test_continue_goes_out_before_the_body_arrives(self):
        # Answers wait in a buffer until their request is handled; a 100 Continue must not, or a
        # client that holds its body back until it sees one stalls.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as sock:
            sock.sendall(b"POST /_control/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 2\r\nExpect: 100-continue\r\n\r\n")
            self.assertEqual(self.read_head(sock), b"HTTP/1.1 100 Continue")
            sock.sendall(b"{}")
            self.assertEqual(self.read_head(sock), b"HTTP/1.1 200 OK")


if __name__ == "__main__":
    unittest.main()
