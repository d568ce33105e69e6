#!/usr/bin/env python3
"""Stand-in for the Pelmar management API: HTTPS, both signature schemes checked on every request.

Usage:

    fake_pelmar.py --cert server.pem --key server-key.pem [--host 127.0.0.1] [--port 0]
                   --access-key AK --secret-key SK --repo-root DIR
                   --http-url-template https://127.0.0.1:8443/git/{path}.git
                   --ssh-url-template ssh://git@127.0.0.1:2222/{path}.git
                   --org ID:NAMESPACE_ID:PATH [--org ...] [--state FILE]

Once listening it prints one JSON line {"port": N} on stdout and serves until SIGTERM.
{path} in the templates is the repository's path with namespace (organisation path, "/",
repository path), e.g. acme/group/repo.

Routes (one port serves both families)

  Signed with "QRN3-HMAC-SHA256" (x-qrn-* headers, version 2021-06-25):
    GET  /api/organization/{orgId}                 GetPelmarOrganization
    POST /repository/create                        CreateRepository
    GET  /repository/get                           GetRepository
    POST /repository/{id}/members                  AddRepositoryMember
    POST /repository/{id}/webhooks/create          AddWebhook
  Signed with "qrn AK:SIG" HMAC-SHA1 (Date, Content-MD5, version 2020-04-14):
    POST /api/v3/projects/{id}/remove              RemoveProject
    POST /api/v4/projects/{id}/repository/protect_branches   AddProjectProtectBranch
    PUT  /api/v3/projects/{id}                     UpdateProject
    POST /api/v4/projects/{id}/merge_requests      CreateProjectMergeRequest

Every signed request is checked from the bytes received: the signature (recomputed by the
server), the access key id, the payload hash (x-qrn-content-sha256) or Content-MD5, the date
(x-qrn-date or Date, refused when more than 15 minutes off the server clock), the action and
version headers and, for the first family, that the nonce was not used before (and has the
32-hex-digit form with the version and variant bits set).

Refusals of the first family are 4xx JSON {"code", "message", "requestId", "success": false,
"errorCode", "errorMessage"}; a signature mismatch is 403 "SignatureDoesNotMatch" whose message
ends in "server string to sign is:" and the server's string to sign (the body also carries
"canonicalRequest" to help debugging). Refusals of the second family are 4xx JSON {"Code",
"Message", "RequestId", "HostId", "Recommend"}; a mismatch is 400 "SignatureDoesNotMatch" whose
Message ends in "server string to sign is:" immediately followed by the server's string to sign,
byte for byte.

Business answers use the envelope {"requestId", "success", "errorCode", "errorMessage", ...}:
  - unknown organisation or repository (or one of another organisation): HTTP 404 with the
    envelope plus "code"/"message" (first family) or "Code"/"Message" (second family);
  - a refused operation (path taken, missing parent without createParentPath, unknown branch,
    bad level, unknown user when the organisation has a user list): HTTP 200, "success": false;
  - malformed parameters (missing query value, body member of the wrong JSON type): HTTP 400.
RemoveProject answers {"success": true, "result": {"result": true}}.

State: organisations (id, namespaceId, path, optional user list), groups, repositories (id,
path with namespace, visibility, description, import URL, default branch, members by level,
webhooks, protected branches, merge requests). CreateRepository runs `git init --bare` at
REPO_ROOT/{path}.git; RemoveProject deletes that directory; UpdateProject moves HEAD of the bare
repository to the branch (refused when the branch does not exist).

Control interface (same port, no signature):
  GET  /_control/state            JSON dump: orgs, groups, repos (with live "head" and "refs"
                                  read from the bare repositories), connections, handshakes,
                                  handshake_failures, requests (count), clock_offset, faults
  GET  /_control/requests[?action=A] the request log (optionally of one action): [{method, path, query, params, headers
                                  [[name, value], ...], body, action, layer, status, code,
                                  server_string_to_sign, connection_request}, ...] (control
                                  requests not logged; connection_request counts the requests
                                  on that connection, 1 for the first)
  POST /_control/clear-requests   empty the log
  POST /_control/fault            {"action": ACTION, "count": N (default 1, -1 = until reset),
                                   "status": 500, "body": "json"|"xml"|"html"|"empty",
                                   "raw": "text", "content_type": "...",
                                   "code": "...", "message": "...",
                                   "success_false": true, "drop_member": "repository" (dotted
                                   paths such as "result.namespaceId" work),
                                   "delay": seconds, "drop_connection": true, "hang": true,
                                   "drop_after": true, "retry_after": "2", "reused_only": true}
                                  A fault is applied after the signature check, to the next
                                  COUNT requests of ACTION, in the order given:
                                  delay, then hang (keep the connection open and never answer,
                                  until the client closes it; logged at once with status
                                  "hung"), then drop_connection (close without answer), then
                                  status/body/raw (answer without doing anything; retry_after
                                  adds a Retry-After header), then success_false (answer
                                  "success": false, nothing done), then drop_member (do the
                                  work, remove the member from the answer), then drop_after (do
                                  the work, then close without answer; logged "dropped").
                                  reused_only: the fault applies only to requests that arrive
                                  on a kept-alive connection which already carried a request.
                                  "body" alone implies status 500; "status" alone sends the
                                  layer's usual JSON error body.
  POST /_control/reset-faults     drop every pending fault
  POST /_control/seed             {"orgs": [{"id", "namespaceId", "path", "users": [...]}],
                                   "repos": [{"org", "path", "description", "visibilityLevel",
                                              "members": {"30": ["u1"]}}],
                                   "members": [{"repoId", "user", "level"}]}
                                  answers {"repos": [ids of created repositories]}
  POST /_control/clock            {"offset": seconds} shifts the server clock (stale-date tests)
  POST /_control/templates        {"http": T, "ssh": T} replaces the clone URL templates (for git
                                  servers started after the stand-in); answers the templates in use
ACTION is one of the names in the route table above, or "*" for any of them. --state FILE takes the seed format.
--delay-ms N holds every API answer N milliseconds before it goes out, as a service across a wide
area network would answer (control requests are answered at once; TLS handshakes are not held).
"""

