#!/usr/bin/env python3
"""A stand-in for a GitLab instance's REST API v4 (read side), for tests on 127.0.0.1.

Start:
    python3 tests/fakes/fake_gitlab.py --fixture FILE.json --token TOKEN
        [--host 127.0.0.1] [--port 0] [--no-totals] [--old-version]
        [--http-url-template T] [--ssh-url-template T]

When listening it prints exactly one line, {"port": N}, on standard output and runs until
SIGTERM. Plain HTTP. Python standard library only.

Served (GET, and POST for archiving; anything else is {"error":"404 Not Found"}):
    /api/v4/version (and /metadata)       /api/v4/users
    /api/v4/projects                      /api/v4/projects/:id
    /api/v4/projects/:id/members          /api/v4/projects/:id/members/all
    /api/v4/projects/:id/hooks            /api/v4/projects/:id/protected_branches
    /api/v4/projects/:id/merge_requests   /api/v4/groups/:id
    /api/v4/groups/:id/members            /api/v4/groups/:id/members/all
    /api/v4/user (the caller, with is_admin)
    POST /api/v4/projects/:id/archive     POST /api/v4/projects/:id/unarchive
      Owner (50) or an administrator, else 403; 201 with the project (also when it already was in
      that state). With --git-root DIR the project's repository DIR/<path>.git gets a file
      "archived" while archived, which the test repositories' pre-receive hook takes as a refusal
      of every push, as GitLab refuses pushes to an archived project.

Behaviour worth knowing when writing tests against it:
- Routing is on the raw request path; only inside the :id segment are percent escapes decoded
  (%2F, %2E, either case; literal dots are fine). An all-digit id is a numeric id. Path lookup
  ignores case; replies carry the canonical path. An unencoded slash in an id never matches.
- Authentication: PRIVATE-TOKEN header, "Authorization: Bearer", or the private_token query
  parameter. An unknown token gives 401 {"message":"401 Unauthorized"} everywhere (checked before
  the project lookup). No token means anonymous: public projects only (simple shape); /version,
  /users, hooks and membership=true then give 401. Faults (below) strike before authentication.
- The caller is the token's user. The --token user is "root" (an administrator) unless the
  fixture says otherwise. Administrators see every project; other users see public, internal and
  member projects; an invisible project is 404 {"message":"404 Project Not Found"}. Hooks need
  Maintainer (40) or admin, else 403 {"message":"403 Forbidden"}.
- Offset pagination as GitLab: per_page default 20, clamped to 100 (Link URLs keep the requested
  value), per_page=0 -> 400, negative -> 400. X-Page, X-Per-Page, X-Next-Page ("" on the last page),
  X-Prev-Page ("" on page 1 and past the end), Link (prev/next/first/last). X-Total, X-Total-Pages
  and rel="last" only when the total is at most 10,000 and --no-totals is not given. On /projects
  (and on /users from version 17 on), page*per_page > 50,000 ("offset_limit") gives 405.
- /projects also pages by keyset with pagination=keyset&order_by=id (sort asc: id_after,
  desc: id_before; only a Link rel="next", no X-* headers; 405 for any other order). /users
  pages by keyset with order_by=id (sort asc or desc) and an opaque "cursor" in the next link.
  Listings of /projects are cached until the instance changes, so 50,000 projects page quickly.
- A moved project (fixture "redirects") answers its old path with 301, a Location naming the
  same request with the project's id in place of the path, and a short text body. A redirect
  whose value is a full URL answers with exactly that Location.
- /projects: membership (default false) limits to projects where the caller is a member (direct,
  through an ancestor group, or through a group the project is shared with). Default order
  created_at desc (ids ascend with creation); order_by/sort accepted. simple=true gives the short
  shape.
- members/all: direct members, members of ancestor groups and of shared-with groups (capped at the
  share's level); one row per user, the highest level wins.
- /users: active=true keeps only state "active", blocked=true only "blocked"; order id desc;
  admin callers get the admin shape.
- merge_requests: state must be opened|closed|locked|merged|all (else 400); order created_at desc.
- Old mode (--old-version or "old_version": true): version "11.2.0" unless set, /version has only
  version and revision, empty projects have default_branch null, hooks lack the newer keys.
- A personal-namespace project (first path segment is a user name, not a group) carries "owner"
  and its owner is listed as a member with level 50 unless the fixture lists the owner itself.

Fixture (JSON; every key optional):
{
  "external_url": "http://127.0.0.1:{port}",        # base of web_url and Link URLs
  "http_url_template": "{base}/{path}.git",          # {path} = path with namespace,
  "ssh_url_template": "ssh://git@127.0.0.1:22/{path}.git",   # {base}, {port} = this server
  "version": "17.5.1-ee" | {"version": "...", "revision": "...", "fail": true, "status": 500},
  "old_version": false,
  "ee": false,                    # protected branches in the EE shape
  "ratelimit_limit": 0,           # >0: RateLimit-* headers (this per-minute limit) on every answer
  "token_user": "root",           # user of --token; created as an admin if not listed
                                  # (a listed user keeps its own "admin" flag)
  "tokens": {"tok2": {"user": "bob", "scopes": ["read_user"], "expired": false, "revoked": false}},
  "forbidden_paths": ["/api/v4/projects/acme/secret/hooks"],   # decoded-path prefixes -> 403
  "redirects": {"acme/old.name": "acme/new.name",              # moved project -> 301
                "acme/away": "https://elsewhere.example/api/v4/projects/9"},   # Location as given
  "offset_limit": 50000,          # the instance's cap on offset paging (page * per_page)
  "users": [{"id": 7, "username": "bob", "name": "Bob Ray", "state": "active|blocked|...",
             "admin": false, "bot": false, "email": "..."}],
  "groups": [{"path": "acme/backend", "id": 17, "name": "Backend", "visibility": "private",
              "members": [{"username": "bob", "access_level": 40, "expires_at": null}]}],
  "projects": [{"path": "acme/backend/payments.api", "id": 42, "name": "...",
                "description": null, "visibility": "private", "default_branch": "main",
                "empty": false, "archived": false, "readme": true, "merge_requests_enabled": true,
                "http_url": "...", "ssh_url": "...",           # override the templates
                "members": [...as for groups...],
                "repository_size": 0,    # bytes, in "statistics" with statistics=true
                "lfs_objects_size": 0,   # bytes, likewise
                "shared_with": [{"group": "acme/qa", "access_level": 30}],
                "hooks": [{"id": 11, "url": "...", "push_events": true, "tag_push_events": false,
                           "merge_requests_events": false, "note_events": false,
                           "token": "never returned", "url_variables": {"k": "v"},
                           "custom_headers": {"X-Tenant": "v"}, ...any other hook key}],
                "protected_branches": [{"name": "main", "push": [40], "merge": [30],
                                        "allow_force_push": false}],
                                      # entries may also be {"access_level": 40} or
                                      # {"user": "bob"} / {"group": "acme"} / {"deploy_key_id": 1}
                "merge_requests": [{"iid": 1, "title": "...", "description": null,
                                    "state": "opened|closed|merged|locked",
                                    "source_branch": "f", "target_branch": "main",
                                    "author": "bob"}]}],
  "generate": {"projects": 6000, "group": "bulk", "users": 300, "blocked_users": 5,
               "members_of": {"grp/p": 150}, "group_members_of": {"grp": 120},
               "hooks_of": {"grp/p": 250}, "protected_branches_of": {"grp/p": 600},
               "merge_requests_of": {"grp/p": 130}}
}
Missing groups along a project's path are created; user names named in members are created as
active users. Generated projects are bulk/project-00001..., in a group the token user owns.
Generated paths in *_of that do not exist yet are created as private group projects.

Control endpoints (no token needed; JSON in and out):
    POST /_control/fault    {"path_prefix": "/api/v4/projects", "count": 1, "skip": 0,
                             "query_contains": "active=true", "params": {"page": "3"},
                             "method": "GET",
                             "kind": "429"|"429app"|"5xx"|"html502"|"empty"|"slow"|"drop"|"custom",
                             "status": 503, "retry_after": 1, "ratelimit_reset": <epoch>,
                             "ratelimit_headers": true, "delay": 2.0}
        The fault hits the next `count` matching requests (0 or negative: every one) after `skip`
        matching requests went through. path_prefix matches the raw path or the decoded one;
        params must all be present with exactly these values.
        429: plain text "Retry later\n" with RateLimit-* and Retry-After headers (leave them out
        with "ratelimit_headers": false); 429app: the JSON application-limit body with
        Retry-After; 5xx: JSON {"message":"<status> <reason>"} (status default 500); html502: an
        HTML page (status default 502); empty: empty body (status default 500); slow: waits
        `delay` seconds then answers normally; drop: closes the connection without an answer;
        custom: answers "status" with "body" (JSON value, or text), "headers" and "content_type".
    GET  /_control/faults               faults still armed
    POST /_control/faults/clear         disarm every fault
    POST /_control/version  {"version": "...", "revision": "...", "fail": true, "status": 500}
    POST /_control/ratelimit {"limit": 600}    RateLimit-* headers on every answer (0: none)
    POST /_control/seed     {fixture-shaped data}   add users/groups/projects/generate while
                            running; a known project path gets its lists appended, other keys replaced
    GET  /_control/requests             [{"method", "path" (raw), "query" (raw), "headers", "status"}]
                                        API requests only, oldest first; status -1: dropped
    POST /_control/clear                empty the request log

--delay-ms N holds every API answer N milliseconds before it goes out, as a service across a wide
area network would answer (control requests are answered at once). Off by default.
"""

