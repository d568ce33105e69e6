#!/usr/bin/env python3
"""Real git servers on loopback: smart HTTP(S) through git http-backend behind lighttpd, and sshd.

    python3 tests/fakes/git_servers.py --root DIR [--tls-cert C --tls-key K] [--no-ssh]

Repositories are DIR/<relative path>.git; every server serves the same directory. Once everything
listens, one JSON line goes to standard output:

    {"port": http_port, "http_port", "https_port", "ssh_port", "user", "password", "token",
     "odd_user", "odd_password",
     "ssh_known_hosts", "ssh_key", "ca_file", "http_url", "bearer_url", "token_url", "https_url",
     "https_bearer_url", "flaky_url", "ssh_url", "ssh_error"}

- <http_url>/<rel>.git   basic authentication with user/password (pushes allowed)
- <bearer_url>/<rel>.git "Authorization: Bearer <token>" (pushes allowed)
- <token_url>/<rel>.git  basic authentication with the user name "oauth2" and the token as the
  password, the way GitLab takes an access token for git over HTTP(S); nothing else gets in
- <https_url>/<rel>.git  as http_url over TLS; https_bearer_url likewise. Without --tls-cert the
  certificate comes from testca.py in a private directory and "ca_file" names its CA.
- <flaky_url>/<mode>/<n>/<key>/<rel>.git  as http_url, but the first <n> requests of that
  mode, n and key fail on purpose: "503" answers 503, "reset" drops the connection unanswered,
  "cut" (counting POSTs only) drops it in the middle of the answer. GET
  <flaky_url>/_seen/<mode>/<n>/<key> tells how many requests that key has seen.
- <ssh_url>/<rel>.git    user "git", key "ssh_key" only; the server's host key is in the file
  "ssh_known_hosts" (for "[127.0.0.1]:PORT"). When SSH cannot be offered (--no-ssh, not root, no
  way to create the account) the ssh_* values are null and "ssh_error" says why.

Every repository URL also answers the Git LFS batch API at <repository URL>/info/lfs (basic
transfer adapter: download, upload and verify actions; the same authentication as git, basic or
bearer). Objects live per repository in DIR/<rel>.git/lfs/objects/<oid[0:2]>/<oid[2:4]>/<oid>, the
layout git-lfs itself uses, so a test can put objects in place or compare two repositories. The
actions point at <server>/lfs-storage/..., authorised by a header the batch answer hands out. A
file DIR/<rel>.git/lfs/refuse-downloads makes the storage refuse every download of that repository
(403), for tests of a transfer that fails although the objects exist; a repository whose path
holds "lfs-drop" accepts and verifies every upload but keeps none.

With --delay-ms N every answer over HTTP(S) (git http-backend and the LFS server) waits N
milliseconds, as a server across a wide area network would answer; lighttpd's own 401 challenges
and SSH are not held. Off by default.

The process runs until SIGTERM and then stops lighttpd and sshd.

SSH sessions run as the account "git", yet the repositories belong to whoever made them (mostly
root). So the forced command of that account does not touch the repositories itself: it hands its
standard streams over a unix socket to this process, which checks the request and runs
git-upload-pack / git-receive-pack on those streams as the owner of the directory.
"""

import argparse
import array
import base64
import fcntl
import hashlib
import http.server
import json
import os
import pwd
import secrets
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from http_answer import PromptAnswers, no_delay

HERE = os.path.dirname(os.path.abspath(__file__))
HTTP_BACKEND = "/usr/lib/git-core/git-http-backend"
SSH_ACCOUNT = "git"
GIT_SERVICES = ("git-upload-pack", "git-receive-pack", "git-upload-archive")
# A second account for http_url whose password holds what has a meaning in URLs and shells.
ODD_USER = "odd-user"
ODD_PASSWORD = "p#a?s/s@w%r d:$1'\"`"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} does not listen on port {port}")