import argparse
import base64
import datetime
import email.utils
import hashlib
import hmac
import http.server
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

from http_answer import PromptAnswers

OPENAPI_VERSION = "2021-06-25"
COMMON_VERSION = "2020-04-14"
OPENAPI_ALGORITHM = "QRN3-HMAC-SHA256"
MAX_SKEW = 15 * 60
SHA256_EMPTY = hashlib.sha256(b"").hexdigest()
SEGMENT = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
ACCESS_LEVELS = {10, 20, 30, 40}
VISIBILITY_LEVELS = {0, 10, 20}

OPENAPI_ROUTES = [
    ("GET", re.compile(r"^/api/organization/([^/]+)$"), "GetPelmarOrganization"),
    ("POST", re.compile(r"^/repository/create$"), "CreateRepository"),
    ("GET", re.compile(r"^/repository/get$"), "GetRepository"),
    ("POST", re.compile(r"^/repository/([^/]+)/members$"), "AddRepositoryMember"),
    ("POST", re.compile(r"^/repository/([^/]+)/webhooks/create$"), "AddWebhook"),
]
COMMON_ROUTES = [
    ("POST", re.compile(r"^/api/v3/projects/([^/]+)/remove$"), "RemoveProject"),
    ("POST", re.compile(r"^/api/v4/projects/([^/]+)/repository/protect_branches$"), "AddProjectProtectBranch"),
    ("PUT", re.compile(r"^/api/v3/projects/([^/]+)$"), "UpdateProject"),
    ("POST", re.compile(r"^/api/v4/projects/([^/]+)/merge_requests$"), "CreateProjectMergeRequest"),
]
ACTIONS = {a for _, _, a in OPENAPI_ROUTES + COMMON_ROUTES}


def request_id():
    return str(uuid.uuid4()).upper()


def percent_encode(text):
    """Every byte outside A-Z a-z 0-9 - _ . ~ as %XX with upper-case hex digits."""
    return urllib.parse.quote(text, safe="-_.~")


