#!/usr/bin/env python3
"""Real git servers on loopback: smart HTTP(S) through git http-backend behind lighttpd, and sshd.

    python3 tests/fakes/git_servers.py --root DIR [--tls-cert C --tls-key K] [--no-ssh]

Repositories are DIR/<relative path>.git; every server serves the same directory. Once everything
listens, one JSON line goes to standard output:

    {"port": http_port, "http_port", "https_port", "ssh_port", "user", "password", "token",
     "ssh_known_hosts", "ssh_key", "ca_file", "http_url", "bearer_url", "https_url",
     "https_bearer_url", "ssh_url", "ssh_error"}

- <http_url>/<rel>.git   basic authentication with user/password (pushes allowed)
- <bearer_url>/<rel>.git "Authorization: Bearer <token>" (pushes allowed)
- <https_url>/<rel>.git  as http_url over TLS; https_bearer_url likewise. Without --tls-cert the
  certificate comes from testca.py in a private directory and "ca_file" names its CA.
- <ssh_url>/<rel>.git    user "git", key "ssh_key" only; the server's host key is in the file
  "ssh_known_hosts" (for "[127.0.0.1]:PORT"). When SSH cannot be offered (--no-ssh, not root, no
  way to create the account) the ssh_* values are null and "ssh_error" says why.

The process runs until SIGTERM and then stops lighttpd and sshd.

SSH sessions run as the account "git", yet the repositories belong to whoever made them (mostly
root). So the forced command of that account does not touch the repositories itself: it hands its
standard streams over a unix socket to this process, which checks the request and runs
git-upload-pack / git-receive-pack on those streams as the owner of the directory.
"""

import argparse
import array
import json
import os
import pwd
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HTTP_BACKEND = "/usr/lib/git-core/git-http-backend"
SSH_ACCOUNT = "git"
GIT_SERVICES = ("git-upload-pack", "git-receive-pack", "git-upload-archive")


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


def start_lighttpd(state, root, user, password, token, cert, key, http_port, https_port):
    www = os.path.join(state, "www")
    os.makedirs(www, exist_ok=True)
    write(os.path.join(state, "users"), f"{user}:{password}\n", 0o600)
    bearer = os.path.join(state, "bearer.cgi")
    write(bearer, BEARER_CGI.format(backend=HTTP_BACKEND), 0o755)
    q = lighttpd_quote
    conf = f"""
server.modules = ("mod_auth", "mod_authn_file", "mod_alias", "mod_setenv", "mod_cgi", "mod_openssl")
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
alias.url = ("/git/" => {q(HTTP_BACKEND + "/")}, "/bearer/" => {q(bearer + "/")})
$HTTP["url"] =~ "^/(git|bearer)/" {{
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
    "PATH" => "/usr/local/bin:/usr/bin:/bin",
  )
}}
$HTTP["url"] =~ "^/git/" {{
  auth.require = ("" => ("method" => "basic", "realm" => "git", "require" => "valid-user"))
}}
$SERVER["socket"] == "127.0.0.1:{https_port}" {{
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
    # "*" rather than a locked "!" password: sshd refuses locked accounts even for keys.
    result = subprocess.run(
        ["useradd", "--system", "--no-create-home", "--home-dir", "/", "--shell", "/bin/sh", "-p", "*", SSH_ACCOUNT],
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
        procs.append(start_lighttpd(state, root, user, password, token, cert, key, http_port, https_port))

        ssh = {"ssh_port": None, "ssh_key": None, "ssh_known_hosts": None, "ssh_url": None, "ssh_error": None}
        if args.no_ssh:
            ssh["ssh_error"] = "SSH was not asked for (--no-ssh)"
        else:
            try:
                ssh_port = free_port()
                proc, broker, client_key, known_hosts = start_sshd(state, root, ssh_port)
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
            "token": token,
            "ca_file": ca_file,
            "http_url": f"http://127.0.0.1:{http_port}/git",
            "bearer_url": f"http://127.0.0.1:{http_port}/bearer",
            "https_url": f"https://127.0.0.1:{https_port}/git",
            "https_bearer_url": f"https://127.0.0.1:{https_port}/bearer",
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