import argparse
import base64
import bisect
import datetime
import email.utils
import http
import json
import os
import signal
import socket
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from http_answer import PromptAnswers

API = "/api/v4"
MAX_PER_PAGE = 100
DEFAULT_PER_PAGE = 20
COUNT_LIMIT = 10000
OFFSET_LIMIT = 50000
BASE_TIME = datetime.datetime(2023, 1, 2, 3, 4, 5, 123000, tzinfo=datetime.timezone.utc)

ACCESS_DESCRIPTIONS = {0: "No one", 30: "Developers + Maintainers", 40: "Maintainers", 60: "Administrators"}
MR_STATES = ("opened", "closed", "locked", "merged", "all")


def stamp(n, minutes=1):
    """A deterministic ISO time that grows with n."""
    t = BASE_TIME + datetime.timedelta(minutes=n * minutes)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


class ApiError(Exception):
    def __init__(self, status, body, headers=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = headers or {}


class Moved(Exception):
    """A project asked for by its old path: the handler answers 301 with the same request at the
    project's id (same host), or at a location given verbatim in the fixture."""

    def __init__(self, target):
        super().__init__(target)
        self.target = target


def not_found_route():
    return ApiError(404, {"error": "404 Not Found"})


def project_not_found():
    return ApiError(404, {"message": "404 Project Not Found"})


def group_not_found():
    return ApiError(404, {"message": "404 Group Not Found"})


def forbidden():
    return ApiError(403, {"message": "403 Forbidden"})


def status_phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Error"


def unauthorized():
    return ApiError(401, {"message": "401 Unauthorized"})


# ---------------------------------------------------------------------------------------------
# The instance: users, groups, projects and everything hanging off them.


class Instance:
    def __init__(self, fixture, token, args):
        self.lock = threading.Lock()
        self.fixture = fixture
        self.port = 0
        self.no_totals = args.no_totals
        self.git_root = getattr(args, "git_root", None)
        self.old = bool(args.old_version or fixture.get("old_version"))
        self.ee = bool(fixture.get("ee"))
        self.http_tpl = args.http_url_template or fixture.get("http_url_template") or "{base}/{path}.git"
        self.ssh_tpl = args.ssh_url_template or fixture.get("ssh_url_template") or "ssh://git@127.0.0.1:22/{path}.git"
        self.external_url = fixture.get("external_url", "http://127.0.0.1:{port}")
        self.forbidden_paths = list(fixture.get("forbidden_paths", []))
        self.ratelimit_limit = int(fixture.get("ratelimit_limit", 0))
        self.redirects = {k.lower(): v for k, v in fixture.get("redirects", {}).items()}
        self.offset_limit = int(fixture.get("offset_limit", OFFSET_LIMIT))
        self.generation = 0  # bumped on every change, so cached listings are rebuilt
        self.listing_cache = {}

        v = fixture.get("version")
        if isinstance(v, dict):
            self.version = dict(v)
        else:
            self.version = {"version": v} if v else {}
        self.version.setdefault("version", "11.2.0" if self.old else "17.5.1-ee")
        self.version.setdefault("revision", "5f3b6c2a1d0")

        self.users = {}  # id -> user dict
        self.users_by_name = {}  # lower username -> user
        self.groups = {}  # id -> group
        self.groups_by_path = {}  # lower full path -> group
        self.projects = {}  # id -> project
        self.projects_by_path = {}
        self._next_user = 1
        self._next_group = 100
        self._next_project = 1
        self._next_hook = 1
        self._next_rule = 1
        self._next_access = 1
        self._next_mr = 90000

        for u in fixture.get("users", []):
            self.add_user(u)
        token_user = fixture.get("token_user", "root")
        if token_user.lower() not in self.users_by_name:
            self.add_user({"username": token_user, "name": "Administrator" if token_user == "root" else token_user,
                           "admin": True})
        self.tokens = {token: {"user": token_user}}
        for tok, spec in fixture.get("tokens", {}).items():
            spec = dict(spec) if isinstance(spec, dict) else {"user": spec}
            self.ensure_user(spec["user"])
            self.tokens[tok] = spec

        self.token_user = token_user
        self.seed(fixture, users=False)

    def seed(self, data, users=True):
        """Adds fixture-shaped data (users, groups, projects, generate) to the instance."""
        self.generation += 1
        self.listing_cache.clear()
        if "redirects" in data:
            self.redirects.update({k.lower(): v for k, v in data["redirects"].items()})
        if users:
            for u in data.get("users", []):
                if u["username"].lower() in self.users_by_name:
                    self.users_by_name[u["username"].lower()].update(u)
                else:
                    self.add_user(u)
        for g in sorted(data.get("groups", []), key=lambda g: g["path"].strip("/").count("/")):
            self.add_group(g)
        for p in data.get("projects", []):
            self.add_project(p)
        self.generate(data.get("generate", {}), self.token_user)

    # -- building -----------------------------------------------------------------------------

    def add_user(self, spec):
        u = dict(spec)
        if u.get("id") in self.users:
            raise ValueError(f"user id {u['id']} is used twice")
        if "id" not in u:
            while self._next_user in self.users:
                self._next_user += 1
            u["id"] = self._next_user
        self._next_user = max(self._next_user, u["id"] + 1)
        u.setdefault("name", u["username"])
        u.setdefault("state", "active")
        u.setdefault("admin", False)
        u.setdefault("bot", False)
        u.setdefault("email", u["username"] + "@example.com")
        self.users[u["id"]] = u
        self.users_by_name[u["username"].lower()] = u
        return u

    def ensure_user(self, username):
        u = self.users_by_name.get(username.lower())
        return u if u else self.add_user({"username": username})

    def members_from(self, specs):
        out = []
        for m in specs:
            m = dict(m)
            user = self.ensure_user(m.pop("username"))
            m.setdefault("access_level", 30)
            m["user_id"] = user["id"]
            out.append(m)
        return out

    def add_group(self, spec):
        g = dict(spec)
        path = g["path"].strip("/")
        if path.lower() in self.groups_by_path:
            existing = self.groups_by_path[path.lower()]
            existing["members"].extend(self.members_from(g.get("members", [])))
            for key in ("name", "visibility", "description"):
                if key in g:
                    existing[key] = g[key]
            return existing
        parent = None
        if "/" in path:
            parent = self.ensure_group(path.rsplit("/", 1)[0])
        if g.get("id") in self.groups:
            raise ValueError(f"group id {g['id']} is used twice")
        if "id" not in g:
            while self._next_group in self.groups:
                self._next_group += 1
            g["id"] = self._next_group
        self._next_group = max(self._next_group, g["id"] + 1)
        g["full_path"] = path
        g["path"] = path.rsplit("/", 1)[-1]
        g.setdefault("name", g["path"].replace("-", " ").title())
        g.setdefault("visibility", "private")
        g["parent_id"] = parent["id"] if parent else None
        g["members"] = self.members_from(g.get("members", []))
        self.groups[g["id"]] = g
        self.groups_by_path[path.lower()] = g
        return g

    def ensure_group(self, path):
        g = self.groups_by_path.get(path.lower())
        return g if g else self.add_group({"path": path})

    def add_project(self, spec):
        p = dict(spec)
        path = p.pop("path").strip("/")
        if path.lower() in self.projects_by_path:
            return self.extend_project(self.projects_by_path[path.lower()], p)
        if "/" not in path:
            raise ValueError(f"project path {path!r} needs a namespace")
        ns_path, name = path.rsplit("/", 1)
        owner = None
        if ns_path.lower() in self.groups_by_path or "/" in ns_path or ns_path.lower() not in self.users_by_name:
            p["group_id"] = self.ensure_group(ns_path)["id"]
        else:
            owner = self.users_by_name[ns_path.lower()]
            p["group_id"] = None
        p["owner_id"] = owner["id"] if owner else None
        if p.get("id") in self.projects:
            raise ValueError(f"project id {p['id']} is used twice")
        if "id" not in p:
            while self._next_project in self.projects:
                self._next_project += 1
            p["id"] = self._next_project
        self._next_project = max(self._next_project, p["id"] + 1)
        p["path_with_namespace"] = path
        p["path"] = name
        p.setdefault("name", name)
        p.setdefault("description", None)
        p.setdefault("visibility", "private")
        p.setdefault("empty", False)
        p.setdefault("default_branch", "main")
        p.setdefault("archived", False)
        p.setdefault("readme", not p["empty"])
        p.setdefault("merge_requests_enabled", True)
        p["members"] = self.members_from(p.get("members", []))
        if owner and not any(m["user_id"] == owner["id"] for m in p["members"]):
            p["members"].insert(0, {"user_id": owner["id"], "access_level": 50})
        p["shared_with"] = [dict(s, group_id=self.ensure_group(s["group"])["id"]) for s in p.get("shared_with", [])]
        p["hooks"] = [self.hook_from(h) for h in p.get("hooks", [])]
        p["protected_branches"] = [self.rule_from(r) for r in p.get("protected_branches", [])]
        specs = p.get("merge_requests", [])
        p["merge_requests"] = []
        for mr in specs:
            self.add_mr(p, mr)
        self.projects[p["id"]] = p
        self.projects_by_path[path.lower()] = p
        return p

    def extend_project(self, p, spec):
        """Seeding a known path again: list items are appended, other keys replaced."""
        for key, value in spec.items():
            if key == "members":
                p["members"].extend(self.members_from(value))
            elif key == "hooks":
                p["hooks"].extend(self.hook_from(h) for h in value)
            elif key == "protected_branches":
                p["protected_branches"].extend(self.rule_from(r) for r in value)
            elif key == "merge_requests":
                for mr in value:
                    self.add_mr(p, mr)
            elif key == "shared_with":
                p["shared_with"].extend(dict(x, group_id=self.ensure_group(x["group"])["id"]) for x in value)
            elif key != "id":
                p[key] = value
        return p

    def ensure_project(self, path):
        p = self.projects_by_path.get(path.lower())
        return p if p else self.add_project({"path": path})

    def hook_from(self, spec):
        h = dict(spec)
        if "id" not in h:
            h["id"] = self._next_hook
        self._next_hook = max(self._next_hook, h["id"] + 1)
        h.setdefault("url", f"https://hooks.example.com/notify/{h['id']}")
        return h

    def access_entry(self, entry):
        if isinstance(entry, int):
            entry = {"access_level": entry}
        e = dict(entry)
        e.setdefault("id", self._next_access)
        self._next_access = max(self._next_access, e["id"] + 1)
        return e

    def rule_from(self, spec):
        r = dict(spec)
        r.setdefault("id", self._next_rule)
        self._next_rule = max(self._next_rule, r["id"] + 1)
        r["push_access_levels"] = [self.access_entry(e) for e in r.pop("push", r.get("push_access_levels", []))]
        r["merge_access_levels"] = [self.access_entry(e) for e in r.pop("merge", r.get("merge_access_levels", []))]
        r.setdefault("allow_force_push", False)
        return r

    def add_mr(self, project, spec):
        mr = dict(spec)
        mr.setdefault("id", self._next_mr)
        self._next_mr = max(self._next_mr, mr["id"] + 1)
        mr.setdefault("iid", len(project["merge_requests"]) + 1)
        mr.setdefault("title", f"Change {mr['iid']}")
        mr.setdefault("description", None)
        mr.setdefault("state", "opened")
        mr.setdefault("source_branch", f"feature-{mr['iid']}")
        mr.setdefault("target_branch", project.get("default_branch") or "main")
        mr.setdefault("author", self.users[min(self.users)]["username"])
        self.ensure_user(mr["author"])
        project["merge_requests"].append(mr)

    def generate(self, gen, token_user):
        if not gen:
            return
        n_users = gen.get("users", 0)
        for i in range(1, n_users + 1):
            self.ensure_user("gen-user-%05d" % i)
        for i in range(1, gen.get("blocked_users", 0) + 1):
            u = self.ensure_user("gen-blocked-%05d" % i)
            u["state"] = "blocked"
        n = gen.get("projects", 0)
        if n:
            group = self.ensure_group(gen.get("group", "bulk"))
            owner = self.users_by_name[token_user.lower()]
            if not any(m["user_id"] == owner["id"] for m in group["members"]):
                group["members"].append({"user_id": owner["id"], "access_level": 50})
            for i in range(1, n + 1):
                self.add_project({"path": "%s/project-%05d" % (group["full_path"], i)})

        def pool(count):
            return [self.ensure_user("gen-user-%05d" % i) for i in range(1, count + 1)]

        for path, count in gen.get("members_of", {}).items():
            p = self.ensure_project(path)
            levels = (10, 20, 30, 40)
            p["members"].extend({"user_id": u["id"], "access_level": levels[i % 4]} for i, u in enumerate(pool(count)))
        for path, count in gen.get("group_members_of", {}).items():
            g = self.ensure_group(path)
            levels = (10, 20, 30, 40, 50)
            g["members"].extend({"user_id": u["id"], "access_level": levels[i % 5]} for i, u in enumerate(pool(count)))
        for path, count in gen.get("hooks_of", {}).items():
            p = self.ensure_project(path)
            for i in range(1, count + 1):
                p["hooks"].append(self.hook_from({"url": f"https://hooks.example.com/{p['id']}/{i}",
                                                  "push_events": i % 2 == 0, "tag_push_events": i % 3 == 0,
                                                  "merge_requests_events": i % 5 == 0, "note_events": i % 7 == 0}))
        for path, count in gen.get("protected_branches_of", {}).items():
            p = self.ensure_project(path)
            for i in range(1, count + 1):
                p["protected_branches"].append(self.rule_from({"name": "release/%05d" % i, "push": [40], "merge": [30]}))
        for path, count in gen.get("merge_requests_of", {}).items():
            p = self.ensure_project(path)
            states = ("opened", "merged", "closed")
            for i in range(count):
                self.add_mr(p, {"title": f"Generated change {i + 1}", "state": states[i % 3]})

    def major_version(self):
        try:
            return int(str(self.version["version"]).split(".", 1)[0])
        except ValueError:
            return 0

    # -- who may see what ---------------------------------------------------------------------

    def ancestors(self, group_id):
        out = []
        while group_id is not None:
            g = self.groups[group_id]
            out.append(g)
            group_id = g["parent_id"]
        return out

    def group_effective_members(self, group):
        """user id -> member dict (with the winning level), from the group and its ancestors."""
        best = {}
        for g in self.ancestors(group["id"]):
            for m in g["members"]:
                cur = best.get(m["user_id"])
                if cur is None or m["access_level"] > cur["access_level"]:
                    best[m["user_id"]] = m
        return best

    def project_effective_members(self, project):
        """Ordered list of (member dict, effective level): direct first, then inherited, then shared."""
        rows = {}
        order = []

        def offer(m, level):
            cur = rows.get(m["user_id"])
            if cur is None:
                order.append(m["user_id"])
            if cur is None or level > cur[1]:
                rows[m["user_id"]] = (m, level)

        for m in project["members"]:
            offer(m, m["access_level"])
        if project["group_id"] is not None:
            for m in self.group_effective_members(self.groups[project["group_id"]]).values():
                offer(m, m["access_level"])
        for share in project["shared_with"]:
            cap = share.get("access_level", 30)
            for m in self.group_effective_members(self.groups[share["group_id"]]).values():
                offer(m, min(m["access_level"], cap))
        return [rows[uid] for uid in order]

    def group_level(self, group_id, uid):
        best = 0
        for g in self.ancestors(group_id):
            for m in g["members"]:
                if m["user_id"] == uid:
                    best = max(best, m["access_level"])
        return best

    def project_access(self, project, user):
        """The caller's effective level on the project (0: not a member); same rules as members/all."""
        if user is None:
            return 0
        uid = user["id"]
        best = max([m["access_level"] for m in project["members"] if m["user_id"] == uid], default=0)
        if project["group_id"] is not None:
            best = max(best, self.group_level(project["group_id"], uid))
        for share in project["shared_with"]:
            best = max(best, min(self.group_level(share["group_id"], uid), share.get("access_level", 30)))
        return best

    def can_see_project(self, project, user):
        if project["visibility"] == "public":
            return True
        if user is None:
            return False
        if user["admin"] or project["visibility"] == "internal":
            return True
        return self.project_access(project, user) > 0

    def can_see_group(self, group, user):
        if group["visibility"] == "public":
            return True
        if user is None:
            return False
        if user["admin"] or group["visibility"] == "internal":
            return True
        if user["id"] in self.group_effective_members(group):
            return True
        # Members of a descendant group or project can see the ancestors.
        for g in self.groups.values():
            if group in self.ancestors(g["id"]) and user["id"] in self.group_effective_members(g):
                return True
        for p in self.projects.values():
            if p["group_id"] is not None and group in self.ancestors(p["group_id"]):
                if any(m["user_id"] == user["id"] for m in p["members"]):
                    return True
        return False

    def find_project(self, raw_id, user):
        ident = urllib.parse.unquote(raw_id)
        if ident.isdigit():
            p = self.projects.get(int(ident))
        else:
            p = self.projects_by_path.get(ident.lower())
            if p is None and ident.lower() in self.redirects:
                moved_to = self.redirects[ident.lower()]
                if moved_to.startswith(("http://", "https://")):
                    raise Moved(moved_to)
                target = self.projects_by_path.get(moved_to.lower())
                if target is not None and self.can_see_project(target, user):
                    raise Moved(target["id"])
        if p is None or not self.can_see_project(p, user):
            raise project_not_found()
        return p

    def find_group(self, raw_id, user):
        ident = urllib.parse.unquote(raw_id)
        g = self.groups.get(int(ident)) if ident.isdigit() else self.groups_by_path.get(ident.lower())
        if g is None or not self.can_see_group(g, user):
            raise group_not_found()
        return g

    # -- entities -----------------------------------------------------------------------------

    def base(self):
        return self.external_url.format(port=self.port).rstrip("/")

    def user_basic(self, u):
        return {
            "id": u["id"],
            "username": u["username"],
            "name": u["name"],
            "state": u["state"],
            "locked": u["state"] == "blocked",
            "avatar_url": "https://secure.gravatar.com/avatar/%032x?s=80&d=identicon" % u["id"],
            "web_url": f"{self.base()}/{u['username']}",
        }

    def user_admin(self, u):
        out = self.user_basic(u)
        out.update({
            "email": u["email"],
            "public_email": u.get("public_email"),
            "created_at": stamp(u["id"], 7),
            "is_admin": u["admin"],
            "bot": u["bot"],
            "external": u.get("external", False),
            "private_profile": False,
            "bio": "",
            "location": "",
            "organization": "",
            "job_title": "",
            "last_sign_in_at": u.get("last_sign_in_at"),
            "current_sign_in_at": u.get("current_sign_in_at"),
            "confirmed_at": stamp(u["id"], 7),
            "last_activity_on": u.get("last_activity_on"),
            "two_factor_enabled": False,
            "identities": [],
            "can_create_group": True,
            "can_create_project": True,
            "projects_limit": 100000,
            "namespace_id": 100000 + u["id"],
            "note": None,
            "theme_id": 1,
            "color_scheme_id": 1,
        })
        return out

    def member_entity(self, m, level):
        u = self.users[m["user_id"]]
        out = self.user_basic(u)
        out["access_level"] = level
        out["created_at"] = stamp(u["id"], 11)
        if not self.old:
            root = self.users[min(self.users)]
            out["created_by"] = self.user_basic(root)
        out["expires_at"] = m.get("expires_at")
        out["membership_state"] = "active"
        return out

    def namespace_entity(self, p):
        if p["group_id"] is not None:
            g = self.groups[p["group_id"]]
            return {
                "id": g["id"], "name": g["name"], "path": g["path"], "kind": "group",
                "full_path": g["full_path"], "parent_id": g["parent_id"], "avatar_url": None,
                "web_url": f"{self.base()}/groups/{g['full_path']}",
            }
        u = self.users[p["owner_id"]]
        return {
            "id": 100000 + u["id"], "name": u["name"], "path": u["username"], "kind": "user",
            "full_path": u["username"], "parent_id": None,
            "avatar_url": self.user_basic(u)["avatar_url"], "web_url": f"{self.base()}/{u['username']}",
        }

    def name_with_namespace(self, p):
        if p["group_id"] is not None:
            names = [g["name"] for g in reversed(self.ancestors(p["group_id"]))]
        else:
            names = [self.users[p["owner_id"]]["name"]]
        return " / ".join(names + [p["name"]])

    def clone_urls(self, p):
        fill = {"path": p["path_with_namespace"], "base": self.base(), "port": self.port}
        http = p.get("http_url") or self.http_tpl.format(**fill)
        ssh = p.get("ssh_url") or self.ssh_tpl.format(**fill)
        return http, ssh

    def default_branch(self, p):
        if p["empty"] and self.old:
            return None
        return p["default_branch"]

    def project_entity(self, p, user, simple=False):
        web = f"{self.base()}/{p['path_with_namespace']}"
        http, ssh = self.clone_urls(p)
        branch = self.default_branch(p)
        out = {
            "id": p["id"],
            "description": p["description"],
            "name": p["name"],
            "name_with_namespace": self.name_with_namespace(p),
            "path": p["path"],
            "path_with_namespace": p["path_with_namespace"],
            "created_at": stamp(p["id"]),
            "default_branch": branch,
            "tag_list": [],
            "topics": [],
            "ssh_url_to_repo": ssh,
            "http_url_to_repo": http,
            "web_url": web,
            "readme_url": f"{web}/-/blob/{branch}/README.md" if p["readme"] and branch else None,
            "forks_count": 0,
            "avatar_url": None,
            "star_count": 0,
            "last_activity_at": stamp(p["id"], 2),
            "namespace": self.namespace_entity(p),
        }
        if simple:
            return out
        api = f"{self.base()}{API}/projects/{p['id']}"
        out.update({
            "container_registry_image_prefix": f"registry.example.com/{p['path_with_namespace']}",
            "_links": {
                "self": api, "issues": f"{api}/issues", "merge_requests": f"{api}/merge_requests",
                "repo_branches": f"{api}/repository/branches", "labels": f"{api}/labels",
                "events": f"{api}/events", "members": f"{api}/members",
                "cluster_agents": f"{api}/cluster_agents",
            },
            "packages_enabled": True,
            "empty_repo": p["empty"],
            "archived": p["archived"],
            "visibility": p["visibility"],
        })
        if p["owner_id"] is not None:
            out["owner"] = self.user_basic(self.users[p["owner_id"]])
        mr_level = "enabled" if p["merge_requests_enabled"] else "disabled"
        out.update({
            "resolve_outdated_diff_discussions": False,
            "repository_object_format": "sha1",
            "issues_enabled": True,
            "merge_requests_enabled": p["merge_requests_enabled"],
            "wiki_enabled": True,
            "jobs_enabled": True,
            "snippets_enabled": True,
            "container_registry_enabled": True,
            "service_desk_enabled": False,
            "can_create_merge_request_in": True,
            "issues_access_level": "enabled",
            "repository_access_level": "enabled",
            "merge_requests_access_level": mr_level,
            "forking_access_level": "enabled",
            "wiki_access_level": "enabled",
            "builds_access_level": "enabled",
            "snippets_access_level": "enabled",
            "pages_access_level": "private",
            "emails_disabled": False,
            "emails_enabled": True,
            "shared_runners_enabled": True,
            "lfs_enabled": True,
            "creator_id": min(self.users),
            "import_status": "none",
            "open_issues_count": 0,
            "updated_at": stamp(p["id"], 2),
            "ci_default_git_depth": 20,
            "public_jobs": True,
            "ci_config_path": None,
            "shared_with_groups": [
                {"group_id": s["group_id"], "group_name": self.groups[s["group_id"]]["name"],
                 "group_full_path": self.groups[s["group_id"]]["full_path"],
                 "group_access_level": s.get("access_level", 30), "expires_at": None}
                for s in p["shared_with"]
            ],
            "only_allow_merge_if_pipeline_succeeds": False,
            "only_allow_merge_if_all_discussions_are_resolved": False,
            "remove_source_branch_after_merge": True,
            "request_access_enabled": True,
            "merge_method": "merge",
            "squash_option": "default_off",
        })
        project_access = group_access = None
        if user is not None:
            for m in p["members"]:
                if m["user_id"] == user["id"]:
                    project_access = {"access_level": m["access_level"], "notification_level": 3}
            if p["group_id"] is not None:
                gm = self.group_effective_members(self.groups[p["group_id"]]).get(user["id"])
                if gm:
                    group_access = {"access_level": gm["access_level"], "notification_level": 3}
        out["permissions"] = {"project_access": project_access, "group_access": group_access}
        return out

    def hook_entity(self, h, p):
        out = {
            "id": h["id"],
            "url": h["url"],
            "project_id": p["id"],
            "created_at": stamp(h["id"], 3),
            "push_events": h.get("push_events", True),
            "push_events_branch_filter": h.get("push_events_branch_filter", ""),
            "tag_push_events": h.get("tag_push_events", False),
            "merge_requests_events": h.get("merge_requests_events", False),
            "repository_update_events": h.get("repository_update_events", False),
            "issues_events": h.get("issues_events", False),
            "confidential_issues_events": h.get("confidential_issues_events", False),
            "note_events": h.get("note_events", False),
            "confidential_note_events": h.get("confidential_note_events"),
            "pipeline_events": h.get("pipeline_events", False),
            "wiki_page_events": h.get("wiki_page_events", False),
            "deployment_events": h.get("deployment_events", False),
            "job_events": h.get("job_events", False),
            "releases_events": h.get("releases_events", False),
            "enable_ssl_verification": h.get("enable_ssl_verification", True),
        }
        if not self.old:
            out = {"id": out["id"], "url": out["url"], "name": h.get("name", ""),
                   "description": h.get("description"), **out}
            out.update({
                "branch_filter_strategy": h.get("branch_filter_strategy", "wildcard"),
                "feature_flag_events": h.get("feature_flag_events", False),
                "milestone_events": h.get("milestone_events", False),
                "emoji_events": h.get("emoji_events", False),
                "resource_access_token_events": h.get("resource_access_token_events", False),
                "alert_status": h.get("alert_status", "executable"),
                "disabled_until": h.get("disabled_until"),
                "url_variables": [{"key": k} for k in h.get("url_variables", {})],
                "custom_webhook_template": h.get("custom_webhook_template"),
                "custom_headers": [{"key": k} for k in h.get("custom_headers", {})],
            })
        # The secret token and the values of URL variables and custom headers are write-only.
        return out

    def access_entity(self, e):
        level = e.get("access_level")
        out = {"id": e["id"]}
        if "user" in e:
            u = self.ensure_user(e["user"])
            out.update({"access_level": None if self.ee else 40, "access_level_description": u["name"]})
            if self.ee:
                out.update({"user_id": u["id"], "group_id": None})
            return out
        if "group" in e:
            g = self.ensure_group(e["group"])
            out.update({"access_level": None if self.ee else 40, "access_level_description": g["name"]})
            if self.ee:
                out.update({"user_id": None, "group_id": g["id"]})
            return out
        if "deploy_key_id" in e:
            out.update({"access_level": level if level is not None else 40,
                        "access_level_description": e.get("access_level_description", "Deploy key"),
                        "deploy_key_id": e["deploy_key_id"]})
            if self.ee:
                out.update({"user_id": None, "group_id": None})
            return out
        out["access_level"] = level
        out["access_level_description"] = e.get("access_level_description",
                                                ACCESS_DESCRIPTIONS.get(level, str(level)))
        if self.ee:
            out.update({"user_id": None, "group_id": None})
        return out

    def rule_entity(self, r):
        out = {
            "id": r["id"],
            "name": r["name"],
            "push_access_levels": [self.access_entity(e) for e in r["push_access_levels"]],
            "merge_access_levels": [self.access_entity(e) for e in r["merge_access_levels"]],
            "allow_force_push": r["allow_force_push"],
        }
        if self.ee:
            out["unprotect_access_levels"] = []
            out["code_owner_approval_required"] = r.get("code_owner_approval_required", False)
            if r.get("inherited"):
                out["inherited"] = True
        return out

    def mr_entity(self, mr, p, simple):
        web = f"{self.base()}/{p['path_with_namespace']}/-/merge_requests/{mr['iid']}"
        created = stamp(mr["id"] - 90000, 5)
        if simple:
            return {"id": mr["id"], "iid": mr["iid"], "project_id": p["id"], "title": mr["title"],
                    "description": mr["description"], "state": mr["state"], "created_at": created,
                    "updated_at": created, "web_url": web}
        author = self.user_basic(self.users_by_name[mr["author"].lower()])
        merged = mr["state"] == "merged"
        closed = mr["state"] == "closed"
        draft = mr["title"].startswith("Draft:")
        sha = "%040x" % (mr["id"] * 7919)
        return {
            "id": mr["id"],
            "iid": mr["iid"],
            "project_id": p["id"],
            "title": mr["title"],
            "description": mr["description"],
            "state": mr["state"],
            "created_at": created,
            "updated_at": created,
            "merged_by": author if merged else None,
            "merge_user": author if merged else None,
            "merged_at": created if merged else None,
            "closed_by": author if closed else None,
            "closed_at": created if closed else None,
            "target_branch": mr["target_branch"],
            "source_branch": mr["source_branch"],
            "user_notes_count": 0,
            "upvotes": 0,
            "downvotes": 0,
            "author": author,
            "assignees": [],
            "assignee": None,
            "reviewers": [],
            "source_project_id": p["id"],
            "target_project_id": p["id"],
            "labels": [],
            "draft": draft,
            "work_in_progress": draft,
            "milestone": None,
            "merge_when_pipeline_succeeds": False,
            "merge_status": "can_be_merged" if mr["state"] == "opened" else "unchecked",
            "detailed_merge_status": "mergeable" if mr["state"] == "opened" else "not_open",
            "sha": sha,
            "merge_commit_sha": ("%040x" % (mr["id"] * 104729)) if merged else None,
            "squash_commit_sha": None,
            "discussion_locked": None,
            "should_remove_source_branch": None,
            "force_remove_source_branch": False,
            "reference": f"!{mr['iid']}",
            "references": {"short": f"!{mr['iid']}", "relative": f"!{mr['iid']}",
                           "full": f"{p['path_with_namespace']}!{mr['iid']}"},
            "web_url": web,
            "time_stats": {"time_estimate": 0, "total_time_spent": 0, "human_time_estimate": None,
                           "human_total_time_spent": None},
            "squash": False,
            "squash_on_merge": False,
            "task_completion_status": {"count": 0, "completed_count": 0},
            "has_conflicts": False,
            "blocking_discussions_resolved": True,
        }

    def version_entity(self):
        v = self.version
        if self.old:
            return {"version": v["version"], "revision": v["revision"]}
        base = v["version"].split("-", 1)[0]
        return {
            "version": v["version"],
            "revision": v["revision"],
            "kas": {"enabled": True, "externalUrl": "ws://127.0.0.1/-/kubernetes-agent/",
                    "externalK8sProxyUrl": "http://127.0.0.1/-/kubernetes-agent/k8s-proxy/", "version": base},
            "enterprise": v["version"].endswith("-ee"),
        }


# ---------------------------------------------------------------------------------------------
# Query parameters and pagination.


def parse_int(params, name, default):
    if name not in params:
        return default
    raw = params[name][-1]
    try:
        return int(raw)
    except ValueError:
        raise ApiError(400, {"error": f"{name} is invalid"})


def parse_bool(params, name, default=None):
    if name not in params:
        return default
    raw = params[name][-1].lower()
    if raw in ("true", "1", "yes", "t"):
        return True
    if raw in ("false", "0", "no", "f"):
        return False
    raise ApiError(400, {"error": f"{name} is invalid"})


def paginate(inst, path, params, items, offset_type=None, defaults=None):
    """Slices items like GitLab's offset pagination; returns (page items, headers)."""
    page = parse_int(params, "page", 1)
    per_page = parse_int(params, "per_page", DEFAULT_PER_PAGE)
    if per_page == 0:
        raise ApiError(400, {"error": "per_page has a value not allowed"})
    if per_page < 0:
        raise ApiError(400, {"error": "per_page does not have a valid value"})
    if page < 0:
        raise ApiError(400, {"error": "page does not have a valid value"})
    page = max(page, 1)
    effective = min(per_page, MAX_PER_PAGE)
    if offset_type and page * effective > inst.offset_limit:
        raise ApiError(405, {"error": f"Offset pagination has a maximum allowed offset of {inst.offset_limit} for "
                                      f"requests that return objects of type {offset_type}. Remaining records "
                                      f"can be retrieved using keyset pagination."})
    total = len(items)
    start = (page - 1) * effective
    chunk = items[start:start + effective]
    has_next = start + effective < total
    in_range = start < total or page == 1
    has_prev = page > 1 and in_range
    counted = total <= COUNT_LIMIT and not inst.no_totals
    total_pages = max(1, -(-total // effective))

    query = {k: v[-1] for k, v in params.items() if k != "private_token"}
    for k, v in (defaults or {}).items():
        query.setdefault(k, v)

    def href(n):
        q = dict(query, page=str(n))
        q.setdefault("per_page", str(per_page))
        return f"<{inst.base()}{path}?{urllib.parse.urlencode(sorted(q.items()))}>"

    links = []
    if has_prev:
        links.append(f'{href(page - 1)}; rel="prev"')
    if has_next:
        links.append(f'{href(page + 1)}; rel="next"')
    links.append(f'{href(1)}; rel="first"')
    if counted:
        links.append(f'{href(total_pages)}; rel="last"')
    headers = {
        "Link": ", ".join(links),
        "X-Page": str(page),
        "X-Per-Page": str(effective),
        "X-Next-Page": str(page + 1) if has_next else "",
        "X-Prev-Page": str(page - 1) if has_prev else "",
    }
    if counted:
        headers["X-Total"] = str(total)
        headers["X-Total-Pages"] = str(total_pages)
    return chunk, headers


# ---------------------------------------------------------------------------------------------
# Request handling.


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, spec):
        f = dict(spec)
        f.setdefault("path_prefix", API)
        f.setdefault("count", 1)
        f.setdefault("skip", 0)
        kind = f.get("kind")
        if kind not in ("429", "429app", "5xx", "html502", "empty", "slow", "drop", "custom"):
            raise ValueError(f"unknown fault kind {kind!r}")
        with self.lock:
            self.items.append(f)

    def take(self, method, raw_path, query):
        decoded = urllib.parse.unquote(raw_path)
        with self.lock:
            for f in self.items:
                if not (raw_path.startswith(f["path_prefix"]) or decoded.startswith(f["path_prefix"])):
                    continue
                if f.get("method") and f["method"] != method:
                    continue
                if f.get("query_contains") and f["query_contains"] not in query:
                    continue
                if f.get("params"):
                    got = {k: v[-1] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}
                    if any(got.get(k) != str(v) for k, v in f["params"].items()):
                        continue
                if f["skip"] > 0:
                    f["skip"] -= 1
                    continue
                if f["count"] > 0:
                    f["count"] -= 1
                    if f["count"] == 0:
                        self.items.remove(f)
                return dict(f)
        return None


HTML_502 = ("<!DOCTYPE html>\n<html>\n<head>\n  <meta content=\"width=device-width, initial-scale=1\" name=\"viewport\">\n"
            "  <title>GitLab is not responding (502)</title>\n</head>\n<body>\n  <h1>502</h1>\n"
            "  <h3>Whoops, GitLab is taking too much time to respond.</h3>\n  <hr>\n"
            "  <p>Try refreshing the page, or going back and attempting the action again.</p>\n</body>\n</html>\n")


class Handler(PromptAnswers, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nginx"
    sys_version = ""

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def version_string(self):
        return self.server_version

    @property
    def inst(self):
        return self.server.instance

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body, headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            data = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
        elif isinstance(body, bytes):
            data = body
        else:
            data = (body or "").encode()
            if content_type == "application/json":
                content_type = "text/plain"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if getattr(self, "is_api", False):
            self.send_header("Cache-Control", "max-age=0, private, must-revalidate")
            self.send_header("Vary", "Origin, Accept-Encoding")
            self.send_header("X-Content-Type-Options", "nosniff")
            self.send_header("X-Frame-Options", "SAMEORIGIN")
            self.send_header("X-Request-Id", "01FAKE%012d" % self.server.next_request_id())
            self.send_header("X-Runtime", "0.004200")
            limit = self.inst.ratelimit_limit
            if limit and not any(k.lower() == "ratelimit-limit" for k in (headers or {})):
                used = self.server.next_request_id() % limit
                self.send_header("RateLimit-Name", "throttle_authenticated_api")
                self.send_header("RateLimit-Limit", str(limit))
                self.send_header("RateLimit-Observed", str(used))
                self.send_header("RateLimit-Remaining", str(limit - used))
                self.send_header("RateLimit-Reset", str(int(time.time()) // 60 * 60 + 60))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        # Logged before the body goes out, so a client that reads the log next finds this request.
        self.record(status)
        self.wfile.write(data)

    def record(self, status):
        entry, self.entry = getattr(self, "entry", None), None
        if entry is not None:
            entry["status"] = status
            self.server.log(entry)

    def dispatch(self):
        target = self.path
        if "://" in target.split("?", 1)[0]:  # absolute form, as sent through a proxy
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        raw_path, _, query = target.partition("?")
        body = self.read_body()
        self.is_api = raw_path.startswith(API)
        self.entry = None
        if raw_path.startswith("/_control/"):
            try:
                self.control(raw_path, body)
            except (ValueError, KeyError, TypeError) as e:
                self.send(400, {"error": str(e)})
            return
        self.entry = {
            "method": self.command,
            "path": raw_path,
            "query": query,
            "headers": {k: v for k, v in self.headers.items()},
        }
        if self.server.delay:
            time.sleep(self.server.delay)
        try:
            self.api(raw_path, query)
        finally:
            self.record(0)  # only if nothing was answered

    # -- control ------------------------------------------------------------------------------

    def control(self, path, body):
        data = json.loads(body.decode() or "{}") if body else {}
        srv = self.server
        if self.command == "POST" and path == "/_control/fault":
            srv.faults.add(data)
            self.send(200, {"ok": True})
        elif self.command == "GET" and path == "/_control/faults":
            with srv.faults.lock:
                self.send(200, list(srv.faults.items))
        elif self.command == "POST" and path == "/_control/faults/clear":
            with srv.faults.lock:
                srv.faults.items.clear()
            self.send(200, {"ok": True})
        elif self.command == "POST" and path == "/_control/version":
            with self.inst.lock:
                for k in ("version", "revision", "fail", "status"):
                    if k in data:
                        self.inst.version[k] = data[k]
            self.send(200, {"ok": True})
        elif self.command == "POST" and path == "/_control/ratelimit":
            self.inst.ratelimit_limit = int(data.get("limit", 0))
            self.send(200, {"ok": True})
        elif self.command == "POST" and path == "/_control/seed":
            with self.inst.lock:
                self.inst.seed(data)
            self.send(200, {"ok": True})
        elif self.command == "GET" and path == "/_control/requests":
            with srv.log_lock:
                self.send(200, list(srv.requests))
        elif self.command == "POST" and path == "/_control/clear":
            with srv.log_lock:
                srv.requests.clear()
            self.send(200, {"ok": True})
        else:
            self.send(404, {"error": "404 Not Found"})

    # -- API ----------------------------------------------------------------------------------

    def api(self, raw_path, query):
        fault = self.server.faults.take(self.command, raw_path, query)
        if fault:
            if self.apply_fault(fault):
                return
        try:
            status, body, headers = self.route(raw_path, query)
        except ApiError as e:
            status, body, headers = e.status, e.body, e.headers
        except Exception:  # a fault in the stand-in itself: answer like GitLab, keep the trace
            traceback.print_exc()
            status, body, headers = 500, {"message": "500 Internal Server Error"}, {}
        self.send(status, body, headers)

    def apply_fault(self, f):
        """Answers for the fault, or returns False to let the request go on normally."""
        kind = f["kind"]
        if kind == "slow":
            time.sleep(float(f.get("delay", 2)))
            return False
        if kind == "drop":
            self.close_connection = True
            self.record(-1)
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if kind == "429":
            retry_after = int(f.get("retry_after", 1))
            reset = int(f.get("ratelimit_reset", int(time.time()) + retry_after))
            headers = {}
            if f.get("ratelimit_headers", True):
                headers = {
                    "RateLimit-Name": "throttle_authenticated_api",
                    "RateLimit-Limit": "60",
                    "RateLimit-Observed": "67",
                    "RateLimit-Remaining": "0",
                    "RateLimit-Reset": str(reset),
                    "RateLimit-ResetTime": email.utils.formatdate(reset, usegmt=True),
                    "Retry-After": str(retry_after),
                }
            self.send(int(f.get("status", 429)), "Retry later\n", headers, "text/plain")
            return True
        if kind == "429app":
            headers = {"Retry-After": str(int(f["retry_after"]))} if "retry_after" in f else {}
            self.send(429, {"message": "This endpoint has been requested too many times. Try again later."}, headers)
            return True
        if kind == "html502":
            self.send(int(f.get("status", 502)), HTML_502, None, "text/html; charset=utf-8")
            return True
        if kind == "custom":
            body = f.get("body", "")
            ctype = f.get("content_type", "application/json" if isinstance(body, (dict, list)) else "text/plain")
            if not isinstance(body, (dict, list)):
                body = body.encode()
            self.send(int(f.get("status", 200)), body, f.get("headers", {}), ctype)
            return True
        status = int(f.get("status", 500))
        if kind == "empty":
            self.send(status, "", None, "text/plain")
            return True
        self.send(status, {"message": f"{status} {status_phrase(status)}"})
        return True

    def caller(self, params):
        token = self.headers.get("PRIVATE-TOKEN")
        if token is None:
            auth = self.headers.get("Authorization", "")
            if auth.lower().startswith("bearer "):
                token = auth[7:].strip()
        if token is None and "private_token" in params:
            token = params["private_token"][-1]
        if token is None:
            return None, None
        spec = self.inst.tokens.get(token)
        if spec is None:
            raise unauthorized()
        if spec.get("expired") or spec.get("revoked"):
            text = ("Token is expired. You can either do re-authorization or token refresh." if spec.get("expired")
                    else "Token was revoked. You have to re-authorize from the user.")
            raise ApiError(401, {"error": "invalid_token", "error_description": text},
                           {"WWW-Authenticate": f'Bearer realm="", error="invalid_token", error_description="{text}"'})
        user = self.inst.users_by_name[spec["user"].lower()]
        if user["state"] in ("blocked", "ldap_blocked", "banned"):
            raise ApiError(403, {"message": "403 Forbidden - Your account has been blocked."})
        return user, spec

    def route(self, raw_path, query):
        if self.command not in ("GET", "POST"):
            raise not_found_route()
        if not raw_path.startswith(API + "/"):
            raise not_found_route()
        segs = raw_path[len(API) + 1:].split("/")
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        handler = None
        if self.command == "POST":
            if len(segs) == 3 and segs[0] == "projects" and segs[1] and segs[2] in ("archive", "unarchive"):
                handler = self.project_archive
        elif segs == ["user"]:
            handler = self.current_user
        elif segs == ["version"] or segs == ["metadata"]:
            handler = self.get_version
        elif segs == ["users"]:
            handler = self.list_users
        elif segs == ["projects"]:
            handler = self.list_projects
        elif len(segs) >= 2 and segs[0] == "projects" and segs[1]:
            rest = tuple(segs[2:])
            handler = {
                (): self.get_project,
                ("members",): self.project_members,
                ("members", "all"): self.project_members_all,
                ("hooks",): self.project_hooks,
                ("protected_branches",): self.project_protected_branches,
                ("merge_requests",): self.project_merge_requests,
            }.get(rest)
        elif len(segs) >= 2 and segs[0] == "groups" and segs[1]:
            rest = tuple(segs[2:])
            handler = {
                (): self.get_group,
                ("members",): self.group_members,
                ("members", "all"): self.group_members_all,
            }.get(rest)
        if handler is None:
            raise not_found_route()
        user, spec = self.caller(params)
        scopes = spec.get("scopes") if spec else None
        if scopes is not None and not ({"api", "read_api"} & set(scopes)):
            if not (handler in (self.get_version, self.list_users) and "read_user" in scopes):
                raise ApiError(403, {"error": "insufficient_scope",
                                     "error_description": "The request requires higher privileges than provided "
                                                          "by the access token.",
                                     "scope": "api read_api"})
        decoded = "/".join([API] + [urllib.parse.unquote(s) for s in segs])
        for prefix in self.inst.forbidden_paths:
            if decoded.lower().startswith(prefix.lower()) or raw_path.startswith(prefix):
                raise forbidden()
        try:
            with self.inst.lock:
                return handler(segs, params, user)
        except Moved as moved:
            if isinstance(moved.target, str):
                url = moved.target
            else:
                # GitLab answers the same request, with the project's id in place of the old path.
                rest = "/".join(segs[2:])
                url = f"{self.inst.base()}{API}/projects/{moved.target}" + (f"/{rest}" if rest else "")
                if query:
                    url += "?" + query
            raise ApiError(301, f"This resource has been moved permanently to {url}", {"Location": url})

    def ok(self, body, headers=None):
        return 200, body, headers or {}

    def get_version(self, segs, params, user):
        if user is None:
            raise unauthorized()
        v = self.inst.version
        if v.get("fail"):
            status = int(v.get("status", 500))
            if status == 404:
                raise not_found_route()
            raise ApiError(status, {"message": f"{status} {status_phrase(status)}"})
        return self.ok(self.inst.version_entity())

    def list_users(self, segs, params, user):
        if user is None:
            raise unauthorized()
        users = sorted(self.inst.users.values(), key=lambda u: u["id"], reverse=True)
        if parse_bool(params, "active"):
            users = [u for u in users if u["state"] == "active"]
        if parse_bool(params, "blocked"):
            users = [u for u in users if u["state"] in ("blocked", "ldap_blocked")]
        if parse_bool(params, "exclude_internal") or parse_bool(params, "without_project_bots") or \
                parse_bool(params, "humans"):
            users = [u for u in users if not u["bot"]]
        if "username" in params:
            name = params["username"][-1].lower()
            users = [u for u in users if u["username"].lower() == name]
        if params.get("pagination", [""])[-1] == "keyset":
            chunk, headers = self.users_keyset(params, users)
        else:
            # Since 17.0, /users caps offset paging like /projects.
            capped = "User" if self.inst.major_version() >= 17 else None
            chunk, headers = paginate(self.inst, API + "/users", params, users, capped)
        shape = self.inst.user_admin if user["admin"] else self.inst.user_basic
        return self.ok([shape(u) for u in chunk], headers)

    def users_keyset(self, params, users):
        """Keyset paging of /users by id: an opaque cursor in the Link rel="next", no X-* headers."""
        order_by = params.get("order_by", ["id"])[-1]
        sort = params.get("sort", ["desc"])[-1]
        if order_by != "id" or sort not in ("asc", "desc"):
            raise ApiError(405, {"error": "Keyset pagination is not yet available for this type of request"})
        per_page = min(max(parse_int(params, "per_page", DEFAULT_PER_PAGE), 1), MAX_PER_PAGE)
        rows = sorted(users, key=lambda u: u["id"], reverse=(sort == "desc"))
        if "cursor" in params:
            try:
                raw = params["cursor"][-1]
                after = int(json.loads(base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)))["id"])
            except (ValueError, KeyError, TypeError):
                raise ApiError(400, {"error": "cursor is invalid"})
            rows = [u for u in rows if (u["id"] < after if sort == "desc" else u["id"] > after)]
        chunk = rows[:per_page]
        headers = {}
        if len(rows) > per_page:
            cursor = base64.urlsafe_b64encode(json.dumps({"id": str(chunk[-1]["id"]), "_kd": "n"}).encode()).decode()
            q = {k: v[-1] for k, v in params.items() if k not in ("private_token", "cursor", "page")}
            q["cursor"] = cursor.rstrip("=")
            url = f"{self.inst.base()}{API}/users?{urllib.parse.urlencode(sorted(q.items()))}"
            headers["Link"] = f'<{url}>; rel="next"'
        return chunk, headers

    def list_projects(self, segs, params, user):
        inst = self.inst
        membership = parse_bool(params, "membership", False)
        simple = parse_bool(params, "simple", False) or user is None
        archived = parse_bool(params, "archived")
        order_by = params.get("order_by", ["created_at"])[-1]
        sort = params.get("sort", ["desc"])[-1]
        if order_by not in ("id", "name", "path", "created_at", "updated_at", "last_activity_at"):
            raise ApiError(400, {"error": "order_by does not have a valid value"})
        if sort not in ("asc", "desc"):
            raise ApiError(400, {"error": "sort does not have a valid value"})
        if membership and user is None:
            raise unauthorized()
        # The visible, sorted rows are kept until the instance changes: with tens of thousands of
        # projects, recomputing them for every page would make the stand-in the slow part.
        cache_key = (user["id"] if user else None, membership, archived, order_by, sort,
                     params.get("visibility", [None])[-1], params.get("search", [None])[-1])
        rows = inst.listing_cache.get(cache_key)
        if rows is None:
            rows = self.project_rows(params, user, membership, archived, order_by, sort)
            inst.listing_cache[cache_key] = rows
        if params.get("pagination", [""])[-1] == "keyset":
            chunk, headers = self.keyset(params, rows, order_by, sort)
        else:
            defaults = {"order_by": "created_at", "sort": "desc", "membership": "false", "simple": "false",
                        "owned": "false", "starred": "false", "statistics": "false"}
            chunk, headers = paginate(inst, API + "/projects", params, rows, "Project", defaults)
        return self.ok([inst.project_entity(p, user, simple) for p in chunk], headers)

    def project_rows(self, params, user, membership, archived, order_by, sort):
        inst = self.inst
        rows = []
        for p in inst.projects.values():
            if membership:
                if inst.project_access(p, user) <= 0:
                    continue
            elif not inst.can_see_project(p, user):
                continue
            if archived is not None and p["archived"] != archived:
                continue
            if "visibility" in params and p["visibility"] != params["visibility"][-1]:
                continue
            if "search" in params and params["search"][-1].lower() not in p["name"].lower():
                continue
            rows.append(p)
        key = {
            "name": lambda p: (p["name"].lower(), p["id"]),
            "path": lambda p: (p["path"].lower(), p["id"]),
        }.get(order_by, lambda p: p["id"])
        rows.sort(key=key, reverse=(sort == "desc"))
        return rows

    def keyset(self, params, rows, order_by, sort):
        """Keyset paging of /projects: only by id; the next link carries id_after or id_before."""
        if order_by != "id" or "order_by" not in params:
            raise ApiError(405, {"error": "Keyset pagination is not yet available for this type of request"})
        per_page = min(max(parse_int(params, "per_page", DEFAULT_PER_PAGE), 1), MAX_PER_PAGE)
        # rows are sorted by id (ascending or descending), so the start is found by bisection.
        ids = [p["id"] for p in rows] if sort == "asc" else [-p["id"] for p in rows]
        start = 0
        if "id_after" in params:
            after = parse_int(params, "id_after", 0)
            start = max(start, bisect.bisect_right(ids, after) if sort == "asc" else 0)
            if sort == "desc":
                rows = [p for p in rows if p["id"] > after]
                ids = [-p["id"] for p in rows]
        if "id_before" in params:
            before = parse_int(params, "id_before", 0)
            if sort == "desc":
                start = max(start, bisect.bisect_right(ids, -before))
            else:
                rows = [p for p in rows if p["id"] < before]
        rows = rows[start:]
        chunk = rows[:per_page]
        headers = {}
        if len(rows) > per_page:
            q = {k: v[-1] for k, v in params.items() if k not in ("private_token", "id_after", "id_before", "page")}
            q["id_after" if sort == "asc" else "id_before"] = str(chunk[-1]["id"])
            url = f"{self.inst.base()}{API}/projects?{urllib.parse.urlencode(sorted(q.items()))}"
            headers["Link"] = f'<{url}>; rel="next"'
        return chunk, headers

    def current_user(self, segs, params, user):
        if user is None:
            raise unauthorized()
        return self.ok({"id": user["id"], "username": user["username"], "name": user.get("name", user["username"]),
                        "state": user.get("state", "active"), "is_admin": bool(user.get("admin"))})

    def project_archive(self, segs, params, user):
        if user is None:
            raise unauthorized()
        p = self.inst.find_project(segs[1], user)
        if not user.get("admin") and self.inst.project_access(p, user) < 50:
            raise forbidden()
        archived = segs[2] == "archive"
        p["archived"] = archived
        self.inst.generation += 1
        self.inst.listing_cache.clear()
        if self.inst.git_root:
            marker = os.path.join(self.inst.git_root, *p["path_with_namespace"].split("/")) + ".git"
            marker = os.path.join(marker, "archived")
            if archived:
                if os.path.isdir(os.path.dirname(marker)):
                    open(marker, "w").close()
            elif os.path.exists(marker):
                os.remove(marker)
        return 201, self.inst.project_entity(p, user), {}

    def get_project(self, segs, params, user):
        p = self.inst.find_project(segs[1], user)
        entity = self.inst.project_entity(p, user, simple=user is None)
        # statistics=true adds the sizes (the fixture's "repository_size" and "lfs_objects_size",
        # bytes); anonymous
        # callers never see them, as GitLab needs at least Reporter access.
        if user is not None and params.get("statistics", ["false"])[-1].lower() == "true":
            size = int(p.get("repository_size", 0))
            entity["statistics"] = {"commit_count": 0, "storage_size": size, "repository_size": size,
                                    "wiki_size": 0, "lfs_objects_size": int(p.get("lfs_objects_size", 0)),
                                    "job_artifacts_size": 0,
                                    "packages_size": 0, "snippets_size": 0, "uploads_size": 0}
        return self.ok(entity)

    def members_page(self, path, params, rows):
        chunk, headers = paginate(self.inst, path, params, rows)
        return self.ok([self.inst.member_entity(m, level) for m, level in chunk], headers)

    def filter_members(self, params, rows):
        if "query" in params:
            q = params["query"][-1].lower()
            rows = [r for r in rows if q in self.inst.users[r[0]["user_id"]]["username"].lower()
                    or q in self.inst.users[r[0]["user_id"]]["name"].lower()]
        ids = params.get("user_ids[]") or params.get("user_ids")
        if ids:
            wanted = {int(i) for i in ids}
            rows = [r for r in rows if r[0]["user_id"] in wanted]
        return rows

    def project_members(self, segs, params, user):
        p = self.inst.find_project(segs[1], user)
        rows = self.filter_members(params, [(m, m["access_level"]) for m in p["members"]])
        return self.members_page(f"{API}/projects/{segs[1]}/members", params, rows)

    def project_members_all(self, segs, params, user):
        p = self.inst.find_project(segs[1], user)
        rows = self.filter_members(params, self.inst.project_effective_members(p))
        return self.members_page(f"{API}/projects/{segs[1]}/members/all", params, rows)

    def project_hooks(self, segs, params, user):
        if user is None:
            raise unauthorized()
        p = self.inst.find_project(segs[1], user)
        if not user["admin"] and self.inst.project_access(p, user) < 40:
            raise forbidden()
        chunk, headers = paginate(self.inst, f"{API}/projects/{segs[1]}/hooks", params, p["hooks"])
        return self.ok([self.inst.hook_entity(h, p) for h in chunk], headers)

    def project_protected_branches(self, segs, params, user):
        p = self.inst.find_project(segs[1], user)
        rules = p["protected_branches"]
        if "search" in params:
            rules = [r for r in rules if params["search"][-1] in r["name"]]
        chunk, headers = paginate(self.inst, f"{API}/projects/{segs[1]}/protected_branches", params, rules)
        return self.ok([self.inst.rule_entity(r) for r in chunk], headers)

    def project_merge_requests(self, segs, params, user):
        p = self.inst.find_project(segs[1], user)
        state = params.get("state", ["all"])[-1]
        if state not in MR_STATES:
            raise ApiError(400, {"error": "state does not have a valid value"})
        if not p["merge_requests_enabled"]:
            raise forbidden()
        view = params.get("view", [""])[-1]
        mrs = [mr for mr in p["merge_requests"] if state == "all" or mr["state"] == state]
        order_by = params.get("order_by", ["created_at"])[-1]
        sort = params.get("sort", ["desc"])[-1]
        if order_by == "title":
            mrs.sort(key=lambda mr: (mr["title"], mr["id"]), reverse=(sort == "desc"))
        else:
            mrs.sort(key=lambda mr: mr["id"], reverse=(sort == "desc"))
        chunk, headers = paginate(self.inst, f"{API}/projects/{segs[1]}/merge_requests", params, mrs)
        return self.ok([self.inst.mr_entity(mr, p, view == "simple") for mr in chunk], headers)

    def get_group(self, segs, params, user):
        g = self.inst.find_group(segs[1], user)
        return self.ok({
            "id": g["id"], "web_url": f"{self.inst.base()}/groups/{g['full_path']}", "name": g["name"],
            "path": g["path"], "description": g.get("description", ""), "visibility": g["visibility"],
            "full_name": " / ".join(x["name"] for x in reversed(self.inst.ancestors(g["id"]))),
            "full_path": g["full_path"], "parent_id": g["parent_id"], "avatar_url": None,
            "created_at": stamp(g["id"], 13),
        })

    def group_members(self, segs, params, user):
        g = self.inst.find_group(segs[1], user)
        rows = self.filter_members(params, [(m, m["access_level"]) for m in g["members"]])
        return self.members_page(f"{API}/groups/{segs[1]}/members", params, rows)

    def group_members_all(self, segs, params, user):
        g = self.inst.find_group(segs[1], user)
        best = self.inst.group_effective_members(g)
        order = [m["user_id"] for m in g["members"]] + [uid for uid in best if uid not in
                                                        {m["user_id"] for m in g["members"]}]
        rows = self.filter_members(params, [(best[uid], best[uid]["access_level"]) for uid in order])
        return self.members_page(f"{API}/groups/{segs[1]}/members/all", params, rows)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, instance):
        super().__init__(addr, Handler)
        self.instance = instance
        self.faults = Faults()
        self.requests = []
        self.log_lock = threading.Lock()
        self._request_id = 0
        self.delay = 0.0  # seconds every API answer waits (--delay-ms)

    def handle_error(self, request, client_address):
        # A dropped connection (fault "drop") or a client that went away is not worth a traceback.
        if isinstance(sys.exc_info()[1], (ConnectionError, OSError)):
            return
        super().handle_error(request, client_address)

    def log(self, entry):
        with self.log_lock:
            self.requests.append(entry)

    def next_request_id(self):
        with self.log_lock:
            self._request_id += 1
            return self._request_id


def main(argv=None):
    ap = argparse.ArgumentParser(description="GitLab REST API v4 stand-in for tests")
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--no-totals", action="store_true")
    ap.add_argument("--old-version", action="store_true")
    ap.add_argument("--http-url-template")
    ap.add_argument("--ssh-url-template")
    ap.add_argument("--git-root", help="where the projects' repositories are (<path>.git), for the archive marker")
    ap.add_argument("--delay-ms", type=int, default=0, help="hold every API answer this long (WAN latency)")
    args = ap.parse_args(argv)
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        ap.error("the stand-in listens on the loopback interface only")

    with open(args.fixture, encoding="utf-8") as f:
        fixture = json.load(f)
    instance = Instance(fixture, args.token, args)
    server = Server((args.host, args.port), instance)
    server.delay = max(args.delay_ms, 0) / 1000.0
    instance.port = server.server_address[1]

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.stdout.write(json.dumps({"port": instance.port}) + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