class Refusal(Exception):
    """A request the service refuses before doing anything: HTTP status, code, message."""

    def __init__(self, status, code, message, extra=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.extra = extra or {}


class Failure(Exception):
    """A business refusal: HTTP 200 (or 404 for unknown objects) with "success": false."""

    def __init__(self, code, message, status=200):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class Drop(Exception):
    """Close the connection without an answer."""


# ---------------------------------------------------------------- git helpers

def git(*args, cwd=None):
    env = dict(os.environ)
    env.update({"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull, "GIT_TERMINAL_PROMPT": "0"})
    return subprocess.run(["git", *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True)


def git_refs(repo_dir):
    proc = git("--git-dir", repo_dir, "for-each-ref", "--format=%(refname) %(objectname)")
    refs = {}
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        name, _, obj = line.partition(" ")
        refs[name] = obj
    return refs


def git_head(repo_dir):
    proc = git("--git-dir", repo_dir, "symbolic-ref", "HEAD")
    return proc.stdout.decode("utf-8", "replace").strip() if proc.returncode == 0 else None


# ---------------------------------------------------------------- state

class State:
    """Everything the service knows; one lock guards it all (git commands run under it too)."""

    def __init__(self, args):
        self.lock = threading.RLock()
        self.args = args
        self.repo_root = os.path.abspath(args.repo_root)
        os.makedirs(self.repo_root, exist_ok=True)
        self.orgs = {}
        self.groups = {}  # full path -> {"id", "orgId", "path"}
        self.repos = {}  # id -> record
        self.next_id = 1001
        self.next_group_id = 5001
        self.next_hook_id = 1
        self.next_mr_id = 1
        self.nonces = {}
        self.faults = []
        self.requests = []
        self.connections = 0
        self.handshakes = 0
        self.handshake_failures = 0
        self.clock_offset = 0.0

    def now(self):
        return time.time() + self.clock_offset

    # organisations and groups

    def add_org(self, org_id, namespace_id, path, users=None, name=None):
        path = path.strip("/")
        if not org_id or not path or not all(SEGMENT.match(s) for s in path.split("/")) or "/" in path:
            raise ValueError("bad organisation %r path %r" % (org_id, path))
        self.orgs[str(org_id)] = {
            "id": str(org_id),
            "namespaceId": int(namespace_id),
            "path": path,
            "name": name or path,
            "users": list(users) if users is not None else None,
        }
        return self.orgs[str(org_id)]

    def org(self, org_id):
        org = self.orgs.get(org_id)
        if org is None:
            raise Failure("OrganizationNotFound", "organization %s not found" % org_id, status=404)
        return org

    def namespace_path(self, org, namespace_id):
        """Full path of the namespace id inside org (the organisation itself or one of its groups)."""
        if namespace_id == org["namespaceId"]:
            return org["path"]
        for path, group in self.groups.items():
            if group["id"] == namespace_id and group["orgId"] == org["id"]:
                return path
        raise Failure("NamespaceNotFound", "namespace %d not found in organization %s" % (namespace_id, org["id"]))

    def ensure_groups(self, org, parent_full, create):
        """Makes sure every group on the way to parent_full exists (below the organisation)."""
        if parent_full == org["path"]:
            return
        rel = parent_full[len(org["path"]) + 1:]
        current = org["path"]
        for seg in rel.split("/"):
            current = current + "/" + seg
            if current in self.groups:
                continue
            if any(r["pathWithNamespace"] == current for r in self.repos.values()):
                raise Failure("InvalidPath", "%s is a repository, not a group" % current)
            if not create:
                raise Failure("NamespaceNotFound", "parent group %s does not exist" % current)
            self.groups[current] = {"id": self.next_group_id, "orgId": org["id"], "path": current}
            self.next_group_id += 1

    # repositories

    def repo_dir(self, full_path):
        return os.path.join(self.repo_root, *full_path.split("/")) + ".git"

    def find_repo_by_path(self, full_path):
        for repo in self.repos.values():
            if repo["pathWithNamespace"] == full_path:
                return repo
        return None

    def repo_in_org(self, repo_id_text, org_id):
        repo = None
        if re.fullmatch(r"[0-9]{1,18}", repo_id_text or ""):
            repo = self.repos.get(int(repo_id_text))
        if repo is None or repo["orgId"] != org_id:
            raise Failure("RepositoryNotFound", "repository %s not found in organization %s" % (repo_id_text, org_id), status=404)
        return repo

    def create_repo(self, org, namespace_id, path, name, description, visibility, import_url, create_parents):
        rel = path.strip("/")
        segments = rel.split("/")
        if not rel or not all(SEGMENT.match(s) and not s.endswith(".git") for s in segments):
            raise Failure("InvalidPath", "invalid repository path %r" % path)
        base = self.namespace_path(org, namespace_id)
        full = base + "/" + rel
        if visibility not in VISIBILITY_LEVELS:
            raise Failure("InvalidVisibilityLevel", "invalid visibility level %r" % visibility)
        if self.find_repo_by_path(full) is not None or full in self.groups:
            raise Failure("RepositoryAlreadyExists", "repository %s already exists" % full)
        parent = full.rsplit("/", 1)[0]
        self.ensure_groups(org, parent, create_parents)
        directory = self.repo_dir(full)
        if os.path.exists(directory):
            raise Failure("RepositoryAlreadyExists", "repository %s already exists on disk" % full)
        os.makedirs(os.path.dirname(directory), exist_ok=True)
        proc = git("init", "--bare", "-q", directory)
        if proc.returncode != 0:
            raise Failure("InternalError", "git init failed: %s" % proc.stderr.decode("utf-8", "replace"))
        repo = {
            "id": self.next_id,
            "orgId": org["id"],
            "name": name,
            "path": segments[-1],
            "pathWithNamespace": full,
            "namespaceId": self.groups[parent]["id"] if parent in self.groups else org["namespaceId"],
            "visibilityLevel": visibility,
            "description": description,
            "localImportUrl": import_url,
            "defaultBranch": "",
            "members": {},
            "webhooks": [],
            "protectedBranches": {},
            "mergeRequests": [],
        }
        self.repos[repo["id"]] = repo
        self.next_id += 1
        return repo

    def remove_repo(self, repo):
        shutil.rmtree(self.repo_dir(repo["pathWithNamespace"]), ignore_errors=True)
        del self.repos[repo["id"]]

    def public_repo(self, repo):
        full = repo["pathWithNamespace"]
        return {
            "id": repo["id"],
            "name": repo["name"],
            "path": repo["path"],
            "pathWithNamespace": full,
            "namespaceId": repo["namespaceId"],
            "organizationId": repo["orgId"],
            "description": repo["description"],
            "visibilityLevel": repo["visibilityLevel"],
            "defaultBranch": repo["defaultBranch"],
            "httpUrlToRepository": self.args.http_url_template.replace("{path}", full),
            "sshUrlToRepository": self.args.ssh_url_template.replace("{path}", full),
        }

    def members_by_level(self, repo):
        out = {}
        for user, level in repo["members"].items():
            out.setdefault(str(level), []).append(user)
        return out

    def dump(self):
        repos = []
        for repo in self.repos.values():
            directory = self.repo_dir(repo["pathWithNamespace"])
            item = dict(repo)
            item.update(self.public_repo(repo))
            item["members"] = self.members_by_level(repo)
            item["dir"] = directory
            item["head"] = git_head(directory)
            item["refs"] = git_refs(directory)
            repos.append(item)
        return {
            "orgs": list(self.orgs.values()),
            "groups": list(self.groups.values()),
            "repos": repos,
            "connections": self.connections,
            "handshakes": self.handshakes,
            "handshake_failures": self.handshake_failures,
            "requests": len(self.requests),
            "clock_offset": self.clock_offset,
            "faults": self.faults,
        }

    def seed(self, data):
        created = []
        for org in data.get("orgs", []):
            self.add_org(org["id"], org["namespaceId"], org["path"], org.get("users"), org.get("name"))
        for spec in data.get("repos", []):
            org = self.orgs[str(spec["org"])]
            repo = self.create_repo(
                org,
                int(spec.get("namespaceId", org["namespaceId"])),
                spec["path"],
                spec.get("name", spec["path"].strip("/").split("/")[-1]),
                spec.get("description", ""),
                int(spec.get("visibilityLevel", 10)),
                spec.get("localImportUrl", ""),
                True,
            )
            for level, users in spec.get("members", {}).items():
                for user in users:
                    repo["members"][user] = int(level)
            created.append(repo["id"])
        for member in data.get("members", []):
            self.repos[int(member["repoId"])]["members"][str(member["user"])] = int(member["level"])
        return {"repos": created}

    # faults

    def take_fault(self, action, reused=False):
        for fault in self.faults:
            if fault.get("reused_only") and not reused:
                continue
            if fault["action"] in (action, "*") and fault["count"] != 0:
                if fault["count"] > 0:
                    fault["count"] -= 1
                taken = dict(fault)
                self.faults = [f for f in self.faults if f["count"] != 0]
                return taken
        return None


# ---------------------------------------------------------------- signatures

def header_values(headers, name):
    return [v for k, v in headers if k.lower() == name]


def single_header(headers, name):
    values = header_values(headers, name)
    return values[0] if values else None


def openapi_canonical(method, raw_path, raw_query, headers, payload_hash):
    """Canonical request, signed header list of the QRN3-HMAC-SHA256 scheme, from what was received."""
    uri = raw_path or "/"
    uri = uri.replace("+", "%20").replace("*", "%2A").replace("%7E", "~")
    params = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
    params.sort(key=lambda kv: kv[0].encode("utf-8"))
    query = "&".join(name + "=" + percent_encode(value) for name, value in params)
    grouped = {}
    for name, value in headers:
        lname = name.lower()
        if lname.startswith("x-qrn-") or lname in ("host", "content-type"):
            grouped.setdefault(lname, []).append(value.strip())
    names = sorted(grouped, key=lambda n: n.encode("utf-8"))
    canonical_headers = "".join(n + ":" + ",".join(sorted(grouped[n])) + "\n" for n in names)
    signed = ";".join(names)
    canonical = "\n".join([method, uri, query, canonical_headers, signed, payload_hash])
    return canonical, signed


def common_string_to_sign(method, raw_path, raw_query, headers):
    """String to sign of the HMAC-SHA1 scheme, rebuilt from the received request."""
    parts = [method + "\n"]
    for name in ("accept", "content-md5", "content-type", "date"):
        value = single_header(headers, name)
        if value:
            parts.append(value + "\n")
    qrn = sorted(((k.lower(), v) for k, v in headers if k.lower().startswith("x-qrn-")), key=lambda kv: kv[0].encode("utf-8"))
    for name, value in qrn:
        parts.append(name + ":" + value + "\n")
    resource = raw_path
    params = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
    if params:
        params.sort(key=lambda kv: kv[0].encode("utf-8"))
        resource += "?" + "&".join(name + "=" + value if value else name for name, value in params)
    parts.append(resource)
    return "".join(parts)


NONCE = re.compile(r"^[0-9a-f]{12}2[0-9a-f]{3}[89ab][0-9a-f]{15}$")


# ---------------------------------------------------------------- HTTP

class Handler(PromptAnswers, http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PelmarFake/1.0"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_pelmar: " + (fmt % args) + "\n")

    @property
    def state(self):
        return self.server.state

    # transport

    def read_body(self):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body, content_type="application/json;charset=utf-8", rid=None, extra=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if rid:
            self.send_header("x-qrn-request-id", rid)
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.sent_status = status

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

    def hang(self, entry):
        """Keeps the connection open without answering until the client closes it."""
        entry["status"] = "hung"
        entry["logged"] = True
        with self.state.lock:
            self.state.requests.append(entry)
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.connection], [], [], 0.2)
            if not ready:
                continue
            try:
                if not self.connection.recv(1):
                    break
            except ssl.SSLWantReadError:
                continue
            except OSError:
                break
        raise Drop()

    def dispatch(self):
        self.served = getattr(self, "served", 0) + 1
        raw_path, _, raw_query = self.path.partition("?")
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            return
        headers = list(self.headers.items())
        self.sent_status = None
        if raw_path.startswith("/_control/"):
            self.control(raw_path, raw_query, body)
            return
        entry = {
            "method": self.command,
            "path": raw_path,
            "query": raw_query,
            "params": dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True)),
            "headers": [[k, v] for k, v in headers],
            "body": body.decode("utf-8", "replace"),
            "action": None,
            "layer": None,
            "status": None,
            "code": None,
            "server_string_to_sign": None,
            "connection_request": self.served,
        }
        if self.server.delay:
            time.sleep(self.server.delay)
        try:
            self.serve_api(raw_path, raw_query, headers, body, entry)
        except Drop:
            if entry["status"] is None:
                entry["status"] = "dropped"
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        finally:
            if entry["status"] is None:
                entry["status"] = self.sent_status
            if not entry.pop("logged", False):
                with self.state.lock:
                    self.state.requests.append(entry)

    # API

    def route(self, method, raw_path):
        for routes, layer in ((OPENAPI_ROUTES, "openapi"), (COMMON_ROUTES, "common")):
            for m, pattern, action in routes:
                match = pattern.match(raw_path)
                if match and m == method:
                    return layer, action, [urllib.parse.unquote(g) for g in match.groups()]
        return None, None, None

    def serve_api(self, raw_path, raw_query, headers, body, entry):
        layer, action, path_args = self.route(self.command, raw_path)
        rid = request_id()
        if layer is None:
            auth = single_header(headers, "authorization") or ""
            guess = "common" if auth.startswith("qrn ") else "openapi"
            self.refuse(guess, Refusal(404, "InvalidAction.NotFound", "no route for %s %s" % (self.command, raw_path)), rid, entry)
            return
        entry["layer"], entry["action"] = layer, action
        try:
            if layer == "openapi":
                self.verify_openapi(action, raw_path, raw_query, headers, body, entry)
            else:
                self.verify_common(raw_path, raw_query, headers, body, entry)
        except Refusal as refusal:
            self.refuse(layer, refusal, rid, entry)
            return
        with self.state.lock:
            fault = self.state.take_fault(action, reused=self.served > 1)
        if fault:
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if fault.get("hang"):
                self.hang(entry)
            if fault.get("drop_connection"):
                raise Drop()
            if any(k in fault for k in ("status", "body", "raw")):
                self.fault_answer(layer, fault, rid, entry)
                return
        params = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        try:
            if fault and fault.get("success_false"):
                raise Failure(fault.get("code", "InjectedFailure"), fault.get("message", "injected failure"))
            payload = self.decode_body(layer, action, headers, body)
            with self.state.lock:
                result = getattr(self, "op_" + action)(path_args, params, payload)
        except Refusal as refusal:
            self.refuse(layer, refusal, rid, entry)
            return
        except Failure as failure:
            answer = {"requestId": rid, "success": False, "errorCode": failure.code, "errorMessage": failure.message}
            if action == "RemoveProject":
                answer["result"] = {"result": False}
            if failure.status >= 400:
                if layer == "openapi":
                    answer.update({"code": failure.code, "message": failure.message})
                else:
                    answer.update({"Code": failure.code, "Message": failure.message, "RequestId": rid})
            entry["code"] = failure.code
            self.send(failure.status, answer, rid=rid)
            return
        answer = {"requestId": rid, "success": True, "errorCode": "", "errorMessage": ""}
        answer.update(result)
        if fault and fault.get("drop_member"):
            drop_member(answer, fault["drop_member"])
        if fault and fault.get("drop_after"):
            raise Drop()
        self.send(200, answer, rid=rid)

    def refuse(self, layer, refusal, rid, entry):
        entry["code"] = refusal.code
        if layer == "openapi":
            body = {"code": refusal.code, "message": refusal.message, "requestId": rid,
                    "success": False, "errorCode": refusal.code, "errorMessage": refusal.message}
        else:
            body = {"Code": refusal.code, "Message": refusal.message, "RequestId": rid,
                    "HostId": self.headers.get("Host", ""), "Recommend": ""}
        body.update(refusal.extra)
        self.send(refusal.status, body, rid=rid)

    def fault_answer(self, layer, fault, rid, entry):
        kind = fault.get("body", "json")
        status = int(fault.get("status", 500))
        code = fault.get("code", "InternalError")
        message = fault.get("message", "injected fault")
        entry["code"] = "fault:" + code
        extra = {"Retry-After": str(fault["retry_after"])} if "retry_after" in fault else None
        if "raw" in fault:
            self.send(status, fault["raw"], fault.get("content_type", "text/plain;charset=utf-8"), rid, extra)
        elif kind == "json":
            if layer == "openapi":
                body = {"code": code, "message": message, "requestId": rid, "success": False,
                        "errorCode": code, "errorMessage": message}
            else:
                body = {"Code": code, "Message": message, "RequestId": rid, "HostId": "", "Recommend": ""}
            self.send(status, body, fault.get("content_type", "application/json;charset=utf-8"), rid, extra)
        elif kind == "xml":
            xml = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
                   '<RequestId>%s</RequestId><HostId>pelmar</HostId></Error>' % (xml_escape(code), xml_escape(message), rid))
            self.send(status, xml, fault.get("content_type", "text/xml;charset=utf-8"), rid, extra)
        elif kind == "html":
            html = "<html><head><title>%d</title></head><body><h1>%d %s</h1></body></html>" % (status, status, xml_escape(message))
            self.send(status, html, fault.get("content_type", "text/html"), rid, extra)
        else:
            self.send(status, b"", fault.get("content_type"), rid, extra)

    def verify_openapi(self, action, raw_path, raw_query, headers, body, entry):
        auth = single_header(headers, "authorization")
        if not auth:
            raise Refusal(401, "MissingAuthorization", "the Authorization header is missing")
        m = re.fullmatch(r"(\S+) Credential=([^,]*),SignedHeaders=([^,]*),Signature=([0-9a-f]*)", auth)
        if not m:
            raise Refusal(401, "InvalidAuthorization", "the Authorization header is malformed")
        algorithm, key_id, client_signed, signature = m.groups()
        if algorithm != OPENAPI_ALGORITHM:
            raise Refusal(400, "InvalidAuthorization", "unsupported signature algorithm %s" % algorithm)
        if key_id != self.server.access_key:
            raise Refusal(401, "InvalidAccessKeyId.NotFound", "access key id %s does not exist" % key_id)
        for name in ("x-qrn-date", "x-qrn-signature-nonce", "x-qrn-content-sha256", "x-qrn-version", "x-qrn-action", "host"):
            if not single_header(headers, name):
                raise Refusal(400, "MissingHeader", "the header %s is missing" % name)
        self.check_time(parse_iso_date(single_header(headers, "x-qrn-date")))
        nonce = single_header(headers, "x-qrn-signature-nonce")
        if not NONCE.match(nonce):
            raise Refusal(400, "InvalidSignatureNonce", "malformed signature nonce %s" % nonce)
        if single_header(headers, "x-qrn-version") != OPENAPI_VERSION:
            raise Refusal(400, "InvalidVersion", "version %s is not supported" % single_header(headers, "x-qrn-version"))
        if single_header(headers, "x-qrn-action") != action:
            raise Refusal(400, "InvalidAction", "action %s does not match the route %s" % (single_header(headers, "x-qrn-action"), action))
        claimed = single_header(headers, "x-qrn-content-sha256")
        actual = hashlib.sha256(body).hexdigest()
        if claimed != actual:
            raise Refusal(400, "InvalidContentSha256", "x-qrn-content-sha256 %s does not match the body (%s)" % (claimed, actual))
        canonical, signed = openapi_canonical(self.command, raw_path, raw_query, headers, claimed)
        string_to_sign = OPENAPI_ALGORITHM + "\n" + hashlib.sha256(canonical.encode("utf-8")).hexdigest()
        entry["server_string_to_sign"] = string_to_sign
        expected = hmac.new(self.server.secret_key.encode("utf-8"), string_to_sign.encode("utf-8"), hashlib.sha256).hexdigest()
        if client_signed != signed or not hmac.compare_digest(expected, signature):
            why = "" if client_signed == signed else " (signed headers %s, expected %s)" % (client_signed, signed)
            raise Refusal(403, "SignatureDoesNotMatch",
                          "the request signature does not match%s. server string to sign is:%s" % (why, string_to_sign),
                          {"canonicalRequest": canonical})
        with self.state.lock:
            now = self.state.now()
            self.state.nonces = {n: t for n, t in self.state.nonces.items() if t > now - 2 * MAX_SKEW}
            if nonce in self.state.nonces:
                raise Refusal(400, "SignatureNonceUsed", "the signature nonce %s has been used" % nonce)
            self.state.nonces[nonce] = now

    def verify_common(self, raw_path, raw_query, headers, body, entry):
        auth = single_header(headers, "authorization")
        if not auth:
            raise Refusal(400, "MissingAuthorization", "the Authorization header is missing")
        m = re.fullmatch(r"qrn ([^:]*):(.*)", auth)
        if not m:
            raise Refusal(400, "IncompleteSignature", "the Authorization header is malformed")
        key_id, signature = m.groups()
        if key_id != self.server.access_key:
            raise Refusal(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.")
        for name in ("date", "content-md5", "x-qrn-signature-method", "x-qrn-signature-version", "x-qrn-version"):
            if not single_header(headers, name):
                raise Refusal(400, "MissingHeader", "the header %s is missing" % name)
        self.check_time(parse_http_date(single_header(headers, "date")))
        if single_header(headers, "x-qrn-signature-method") != "HMAC-SHA1":
            raise Refusal(400, "InvalidSignatureMethod", "signature method %s is not supported" % single_header(headers, "x-qrn-signature-method"))
        if single_header(headers, "x-qrn-signature-version") != "1.0":
            raise Refusal(400, "InvalidSignatureVersion", "signature version %s is not supported" % single_header(headers, "x-qrn-signature-version"))
        if single_header(headers, "x-qrn-version") != COMMON_VERSION:
            raise Refusal(400, "InvalidVersion", "version %s is not supported" % single_header(headers, "x-qrn-version"))
        md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
        if single_header(headers, "content-md5") != md5:
            raise Refusal(400, "InvalidContentMD5", "Content-MD5 %s does not match the body (%s)" % (single_header(headers, "content-md5"), md5))
        string_to_sign = common_string_to_sign(self.command, raw_path, raw_query, headers)
        entry["server_string_to_sign"] = string_to_sign
        expected = base64.b64encode(hmac.new(self.server.secret_key.encode("utf-8"), string_to_sign.encode("utf-8"), hashlib.sha1).digest()).decode()
        if not hmac.compare_digest(expected.encode(), signature.encode("utf-8", "replace")):
            raise Refusal(400, "SignatureDoesNotMatch",
                          "Specified signature is not matched with our calculation. server string to sign is:" + string_to_sign)

    def check_time(self, when):
        if when is None:
            raise Refusal(400, "InvalidTimeStamp.Format", "Specified time stamp or date value is not well formatted.")
        if abs(self.state.now() - when) > MAX_SKEW:
            raise Refusal(400, "InvalidTimeStamp.Expired", "Specified time stamp or date value is expired.")

    def decode_body(self, layer, action, headers, body):
        if action in ("GetPelmarOrganization", "GetRepository", "RemoveProject"):
            return None
        if not body:
            raise Refusal(400, "MissingParameter", "the request body is missing")
        ctype = (single_header(headers, "content-type") or "").lower()
        if not ctype.startswith("application/json"):
            raise Refusal(400, "InvalidContentType", "content type %s is not JSON" % ctype)
        try:
            payload = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as err:
            raise Refusal(400, "InvalidParameter", "the body is not JSON: %s" % err)
        if not isinstance(payload, dict):
            raise Refusal(400, "InvalidParameter", "the body is not a JSON object")
        return payload

    # operations (state lock held)

    def op_GetPelmarOrganization(self, args, params, payload):
        org = self.state.org(args[0])
        return {"result": {"id": org["id"], "namespaceId": org["namespaceId"], "path": org["path"], "name": org["name"]}}

    def op_CreateRepository(self, args, params, payload):
        org = self.state.org(required(params, "organizationId"))
        create_parents = params.get("createParentPath", "false") == "true"
        repo = self.state.create_repo(
            org,
            member(payload, "namespaceId", int),
            member(payload, "path", str),
            member(payload, "name", str),
            member(payload, "description", str, ""),
            member(payload, "visibilityLevel", int),
            member(payload, "localImportUrl", str, ""),
            create_parents,
        )
        return {"result": self.state.public_repo(repo)}

    def op_GetRepository(self, args, params, payload):
        org = self.state.org(required(params, "organizationId"))
        identity = required(params, "identity").strip("/")
        repo = self.state.find_repo_by_path(identity)
        if repo is None or repo["orgId"] != org["id"]:
            raise Failure("RepositoryNotFound", "repository %s not found" % identity, status=404)
        return {"repository": self.state.public_repo(repo)}

    def op_AddRepositoryMember(self, args, params, payload):
        org = self.state.org(required(params, "organizationId"))
        repo = self.state.repo_in_org(args[0], org["id"])
        level = member(payload, "accessLevel", int)
        ids = member(payload, "vostraPks", str)
        if level not in ACCESS_LEVELS:
            raise Failure("InvalidAccessLevel", "invalid access level %d" % level)
        users = [u for u in ids.split(",")]
        if not ids or any(not u for u in users):
            raise Failure("InvalidParameter", "vostraPks %r is not a comma-separated list of user ids" % ids)
        if org["users"] is not None:
            unknown = [u for u in users if u not in org["users"]]
            if unknown:
                raise Failure("UserNotFound", "users %s are not members of the organization" % ",".join(unknown))
        for user in users:
            repo["members"][user] = level
        return {"result": True}

    def op_AddWebhook(self, args, params, payload):
        org = self.state.org(required(params, "organizationId"))
        repo = self.state.repo_in_org(args[0], org["id"])
        url = member(payload, "url", str)
        if not re.match(r"^https?://[^/\s]+", url):
            raise Failure("InvalidUrl", "invalid webhook url %r" % url)
        hook = {"id": self.state.next_hook_id, "url": url, "description": member(payload, "description", str, "")}
        for flag in ("pushEvents", "tagPushEvents", "noteEvents", "mergeRequestsEvents"):
            hook[flag] = member(payload, flag, bool, False)
        hook["body"] = payload
        self.state.next_hook_id += 1
        repo["webhooks"].append(hook)
        return {"result": {"id": hook["id"]}}

    def common_repo(self, args, params):
        required(params, "RegionId")
        org = self.state.org(required(params, "OrganizationId"))
        return self.state.repo_in_org(args[0], org["id"])

    def op_RemoveProject(self, args, params, payload):
        repo = self.common_repo(args, params)
        self.state.remove_repo(repo)
        return {"result": {"result": True}}

    def op_AddProjectProtectBranch(self, args, params, payload):
        repo = self.common_repo(args, params)
        branch = member(payload, "branch", str)
        if not branch:
            raise Failure("InvalidParameter", "branch is empty")
        rule = {"branch": branch}
        for key in ("allow_merge", "allow_push"):
            levels = payload.get(key)
            if levels is not None and (not isinstance(levels, list) or not all(type(v) is int for v in levels)):
                raise Refusal(400, "InvalidParameter", "%s must be a list of integers or null" % key)
            if levels and not all(v in ACCESS_LEVELS for v in levels):
                raise Failure("InvalidAccessLevel", "invalid access levels %r" % levels)
            rule[key] = levels
        repo["protectedBranches"][branch] = rule
        return {"result": rule}

    def op_UpdateProject(self, args, params, payload):
        repo = self.common_repo(args, params)
        branch = member(payload, "default_branch", str)
        directory = self.state.repo_dir(repo["pathWithNamespace"])
        if not branch or git("--git-dir", directory, "rev-parse", "--verify", "--quiet", "refs/heads/" + branch).returncode != 0:
            raise Failure("BranchNotFound", "branch %r does not exist" % branch)
        proc = git("--git-dir", directory, "symbolic-ref", "HEAD", "refs/heads/" + branch)
        if proc.returncode != 0:
            raise Failure("InternalError", "cannot set HEAD: %s" % proc.stderr.decode("utf-8", "replace"))
        repo["defaultBranch"] = branch
        return {"result": self.state.public_repo(repo)}

    def op_CreateProjectMergeRequest(self, args, params, payload):
        repo = self.common_repo(args, params)
        mr = {
            "id": self.state.next_mr_id,
            "title": member(payload, "Title", str),
            "description": member(payload, "Description", str, ""),
            "sourceBranch": member(payload, "SourceBranch", str),
            "targetBranch": member(payload, "TargetBranch", str),
            "targetProjectId": member(payload, "TargetProjectID", int, 0),
            "lazyInit": member(payload, "LazyInit", bool, False),
        }
        refs = git_refs(self.state.repo_dir(repo["pathWithNamespace"]))
        for key in ("sourceBranch", "targetBranch"):
            if "refs/heads/" + mr[key] not in refs:
                raise Failure("BranchNotFound", "branch %r does not exist" % mr[key])
        self.state.next_mr_id += 1
        repo["mergeRequests"].append(mr)
        return {"result": {"id": mr["id"], "iid": len(repo["mergeRequests"])}}

    # control

    def control(self, raw_path, raw_query, body):
        state = self.state
        try:
            data = json.loads(body.decode("utf-8")) if body else {}
        except ValueError as err:
            self.send(400, {"error": "body is not JSON: %s" % err})
            return
        try:
            with state.lock:
                if self.command == "GET" and raw_path == "/_control/state":
                    answer = state.dump()
                elif self.command == "GET" and raw_path == "/_control/requests":
                    wanted = urllib.parse.parse_qs(raw_query).get("action")
                    answer = [r for r in state.requests if not wanted or r["action"] in wanted]
                elif self.command == "POST" and raw_path == "/_control/clear-requests":
                    state.requests = []
                    answer = {"ok": True}
                elif self.command == "POST" and raw_path == "/_control/fault":
                    if data.get("action") not in ACTIONS | {"*"}:
                        raise ValueError("unknown action %r" % data.get("action"))
                    if data.get("body", "json") not in ("json", "xml", "html", "empty"):
                        raise ValueError("unknown body kind %r" % data.get("body"))
                    fault = dict(data)
                    fault["count"] = int(fault.get("count", 1))
                    if "body" in fault and "status" not in fault:
                        fault["status"] = 500
                    state.faults.append(fault)
                    answer = {"ok": True}
                elif self.command == "POST" and raw_path == "/_control/reset-faults":
                    state.faults = []
                    answer = {"ok": True}
                elif self.command == "POST" and raw_path == "/_control/seed":
                    answer = state.seed(data)
                elif self.command == "POST" and raw_path == "/_control/templates":
                    for key, attr in (("http", "http_url_template"), ("ssh", "ssh_url_template")):
                        if key in data:
                            if not isinstance(data[key], str):
                                raise ValueError("%s must be a string" % key)
                            setattr(state.args, attr, data[key])
                    answer = {"http": state.args.http_url_template, "ssh": state.args.ssh_url_template}
                elif self.command == "POST" and raw_path == "/_control/clock":
                    state.clock_offset = float(data.get("offset", 0))
                    answer = {"ok": True}
                else:
                    self.send(404, {"error": "unknown control route %s %s" % (self.command, raw_path)})
                    return
        except (ValueError, KeyError, TypeError, Failure) as err:
            self.send(400, {"error": str(err)})
            return
        self.send(200, answer)


def required(params, name):
    value = params.get(name)
    if value is None or value == "":
        raise Refusal(400, "MissingParameter", "the query parameter %s is missing" % name)
    return value


_MISSING = object()


def member(payload, name, kind, default=_MISSING):
    """A body member of exactly the JSON type kind (bool is not an int here)."""
    if name not in payload:
        if default is _MISSING:
            raise Refusal(400, "MissingParameter", "the body member %s is missing" % name)
        return default
    value = payload[name]
    ok = (type(value) is bool) if kind is bool else (isinstance(value, kind) and type(value) is not bool)
    if not ok:
        raise Refusal(400, "InvalidParameter", "the body member %s must be a JSON %s" % (name, kind.__name__))
    return value


def drop_member(answer, dotted):
    node = answer
    parts = dotted.split(".")
    for part in parts[:-1]:
        node = node.get(part) if isinstance(node, dict) else None
    if isinstance(node, dict):
        node.pop(parts[-1], None)


def xml_escape(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


HTTP_DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                       r"[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$")
ISO_DATE = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")


def parse_http_date(text):
    """Seconds since the epoch of an HTTP date in its one fixed form (two-digit day, GMT), else None."""
    if not text or not HTTP_DATE.match(text):
        return None
    try:
        return email.utils.parsedate_to_datetime(text).timestamp()
    except (TypeError, ValueError, IndexError):
        return None


def parse_iso_date(text):
    if not text or not ISO_DATE.match(text):
        return None
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc).timestamp()
    except (TypeError, ValueError):
        return None


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def get_request(self):
        sock, addr = self.socket.accept()
        with self.state.lock:
            self.state.connections += 1
        return sock, addr

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow or failing client cannot
        # hold up accepting the next connection.
        request.settimeout(30)
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            with self.state.lock:
                self.state.handshake_failures += 1
            return
        with self.state.lock:
            self.state.handshakes += 1
        try:
            tls.settimeout(300)
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Stand-in for the Pelmar management API")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--repo-root", required=True)
    p.add_argument("--http-url-template", default="https://127.0.0.1/{path}.git")
    p.add_argument("--ssh-url-template", default="ssh://git@127.0.0.1/{path}.git")
    p.add_argument("--org", action="append", default=[], help="ID:NAMESPACE_ID:PATH")
    p.add_argument("--state", help="JSON file in the /_control/seed format")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--delay-ms", type=int, default=0, help="hold every API answer this long (WAN latency)")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    state = State(args)
    for spec in args.org:
        parts = spec.split(":", 2)
        if len(parts) != 3:
            sys.stderr.write("fake_pelmar: --org wants ID:NAMESPACE_ID:PATH, got %r\n" % spec)
            return 2
        state.add_org(parts[0], int(parts[1]), parts[2])
    if args.state:
        with open(args.state, encoding="utf-8") as f:
            state.seed(json.load(f))

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server_class = type("BoundServer", (Server,), {"address_family": family})
    server = server_class((args.host, args.port), Handler, bind_and_activate=False)
    server.state = state
    server.tls = tls
    server.verbose = args.verbose
    server.delay = max(args.delay_ms, 0) / 1000.0
    server.access_key = args.access_key
    server.secret_key = args.secret_key
    server.server_bind()
    server.server_activate()

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
