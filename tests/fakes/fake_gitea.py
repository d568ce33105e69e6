#!/usr/bin/env python3
"""A stand-in for the Gitea (and Forgejo) REST API v1 (the read side a migration needs, and
archiving), for tests on 127.0.0.1. Written from Gitea's public API documentation (swagger).

Start:
    python3 tests/fakes/fake_gitea.py --fixture FILE.json --token TOKEN
        [--host 127.0.0.1] [--port 0] [--http-url-template T] [--ssh-url-template T]
        [--git-root DIR] [--delay-ms N] [--max-limit 50] [--no-link]

Once it listens it prints one line, {"port": N}, and runs until SIGTERM. Plain HTTP.

Routes under /api/v1 (GET unless said):
    /version   /user   /users/{username}   /user/repos
    /repos/search [q, uid, exclusive, sort: alpha (default) or id] -> {"ok": true, "data": [...]}
    /orgs/{org}   /orgs/{org}/repos   /orgs/{org}/members   /orgs/{org}/teams
    /teams/{id}   /teams/{id}/members   /teams/{id}/repos
    /repos/{owner}/{repo}   PATCH /repos/{owner}/{repo} {"archived": bool, "description": ...}
    /repos/{o}/{r}/collaborators   /repos/{o}/{r}/collaborators/{user}/permission
    /repos/{o}/{r}/teams   /repos/{o}/{r}/hooks   /repos/{o}/{r}/branch_protections

Behaviour:
- Authentication: "Authorization: token T" (also "Bearer T", ?token=, ?access_token=). An unknown
  token: 401. No token: anonymous, public repositories only; /user and /user/repos answer 401
  "token is required".
- Rights: the caller's permission on a repository is "owner" (owner of a personal repository, or
  member of the organisation's team with permission "owner"), else the highest of site admin
  ("admin"), collaborator, team access ("includes_all_repositories" or the team's repos), and
  "read" for a public repository or, for a signed-in caller, an internal one. A repository the
  caller cannot see is 404. Hooks, branch protections and PATCH need admin: 403 "user should be
  an owner or a collaborator with admin write of a repository". Organisation teams need
  membership: 403 "Must be an organization member". Errors: {"message", "url"} (404 also has
  "errors": null).
- Paging: page (default 1) and limit (default 30, at most --max-limit, 50). Every list carries
  X-Total-Count; a Link header (next, last; first and prev after page 1), comma-joined as Gitea
  writes it, when there is more than one page; with --no-link (or "no_link": true in the
  fixture) X-Total-Count only, as some Gitea list endpoints answer; with "no_total": true no
  X-Total-Count (older releases left it out of some lists); "max_limit" as --max-limit.
  /repos/{o}/{r}/teams and branch_protections are not paged.
- A renamed repository (fixture "renamed") answers its old address with 301 (current Gitea; set
  "redirect_status": 307 for the older releases) and a Location that is an absolute path on this
  server: /api/v1/repos/{new owner}/{new name}[/rest][?query].
- PATCH archived: with --git-root DIR the file DIR/<owner>/<name>.git/archived exists while
  archived (the test repositories' pre-receive hook refuses pushes then).
- Hooks never show their secret. A proxy's 429 with Retry-After: fault kind "429".

Fixture (JSON; every key optional):
{
  "no_link": false, "no_total": false, "max_limit": 50, "redirect_status": 301,
  "token_user": "gitea-admin",                  # user of --token (created if not listed)
  "tokens": {"other-token": "bob"},
  "users": [{"login": "bob", "id": 3, "full_name": "Bob", "email": "bob@x", "is_admin": false}],
  "orgs": [{"username": "acme", "id": 100, "full_name": "ACME",
            "teams": [{"id": 1, "name": "Owners", "permission": "owner", "members": ["gitea-admin"],
                       "includes_all_repositories": true},
                      {"id": 2, "name": "devs", "permission": "write", "members": ["bob"],
                       "repos": ["widgets"]}]}],
  "repos": [{"owner": "acme", "name": "widgets", "id": 11, "private": true, "internal": false,
             "default_branch": "main", "description": "", "archived": false, "size": 120,
             "updated_at": "2024-05-01T10:00:00Z",
             "collaborators": {"carol": "read", "dave": "write", "erin": "admin"},
             "hooks": [{"id": 5, "url": "https://ci.example/hook", "content_type": "json",
                        "events": ["push"], "active": true, "branch_filter": "*", "secret": "s"}],
             "branch_protections": [{"rule_name": "main", "enable_push": true,
                                     "enable_push_whitelist": true, "push_whitelist_usernames": ["bob"],
                                     "required_approvals": 1, ...any other BranchProtection key}]}],
  "renamed": {"acme/old-name": "acme/widgets"}
}
Organisation members are the members of its teams. Users named anywhere are created.

Control: see forge_fake.py (reset, seed, repo, state, fault, faults, requests, clear).
"""