def write(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def lighttpd_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# --- Fault hooks -------------------------------------------------------------------------------

# Every receive-pack of every server runs its hooks from here (core.hooksPath), and each hook
# hands on to the repository's own one, so repositories keep their hooks. Faults by path:
# a repository whose path holds "drop-tag" accepts a push and then silently loses the first tag
# it created, as a server whose replication or hooks drop refs would.
FAULT_HOOK = """#!/bin/sh
input=$(cat)
if [ "$(basename "$0")" = post-receive ]; then
  case "$(pwd)" in
    *drop-tag*)
      tag=$(printf '%s\\n' "$input" | awk '$3 ~ /^refs\\/tags\\// && $2 !~ /^0+$/ {print $3; exit}')
      [ -n "$tag" ] && git update-ref -d "$tag" >/dev/null 2>&1 ;;
  esac
fi
own="$(pwd)/hooks/$(basename "$0")"
if [ -x "$own" ]; then
  printf '%s\\n' "$input" | "$own" "$@"
  exit $?
fi
exit 0
"""


def install_fault_hooks(state):
    """The hooks directory every server's git uses (see FAULT_HOOK)."""
    hooks = os.path.join(state, "fault-hooks")
    os.makedirs(hooks, exist_ok=True)
    for name in ("pre-receive", "update", "post-receive", "post-update"):
        write(os.path.join(hooks, name), FAULT_HOOK, 0o755)
    os.chmod(state, 0o755)
    return hooks


# --- HTTP(S) ---------------------------------------------------------------------------------

BEARER_CGI = """#!/bin/sh
# Lets a request through to git http-backend only with the expected bearer token.
if [ "$HTTP_AUTHORIZATION" != "Bearer $PELMAR_GIT_TOKEN" ]; then
  printf 'Status: 401 Unauthorized\\r\\nWWW-Authenticate: Basic realm="bearer"\\r\\nContent-Type: text/plain\\r\\n\\r\\nbad or missing token\\n'
  exit 0
fi
unset PELMAR_GIT_TOKEN
REMOTE_USER=token-user
export REMOTE_USER
exec {backend}
"""


# Basic authentication that takes only the access token, with the user name GitLab expects for it.
TOKEN_CGI = """#!/bin/sh
if [ "$HTTP_AUTHORIZATION" != "$PELMAR_GIT_TOKEN_BASIC" ]; then
  printf 'Status: 401 Unauthorized\\r\\nWWW-Authenticate: Basic realm="token"\\r\\nContent-Type: text/plain\\r\\n\\r\\nHTTP Basic: Access denied\\n'
  exit 0
fi
unset PELMAR_GIT_TOKEN PELMAR_GIT_TOKEN_BASIC
REMOTE_USER=oauth2
export REMOTE_USER
exec {backend}
"""


# With --throttle-file F, pushes over <http_url> whose repository path holds the text in F wait,
# with their pack already received, for as long as F exists (F.hit exists while one waits): a
# push that stays in progress until the test lets it go.
THROTTLE_CGI = """#!/bin/sh
pattern=$(cat {file} 2>/dev/null)
case "$PATH_INFO" in
  */git-receive-pack)
    if [ -n "$pattern" ]; then
      case "$PATH_INFO" in
        *"$pattern"*)
          touch {file}.hit
          while [ -e {file} ]; do sleep 0.1; done
          rm -f {file}.hit ;;
      esac
    fi ;;
esac
exec {backend}
"""


# With --delay-ms, every CGI answer waits before the backend even starts; the wrapper takes no
# arguments, so nothing secret is ever on its command line.
DELAY_CGI = """#!/bin/sh
sleep {seconds}
exec {target}
"""


def start_lighttpd(state, root, user, password, token, cert, key, http_port, https_port, lfs_port,
                   throttle_file=None, delay_ms=0):
    www = os.path.join(state, "www")
    os.makedirs(www, exist_ok=True)
    write(os.path.join(state, "users"), f"{user}:{password}\n{ODD_USER}:{ODD_PASSWORD}\n", 0o600)
    bearer = os.path.join(state, "bearer.cgi")
    write(bearer, BEARER_CGI.format(backend=HTTP_BACKEND), 0o755)
    token_cgi = os.path.join(state, "token.cgi")
    write(token_cgi, TOKEN_CGI.format(backend=HTTP_BACKEND), 0o755)
    token_basic = "Basic " + base64.b64encode(f"oauth2:{token}".encode()).decode()
    basic_backend = HTTP_BACKEND
    if throttle_file:
        basic_backend = os.path.join(state, "throttle.cgi")
        write(basic_backend, THROTTLE_CGI.format(file=shlex.quote(throttle_file), backend=HTTP_BACKEND), 0o755)
    if delay_ms > 0:
        wrapped = []
        for name, target in (("git", basic_backend), ("bearer", bearer), ("token", token_cgi)):
            wrapper = os.path.join(state, "delay-%s.cgi" % name)
            write(wrapper, DELAY_CGI.format(seconds="%.3f" % (delay_ms / 1000.0), target=shlex.quote(target)), 0o755)
            wrapped.append(wrapper)
        basic_backend, bearer, token_cgi = wrapped
    q = lighttpd_quote
    conf = f"""
server.modules = ("mod_auth", "mod_authn_file", "mod_proxy", "mod_alias", "mod_setenv", "mod_cgi", "mod_openssl")
server.document-root = {q(www)}
server.bind = "127.0.0.1"
server.port = {http_port}
server.errorlog = {q(os.path.join(state, "lighttpd-error.log"))}
server.stream-request-body = 0
server.max-read-idle = 3600
server.max-write-idle = 3600
server.max-keep-alive-idle = 600
server.max-request-size = 0
auth.backend = "plain"
auth.backend.plain.userfile = {q(os.path.join(state, "users"))}
alias.url = ("/git/" => {q(basic_backend + "/")}, "/bearer/" => {q(bearer + "/")}, "/token/" => {q(token_cgi + "/")})
$HTTP["url"] =~ "^/(git|bearer|token)/" {{
  cgi.assign = ("" => "")
  setenv.set-environment = (
    "GIT_PROJECT_ROOT" => {q(root)},
    "GIT_HTTP_EXPORT_ALL" => "1",
    "GIT_CONFIG_NOSYSTEM" => "1",
    "GIT_CONFIG_GLOBAL" => "/dev/null",
    "GIT_CONFIG_COUNT" => "2",
    "GIT_CONFIG_KEY_0" => "safe.directory",
    "GIT_CONFIG_VALUE_0" => "*",
    "GIT_CONFIG_KEY_1" => "core.hooksPath",
    "GIT_CONFIG_VALUE_1" => {q(os.path.join(state, "fault-hooks"))},
    "PELMAR_GIT_TOKEN" => {q(token)},
    "PELMAR_GIT_TOKEN_BASIC" => {q(token_basic)},
    "PATH" => "/usr/local/bin:/usr/bin:/bin",
  )
}}
$HTTP["url"] =~ "^/git/" {{
  auth.require = ("" => ("method" => "basic", "realm" => "git", "require" => "valid-user"))
}}
{lfs_routes(lfs_port)}$SERVER["socket"] == "127.0.0.1:{https_port}" {{
  ssl.engine = "enable"
  ssl.pemfile = {q(cert)}
  ssl.privkey = {q(key)}
}}
"""
    conf_path = os.path.join(state, "lighttpd.conf")
    write(conf_path, conf, 0o600)
    proc = subprocess.Popen(
        ["lighttpd", "-D", "-f", conf_path],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(state, "lighttpd-stderr.log"), "wb"),
    )
    try:
        wait_listening(http_port, proc, "lighttpd")
        wait_listening(https_port, proc, "lighttpd")
    except RuntimeError as e:
        log = ""
        for name in ("lighttpd-stderr.log", "lighttpd-error.log"):
            try:
                with open(os.path.join(state, name), errors="replace") as f:
                    log += f.read()[-2000:]
            except OSError:
                pass
        raise RuntimeError(f"{e}: {log}") from None
    return proc

