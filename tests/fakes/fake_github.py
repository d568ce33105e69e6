#!/usr/bin/env python3
"""A stand-in for GitHub's REST API (the read side a migration needs, and archiving), for tests
on 127.0.0.1. Written from GitHub's public REST documentation.

Start:
    python3 tests/fakes/fake_github.py --fixture FILE.json --token TOKEN
        [--host 127.0.0.1] [--port 0] [--http-url-template T] [--ssh-url-template T]
        [--git-root DIR] [--delay-ms N] [--rate-limit N] [--rate-window SECONDS]

Once it listens it prints one line, {"port": N}, and runs until SIGTERM. Plain HTTP. Every route
answers at the root (as api.github.com) and under /api/v3 (as an Enterprise Server); Link and
Location addresses keep the prefix the request used.

Routes (GET unless said):
    /user   /user/repos (type | visibility+affiliation, sort, direction)   /rate_limit (free)
    /users/{login}   /orgs/{org}   /repos/{o}/{r}/collaborators/{user}/permission
    /orgs/{org}/repos (type, sort, direction)   /orgs/{org}/members (role)   /orgs/{org}/teams
    /orgs/{org}/teams/{slug}/members            /orgs/{org}/teams/{slug}/repos
    /repos/{owner}/{repo}   PATCH /repos/{owner}/{repo} {"archived": bool, "description": ...}
    /repos/{o}/{r}/collaborators (affiliation=outside|direct|all)   /repos/{o}/{r}/teams
    /repos/{o}/{r}/hooks    /repos/{o}/{r}/branches (protected=true)
    /repos/{o}/{r}/branches/{branch}/protection
    /repositories/{id}[/...] the same as /repos/{owner}/{repo}[/...]

Behaviour:
- Authentication: "Authorization: Bearer T" or "token T". An unknown token: 401 Bad credentials.
  No token: anonymous (public repositories only; /user and /user/repos answer 401 "Requires
  authentication"). The --token belongs to the fixture's "token_user".
- Rights: the caller's permission on a repository is the highest of: owner of a personal
  repository or organisation admin (admin), direct collaborator, team access, the
  organisation's base permission for members. A repository the caller cannot see is 404 Not
  Found. Hooks, branch protection and PATCH need admin: 403 "Must have admin rights to
  Repository."; collaborators need push: 403 "Must have push access to view repository
  collaborators.". Error bodies: {"message", "documentation_url", "status"}.
- Paging: page (default 1) and per_page (default 30, at most 100). A Link header (next and last;
  first and prev after page 1) only when there is more than one page.
- Rate limit per token (anonymous callers share one budget of 60): "limit" requests per "window"
  seconds, the window starting with the token's first request. Every API answer carries
  x-ratelimit-limit, -remaining, -used, -reset (epoch seconds, when the window ends) and
  -resource: core. A request over the budget gets 403 (or the configured 429) with "API rate
  limit exceeded for user ID N." and x-ratelimit-remaining: 0; it is not served. /rate_limit
  is not counted. A request that arrives while the budget is spent and before the reset, or
  before a secondary limit's retry-after has passed, is marked "early": true in the request log
  and counted in GET /_control/ratelimit ("early_requests"), so a test can prove a client waited.
- A renamed or transferred repository (fixture "renamed": {"old/path": "new/path"}) answers its
  old address with 301, Location {base}/repositories/{id}[/rest][?query] and the documented body.
- PATCH archived: the repository turns read-only; with --git-root DIR the file
  DIR/<owner>/<name>.git/archived exists while archived (the test repositories' pre-receive hook
  refuses pushes then).
- Branches come from the git repository under --git-root when it exists, else from the fixture.
- Hooks show config.url, content_type, insecure_ssl and events; a secret shows as "********".

Fixture (JSON; every key optional):
{
  "token_user": "octo-admin",                  # user of --token (created if not listed)
  "tokens": {"other-token": "bob"},             # more tokens and their users
  "ratelimit": {"limit": 5000, "window": 3600, "status": 403, "anonymous_limit": 60},
  "users": [{"login": "bob", "id": 12, "name": "Bob", "email": null, "site_admin": false}],
  "orgs": [{"login": "acme", "id": 900, "default_repository_permission": "read",   # or "none"
            "members": {"alice": "admin", "bob": "member"}, "public_members": ["alice"],
            "teams": [{"slug": "core", "name": "Core", "id": 31, "description": "",
                       "members": ["bob"], "repos": {"widgets": "push"}}]}],
  "repos": [{"owner": "acme", "name": "widgets", "id": 1001, "visibility": "private",
             "default_branch": "main", "description": "...", "archived": false, "size": 120,
             "pushed_at": "2024-05-01T10:00:00Z", "branches": ["main", "dev"],
             "collaborators": {"carol": "maintain"},       # pull|triage|push|maintain|admin
             "hooks": [{"id": 5, "url": "https://ci.example/hook", "content_type": "json",
                        "events": ["push", "pull_request"], "active": true, "secret": "s"}],
             "protection": {"main": {"enforce_admins": true,
                                     "reviews": {"required_approving_review_count": 2},
                                     "restrictions": {"users": ["alice"], "teams": [], "apps": []},
                                     "allow_force_pushes": false, "allow_deletions": false}}}],
  "renamed": {"acme/old-widgets": "acme/widgets"}
}
Users named anywhere are created. "read"/"write" are taken for pull/push.

Control (see forge_fake.py for reset, seed, repo, state, fault, faults, requests, clear):
    POST /_control/seed      fixture-shaped users/orgs/repos/renamed; a known repository is replaced
    POST /_control/ratelimit {"limit": 5, "window": 2, "status": 429}   new budgets for every token
    POST /_control/ratelimit/expire  every window and secondary hold ends now (early_requests kept)
    GET  /_control/ratelimit {"limit", "window", "status", "early_requests",
                              "tokens": {login: {"used", "remaining", "reset"}}}
    fault kind "secondary": 403 (or "status") with retry-after ("retry_after", default 60) and the
    secondary-limit message; x-ratelimit-remaining stays as it is.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import subprocess
import threading
import time
import urllib.parse

import forge_fake
from forge_fake import ApiError

PREFIX = "/api/v3"
LEVELS = {"pull": 1, "triage": 2, "push": 3, "maintain": 4, "admin": 5}
ALIASES = {"read": "pull", "write": "push"}
ROLE_NAMES = {"pull": "read", "triage": "triage", "push": "write", "maintain": "maintain", "admin": "admin"}
DOCS = "https://docs.github.com/rest"
BASE_TIME = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


def perm_name(p):
    p = ALIASES.get(p, p)
    if p not in LEVELS:
        raise ValueError(f"unknown permission {p!r}")
    return p


def stamp(hours):
    return (BASE_TIME + datetime.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%SZ")


def now_stamp():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def error(status, message, doc=DOCS):
    return ApiError(status, {"message": message, "documentation_url": doc, "status": str(status)})


def not_found():
    return error(404, "Not Found", DOCS + "/repos/repos#get-a-repository")


def need_admin():
    return error(403, "Must have admin rights to Repository.")


class Moved(Exception):
    def __init__(self, repo_id):
        super().__init__(repo_id)
        self.repo_id = repo_id


class State:
    def __init__(self, fixture, args, port):
        self.lock = threading.RLock()
        self.port = port
        self.git_root = args.git_root
        self.http_tpl = args.http_url_template or fixture.get("http_url_template") or "{base}/{path}.git"
        self.ssh_tpl = args.ssh_url_template or fixture.get("ssh_url_template") or "git@127.0.0.1:{path}.git"
        rl = fixture.get("ratelimit", {})
        self.rate = {"limit": int(args.rate_limit or rl.get("limit", 5000)),
                     "window": float(args.rate_window or rl.get("window", 3600)),
                     "status": int(rl.get("status", 403)),
                     "anonymous_limit": int(rl.get("anonymous_limit", 60))}
        self.budgets = {}  # token user login (or "") -> {"end", "used", "hold_until"}
        self.early_requests = 0
        self.users = {}
        self.orgs = {}
        self.repos = {}  # lower full name -> repo
        self.renamed = {}
        self._next_id = 100
        self.token_user = fixture.get("token_user", "octo-admin")
        self.tokens = {args.token: self.token_user}
        self.seed(fixture)
        self.ensure_user(self.token_user)
        for tok, login in fixture.get("tokens", {}).items():
            self.ensure_user(login)
            self.tokens[tok] = login

    # -- building -------------------------------------------------------------------------------

    def new_id(self):
        self._next_id += 1
        return self._next_id

    def ensure_user(self, login):
        key = login.lower()
        if key not in self.users:
            self.users[key] = {"login": login, "id": self.new_id(), "name": login, "email": None,
                               "site_admin": False}
        return self.users[key]

    def seed(self, data):
        for u in data.get("users", []):
            self.ensure_user(u["login"]).update(u)
        for o in data.get("orgs", []):
            org = self.orgs.setdefault(o["login"].lower(), {"login": o["login"], "id": o.get("id") or self.new_id(),
                                                           "members": {}, "teams": [], "public_members": [],
                                                           "default_repository_permission": "read",
                                                           "description": None})
            for k in ("id", "description", "default_repository_permission", "public_members"):
                if k in o:
                    org[k] = o[k]
            org["members"].update(o.get("members", {}))
            for login in list(org["members"]) + org["public_members"]:
                self.ensure_user(login)
            for t in o.get("teams", []):
                team = {"id": t.get("id") or self.new_id(), "slug": t["slug"], "name": t.get("name", t["slug"]),
                        "description": t.get("description", ""), "members": list(t.get("members", [])),
                        "repos": {k.lower(): perm_name(v) for k, v in t.get("repos", {}).items()}}
                for login in team["members"]:
                    self.ensure_user(login)
                org["teams"] = [x for x in org["teams"] if x["slug"] != team["slug"]] + [team]
        for r in data.get("repos", []):
            self.add_repo(r)
        self.renamed.update({k.lower(): v for k, v in data.get("renamed", {}).items()})

    def add_repo(self, spec):
        r = {"id": spec.get("id") or self.new_id(), "owner": spec["owner"], "name": spec["name"],
             "visibility": spec.get("visibility", "private" if spec.get("private", True) else "public"),
             "default_branch": spec.get("default_branch", "main"), "description": spec.get("description"),
             "archived": bool(spec.get("archived", False)), "size": int(spec.get("size", 0)),
             "collaborators": {k: perm_name(v) for k, v in spec.get("collaborators", {}).items()},
             "hooks": list(spec.get("hooks", [])), "protection": dict(spec.get("protection", {})),
             "branches": spec.get("branches")}
        n = r["id"] % 1000
        r["created_at"] = spec.get("created_at", stamp(n))
        r["pushed_at"] = spec.get("pushed_at", stamp(n + 24))
        r["updated_at"] = spec.get("updated_at", r["pushed_at"])
        if spec["owner"].lower() not in self.orgs:
            self.ensure_user(spec["owner"])
        for login in r["collaborators"]:
            self.ensure_user(login)
        for i, h in enumerate(r["hooks"]):
            h.setdefault("id", r["id"] * 100 + i + 1)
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
        d = self.git_dir(r)
        marker = os.path.join(d, "archived")
        if r["archived"] and os.path.isdir(d):
            open(marker, "w").close()
        elif os.path.exists(marker):
            os.remove(marker)

    def git_dir(self, r):
        return os.path.join(self.git_root, r["owner"], r["name"] + ".git") if self.git_root else None

    def dump(self):
        return {"users": list(self.users.values()), "orgs": list(self.orgs.values()),
                "repos": list(self.repos.values()), "renamed": self.renamed}

    # -- shared with forge_fake -------------------------------------------------------------------

    def strip_prefix(self, path):
        return path[len(PREFIX):] if path == PREFIX or path.startswith(PREFIX + "/") else path

    def error_body(self, status, message):
        return {"message": message, "documentation_url": DOCS, "status": str(status)}

    def is_listing(self, plain):
        segs = plain.strip("/").split("/")
        if segs[0] in ("repos", "repositories"):
            rest = segs[3:] if segs[0] == "repos" else segs[2:]
            return bool(rest) and rest[-1] != "protection"
        return segs not in (["user"], ["rate_limit"])

    # -- rights ---------------------------------------------------------------------------------

    def org_of(self, r):
        return self.orgs.get(r["owner"].lower())

    def access(self, r, login):
        """The caller's permission on r, or None."""
        if login is None:
            return None
        low = login.lower()
        org = self.org_of(r)
        if org is None:
            if r["owner"].lower() == low:
                return "admin"
        elif {k.lower(): v for k, v in org["members"].items()}.get(low) == "admin":
            return "admin"
        found = []
        found += [p for u, p in r["collaborators"].items() if u.lower() == low]
        if org is not None:
            for team in org["teams"]:
                if low in (m.lower() for m in team["members"]):
                    p = team["repos"].get(r["name"].lower())
                    if p:
                        found.append(p)
            if self.is_member(org, login) and org["default_repository_permission"] != "none":
                found.append(perm_name(org["default_repository_permission"]))
        return max(found, key=LEVELS.get) if found else None

    def is_member(self, org, login):
        return login is not None and login.lower() in (m.lower() for m in org["members"])

    def can_see(self, r, login):
        if r["visibility"] == "public" or self.access(r, login):
            return True
        org = self.org_of(r)
        return r["visibility"] == "internal" and org is not None and self.is_member(org, login)

    def find_repo(self, owner, name, login):
        r = self.repos.get(f"{owner}/{name}".lower())
        if r is None:
            target = self.renamed.get(f"{owner}/{name}".lower())
            moved = self.repos.get(target.lower()) if target else None
            if moved is not None and self.can_see(moved, login):
                raise Moved(moved["id"])
            raise not_found()
        if not self.can_see(r, login):
            raise not_found()
        return r

    def repo_by_id(self, repo_id, login):
        for r in self.repos.values():
            if str(r["id"]) == repo_id and self.can_see(r, login):
                return r
        raise not_found()

    # -- shapes ---------------------------------------------------------------------------------

    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def user_entity(self, login):
        u = self.users[login.lower()]
        api = self.base()
        return {"login": u["login"], "id": u["id"], "node_id": f"U_{u['id']}",
                "avatar_url": f"{api}/avatars/{u['login']}", "url": f"{api}/users/{u['login']}",
                "html_url": f"{api}/{u['login']}", "type": "User", "site_admin": bool(u.get("site_admin"))}

    def owner_entity(self, r):
        org = self.org_of(r)
        if org is None:
            return self.user_entity(r["owner"])
        api = self.base()
        return {"login": org["login"], "id": org["id"], "node_id": f"O_{org['id']}",
                "avatar_url": f"{api}/avatars/{org['login']}", "url": f"{api}/orgs/{org['login']}",
                "html_url": f"{api}/{org['login']}", "type": "Organization", "site_admin": False}

    @staticmethod
    def permissions(p):
        level = LEVELS.get(p, 0)
        return {k: level >= v for k, v in LEVELS.items()}

    def repo_entity(self, r, login, prefix, perm=None):
        full = f"{r['owner']}/{r['name']}"
        url = f"{self.base()}{prefix}/repos/{full}"
        fill = {"base": self.base(), "path": full, "port": self.port, "owner": r["owner"], "name": r["name"]}
        out = {
            "id": r["id"], "node_id": f"R_{r['id']}", "name": r["name"], "full_name": full,
            "private": r["visibility"] != "public", "owner": self.owner_entity(r),
            "html_url": f"{self.base()}/{full}", "description": r["description"], "fork": False, "url": url,
            "hooks_url": url + "/hooks", "teams_url": url + "/teams",
            "collaborators_url": url + "/collaborators{/collaborator}",
            "branches_url": url + "/branches{/branch}",
            "git_url": f"git://127.0.0.1/{full}.git", "ssh_url": self.ssh_tpl.format(**fill),
            "clone_url": self.http_tpl.format(**fill), "svn_url": f"{self.base()}/{full}",
            "homepage": None, "size": r["size"], "stargazers_count": 0, "watchers_count": 0,
            "language": None, "has_issues": True, "has_projects": True, "has_wiki": True,
            "has_pages": False, "has_downloads": True, "forks_count": 0, "mirror_url": None,
            "archived": r["archived"], "disabled": False, "open_issues_count": 0, "license": None,
            "allow_forking": True, "is_template": False, "topics": [], "visibility": r["visibility"],
            "forks": 0, "open_issues": 0, "watchers": 0, "default_branch": r["default_branch"],
            "pushed_at": r["pushed_at"], "created_at": r["created_at"], "updated_at": r["updated_at"],
        }
        if perm is None and login is not None:
            perm = self.access(r, login) or ("pull" if self.can_see(r, login) else None)
        if perm is not None:
            out["permissions"] = self.permissions(perm)
        return out

    def team_entity(self, org, team, prefix, perm=None):
        url = f"{self.base()}{prefix}/organizations/{org['id']}/team/{team['id']}"
        return {"id": team["id"], "node_id": f"T_{team['id']}", "url": url,
                "html_url": f"{self.base()}/orgs/{org['login']}/teams/{team['slug']}",
                "name": team["name"], "slug": team["slug"], "description": team["description"],
                "privacy": "closed", "notification_setting": "notifications_enabled",
                "permission": perm or "pull", "members_url": url + "/members{/member}",
                "repositories_url": url + "/repos", "parent": None}

    def branch_names(self, r):
        d = self.git_dir(r)
        if d and os.path.isdir(d):
            out = subprocess.run(["git", "--git-dir", d, "for-each-ref", "--format=%(refname:short) %(objectname)",
                                  "refs/heads/"], capture_output=True, text=True).stdout
            return [tuple(line.split(" ", 1)) for line in out.splitlines() if line]
        names = r["branches"] or sorted({r["default_branch"], *r["protection"]})
        return [(n, hashlib.sha1(f"{r['id']}/{n}".encode()).hexdigest()) for n in names]