import argparse
import datetime
import json
import os
import threading
import urllib.parse

import forge_fake
from forge_fake import ApiError

API = "/api/v1"
LEVELS = {"none": 0, "read": 1, "write": 2, "admin": 3, "owner": 4}
BASE_TIME = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
ADMIN_TEXT = "user should be an owner or a collaborator with admin write of a repository"


def stamp(hours):
    return (BASE_TIME + datetime.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%SZ")


def now_stamp():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def perm_name(p):
    if p not in LEVELS:
        raise ValueError(f"unknown permission {p!r}")
    return p


class Moved(Exception):
    def __init__(self, full):
        super().__init__(full)
        self.full = full


class State:
    def __init__(self, fixture, args, port):
        self.lock = threading.RLock()
        self.port = port
        self.git_root = args.git_root
        self.max_limit = args.max_limit
        self.link = not (args.no_link or fixture.get("no_link"))
        self.total = True
        self.redirect_status = 301
        self.http_tpl = args.http_url_template or fixture.get("http_url_template") or "{base}/{path}.git"
        self.ssh_tpl = args.ssh_url_template or fixture.get("ssh_url_template") or "ssh://git@127.0.0.1:22/{path}.git"
        self.users = {}
        self.orgs = {}
        self.repos = {}
        self.renamed = {}
        self._next_id = 100
        self.token_user = fixture.get("token_user", "gitea-admin")
        self.tokens = {args.token: self.token_user}
        self.seed(fixture)
        self.ensure_user(self.token_user)
        for tok, login in fixture.get("tokens", {}).items():
            self.ensure_user(login)
            self.tokens[tok] = login

    def new_id(self):
        self._next_id += 1
        return self._next_id

    def ensure_user(self, login):
        key = login.lower()
        if key not in self.users:
            self.users[key] = {"login": login, "id": self.new_id(), "full_name": "", "email": f"{login}@gitea.test",
                               "is_admin": False}
        return self.users[key]

    def seed(self, data):
        if "no_link" in data:
            self.link = not data["no_link"]
        if "no_total" in data:
            self.total = not data["no_total"]
        if "max_limit" in data:
            self.max_limit = int(data["max_limit"])
        if "redirect_status" in data:
            self.redirect_status = int(data["redirect_status"])
        for u in data.get("users", []):
            self.ensure_user(u["login"]).update(u)
        for o in data.get("orgs", []):
            org = self.orgs.setdefault(o["username"].lower(), {"username": o["username"], "teams": [],
                                                              "id": o.get("id") or self.new_id(),
                                                              "full_name": o.get("full_name", "")})
            for t in o.get("teams", []):
                team = {"id": t.get("id") or self.new_id(), "name": t["name"], "org": org["username"],
                        "description": t.get("description", ""), "permission": perm_name(t.get("permission", "read")),
                        "members": list(t.get("members", [])), "repos": [x.lower() for x in t.get("repos", [])],
                        "includes_all_repositories": bool(t.get("includes_all_repositories", False))}
                for login in team["members"]:
                    self.ensure_user(login)
                org["teams"] = [x for x in org["teams"] if x["id"] != team["id"]] + [team]
        for r in data.get("repos", []):
            self.add_repo(r)
        self.renamed.update({k.lower(): v for k, v in data.get("renamed", {}).items()})

    def add_repo(self, spec):
        r = {"id": spec.get("id") or self.new_id(), "owner": spec["owner"], "name": spec["name"],
             "private": bool(spec.get("private", False)), "internal": bool(spec.get("internal", False)),
             "default_branch": spec.get("default_branch", "main"), "description": spec.get("description", ""),
             "archived": bool(spec.get("archived", False)), "size": int(spec.get("size", 0)),
             "empty": bool(spec.get("empty", False)),
             "collaborators": {k: perm_name(v) for k, v in spec.get("collaborators", {}).items()},
             "hooks": list(spec.get("hooks", [])), "branch_protections": list(spec.get("branch_protections", []))}
        n = r["id"] % 1000
        r["created_at"] = spec.get("created_at", stamp(n))
        r["updated_at"] = spec.get("updated_at", stamp(n + 24))
        r["archived_at"] = spec.get("archived_at", r["updated_at"] if r["archived"] else "1970-01-01T00:00:00Z")
        if spec["owner"].lower() not in self.orgs:
            self.ensure_user(spec["owner"])
        for login in r["collaborators"]:
            self.ensure_user(login)
        for i, h in enumerate(r["hooks"]):
            h.setdefault("id", r["id"] * 100 + i + 1)
        for i, b in enumerate(r["branch_protections"]):
            for login in b.get("push_whitelist_usernames", []) + b.get("merge_whitelist_usernames", []):
                self.ensure_user(login)
        self.repos[f"{r['owner']}/{r['name']}".lower()] = r
        self.mark_archived(r)
        return r

    def change_repo(self, full, changes):
        r = self.repos[full.lower()]
        for k, v in changes.items():
            if k == "collaborators":
                v = {login: perm_name(p) for login, p in v.items()}
                for login in v:
                    self.ensure_user(login)
            r[k] = v
        if "owner" in changes or "name" in changes:
            del self.repos[full.lower()]
            self.repos[f"{r['owner']}/{r['name']}".lower()] = r
            self.renamed[full.lower()] = f"{r['owner']}/{r['name']}"
        self.mark_archived(r)

    def mark_archived(self, r):
        if not self.git_root:
            return
        d = os.path.join(self.git_root, r["owner"], r["name"] + ".git")
        marker = os.path.join(d, "archived")
        if r["archived"] and os.path.isdir(d):
            open(marker, "w").close()
        elif os.path.exists(marker):
            os.remove(marker)

    def dump(self):
        return {"users": list(self.users.values()), "orgs": list(self.orgs.values()),
                "repos": list(self.repos.values()), "renamed": self.renamed}

    # -- shared with forge_fake -------------------------------------------------------------------

    def strip_prefix(self, path):
        return path[len(API):] if path.startswith(API + "/") else path

    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def error_body(self, status, message):
        return {"message": message, "url": self.base() + "/api/swagger"}

    def is_listing(self, plain):
        segs = plain.strip("/").split("/")
        if segs[0] == "repos":
            return len(segs) == 4
        if segs[0] == "teams":
            return len(segs) == 3
        return segs not in (["user"], ["version"])

    # -- rights ---------------------------------------------------------------------------------

    def is_member(self, org, login):
        return login is not None and any(login.lower() in (m.lower() for m in t["members"]) for t in org["teams"])

    def access(self, r, login):
        if login is None:
            return "read" if not r["private"] and not r["internal"] else "none"
        low = login.lower()
        org = self.orgs.get(r["owner"].lower())
        if org is None and r["owner"].lower() == low:
            return "owner"
        found = ["none"]
        if org is not None:
            for t in org["teams"]:
                if low in (m.lower() for m in t["members"]):
                    if t["permission"] == "owner":
                        return "owner"
                    if t["includes_all_repositories"] or r["name"].lower() in t["repos"]:
                        found.append(t["permission"])
        if self.users.get(low, {}).get("is_admin"):
            found.append("admin")
        found += [p for u, p in r["collaborators"].items() if u.lower() == low]
        if not r["private"]:
            found.append("read")
        return max(found, key=LEVELS.get)

    def find_repo(self, owner, name, login):
        r = self.repos.get(f"{owner}/{name}".lower())
        if r is None:
            target = self.renamed.get(f"{owner}/{name}".lower())
            moved = self.repos.get(target.lower()) if target else None
            if moved is not None and LEVELS[self.access(moved, login)] > 0:
                raise Moved(f"{moved['owner']}/{moved['name']}")
            raise not_found(self)
        if LEVELS[self.access(r, login)] == 0:
            raise not_found(self)
        return r

    # -- shapes ---------------------------------------------------------------------------------

    def user_entity(self, login):
        u = self.users[login.lower()]
        return {"id": u["id"], "login": u["login"], "login_name": "", "source_id": 0,
                "full_name": u.get("full_name", ""), "email": u.get("email", ""),
                "avatar_url": f"{self.base()}/avatars/{u['id']}", "html_url": f"{self.base()}/{u['login']}",
                "language": "", "is_admin": bool(u.get("is_admin")), "last_login": stamp(2), "created": stamp(0),
                "restricted": False, "active": True, "prohibit_login": False, "location": "", "website": "",
                "description": "", "visibility": "public", "followers_count": 0, "following_count": 0,
                "starred_repos_count": 0, "username": u["login"]}

    def org_owner_entity(self, org):
        return {"id": org["id"], "login": org["username"], "login_name": "", "full_name": org["full_name"],
                "email": "", "avatar_url": f"{self.base()}/avatars/{org['id']}",
                "html_url": f"{self.base()}/{org['username']}", "language": "", "is_admin": False,
                "visibility": "public", "username": org["username"]}

    def repo_entity(self, r, login, perm=None):
        full = f"{r['owner']}/{r['name']}"
        org = self.orgs.get(r["owner"].lower())
        fill = {"base": self.base(), "path": full, "port": self.port, "owner": r["owner"], "name": r["name"]}
        level = LEVELS[perm or self.access(r, login)]
        return {
            "id": r["id"], "owner": self.org_owner_entity(org) if org else self.user_entity(r["owner"]),
            "name": r["name"], "full_name": full, "description": r["description"], "empty": r["empty"],
            "private": r["private"], "fork": False, "template": False, "parent": None, "mirror": False,
            "size": r["size"], "language": "", "languages_url": f"{self.base()}{API}/repos/{full}/languages",
            "html_url": f"{self.base()}/{full}", "url": f"{self.base()}{API}/repos/{full}", "link": "",
            "ssh_url": self.ssh_tpl.format(**fill), "clone_url": self.http_tpl.format(**fill),
            "original_url": "", "website": "", "stars_count": 0, "forks_count": 0, "watchers_count": 1,
            "open_issues_count": 0, "open_pr_counter": 0, "release_counter": 0,
            "default_branch": r["default_branch"], "archived": r["archived"], "created_at": r["created_at"],
            "updated_at": r["updated_at"], "archived_at": r["archived_at"],
            "permissions": {"admin": level >= 3, "push": level >= 2, "pull": level >= 1},
            "has_issues": True, "has_wiki": True, "has_pull_requests": True, "has_projects": False,
            "has_releases": True, "has_packages": False, "has_actions": False,
            "ignore_whitespace_conflicts": False, "allow_merge_commits": True, "allow_rebase": True,
            "allow_rebase_explicit": True, "allow_squash_merge": True, "default_merge_style": "merge",
            "avatar_url": "", "internal": r["internal"], "mirror_interval": "", "object_format_name": "sha1",
        }

    def team_entity(self, team):
        org = self.orgs[team["org"].lower()]
        units = ["repo.code", "repo.issues", "repo.pulls", "repo.releases", "repo.wiki"]
        unit_perm = "admin" if team["permission"] == "owner" else team["permission"]
        return {"id": team["id"], "name": team["name"], "description": team["description"],
                "organization": {"id": org["id"], "name": org["username"], "full_name": org["full_name"],
                                 "username": org["username"], "visibility": "public"},
                "includes_all_repositories": team["includes_all_repositories"], "permission": team["permission"],
                "units": units, "units_map": {u: unit_perm for u in units}, "can_create_org_repo":
                    team["permission"] in ("owner", "admin")}

    def hook_entity(self, h):
        return {"id": h["id"], "type": h.get("type", "gitea"), "branch_filter": h.get("branch_filter", "*"),
                "config": {"content_type": h.get("content_type", "json"), "url": h["url"],
                           "http_method": h.get("http_method", "post")},
                "events": list(h.get("events", ["push"])), "authorization_header": "",
                "active": h.get("active", True), "updated_at": stamp(48), "created_at": stamp(47)}

    def protection_entity(self, b):
        name = b.get("rule_name") or b.get("branch_name")
        out = {"branch_name": name, "rule_name": name, "priority": 0, "enable_push": False,
               "enable_push_whitelist": False, "push_whitelist_usernames": [], "push_whitelist_teams": [],
               "push_whitelist_deploy_keys": False, "enable_force_push": False,
               "enable_force_push_allowlist": False, "force_push_allowlist_usernames": [],
               "force_push_allowlist_teams": [], "force_push_allowlist_deploy_keys": False,
               "enable_merge_whitelist": False, "merge_whitelist_usernames": [], "merge_whitelist_teams": [],
               "enable_status_check": False, "status_check_contexts": [], "required_approvals": 0,
               "enable_approvals_whitelist": False, "approvals_whitelist_username": [],
               "approvals_whitelist_teams": [], "block_on_rejected_reviews": False,
               "block_on_official_review_requests": False, "block_on_outdated_branch": False,
               "dismiss_stale_approvals": False, "ignore_stale_approvals": False, "require_signed_commits": False,
               "protected_file_patterns": "", "unprotected_file_patterns": "", "created_at": stamp(50),
               "updated_at": stamp(51)}
        out.update({k: v for k, v in b.items() if k not in ("branch_name", "rule_name")})
        return out


def not_found(st):
    return ApiError(404, {"errors": None, "message": "The target couldn't be found.",
                          "url": st.base() + "/api/swagger"})


def refused(st, message, status=403):
    return ApiError(status, st.error_body(status, message))


class Handler(forge_fake.BaseHandler):
    server_version = "gitea"
    json_type = "application/json;charset=utf-8"

    def common_headers(self):
        return {"Cache-Control": "max-age=0, private, must-revalidate", "X-Content-Type-Options": "nosniff",
                "X-Frame-Options": "SAMEORIGIN"}

    def caller(self, params):
        st = self.state
        auth = self.headers.get("Authorization", "")
        scheme, _, value = auth.partition(" ")
        tok = value.strip() if scheme.lower() in ("token", "bearer") and value.strip() else None
        for name in ("token", "access_token"):
            if tok is None and name in params:
                tok = params[name][-1]
        if tok is None:
            return None
        login = st.tokens.get(tok)
        if login is None:
            raise refused(st, "invalid username, password or token", 401)
        return login

    def route(self, raw_path, query):
        st = self.state
        if not raw_path.startswith(API + "/"):
            raise not_found(st)
        plain = st.strip_prefix(raw_path)
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        segs = [urllib.parse.unquote(s) for s in plain.strip("/").split("/")]
        with st.lock:
            login = self.caller(params)
            try:
                return self.dispatch_api(segs, params, login)
            except Moved as moved:
                loc = f"{API}/repos/{moved.full}" + "".join("/" + urllib.parse.quote(s, safe="") for s in segs[3:])
                if query:
                    loc += "?" + query
                status = st.redirect_status
                phrase = "Moved Permanently" if status == 301 else "Temporary Redirect"
                return status, f'<a href="{loc}">{phrase}</a>.\n\n', {"Location": loc}

    def page(self, rows, params):
        page, size = forge_fake.page_params(params, 30, self.state.max_limit, "limit")
        headers = {"Access-Control-Expose-Headers": "Link, X-Total-Count", "X-Total-Count": str(len(rows))}
        if not self.state.total:
            del headers["X-Total-Count"]
        if len(rows) > size and self.state.link:
            link = forge_fake.link_header(self.state.base(), self.path.split("?", 1)[0], params, page, size,
                                          len(rows), "limit")
            headers["Link"] = link.replace(", <", ",<")
        return 200, rows[(page - 1) * size:page * size], headers

    def need_login(self, login):
        if login is None:
            raise refused(self.state, "token is required", 401)

    def dispatch_api(self, segs, params, login):
        st = self.state
        m = self.command
        if segs == ["version"] and m == "GET":
            return 200, {"version": "1.22.3"}, {}
        if segs == ["user"] and m == "GET":
            self.need_login(login)
            return 200, st.user_entity(login), {}
        if segs == ["user", "repos"] and m == "GET":
            self.need_login(login)
            rows = [r for r in st.repos.values() if self.explicit(r, login)]
            rows.sort(key=lambda r: r["id"])
            status, chunk, headers = self.page(rows, params)
            return status, [st.repo_entity(r, login) for r in chunk], headers
        if segs == ["repos", "search"] and m == "GET":
            return self.search(params, login)
        if len(segs) == 2 and segs[0] == "users" and m == "GET":
            if segs[1].lower() not in st.users:
                raise not_found(st)
            return 200, st.user_entity(segs[1]), {}
        if len(segs) == 2 and segs[0] == "orgs" and m == "GET":
            org = st.orgs.get(segs[1].lower())
            if org is None:
                raise not_found(st)
            return 200, dict(st.org_owner_entity(org), name=org["username"], description="", website="",
                             location="", repo_admin_change_team_access=False), {}
        if len(segs) == 3 and segs[0] == "orgs" and m == "GET":
            org = st.orgs.get(segs[1].lower())
            if org is None:
                raise not_found(st)
            if segs[2] == "repos":
                rows = [r for r in st.repos.values()
                        if r["owner"].lower() == org["username"].lower() and LEVELS[st.access(r, login)] > 0]
                rows.sort(key=lambda r: r["id"])
                status, chunk, headers = self.page(rows, params)
                return status, [st.repo_entity(r, login) for r in chunk], headers
            if segs[2] == "members":
                names = {m.lower(): m for t in org["teams"] for m in t["members"]}
                return self.page(sorted((st.user_entity(n) for n in names.values()), key=lambda u: u["id"]), params)
            if segs[2] == "teams":
                self.need_member(org, login)
                return self.page([st.team_entity(t) for t in sorted(org["teams"], key=lambda t: t["id"])], params)
        if len(segs) in (2, 3) and segs[0] == "teams" and m == "GET":
            team, org = self.find_team(segs[1])
            self.need_member(org, login)
            if len(segs) == 2:
                return 200, st.team_entity(team), {}
            if segs[2] == "members":
                return self.page(sorted((st.user_entity(n) for n in team["members"]), key=lambda u: u["id"]), params)
            if segs[2] == "repos":
                rows = [r for r in st.repos.values() if r["owner"].lower() == org["username"].lower()
                        and (team["includes_all_repositories"] or r["name"].lower() in team["repos"])]
                rows.sort(key=lambda r: r["id"])
                status, chunk, headers = self.page(rows, params)
                return status, [st.repo_entity(r, login) for r in chunk], headers
        if len(segs) >= 3 and segs[0] == "repos":
            r = st.find_repo(segs[1], segs[2], login)
            return self.repo_route(r, segs[3:], params, login)
        raise not_found(st)

    def search(self, params, login):
        """Every repository the caller can see, as /repos/search answers: wrapped in {"ok", "data"}."""
        st = self.state
        q = params.get("q", [""])[-1].lower()
        rows = [r for r in st.repos.values() if LEVELS[st.access(r, login)] > 0 and q in r["name"].lower()]
        uid = params.get("uid", [""])[-1]
        if uid:
            user = next((u for u in st.users.values() if str(u["id"]) == uid), None)
            if user is None:
                raise ApiError(422, st.error_body(422, "user does not exist"))
            exclusive = params.get("exclusive", ["false"])[-1] == "true"
            rows = [r for r in rows if r["owner"].lower() == user["login"].lower()
                    or (not exclusive and self.explicit(r, user["login"]))]
        if params.get("sort", ["alpha"])[-1] == "id":
            rows.sort(key=lambda r: r["id"])
        else:
            rows.sort(key=lambda r: (r["name"].lower(), r["id"]))
        status, chunk, headers = self.page(rows, params)
        return status, {"ok": True, "data": [st.repo_entity(r, login) for r in chunk]}, headers

    def explicit(self, r, login):
        """Repositories /user/repos lists: owned, collaborations and those reached through teams."""
        st = self.state
        low = login.lower()
        if r["owner"].lower() == low or low in (u.lower() for u in r["collaborators"]):
            return True
        org = st.orgs.get(r["owner"].lower())
        return org is not None and any(
            low in (m.lower() for m in t["members"])
            and (t["permission"] == "owner" or t["includes_all_repositories"] or r["name"].lower() in t["repos"])
            for t in org["teams"])

    def find_team(self, raw_id):
        st = self.state
        for org in st.orgs.values():
            for t in org["teams"]:
                if str(t["id"]) == raw_id:
                    return t, org
        raise not_found(st)

    def need_member(self, org, login):
        self.need_login(login)
        st = self.state
        if not st.is_member(org, login) and not st.users[login.lower()].get("is_admin"):
            raise refused(st, "Must be an organization member")

    def repo_route(self, r, rest, params, login):
        st = self.state
        m = self.command
        level = LEVELS[st.access(r, login)]
        if not rest:
            if m == "GET":
                return 200, st.repo_entity(r, login), {}
            if m == "PATCH":
                self.need_login(login)
                if level < LEVELS["admin"]:
                    raise refused(st, ADMIN_TEXT)
                try:
                    body = json.loads(self.body.decode() or "{}")
                    if not isinstance(body, dict) or ("archived" in body and not isinstance(body["archived"], bool)):
                        raise ValueError
                except ValueError:
                    raise ApiError(422, {"message": "[]: json: cannot unmarshal into Go value of type "
                                                    "structs.EditRepoOption", "url": st.base() + "/api/swagger"})
                if "archived" in body and body["archived"] != r["archived"]:
                    r["archived"] = body["archived"]
                    r["archived_at"] = now_stamp() if r["archived"] else "1970-01-01T00:00:00Z"
                for k in ("description", "default_branch"):
                    if k in body:
                        r[k] = body[k]
                r["updated_at"] = now_stamp()
                st.mark_archived(r)
                return 200, st.repo_entity(r, login), {}
        elif m != "GET":
            pass
        elif rest == ["collaborators"]:
            self.need_login(login)
            rows = sorted((st.user_entity(u) for u in r["collaborators"]), key=lambda u: u["id"])
            return self.page(rows, params)
        elif len(rest) == 3 and rest[0] == "collaborators" and rest[2] == "permission":
            self.need_login(login)
            who = rest[1]
            if (who.lower() != login.lower() and level < LEVELS["admin"]
                    and not st.users[login.lower()].get("is_admin")):
                raise refused(st, "Only admins can query all permissions, repo admins can query all repo "
                                  "permissions, collaborators can query only their own")
            if who.lower() not in st.users:
                raise not_found(st)
            perm = st.access(r, who)
            return 200, {"permission": perm, "role_name": perm, "user": st.user_entity(who)}, {}
        elif rest == ["teams"]:
            org = st.orgs.get(r["owner"].lower())
            teams = [] if org is None else [t for t in sorted(org["teams"], key=lambda t: t["id"])
                                            if t["includes_all_repositories"] or t["permission"] == "owner"
                                            or r["name"].lower() in t["repos"]]
            return 200, [st.team_entity(t) for t in teams], {}
        elif rest == ["hooks"]:
            if level < LEVELS["admin"]:
                raise refused(st, ADMIN_TEXT)
            return self.page([st.hook_entity(h) for h in r["hooks"]], params)
        elif rest == ["branch_protections"]:
            if level < LEVELS["admin"]:
                raise refused(st, ADMIN_TEXT)
            return 200, [st.protection_entity(b) for b in r["branch_protections"]], {}
        raise not_found(st)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Gitea REST API v1 stand-in for tests")
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--http-url-template", help="clone_url; {base} {path} {owner} {name} {port}")
    ap.add_argument("--ssh-url-template", help="ssh_url; the same fields")
    ap.add_argument("--git-root", help="where the repositories are (<owner>/<name>.git)")
    ap.add_argument("--max-limit", type=int, default=50, help="the instance's MAX_RESPONSE_ITEMS")
    ap.add_argument("--no-link", action="store_true", help="lists carry X-Total-Count only, as some Gitea "
                                                             "endpoints do")
    ap.add_argument("--delay-ms", type=int, default=0, help="hold every API answer this long (WAN latency)")
    args = ap.parse_args(argv)
    forge_fake.run(args, Handler, State)


if __name__ == "__main__":
    main()