# --- Git LFS ----------------------------------------------------------------------------------
# The batch API and the object storage behind it, in this process; lighttpd forwards
# <prefix>/<rel>.git/info/lfs/... (after its own basic-authentication check for /git/) and
# /lfs-storage/... here.

LFS_MEDIA = "application/vnd.git-lfs+json"
# Fault control: a repository whose path holds this accepts and verifies every upload, yet keeps
# none of them (a storage that loses data silently).
LFS_DROP = "lfs-drop"
LFS_CHUNK = 1 << 20


def lfs_routes(port):
    """The lighttpd configuration that hands LFS requests to the server on `port`."""
    backend = f'("" => (("host" => "127.0.0.1", "port" => {port})))'
    return (f'$HTTP["url"] =~ "^/(git|bearer)/.+/info/lfs/" {{\n  proxy.server = {backend}\n}}\n'
            f'$HTTP["url"] =~ "^/lfs-storage/" {{\n  proxy.server = {backend}\n}}\n')


def lfs_object_path(repo, oid):
    return os.path.join(repo, "lfs", "objects", oid[:2], oid[2:4], oid)


def lfs_valid_oid(oid):
    return isinstance(oid, str) and len(oid) == 64 and all(c in "0123456789abcdef" for c in oid)


class LfsHandler(PromptAnswers, http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    # -- plumbing

    def reply(self, status, body=b"", content_type=LFS_MEDIA, headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def fail(self, status, message, headers=()):
        self.reply(status, {"message": message}, headers=headers)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def repo_of(self, rel):
        """The served repository directory for a relative path, or None."""
        parts = [p for p in rel.split("/") if p not in ("", ".")]
        if not parts or ".." in parts or not parts[-1].endswith(".git"):
            return None
        path = os.path.join(self.server.root, *parts)
        return path if os.path.isdir(path) else None

    def base_url(self):
        host = self.headers.get("Host") or "127.0.0.1"
        https = host.rsplit(":", 1)[-1] == str(self.server.https_port)
        return ("https://" if https else "http://") + host

    # -- authentication: the batch API as git is authenticated, storage by the handed-out header

    def api_authorised(self, prefix):
        values = self.headers.get_all("Authorization") or []
        if prefix == "git":
            expected = "Basic " + base64.b64encode(f"{self.server.user}:{self.server.password}".encode()).decode()
        else:
            expected = "Bearer " + self.server.token
        return expected in values

    def storage_authorised(self):
        return "RemoteAuth " + self.server.storage_token in (self.headers.get_all("Authorization") or [])

    # -- routes

    def route(self):
        """(kind, prefix, repo dir, rest) for a request path; kind "api" or "storage"."""
        if self.server.delay:
            time.sleep(self.server.delay)
        path = self.path.split("?", 1)[0]
        if path.startswith("/lfs-storage/"):
            rest = path[len("/lfs-storage/"):]
            prefix, _, rest = rest.partition("/")
            rel, _, name = rest.rpartition("/")
            return "storage", prefix, self.repo_of(rel), name
        prefix, _, rest = path.lstrip("/").partition("/")
        rel, sep, tail = rest.partition("/info/lfs/")
        if not sep or prefix not in ("git", "bearer"):
            return None, None, None, None
        return "api", prefix, self.repo_of(rel), tail

    def do_POST(self):
        kind, prefix, repo, rest = self.route()
        if kind == "api":
            if not self.api_authorised(prefix):
                self.read_body()
                return self.fail(401, "credentials needed", [("LFS-Authenticate", f'Basic realm="{prefix}"')])
            body = self.read_body()
            if repo is None:
                return self.fail(404, "repository not found")
            if rest == "objects/batch":
                return self.batch(prefix, repo, body)
            if rest == "locks/verify":
                return self.reply(200, {"ours": [], "theirs": []})
            return self.fail(404, "not found")
        if kind == "storage" and rest == "verify":
            body = self.read_body()
            if not self.storage_authorised():
                return self.fail(401, "bad storage authorisation")
            try:
                want = json.loads(body.decode())
                oid, size = want["oid"], int(want["size"])
            except (ValueError, KeyError, TypeError):
                return self.fail(422, "bad verify request")
            path = lfs_object_path(repo, oid) if repo and lfs_valid_oid(oid) else None
            if repo and LFS_DROP in repo:
                return self.reply(200, {})
            if path is None or not os.path.isfile(path) or os.path.getsize(path) != size:
                return self.fail(404, "object not stored")
            return self.reply(200, {})
        self.read_body()
        self.fail(404, "not found")

    def do_GET(self):
        kind, prefix, repo, rest = self.route()
        if kind == "api":
            if not self.api_authorised(prefix):
                return self.fail(401, "credentials needed", [("LFS-Authenticate", f'Basic realm="{prefix}"')])
            if rest.startswith("locks"):
                return self.reply(200, {"locks": []})
            return self.fail(404, "not found")
        if kind != "storage" or repo is None or not lfs_valid_oid(rest):
            return self.fail(404, "not found")
        if not self.storage_authorised():
            return self.fail(401, "bad storage authorisation")
        # Fault control: a repository holding this file refuses to hand out its objects.
        if os.path.exists(os.path.join(repo, "lfs", "refuse-downloads")):
            return self.fail(403, "downloads refused")
        path = lfs_object_path(repo, rest)
        try:
            f = open(path, "rb")
        except OSError:
            return self.fail(404, "object not stored")
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            shutil.copyfileobj(f, self.wfile, LFS_CHUNK)

    def do_PUT(self):
        kind, _, repo, oid = self.route()
        length = int(self.headers.get("Content-Length") or 0)
        if kind != "storage" or repo is None or not lfs_valid_oid(oid) or not self.storage_authorised():
            self.rfile.read(length)
            return self.fail(404 if kind != "storage" else 401, "refused")
        tmp_dir = os.path.join(repo, "lfs", "incomplete")
        os.makedirs(tmp_dir, exist_ok=True)
        digest = hashlib.sha256()
        fd, tmp = tempfile.mkstemp(dir=tmp_dir)
        try:
            with os.fdopen(fd, "wb") as out:
                left = length
                while left > 0:
                    chunk = self.rfile.read(min(LFS_CHUNK, left))
                    if not chunk:
                        break
                    left -= len(chunk)
                    digest.update(chunk)
                    out.write(chunk)
            if left or digest.hexdigest() != oid:
                return self.fail(422, "content does not match the object id")
            if LFS_DROP in repo:
                return self.reply(200, {})
            final = lfs_object_path(repo, oid)
            os.makedirs(os.path.dirname(final), exist_ok=True)
            os.replace(tmp, final)
            tmp = None
            self.reply(200, {})
        finally:
            if tmp:
                os.unlink(tmp)

    # -- the batch answer

    def batch(self, prefix, repo, body):
        try:
            request = json.loads(body.decode())
            operation = request["operation"]
            objects = request["objects"]
            if operation not in ("download", "upload") or not isinstance(objects, list):
                raise ValueError
        except (ValueError, KeyError, TypeError):
            return self.fail(422, "malformed batch request")
        transfers = request.get("transfers") or ["basic"]
        if "basic" not in transfers:
            return self.fail(422, "only the basic transfer adapter is offered")
        rel = os.path.relpath(repo, self.server.root)
        base = f"{self.base_url()}/lfs-storage/{prefix}/{rel}"
        header = {"Authorization": "RemoteAuth " + self.server.storage_token}
        answer = []
        for item in objects:
            oid, size = item.get("oid"), item.get("size")
            entry = {"oid": oid, "size": size}
            if not lfs_valid_oid(oid) or not isinstance(size, int) or size < 0:
                entry["error"] = {"code": 422, "message": "invalid object id or size"}
                answer.append(entry)
                continue
            path = lfs_object_path(repo, oid)
            stored = os.path.isfile(path) and os.path.getsize(path) == size
            entry["authenticated"] = True
            if operation == "download":
                if stored:
                    entry["actions"] = {"download": {"href": f"{base}/{oid}", "header": header, "expires_in": 3600}}
                else:
                    entry["error"] = {"code": 404, "message": "Object does not exist"}
            elif not stored:
                entry["actions"] = {
                    "upload": {"href": f"{base}/{oid}", "header": header, "expires_in": 3600},
                    "verify": {"href": f"{base}/verify", "header": header, "expires_in": 3600},
                }
            answer.append(entry)
        self.reply(200, {"transfer": "basic", "objects": answer, "hash_algo": "sha256"})


def lfs_ssh_answer(root, request, http_url, user, password):
    """The answer to `git-lfs-authenticate <repository> <operation>` over SSH, as an LFS server
    reached by SSH gives it: the batch API's HTTP address and a header that opens it. None for any
    other command."""
    try:
        words = shlex.split(request)
    except ValueError:
        return None
    if len(words) != 3 or words[0] != "git-lfs-authenticate" or words[2] not in ("download", "upload"):
        return None
    rel = words[1][2:] if words[1].startswith("~/") else words[1]
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    if not parts or ".." in parts or not os.path.isdir(os.path.join(root, *parts)):
        return None
    auth = base64.b64encode(f"{user}:{password}".encode()).decode()
    return json.dumps({"href": f"{http_url}/{'/'.join(parts)}/info/lfs",
                       "header": {"Authorization": "Basic " + auth}, "expires_in": 3600})


def start_lfs_server(root, user, password, token, https_port, delay_ms=0):
    """The LFS server on a free loopback port, serving in daemon threads."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LfsHandler)
    server.daemon_threads = True
    server.root, server.user, server.password, server.token = root, user, password, token
    server.https_port = https_port
    server.storage_token = secrets.token_hex(16)
    server.delay = max(delay_ms, 0) / 1000.0
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- Transient faults -------------------------------------------------------------------------

class FlakyFront:
    """A door to the basic-authentication location that fails on purpose, to test retries the
    way they happen in the field. One request per connection: it asks lighttpd to close after
    answering, so the client opens a new connection (and meets a new decision) for each."""

    PREFIX = "/flaky/"

    def __init__(self, backend_port):
        self.backend_port = backend_port
        self.seen = {}
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(no_delay(conn),), daemon=True).start()

    @staticmethod
    def answer(conn, status, body=b""):
        conn.sendall(b"HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (status, len(body), body))

    @staticmethod
    def drop(conn):
        # Linger 0: the peer sees a reset, as from a failing proxy or load balancer.
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def serve(self, conn):
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                head += chunk
            head, _, body = head.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, version = (lines[0].split(" ") + ["", "", ""])[:3]
            parts = target[len(self.PREFIX):].split("/", 4) if target.startswith(self.PREFIX) else []
            if len(parts) == 4 and parts[0] == "_seen":
                with self.lock:
                    count = self.seen.get(tuple(parts[1:]), 0)
                return self.answer(conn, b"200 OK", json.dumps(count).encode())
            if len(parts) < 5 or parts[0] not in ("503", "reset", "cut") or not parts[1].isdigit():
                return self.answer(conn, b"404 Not Found")
            mode, limit, key = parts[0], int(parts[1]), tuple(parts[:3])
            counted = mode != "cut" or method == "POST"
            with self.lock:
                number = self.seen.get(key, 0)
                if counted:
                    self.seen[key] = number + 1
            fail = counted and number < limit
            if fail and mode == "503":
                return self.answer(conn, b"503 Service Unavailable", b"try again later\n")
            if fail and mode == "reset":
                return self.drop(conn)
            headers = [h for h in lines[1:] if not h.lower().startswith(("connection:", "keep-alive:"))]
            request = "\r\n".join(["%s /git/%s %s" % (method, parts[3] + "/" + parts[4], version), *headers,
                                   "Connection: close", "", ""]).encode("latin-1")
            # The whole body first: a dropped connection must not have a reader left in another thread.
            body = self.read_body(conn, {h.split(":", 1)[0].strip().lower(): h.split(":", 1)[-1].strip()
                                         for h in headers}, body)
            backend = no_delay(socket.create_connection(("127.0.0.1", self.backend_port)))
            backend.sendall(request + body)
            sent = 0
            while True:
                data = backend.recv(65536)
                if not data:
                    break
                if fail and sent + len(data) > 200:
                    conn.sendall(data[: max(0, 200 - sent)])
                    backend.close()
                    return self.drop(conn)
                conn.sendall(data)
                sent += len(data)
            backend.close()
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def read_body(conn, headers, body):
        def more():
            chunk = conn.recv(65536)
            if not chunk:
                raise OSError("request body cut short")
            return chunk

        if "content-length" in headers:
            while len(body) < int(headers["content-length"]):
                body += more()
            return body
        if "chunked" not in headers.get("transfer-encoding", "").lower():
            return body
        pos = 0
        while True:
            while b"\r\n" not in body[pos:]:
                body += more()
            end = body.index(b"\r\n", pos)
            size = int(body[pos:end].split(b";")[0], 16)
            pos = end + 2 + size + 2
            while len(body) < pos:
                body += more()
            if size == 0:
                return body

    def close(self):
        self.sock.close()


# --- SSH --------------------------------------------------------------------------------------

# The forced command of the "git" account: hands its three standard streams and the requested
# command to the server process, then exits with the status it reports.
SSH_WRAPPER = """#!/usr/bin/python3
import array, os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect({sock!r})
request = os.environ.get("SSH_ORIGINAL_COMMAND", "").encode()
s.sendmsg([request + b"\\n"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [0, 1, 2]))])
os.close(0); os.close(1)
answer = b""
while True:
    chunk = s.recv(64)
    if not chunk:
        break
    answer += chunk