class Handler(forge_fake.BaseHandler):
    server_version = "github.com"

    def common_headers(self):
        return dict(getattr(self, "rl_headers", {}))

    def own_fault(self, f, plain):
        if f["kind"] != "secondary":
            return False
        retry = int(f.get("retry_after", 60))
        key = self.caller_key()
        st = self.state
        with st.lock:
            if key is not None:
                self.charge(key, count=False)
                st.budgets[key]["hold_until"] = time.time() + retry
        self.send(int(f.get("status", 403)),
                  {"message": "You have exceeded a secondary rate limit. Please wait a few minutes before you "
                              "try again.",
                   "documentation_url": DOCS + "/overview/rate-limits-for-the-rest-api#about-secondary-rate-limits",
                   "status": str(f.get("status", 403))},
                  {**self.rl_headers, "retry-after": str(retry)})
        return True

    def extra_control(self, key, data):
        st = self.state
        if key == ("POST", "ratelimit"):
            with st.lock:
                for k in ("limit", "status", "anonymous_limit"):
                    if k in data:
                        st.rate[k] = int(data[k])
                if "window" in data:
                    st.rate["window"] = float(data["window"])
                st.budgets.clear()
                st.early_requests = 0
            return True
        if key == ("POST", "ratelimit/expire"):
            # As if every window and secondary hold had run out now: a test's clock moves on
            # without waiting, and the count of early requests stays.
            with st.lock:
                for b in st.budgets.values():
                    b["end"] = min(b["end"], time.time())
                    b["hold_until"] = 0.0
            return True
        if key == ("GET", "ratelimit"):
            with st.lock:
                out = dict(st.rate, early_requests=st.early_requests, tokens={})
                for login, b in st.budgets.items():
                    limit = self.limit_of(login)
                    out["tokens"][login or "(anonymous)"] = {"used": b["used"], "remaining": max(0, limit - b["used"]),
                                                             "reset": b["end"]}
            self._answered = True
            self.send(200, out)
            return True
        return False

    # -- callers and budgets ----------------------------------------------------------------------

    def token(self):
        auth = self.headers.get("Authorization", "")
        scheme, _, value = auth.partition(" ")
        if scheme.lower() in ("bearer", "token") and value.strip():
            return value.strip()
        return None

    def caller_key(self):
        tok = self.token()
        if tok is None:
            return ""
        return self.state.tokens.get(tok)

    def fresh_budget(self):
        return {"end": math.ceil(time.time() + self.state.rate["window"]), "used": 0, "hold_until": 0.0}

    def limit_of(self, key):
        return self.state.rate["anonymous_limit"] if key == "" else self.state.rate["limit"]

    def charge(self, key, count=True):
        """Counts the request against the caller's budget; raises when the budget is spent."""
        st = self.state
        now = time.time()
        b = st.budgets.get(key)
        if b is None or now >= b["end"]:
            b = st.budgets[key] = self.fresh_budget()
        limit = self.limit_of(key)
        spent = b["used"] >= limit
        if spent or now < b["hold_until"]:
            self.entry["early"] = True
            st.early_requests += 1
        if count and not spent:
            b["used"] += 1
        self.rl_headers = {"x-ratelimit-limit": str(limit), "x-ratelimit-remaining": str(max(0, limit - b["used"])),
                           "x-ratelimit-used": str(b["used"]), "x-ratelimit-reset": str(b["end"]),
                           "x-ratelimit-resource": "core"}
        if count and spent:
            uid = st.users[key.lower()]["id"] if key else None
            text = f"API rate limit exceeded for user ID {uid}." if uid else "API rate limit exceeded for 127.0.0.1."
            raise error(st.rate["status"], text, DOCS + "/overview/rate-limits-for-the-rest-api")

    # -- routing --------------------------------------------------------------------------------

    def route(self, raw_path, query):
        self.rl_headers = {}
        st = self.state
        plain = st.strip_prefix(raw_path)
        self.prefix = raw_path[:len(raw_path) - len(plain)]
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        segs = [urllib.parse.unquote(s) for s in plain.strip("/").split("/")]
        with st.lock:
            tok = self.token()
            login = None
            if tok is not None:
                login = st.tokens.get(tok)
                if login is None:
                    self.charge("", count=False)
                    raise error(401, "Bad credentials")
            key = login or ""
            if segs == ["rate_limit"] and self.command == "GET":
                self.charge(key, count=False)
                return 200, self.rate_limit_body(), {}
            self.charge(key)
            try:
                return self.dispatch_api(segs, params, login)
            except Moved as moved:
                rest = segs[3:] if segs[0] == "repos" else segs[2:]
                loc = f"{st.base()}{self.prefix}/repositories/{moved.repo_id}"
                loc += "".join("/" + urllib.parse.quote(s, safe="") for s in rest)
                if query:
                    loc += "?" + query
                return 301, {"message": "Moved Permanently", "url": loc,
                             "documentation_url": DOCS + "/repos/repos#get-a-repository"}, {"Location": loc}

    def rate_limit_body(self):
        h = self.rl_headers
        core = {"limit": int(h["x-ratelimit-limit"]), "remaining": int(h["x-ratelimit-remaining"]),
                "reset": int(h["x-ratelimit-reset"]), "used": int(h["x-ratelimit-used"]), "resource": "core"}
        return {"resources": {"core": core}, "rate": core}

    def dispatch_api(self, segs, params, login):
        st = self.state
        m = self.command
        if segs == ["user"] and m == "GET":
            if login is None:
                raise error(401, "Requires authentication")
            u = st.users[login.lower()]
            return 200, dict(st.user_entity(login), name=u.get("name"), email=u.get("email"),
                             created_at=stamp(0), updated_at=stamp(1)), {}
        if segs == ["user", "repos"] and m == "GET":
            return self.user_repos(params, login)
        if len(segs) == 2 and segs[0] == "users" and m == "GET":
            u = st.users.get(segs[1].lower())
            if u is None:
                raise error(404, "Not Found", DOCS + "/users/users#get-a-user")
            return 200, dict(st.user_entity(u["login"]), name=u.get("name"), email=u.get("email")), {}
        if len(segs) == 2 and segs[0] == "orgs" and m == "GET":
            org = st.orgs.get(segs[1].lower())
            if org is None:
                raise not_found()
            return 200, dict(st.owner_entity({"owner": org["login"]}), description=org["description"],
                             default_repository_permission=org["default_repository_permission"]), {}
        if len(segs) >= 3 and segs[0] == "orgs" and m == "GET":
            org = st.orgs.get(segs[1].lower())
            if org is None:
                raise not_found()
            return self.org_route(org, segs[2:], params, login)
        if segs[0] == "repos" and len(segs) >= 3:
            r = st.find_repo(segs[1], segs[2], login)
            return self.repo_route(r, segs[3:], params, login)
        if segs[0] == "repositories" and len(segs) >= 2:
            r = st.repo_by_id(segs[1], login)
            return self.repo_route(r, segs[2:], params, login)
        raise error(404, "Not Found")

    def page(self, rows, params):
        page, size = forge_fake.page_params(params, 30, 100, "per_page")
        chunk = rows[(page - 1) * size:page * size]
        headers = {}
        if len(rows) > size:
            headers["Link"] = forge_fake.link_header(self.state.base() + self.prefix, self.plain_path(), params,
                                                     page, size, len(rows), "per_page")
        return 200, chunk, headers

    def plain_path(self):
        return self.state.strip_prefix(self.path.split("?", 1)[0])

    def sorted_repos(self, rows, params, default_sort):
        sort = params.get("sort", [default_sort])[-1]
        field = {"created": "created_at", "updated": "updated_at", "pushed": "pushed_at"}.get(sort)
        direction = params.get("direction", ["asc" if field is None else "desc"])[-1]
        if field is None:
            rows.sort(key=lambda r: f"{r['owner']}/{r['name']}".lower(), reverse=direction == "desc")
        else:
            rows.sort(key=lambda r: (r[field], r["id"]), reverse=direction == "desc")
        return rows

    def user_repos(self, params, login):
        st = self.state
        if login is None:
            raise error(401, "Requires authentication")
        typ = params.get("type", [None])[-1]
        if typ and ("visibility" in params or "affiliation" in params):
            raise error(422, "If you specify visibility or affiliation, you cannot specify type.")
        affiliation = set(params.get("affiliation", ["owner,collaborator,organization_member"])[-1].split(","))
        visibility = params.get("visibility", ["all"])[-1]
        if typ in ("owner",):
            affiliation = {"owner"}
        elif typ == "member":
            affiliation = {"collaborator", "organization_member"}
        elif typ in ("public", "private"):
            visibility = typ
        low = login.lower()
        rows = []
        for r in st.repos.values():
            org = st.org_of(r)
            ok = False
            if "owner" in affiliation and org is None and r["owner"].lower() == low:
                ok = True
            if "collaborator" in affiliation and low in (u.lower() for u in r["collaborators"]):
                ok = True
            if "organization_member" in affiliation and org is not None and st.access(r, login):
                ok = True
            if not ok:
                continue
            if visibility == "public" and r["visibility"] != "public":
                continue
            if visibility == "private" and r["visibility"] == "public":
                continue
            rows.append(r)
        rows = self.sorted_repos(rows, params, "full_name")
        status, chunk, headers = self.page(rows, params)
        return status, [st.repo_entity(r, login, self.prefix) for r in chunk], headers

    def org_route(self, org, rest, params, login):
        st = self.state
        if rest == ["repos"]:
            typ = params.get("type", ["all"])[-1]
            rows = [r for r in st.repos.values() if r["owner"].lower() == org["login"].lower() and st.can_see(r, login)]
            if typ == "public":
                rows = [r for r in rows if r["visibility"] == "public"]
            elif typ == "private":
                rows = [r for r in rows if r["visibility"] != "public"]
            elif typ == "member":
                rows = [r for r in rows if st.access(r, login)]
            rows = self.sorted_repos(rows, params, "created")
            status, chunk, headers = self.page(rows, params)
            return status, [st.repo_entity(r, login, self.prefix) for r in chunk], headers
        if rest == ["members"]:
            role = params.get("role", ["all"])[-1]
            if st.is_member(org, login):
                names = [u for u, rl in org["members"].items() if role == "all" or rl == role]
            else:
                names = [u for u in org["public_members"] if role == "all" or org["members"].get(u) == role]
            rows = sorted((st.user_entity(u) for u in names), key=lambda u: u["id"])
            return self.page(rows, params)
        if not st.is_member(org, login):
            raise error(403, "You must be a member of this organization to view its teams.")
        if rest == ["teams"]:
            return self.page([st.team_entity(org, t, self.prefix) for t in org["teams"]], params)
        if len(rest) == 3 and rest[0] == "teams":
            team = next((t for t in org["teams"] if t["slug"] == rest[1]), None)
            if team is None:
                raise not_found()
            if rest[2] == "members":
                rows = sorted((st.user_entity(u) for u in team["members"]), key=lambda u: u["id"])
                return self.page(rows, params)
            if rest[2] == "repos":
                rows = [r for r in st.repos.values()
                        if r["owner"].lower() == org["login"].lower() and r["name"].lower() in team["repos"]]
                rows.sort(key=lambda r: r["id"])
                status, chunk, headers = self.page(rows, params)
                out = []
                for r in chunk:
                    perm = team["repos"][r["name"].lower()]
                    out.append(dict(st.repo_entity(r, login, self.prefix, perm), role_name=ROLE_NAMES[perm]))
                return status, out, headers
        raise error(404, "Not Found")

    def repo_route(self, r, rest, params, login):
        st = self.state
        m = self.command
        perm = st.access(r, login)
        level = LEVELS.get(perm, 0)
        if not rest:
            if m == "GET":
                return 200, self.full_repo(r, login), {}
            if m == "PATCH":
                return self.patch_repo(r, login, level)
        elif m != "GET":
            pass
        elif rest == ["collaborators"]:
            if level < LEVELS["push"]:
                raise error(403, "Must have push access to view repository collaborators.")
            return self.page(self.collaborators(r, params.get("affiliation", ["all"])[-1]), params)
        elif len(rest) == 3 and rest[0] == "collaborators" and rest[2] == "permission":
            if level < LEVELS["push"]:
                raise error(403, "Must have push access to view collaborator permission.")
            who = st.users.get(rest[1].lower())
            if who is None:
                raise error(404, "Not Found")
            p = st.access(r, who["login"]) or ("pull" if r["visibility"] == "public" else None)
            # "permission" keeps the four classic values; role_name tells the exact role.
            classic = {"admin": "admin", "maintain": "write", "push": "write", "triage": "read", "pull": "read"}
            role = ROLE_NAMES.get(p, "none")
            user = dict(st.user_entity(who["login"]), permissions=st.permissions(p), role_name=role)
            return 200, {"permission": classic.get(p, "none"), "role_name": role, "user": user}, {}
        elif rest == ["teams"]:
            org = st.org_of(r)
            teams = [] if org is None else [t for t in org["teams"] if r["name"].lower() in t["repos"]]
            rows = [st.team_entity(org, t, self.prefix, t["repos"][r["name"].lower()]) for t in teams]
            return self.page(rows, params)
        elif rest == ["hooks"]:
            if level < LEVELS["admin"]:
                raise need_admin()
            return self.page([self.hook_entity(r, h) for h in r["hooks"]], params)
        elif rest == ["branches"]:
            only = params.get("protected", [""])[-1].lower()
            rows = []
            for name, sha in st.branch_names(r):
                protected = name in r["protection"]
                if only in ("true", "1") and not protected or only in ("false", "0") and protected:
                    continue
                url = f"{st.base()}{self.prefix}/repos/{r['owner']}/{r['name']}/branches/{name}"
                rows.append({"name": name, "commit": {"sha": sha, "url": f"{url}/commits/{sha}"},
                             "protected": protected, "protection_url": url + "/protection"})
            return self.page(rows, params)
        elif len(rest) >= 3 and rest[0] == "branches" and rest[-1] == "protection":
            if level < LEVELS["admin"]:
                raise need_admin()
            name = "/".join(rest[1:-1])
            if name not in (n for n, _ in st.branch_names(r)) and name not in r["protection"]:
                raise error(404, "Branch not found", DOCS + "/branches/branch-protection#get-branch-protection")
            spec = r["protection"].get(name)
            if spec is None:
                raise error(404, "Branch not protected", DOCS + "/branches/branch-protection#get-branch-protection")
            return 200, self.protection_entity(r, name, spec), {}
        raise error(404, "Not Found")

    def full_repo(self, r, login):
        st = self.state
        out = st.repo_entity(r, login, self.prefix)
        org = st.org_of(r)
        if org is not None:
            out["organization"] = out["owner"]
        out.update(network_count=0, subscribers_count=0)
        return out

    def patch_repo(self, r, login, level):
        st = self.state
        if level < LEVELS["admin"]:
            raise need_admin()
        try:
            body = json.loads(self.body.decode() or "{}")
            if not isinstance(body, dict):
                raise ValueError
        except ValueError:
            raise error(400, "Problems parsing JSON")
        if "archived" in body and not isinstance(body["archived"], bool):
            raise error(422, f"Invalid request.\n\nFor 'properties/archived', {body['archived']!r} is not a boolean.")
        if r["archived"] and body.get("archived") is not False and set(body) - {"archived"}:
            raise error(403, "Repository was archived so is read-only.")
        for k in ("archived", "description", "default_branch"):
            if k in body:
                r[k] = body[k]
        r["updated_at"] = now_stamp()
        st.mark_archived(r)
        return 200, self.full_repo(r, login), {}

    def collaborators(self, r, affiliation):
        st = self.state
        org = st.org_of(r)
        found = {}

        def offer(login, perm):
            low = login.lower()
            if low not in found or LEVELS[perm] > LEVELS[found[low]]:
                found[low] = perm

        for login, perm in r["collaborators"].items():
            if affiliation == "outside" and org is not None and st.is_member(org, login):
                continue
            offer(login, perm)
        if affiliation == "all":
            if org is None:
                offer(r["owner"], "admin")
            else:
                for login in org["members"]:
                    p = st.access(r, login)
                    if p:
                        offer(login, p)
        rows = []
        for low, perm in found.items():
            rows.append(dict(st.user_entity(low), permissions=st.permissions(perm), role_name=ROLE_NAMES[perm]))
        return sorted(rows, key=lambda u: u["id"])

    def hook_entity(self, r, h):
        st = self.state
        url = f"{st.base()}{self.prefix}/repos/{r['owner']}/{r['name']}/hooks/{h['id']}"
        config = {"content_type": h.get("content_type", "form"), "insecure_ssl": str(h.get("insecure_ssl", "0")),
                  "url": h["url"]}
        if h.get("secret"):
            config["secret"] = "********"
        return {"type": "Repository", "id": h["id"], "name": "web", "active": h.get("active", True),
                "events": list(h.get("events", ["push"])), "config": config,
                "updated_at": stamp(48), "created_at": stamp(47), "url": url, "test_url": url + "/test",
                "ping_url": url + "/pings", "deliveries_url": url + "/deliveries",
                "last_response": {"code": None, "status": "unused", "message": None}}

    def protection_entity(self, r, name, spec):
        st = self.state
        url = f"{st.base()}{self.prefix}/repos/{r['owner']}/{r['name']}/branches/{name}/protection"
        out = {"url": url}
        if spec.get("required_status_checks"):
            out["required_status_checks"] = {"url": url + "/required_status_checks", "strict": True,
                                             "contexts": list(spec["required_status_checks"]), "checks": []}
        reviews = spec.get("reviews")
        if reviews is not None:
            out["required_pull_request_reviews"] = {
                "url": url + "/required_pull_request_reviews",
                "dismiss_stale_reviews": bool(reviews.get("dismiss_stale_reviews", False)),
                "require_code_owner_reviews": bool(reviews.get("require_code_owner_reviews", False)),
                "required_approving_review_count": int(reviews.get("required_approving_review_count", 1)),
                "require_last_push_approval": bool(reviews.get("require_last_push_approval", False))}
        restrictions = spec.get("restrictions")
        if restrictions is not None:
            org = st.org_of(r)
            teams = [t for t in (org["teams"] if org else []) if t["slug"] in restrictions.get("teams", [])]
            out["restrictions"] = {
                "url": url + "/restrictions", "users_url": url + "/restrictions/users",
                "teams_url": url + "/restrictions/teams", "apps_url": url + "/restrictions/apps",
                "users": [st.user_entity(u) for u in restrictions.get("users", [])],
                "teams": [st.team_entity(org, t, self.prefix) for t in teams],
                "apps": [{"slug": a, "name": a} for a in restrictions.get("apps", [])]}
        out["enforce_admins"] = {"url": url + "/enforce_admins", "enabled": bool(spec.get("enforce_admins", False))}
        for k in ("required_linear_history", "allow_force_pushes", "allow_deletions", "block_creations",
                  "required_conversation_resolution", "lock_branch", "allow_fork_syncing"):
            out[k] = {"enabled": bool(spec.get(k, False))}
        out["required_signatures"] = {"url": url + "/required_signatures",
                                      "enabled": bool(spec.get("required_signatures", False))}
        return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="GitHub REST API stand-in for tests")
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--http-url-template", help="clone_url; {base} {path} {owner} {name} {port}")
    ap.add_argument("--ssh-url-template", help="ssh_url; the same fields")
    ap.add_argument("--git-root", help="where the repositories are (<owner>/<name>.git)")
    ap.add_argument("--rate-limit", type=int, help="requests per window and token (fixture: ratelimit.limit)")
    ap.add_argument("--rate-window", type=float, help="seconds (fixture: ratelimit.window)")
    ap.add_argument("--delay-ms", type=int, default=0, help="hold every API answer this long (WAN latency)")
    args = ap.parse_args(argv)
    forge_fake.run(args, Handler, State, forge_fake.FAULT_KINDS | {"secondary"})


if __name__ == "__main__":
    main()