try:
    code = int(answer.decode().strip() or "1")
except ValueError:
    code = 1
sys.exit(code)
"""


def ensure_account():
    """The uid of the SSH account, created when missing; an error text when that cannot be."""
    try:
        return pwd.getpwnam(SSH_ACCOUNT).pw_uid, None
    except KeyError:
        pass
    if os.geteuid() != 0:
        return None, f'the SSH server needs root to create the account "{SSH_ACCOUNT}"'
    # Tests run side by side start several of these servers at once: one creates the account while
    # the others wait (a second useradd would fail on the locked password file).
    with open("/run/pelmar-git-servers-account.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            return pwd.getpwnam(SSH_ACCOUNT).pw_uid, None
        except KeyError:
            pass
        # "*" rather than a locked "!" password: sshd refuses locked accounts even for keys.
        result = subprocess.run(
            ["useradd", "--system", "--no-create-home", "--home-dir", "/", "--shell", "/bin/sh", "-p", "*",
             SSH_ACCOUNT],
            capture_output=True,
            text=True,
        )
    try:
        return pwd.getpwnam(SSH_ACCOUNT).pw_uid, None
    except KeyError:
        return None, f'cannot create the account "{SSH_ACCOUNT}": {result.stderr.strip()}'


def map_request(root, request):
    """(argv, error) for one SSH_ORIGINAL_COMMAND: the git service and a repository below root."""
    try:
        words = shlex.split(request)
    except ValueError:
        return None, "malformed command"
    if len(words) != 2 or words[0] not in GIT_SERVICES:
        return None, "only git transfers are served here"
    rel = words[1]
    if rel.startswith("~/"):
        rel = rel[2:]
    rel = rel.lstrip("/")
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    if not parts or ".." in parts:
        return None, "bad repository path"
    path = os.path.join(root, *parts)
    if not os.path.isdir(path) and os.path.isdir(path + ".git"):
        path += ".git"
    return [words[0], path], None


class SshBroker:
    """Serves the forced command's requests on a unix socket, one thread per session."""

    def __init__(self, state, root, allowed_uids):
        self.root = root
        self.hooks = os.path.join(state, "fault-hooks")
        self.allowed = allowed_uids
        self.lfs_answer = None  # request text -> answer text or None, for git-lfs-authenticate
        self.path = os.path.join(state, "broker.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o666)
        self.sock.listen(16)
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        fds = []
        try:
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
            uid = int.from_bytes(creds[4:8], sys.byteorder)
            if uid not in self.allowed:
                return
            msg, anc, _, _ = conn.recvmsg(4096, socket.CMSG_SPACE(3 * array.array("i").itemsize))
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    arr = array.array("i")
                    arr.frombytes(data[: len(data) - (len(data) % arr.itemsize)])
                    fds.extend(arr)
            if len(fds) != 3:
                conn.sendall(b"1\n")
                return
            if self.lfs_answer:
                answer = self.lfs_answer(msg.decode(errors="replace").strip())
                if answer is not None:
                    os.write(fds[1], answer.encode() + b"\n")
                    conn.sendall(b"0\n")
                    return
            argv, error = map_request(self.root, msg.decode(errors="replace").strip())
            if error:
                os.write(fds[2], f"fatal: {error}\n".encode())
                conn.sendall(b"128\n")
                return
            env = {
                "PATH": "/usr/local/bin:/usr/bin:/bin",
                "HOME": "/nonexistent",
                "GIT_CONFIG_NOSYSTEM": "1",
                "GIT_CONFIG_GLOBAL": "/dev/null",
                "GIT_CONFIG_COUNT": "2",
                "GIT_CONFIG_KEY_0": "safe.directory",
                "GIT_CONFIG_VALUE_0": "*",
                "GIT_CONFIG_KEY_1": "core.hooksPath",
                "GIT_CONFIG_VALUE_1": self.hooks,
            }
            proc = subprocess.run(argv, stdin=fds[0], stdout=fds[1], stderr=fds[2], env=env)
            conn.sendall(f"{proc.returncode if proc.returncode >= 0 else 128}\n".encode())
        except OSError:
            pass
        finally:
            for fd in fds:
                try:
                    os.close(fd)
                except OSError:
                    pass
            conn.close()

    def close(self):
        self.sock.close()


def start_sshd(state, root, ssh_port):
    """(sshd process, broker, client key, known-hosts file) or raises RuntimeError with the reason."""
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(sshd):
        raise RuntimeError("sshd is not installed")
    uid, error = ensure_account()
    if error:
        raise RuntimeError(error)
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    # The forced command runs as the account and must reach the wrapper and the socket.
    os.chmod(state, 0o755)
    host_key = os.path.join(state, "host_key")
    client_key = os.path.join(state, "client_key")
    for path in (host_key, client_key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path], check=True)
    with open(client_key + ".pub") as f:
        write(os.path.join(state, "authorized_keys"), f.read(), 0o644)
    with open(host_key + ".pub") as f:
        host_pub = " ".join(f.read().split()[:2])
    known_hosts = os.path.join(state, "known_hosts")
    write(known_hosts, f"[127.0.0.1]:{ssh_port} {host_pub}\n")

    broker = SshBroker(state, root, {0, os.geteuid(), uid})
    wrapper = os.path.join(state, "ssh_wrapper.py")
    write(wrapper, SSH_WRAPPER.format(sock=broker.path), 0o755)
    conf = f"""Port {ssh_port}
ListenAddress 127.0.0.1
HostKey {host_key}
PidFile none
AuthorizedKeysFile {os.path.join(state, "authorized_keys")}
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers {SSH_ACCOUNT}
ForceCommand {wrapper}
PermitTTY no
PermitUserEnvironment no
AllowTcpForwarding no
AllowAgentForwarding no
X11Forwarding no
PrintMotd no
MaxStartups 100:30:200
LogLevel VERBOSE
"""
    conf_path = os.path.join(state, "sshd_config")
    write(conf_path, conf, 0o600)
    proc = subprocess.Popen(
        [sshd, "-D", "-f", conf_path, "-E", os.path.join(state, "sshd.log")],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_listening(ssh_port, proc, "sshd")
    except RuntimeError as e:
        broker.close()
        log = ""
        try:
            with open(os.path.join(state, "sshd.log"), errors="replace") as f:
                log = f.read()[-2000:]
        except OSError:
            pass
        raise RuntimeError(f"{e}: {log}") from None
    return proc, broker, client_key, known_hosts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--no-ssh", action="store_true")
    parser.add_argument("--throttle-file", help="hold pushes to repositories whose path holds this file's text")
    parser.add_argument("--delay-ms", type=int, default=0, help="hold every HTTP(S) answer this long (WAN latency)")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    root = os.path.abspath(args.root)
    os.makedirs(root, exist_ok=True)
    state = tempfile.mkdtemp(prefix="pelmar-git-servers-")
    procs = []
    broker = None

    def stop(*_):
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if broker:
            broker.close()
        shutil.rmtree(state, ignore_errors=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        ca_file = None
        cert, key = args.tls_cert, args.tls_key
        if not cert:
            sys.path.insert(0, HERE)
            import testca

            paths = testca.make_ca(os.path.join(state, "ca"))
            cert, key, ca_file = paths.server, paths.server_key, paths.ca
        user = "pelmar-git"
        password = secrets.token_urlsafe(18)
        token = secrets.token_hex(20)
        http_port, https_port = free_port(), free_port()
        install_fault_hooks(state)
        lfs = start_lfs_server(root, user, password, token, https_port, args.delay_ms)
        procs.append(start_lighttpd(state, root, user, password, token, cert, key, http_port, https_port,
                                    lfs.server_address[1], args.throttle_file, args.delay_ms))
        flaky = FlakyFront(http_port)

        ssh = {"ssh_port": None, "ssh_key": None, "ssh_known_hosts": None, "ssh_url": None, "ssh_error": None}
        if args.no_ssh:
            ssh["ssh_error"] = "SSH was not asked for (--no-ssh)"
        else:
            try:
                ssh_port = free_port()
                proc, broker, client_key, known_hosts = start_sshd(state, root, ssh_port)
                broker.lfs_answer = lambda request: lfs_ssh_answer(
                    root, request, f"http://127.0.0.1:{http_port}/git", user, password)
                procs.append(proc)
                ssh.update(
                    ssh_port=ssh_port,
                    ssh_key=client_key,
                    ssh_known_hosts=known_hosts,
                    ssh_url=f"ssh://git@127.0.0.1:{ssh_port}",
                )
            except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
                ssh["ssh_error"] = str(e)
        ready = {
            "port": http_port,
            "http_port": http_port,
            "https_port": https_port,
            "user": user,
            "password": password,
            "odd_user": ODD_USER,
            "odd_password": ODD_PASSWORD,
            "token": token,
            "ca_file": ca_file,
            "http_url": f"http://127.0.0.1:{http_port}/git",
            "bearer_url": f"http://127.0.0.1:{http_port}/bearer",
            "token_url": f"http://127.0.0.1:{http_port}/token",
            "https_url": f"https://127.0.0.1:{https_port}/git",
            "https_bearer_url": f"https://127.0.0.1:{https_port}/bearer",
            "flaky_url": f"http://127.0.0.1:{flaky.port}/flaky",
            "root": root,
            **ssh,
        }
    except Exception as e:  # noqa: BLE001 - any start-up failure ends the stand-in with a reason
        print(f"git_servers: {e}", file=sys.stderr)
        for proc in procs:
            proc.kill()
        shutil.rmtree(state, ignore_errors=True)
        sys.exit(1)
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
