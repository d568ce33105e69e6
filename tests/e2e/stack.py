#!/usr/bin/env python3
"""The three stand-ins started together, as an import run meets them: a GitLab API, the Pelmar
management API over HTTPS (test CA) and real git servers (HTTP, HTTPS, SSH) on 127.0.0.1.

    from stack import Stack
    stack = Stack(projects=[...], org_users=[...]).start()
    env = stack.cli_env()               # SSL_CERT_FILE, regional API host, known hosts
    stack.write_config(home, ...)       # config.yaml plus task files in a temporary HOME
    ...
    stack.stop()

Layout of the git servers' root:
    ROOT/gitlab/<gitlab path>.git      source repositories, made from the projects' "git" specs
    ROOT/pelmar/<org>/<path>.git       target repositories, made and removed by the Pelmar stand-in
Both stand-ins hand out clone URLs of these servers, so every transfer goes through real
git http-backend or sshd. A target whose path holds "refuse-push" declines every push
(pre-receive hook), for tests of a push the server rejects.

A project spec is a GitLab fixture project (see tests/fakes/fake_gitlab.py) with one more key:
    "git": {"branches": {"main": 2, "develop": 1}, "tags": ["v1.0"], "lightweight_tags": [],
            "head": "develop"}
Each branch gets the given number of commits on top of one shared root commit; tags are annotated
and point at the head of the default branch. Missing "git" means an empty bare repository.

Optionally a GitHub and a Gitea API stand-in start as well (Stack(github=fixture, gitea=fixture),
fixtures as in tests/fakes/fake_github.py and fake_gitea.py). A repository spec there may carry
the same "git" key; its repository is ROOT/<github|gitea>/<owner>/<name>.git, and the stand-in's
clone_url and ssh_url point at it through the git servers. config(platform="github"|"gitea")
then fills in that stand-in's address and token.

Run as a program (`stack.py --fixture F --dir D`) it starts everything, prints one JSON line
with what a client needs, and runs until SIGTERM or SIGINT.
"""

import argparse
import base64
import copy
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES_DIR = os.path.join(os.path.dirname(HERE), "fakes")
sys.path.insert(0, HERE)
sys.path.insert(0, FAKES_DIR)

from harness import CLI, StandIn  # noqa: E402
import testca  # noqa: E402

ACCESS_KEY = "e2e-access-key"
SECRET_KEY = "e2e-secret-key-do-not-print"
GITLAB_TOKEN = "glpat-e2e-token-do-not-print"
# Tokens of the optional GitHub and Gitea stand-ins (Stack(github=..., gitea=...)).
FORGE_TOKENS = {"github": "ghp-e2e-token-do-not-print", "gitea": "gitea-e2e-token-do-not-print"}
ORG_ID = "6s4kwz872gy3e2e0rg000001"
ORG_PATH = "acme-target"
NAMESPACE_ID = 7001

GIT_DATE = "1700000000 +0000"

# Target repositories are made from this template: a push into a repository whose path holds
# "refuse-push" is declined by the server, as a host's push rules would.
PRE_RECEIVE = """#!/bin/sh
# An archived GitLab project (the stand-in leaves this file) takes no pushes.
if [ -e archived ]; then
  echo "GitLab: You are not allowed to push code to an archived project." >&2; exit 1
fi
case "$(pwd)" in
  *refuse-push*) echo "push declined: repository is read-only" >&2; exit 1 ;;
esac
exit 0
"""


def git_env(extra=None):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": "/nonexistent",
        "LANG": "C.UTF-8",
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_CONFIG_GLOBAL": os.devnull,
        "GIT_TERMINAL_PROMPT": "0",
        "GIT_AUTHOR_NAME": "E2E Author",
        "GIT_AUTHOR_EMAIL": "author@example.invalid",
        "GIT_COMMITTER_NAME": "E2E Author",
        "GIT_COMMITTER_EMAIL": "author@example.invalid",
        "GIT_AUTHOR_DATE": GIT_DATE,
        "GIT_COMMITTER_DATE": GIT_DATE,
    }
    if extra:
        env.update(extra)
    return env


def git(*args, input=None, env=None, check=True):
    proc = subprocess.run(["git", *args], input=input, env=git_env(env), capture_output=True)
    if check and proc.returncode != 0:
        raise RuntimeError("git %s failed: %s" % (" ".join(args), proc.stderr.decode("utf-8", "replace")))
    return proc.stdout.decode("utf-8", "replace")


def make_bare_repository(directory, spec):
    """A bare repository with branches and tags as the "git" spec says; returns {ref: sha}."""
    os.makedirs(os.path.dirname(directory), exist_ok=True)
    git("init", "--bare", "-q", directory)
    if not spec:
        return {}
    gd = ("--git-dir", directory)
    branches = spec.get("branches") or {"main": 1}
    head = spec.get("head") or next(iter(branches))

    def commit(parent, text):
        blob = git(*gd, "hash-object", "-w", "--stdin", input=text.encode()).strip()
        tree = git(*gd, "mktree", input=("100644 blob %s\tREADME.md\n" % blob).encode()).strip()
        args = [*gd, "commit-tree", tree, "-m", text.strip()]
        if parent:
            args += ["-p", parent]
        return git(*args).strip()

    root = commit(None, "root of %s\n" % os.path.basename(directory))
    for name, count in branches.items():
        tip = root
        for i in range(int(count)):
            tip = commit(tip, "%s commit %d\n" % (name, i + 1))
        git(*gd, "update-ref", "refs/heads/" + name, tip)
    git(*gd, "symbolic-ref", "HEAD", "refs/heads/" + head)
    for tag in spec.get("tags", []):
        git(*gd, "tag", "-a", tag, "-m", "release " + tag, "refs/heads/" + head)
    for tag in spec.get("lightweight_tags", []):
        git(*gd, "tag", tag, "refs/heads/" + head)
    return refs_of(directory)


def install_pre_receive(directory):
    """The hook that makes a repository refuse pushes while the GitLab stand-in has it archived."""
    hook = os.path.join(directory, "hooks", "pre-receive")
    os.makedirs(os.path.dirname(hook), exist_ok=True)
    with open(hook, "w", encoding="utf-8") as f:
        f.write(PRE_RECEIVE)
    os.chmod(hook, 0o755)


def refs_of(directory):
    out = git("--git-dir", directory, "for-each-ref", "--format=%(refname) %(objectname)")
    return dict(line.split(" ", 1) for line in out.splitlines() if line)


# ---------------------------------------------------------------------- Git LFS content

LFS_ATTRIBUTES = "*.bin filter=lfs diff=lfs merge=lfs -text\n"


def lfs_pointer(data):
    """(oid, pointer text) of a large file's content, as git-lfs writes it."""
    oid = hashlib.sha256(data).hexdigest()
    return oid, "version https://git-lfs.github.com/spec/v1\noid sha256:%s\nsize %d\n" % (oid, len(data))


def lfs_store_path(directory, oid):
    return os.path.join(directory, "lfs", "objects", oid[:2], oid[2:4], oid)


def add_lfs_commit(directory, branch, files, store=True, attributes_dir="", attributes=True):
    """Commits pointer files (name -> bytes) and, unless attributes is False, a .gitattributes (in
    attributes_dir, "" for the root) on top of `branch` of a bare repository, and puts the contents
    into the repository's LFS store unless store is False. Returns {oid: size} of the files."""
    gd = ("--git-dir", directory)
    parent = git(*gd, "rev-parse", "refs/heads/" + branch).strip()
    entries = [line for line in git(*gd, "ls-tree", parent).splitlines() if line]
    objects = {}

    def blob(text):
        return git(*gd, "hash-object", "-w", "--stdin", input=text.encode()).strip()

    new = {}
    for name, data in files.items():
        oid, pointer = lfs_pointer(data)
        objects[oid] = len(data)
        new[name] = blob(pointer)
        if store:
            path = lfs_store_path(directory, oid)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    new_entries = []
    if attributes:
        attributes_blob = blob(LFS_ATTRIBUTES)
        if attributes_dir:
            sub = git(*gd, "mktree", input=("100644 blob %s\t.gitattributes\n" % attributes_blob).encode()).strip()
            new_entries = ["040000 tree %s\t%s" % (sub, attributes_dir)]
        else:
            new_entries = ["100644 blob %s\t.gitattributes" % attributes_blob]
    new_entries += ["100644 blob %s\t%s" % (b, name) for name, b in new.items()]
    names = {e.split("\t", 1)[1] for e in new_entries}
    entries = [e for e in entries if e.split("\t", 1)[1] not in names] + new_entries
    tree = git(*gd, "mktree", input=("\n".join(entries) + "\n").encode()).strip()
    commit = git(*gd, "commit-tree", tree, "-p", parent, "-m", "large files on " + branch).strip()
    git(*gd, "update-ref", "refs/heads/" + branch, commit)
    return objects


def lfs_store(directory):
    """{oid: size} of every object in a repository's LFS store."""
    found = {}
    for root, _, files in os.walk(os.path.join(directory, "lfs", "objects")):
        for name in files:
            found[name] = os.path.getsize(os.path.join(root, name))
    return found


def http_json(url, method="GET", body=None, context=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=context, timeout=timeout) as resp:
        return json.loads(resp.read().decode("utf-8"))


class Stack:
    """The three stand-ins with one shared git root. Not thread-safe; one per test class."""

    def __init__(self, projects=None, gitlab=None, org_users=None, ssh=True, workdir=None, throttle=False,
                 delay_ms=0, github=None, gitea=None, forge_args=None):
        """projects: GitLab fixture projects with optional "git" specs; gitlab: the rest of the
        GitLab fixture (users, groups, version, old_version ...); org_users: target user ids the
        organisation knows (None accepts any id); delay_ms: every answer of the three stand-ins
        waits this long, as across a wide area network (benchmarks; 0 in tests); github, gitea:
        fixtures of those stand-ins, started only when given; forge_args: {"github": [extra
        argv such as "--rate-limit", "1000"]}."""
        self.projects = copy.deepcopy(projects or [])
        self.gitlab_fixture = copy.deepcopy(gitlab or {})
        self.org_users = org_users
        self.want_ssh = ssh
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="pelmar-stack-")
        self.root = os.path.join(self.dir, "git")
        # throttle: pushes can be held in progress (hold_pushes / release_pushes).
        self.throttle_file = os.path.join(self.dir, "throttle") if throttle else None
        self.delay = ["--delay-ms", str(delay_ms)] if delay_ms > 0 else []
        self.source_refs = {}
        self.git = None
        self.pelmar = None
        self.gitlab = None
        self.forge_fixtures = {k: copy.deepcopy(v) for k, v in (("github", github), ("gitea", gitea)) if v is not None}
        self.forge_args = dict(forge_args or {})
        self.forges = {}
        self.forge_refs = {}  # kind -> {"owner/name": {ref: sha}}

    # ------------------------------------------------------------------ life cycle

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        os.makedirs(self.root, exist_ok=True)
        self.ca = testca.make_ca(os.path.join(self.dir, "ca"))
        argv = [sys.executable, os.path.join(FAKES_DIR, "git_servers.py"), "--root", self.root,
                "--tls-cert", self.ca.server, "--tls-key", self.ca.server_key]
        if not self.want_ssh:
            argv.append("--no-ssh")
        if self.throttle_file:
            argv += ["--throttle-file", self.throttle_file]
        self.git = StandIn(argv + self.delay)
        self.git_info = self.git.info
        self.ssh_error = self.git_info.get("ssh_error")
        ssh_base = self.git_info.get("ssh_url") or "ssh://git@127.0.0.1:1"

        for project in self.projects:
            spec = project.pop("git", None)
            directory = os.path.join(self.root, "gitlab", *project["path"].split("/")) + ".git"
            self.source_refs[project["path"]] = make_bare_repository(directory, spec)
            install_pre_receive(directory)

        fixture = dict(self.gitlab_fixture)
        fixture["projects"] = list(fixture.get("projects", [])) + self.projects
        self.gitlab_fixture_path = os.path.join(self.dir, "gitlab-fixture.json")
        with open(self.gitlab_fixture_path, "w", encoding="utf-8") as f:
            json.dump(fixture, f, ensure_ascii=False, indent=1)
        self.gitlab = StandIn([
            sys.executable, os.path.join(FAKES_DIR, "fake_gitlab.py"),
            "--fixture", self.gitlab_fixture_path, "--token", GITLAB_TOKEN,
            "--http-url-template", self.git_info["http_url"] + "/gitlab/{path}.git",
            "--ssh-url-template", ssh_base + "/gitlab/{path}.git",
            "--git-root", os.path.join(self.root, "gitlab"),
        ] + self.delay)

        for kind, forge_fixture in self.forge_fixtures.items():
            self._start_forge(kind, forge_fixture, ssh_base)

        org = {"id": ORG_ID, "namespaceId": NAMESPACE_ID, "path": ORG_PATH}
        if self.org_users is not None:
            org["users"] = list(self.org_users)
        self.pelmar_seed_path = os.path.join(self.dir, "pelmar-seed.json")
        with open(self.pelmar_seed_path, "w", encoding="utf-8") as f:
            json.dump({"orgs": [org]}, f)
        template = os.path.join(self.dir, "target-template")
        os.makedirs(os.path.join(template, "hooks"), exist_ok=True)
        hook = os.path.join(template, "hooks", "pre-receive")
        with open(hook, "w", encoding="utf-8") as f:
            f.write(PRE_RECEIVE)
        os.chmod(hook, 0o755)
        self.pelmar = StandIn([
            sys.executable, os.path.join(FAKES_DIR, "fake_pelmar.py"),
            "--cert", self.ca.server, "--key", self.ca.server_key,
            "--access-key", ACCESS_KEY, "--secret-key", SECRET_KEY,
            "--repo-root", os.path.join(self.root, "pelmar"),
            "--http-url-template", self.git_info["http_url"] + "/pelmar/{path}.git",
            "--ssh-url-template", ssh_base + "/pelmar/{path}.git",
            "--state", self.pelmar_seed_path,
        ] + self.delay, env={"GIT_TEMPLATE_DIR": template})
        import ssl

        self.tls = ssl.create_default_context(cafile=self.ca.ca)

    def _start_forge(self, kind, fixture, ssh_base):
        refs = self.forge_refs[kind] = {}
        for repo in fixture.get("repos", []):
            spec = repo.pop("git", None)
            path = "%s/%s" % (repo["owner"], repo["name"])
            directory = self.forge_source_dir(kind, path)
            refs[path] = make_bare_repository(directory, spec)
            install_pre_receive(directory)
        fixture_path = os.path.join(self.dir, "%s-fixture.json" % kind)
        with open(fixture_path, "w", encoding="utf-8") as f:
            json.dump(fixture, f, ensure_ascii=False, indent=1)
        self.forges[kind] = StandIn([
            sys.executable, os.path.join(FAKES_DIR, "fake_%s.py" % kind),
            "--fixture", fixture_path, "--token", FORGE_TOKENS[kind],
            "--http-url-template", self.git_info["http_url"] + "/%s/{path}.git" % kind,
            "--ssh-url-template", ssh_base + "/%s/{path}.git" % kind,
            "--git-root", os.path.join(self.root, kind),
        ] + self.delay + list(self.forge_args.get(kind, [])))

    def stop(self):
        for server in getattr(self, "forges", {}).values():
            server.stop()
        self.forges = {}
        for name in ("gitlab", "pelmar", "git"):
            server = getattr(self, name, None)
            if server is not None:
                server.stop()
                setattr(self, name, None)
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def hold_pushes(self, pattern):
        """From now on a push over HTTP to a repository whose path holds pattern stays in
        progress (pack received, no answer) until release_pushes()."""
        with open(self.throttle_file, "w", encoding="utf-8") as f:
            f.write(pattern)

    def push_held(self):
        return os.path.exists(self.throttle_file + ".hit")

    def release_pushes(self, timeout=30):
        """Lets held pushes go on and waits until none is held any more."""
        if os.path.exists(self.throttle_file):
            os.remove(self.throttle_file)
        deadline = time.monotonic() + timeout
        while self.push_held() and time.monotonic() < deadline:
            time.sleep(0.05)

    # ------------------------------------------------------------------ addresses

    @property
    def has_ssh(self):
        return bool(self.git_info.get("ssh_url"))

    @property
    def gitlab_url(self):
        return "http://127.0.0.1:%d" % self.gitlab.port

    @property
    def pelmar_host(self):
        return "127.0.0.1:%d" % self.pelmar.port

    def source_url(self, gitlab_path, kind="http"):
        """Clone URL of a source repository: http (basic), bearer, https or ssh."""
        base = {"http": "http_url", "bearer": "bearer_url", "https": "https_url", "ssh": "ssh_url"}[kind]
        return "%s/gitlab/%s.git" % (self.git_info[base], gitlab_path)

    def target_url(self, full_path, kind="http"):
        base = {"http": "http_url", "ssh": "ssh_url"}[kind]
        return "%s/pelmar/%s.git" % (self.git_info[base], full_path)

    def target_dir(self, full_path):
        return os.path.join(self.root, "pelmar", *full_path.split("/")) + ".git"

    def source_dir(self, gitlab_path):
        return os.path.join(self.root, "gitlab", *gitlab_path.split("/")) + ".git"

    def forge_url(self, kind):
        """Base address of the GitHub or Gitea stand-in (GitHub's API is also under /api/v3,
        Gitea's is under /api/v1)."""
        return "http://127.0.0.1:%d" % self.forges[kind].port

    def forge_source_dir(self, kind, path):
        return os.path.join(self.root, kind, *path.split("/")) + ".git"

    def forge_source_url(self, kind, path, transport="http"):
        base = {"http": "http_url", "bearer": "bearer_url", "https": "https_url", "ssh": "ssh_url"}[transport]
        return "%s/%s/%s.git" % (self.git_info[base], kind, path)

    def forge_control(self, kind, method, path, body=None):
        return http_json(self.forge_url(kind) + path, method, body)

    def forge_requests(self, kind):
        return self.forge_control(kind, "GET", "/_control/requests")

    def forge_reset(self, kind):
        """Back to the fixture: state, faults, request log and rate budgets."""
        self.forge_control(kind, "POST", "/_control/reset", {})

    # ------------------------------------------------------------------ client side

    def cli_env(self):
        """Environment a client run needs besides HOME: the test CA, the common-request host
        and the SSH known hosts."""
        env = {
            "SSL_CERT_FILE": self.ca.ca,
            "PELMAR_REGIONAL_API_HOST": self.pelmar_host,
        }
        if self.has_ssh:
            env["SSH_KNOWN_HOSTS"] = self.git_info["ssh_known_hosts"]
        return env

    def credentials(self, transport):
        """(username, password, key path) for the git side of a configuration."""
        if transport == "basic":
            return self.git_info["user"], self.git_info["password"], ""
        if transport == "ssh":
            return "", "", self.git_info["ssh_key"]
        if transport == "none":
            return "", "", ""
        raise ValueError(transport)

    def config(self, *, platform="gitlab", source="basic", target="basic", workdir="work",
               projects="projects.csv", users="users.csv", drop=(), extra_source=None, extra_target=None,
               extra_import=None):
        """The configuration as nested dicts (YAML keys). drop: dotted keys to leave out,
        such as "source.host" or "target.orgID"."""
        su, sp, sk = self.credentials(source)
        tu, tp, tk = self.credentials(target)
        forge = platform in self.forges
        src = {
            "platform": platform,
            "apiEndpoint": self.gitlab_url if platform == "gitlab" else self.forge_url(platform) if forge else "",
            "accessToken": GITLAB_TOKEN if platform == "gitlab" else FORGE_TOKENS[platform] if forge else "",
            "host": "127.0.0.1",
            "username": su,
            "password": sp,
            "localSSHKeyPath": sk,
        }
        dst = {
            "platform": "pelmar",
            "apiEndpoint": self.pelmar_host,
            "host": "127.0.0.1",
            "username": tu,
            "password": tp,
            "accessKey": ACCESS_KEY,
            "secretKey": SECRET_KEY,
            "orgID": ORG_ID,
            "localSSHKeyPath": tk,
        }
        src.update(extra_source or {})
        dst.update(extra_target or {})
        conf = {"source": src, "target": dst, "projectlistpath": projects, "usermappath": users, "workdir": workdir}
        conf.update(extra_import or {})
        for dotted in drop:
            node = conf
            parts = dotted.split(".")
            for part in parts[:-1]:
                node = node[part]
            node.pop(parts[-1], None)
        return {"import": conf}

    def write_config(self, home, **kw):
        """Writes HOME/config.yaml and returns its path. Keyword arguments as for config()."""
        path = os.path.join(home, "config.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(to_yaml(self.config(**kw)))
        os.chmod(path, 0o600)
        return path

    # ------------------------------------------------------------------ stand-in state

    def pelmar_control(self, method, path, body=None):
        return http_json("https://%s%s" % (self.pelmar_host, path), method, body, context=self.tls)

    def pelmar_state(self):
        return self.pelmar_control("GET", "/_control/state")

    def pelmar_repo(self, full_path):
        for repo in self.pelmar_state()["repos"]:
            if repo["pathWithNamespace"] == full_path:
                return repo
        return None

    def pelmar_requests(self, action=None):
        path = "/_control/requests" + ("?action=" + action if action else "")
        return self.pelmar_control("GET", path)

    def pelmar_fault(self, **fault):
        return self.pelmar_control("POST", "/_control/fault", fault)

    def pelmar_reset(self):
        self.pelmar_control("POST", "/_control/reset-faults", {})
        self.pelmar_control("POST", "/_control/clear-requests", {})

    def pelmar_seed(self, data):
        return self.pelmar_control("POST", "/_control/seed", data)

    def gitlab_control(self, method, path, body=None):
        return http_json(self.gitlab_url + path, method, body)

    def gitlab_requests(self):
        return self.gitlab_control("GET", "/_control/requests")

    def gitlab_reset(self):
        self.gitlab_control("POST", "/_control/faults/clear", {})
        self.gitlab_control("POST", "/_control/clear", {})

    def ls_remote(self, full_path):
        """{ref: sha} of a target repository as its HTTP git server announces it (no HEAD)."""
        auth = base64.b64encode(("%s:%s" % (self.git_info["user"], self.git_info["password"])).encode()).decode()
        out = git("ls-remote", self.target_url(full_path), env={
            "GIT_CONFIG_COUNT": "1",
            "GIT_CONFIG_KEY_0": "http.extraHeader",
            "GIT_CONFIG_VALUE_0": "Authorization: Basic " + auth,
        })
        refs = {}
        for line in out.splitlines():
            sha, _, name = line.partition("\t")
            if name != "HEAD" and not name.endswith("^{}"):
                refs[name] = sha
        return refs

    def secrets(self):
        """Every secret of the stack: none of them may ever reach a console line."""
        values = [SECRET_KEY, GITLAB_TOKEN, self.git_info["password"], self.git_info["token"]]
        values += [FORGE_TOKENS[kind] for kind in self.forges]
        return [v for v in values if v]


def run_cli(*args, home, cwd, env=None, timeout=600, cli=None):
    """Runs pelmar-cli (the built one unless cli names another) with HOME=home in cwd;
    returns (status, stdout, stderr) as text."""
    full = {
        "HOME": home,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
        "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
    }
    full.update(env or {})
    proc = subprocess.run([cli or CLI, *args], cwd=cwd, env=full, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def write_csv(path, rows):
    """A task file: rows are lists of fields, or raw text lines when given as str."""
    with open(path, "w", encoding="utf-8", newline="") as f:
        for row in rows:
            f.write((row if isinstance(row, str) else ",".join(row)) + "\n")
    return path


# ---------------------------------------------------------------------- console lines of a run
# The exact lines a task prints, so tests can compare whole outputs byte for byte.

def _tags():
    from harness import failed, info, success, warning

    return success, info, warning, failed


class Lines:
    """Builders for the lines of the task runner, the jobs and the summary."""

    success, info, warning, failed = _tags()

    @classmethod
    def config_path(cls, path):
        """The start-up line naming the configuration file in use."""
        return cls.info("配置文件路径：%s" % path)

    @classmethod
    def task_start(cls, src, dst):
        return cls.info("+ + + 开始迁移 [ %s -> %s ] 任务" % (src, dst))

    @classmethod
    def task_ok(cls, src, dst):
        return cls.success("+ + + 迁移 [ %s -> %s ] 任务成功" % (src, dst))

    @classmethod
    def task_blocked(cls, src, dst):
        return cls.failed("+ + + 迁移 [ %s -> %s ] 任务失败，任务层级为阻塞层级，任务执行失败" % (src, dst))

    @classmethod
    def task_nonblocking(cls, src, dst):
        return cls.warning("执行 %s -> %s 任务 Migration 失败，但任务层级为非阻塞层级，任务继续执行" % (src, dst))

    @classmethod
    def job(cls, name, dst, ok=True, started=True):
        """Start line (unless started is False) and status line of a job; name as printed."""
        start = cls.info("> > > %s [%s]  任务开始 " % (name, dst)) if name == "Git数据同步" else \
            cls.info("> > > %s [%s] 任务开始 " % (name, dst))
        end = cls.success("> > > %s [%s] 任务成功 " % (name, dst)) if ok else \
            cls.failed("> > > %s [%s] 任务失败 " % (name, dst))
        return (start if started else "") + end

    @classmethod
    def job_start(cls, name, dst):
        return cls.job(name, dst).split("\n", 1)[0] + "\n"

    @classmethod
    def job_end(cls, name, dst, ok=True):
        return cls.job(name, dst, ok, started=False)

    @classmethod
    def clone(cls, src_url, dst_url):
        return cls.info("从 %s 克隆代码，并推送到 %s" % (src_url, dst_url))

    @classmethod
    def fetch(cls, src_url, workdir):
        return cls.info(" -- Git数据传输 -- 克隆 %s 到 %s \n" % (src_url, workdir))

    @classmethod
    def clean(cls, workdir):
        return cls.success("清理工作目录：%s" % workdir)

    @classmethod
    def rollback(cls, org, pid):
        return (cls.warning("Git数据迁移失败，终止迁移并尝试回滚，开始清理Pelmar的仓库 %s/%s" % (org, pid)) +
                cls.success("清理Pelmar的仓库 %s/%s 成功，请流程结束后再单独针对失败仓库进行迁移" % (org, pid)))

    @classmethod
    def summary(cls, total, failed):
        text = "迁移结束，总任务数：%d, 失败数：%d，失败任务：[%s]" % (total, len(failed), " ".join(failed))
        return cls.warning(text) if failed else cls.success(text)


# ---------------------------------------------------------------------- test base

USER_MAP = [["alice", "u-alice"], ["bob", "u-bob"], ["carol", "u-carol"], ["dave", "u-dave"], ["ops", "u-ops"]]
ORG_USERS = ["u-alice", "u-bob", "u-carol", "u-dave", "u-ops"]


class ImportRunCase(unittest.TestCase):
    """One stack and one temporary HOME for the whole class."""

    maxDiff = None
    PROJECTS = []
    GITLAB = {}
    SSH = False
    THROTTLE = False  # pushes can be held in progress (Stack.hold_pushes)
    # {"github": fixture, "gitea": fixture}: those stand-ins start too; FORGE_ARGS as Stack's forge_args.
    FORGES = {}
    FORGE_ARGS = {}

    @classmethod
    def setUpClass(cls):
        if not CLI:
            raise unittest.SkipTest("PELMAR_CLI is not set")
        cls.tmp = tempfile.mkdtemp(prefix="pelmar-e2e-run-")
        cls.home = os.path.join(cls.tmp, "home")
        cls.cwd = os.path.join(cls.tmp, "cwd")
        cls.workdir = os.path.join(cls.tmp, "work")
        os.makedirs(cls.home)
        os.makedirs(cls.cwd)
        cls.head = Lines.config_path(os.path.join(cls.home, "config.yaml"))
        cls.stack = Stack(projects=cls.PROJECTS, gitlab=cls.GITLAB, org_users=ORG_USERS, ssh=cls.SSH,
                          throttle=cls.THROTTLE, github=cls.FORGES.get("github"), gitea=cls.FORGES.get("gitea"),
                          forge_args=cls.FORGE_ARGS).start()

    @classmethod
    def tearDownClass(cls):
        stack = getattr(cls, "stack", None)
        if stack:
            stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def run_import(cls, rows, users=USER_MAP, env=None, args=(), **config):
        """Writes the task files and the configuration, runs `import --run` with `args` after it;
        (status, out, err)."""
        write_csv(os.path.join(cls.cwd, "projects.csv"), rows)
        write_csv(os.path.join(cls.cwd, "users.csv"), users)
        config.setdefault("workdir", cls.workdir)
        cls.stack.write_config(cls.home, **config)
        full = cls.stack.cli_env()
        full.update(env or {})
        return run_cli("import", "--run", *args, home=cls.home, cwd=cls.cwd, env=full)

    @classmethod
    def logging_git(cls):
        """(PATH, log file): a `git` first on PATH that records every argument list it is given,
        NUL-separated, one run per line, and then runs the real git."""
        directory = os.path.join(cls.tmp, "git-wrapper")
        os.makedirs(directory, exist_ok=True)
        log = os.path.join(directory, "argv.log")
        real = shutil.which("git")
        script = os.path.join(directory, "git")
        with open(script, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\nprintf '%%s\\0' \"$@\" >> '%s'\necho >> '%s'\nexec '%s' \"$@\"\n" % (log, log, real))
        os.chmod(script, 0o755)
        # git-lfs too, when it is installed: the same watch over what it is given.
        real_lfs = shutil.which("git-lfs")
        if real_lfs:
            script = os.path.join(directory, "git-lfs")
            with open(script, "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nprintf '%%s\\0' git-lfs \"$@\" >> '%s'\necho >> '%s'\nexec '%s' \"$@\"\n"
                        % (log, log, real_lfs))
            os.chmod(script, 0o755)
        return directory + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), log

    def assertNoSecrets(self, *texts):
        for secret in self.stack.secrets():
            for text in texts:
                self.assertNotIn(secret, text)

    def assertWorkdirEmpty(self):
        left = []
        for root, dirs, files in os.walk(self.workdir):
            # The tool's own bookkeeping (run journal, marks of the directories it made).
            dirs[:] = [d for d in dirs if not (root == self.workdir and d == ".pelmar-cli")]
            left += [os.path.join(root, f) for f in files]
        self.assertEqual(left, [], "working directory left behind")

    def assertSameRefs(self, gitlab_path, target_full):
        """The target has exactly the source's branches and tags, with the same objects."""
        source = self.stack.source_refs[gitlab_path]
        self.assertEqual(self.stack.ls_remote(target_full), source)
        self.assertEqual(self.stack.pelmar_repo(target_full)["refs"], source)


def to_yaml(value, indent=0):
    """A small YAML writer for the configuration: mappings of mappings, lists and scalars."""
    lines = []
    for key, item in value.items():
        pad = "    " * indent
        if isinstance(item, dict):
            lines.append("%s%s:" % (pad, key))
            lines.append(to_yaml(item, indent + 1))
        elif isinstance(item, bool):
            lines.append("%s%s: %s" % (pad, key, "true" if item else "false"))
        elif isinstance(item, list):
            lines.append("%s%s:" % (pad, key))
            lines.extend("%s    - %s" % (pad, json.dumps(str(entry), ensure_ascii=False)) for entry in item)
        else:
            lines.append("%s%s: %s" % (pad, key, json.dumps(str(item), ensure_ascii=False)))
    return "\n".join(lines)


def load_fixture(path):
    """A stack fixture file (tests/fakes/demo_fixture.json is one):
    {"gitlab": {GitLab fixture without projects}, "projects": [project specs],
     "target_users": {"gitlab user name": "target user id"}}. The target organisation knows
    exactly the ids of target_users (any id when the key is missing)."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    users = data.get("target_users")
    data["org_users"] = sorted(users.values()) if users is not None else None
    return data


def main():
    ap = argparse.ArgumentParser(description="Start the GitLab, Pelmar and git stand-ins together.")
    ap.add_argument("--fixture", required=True, help="stack fixture JSON (gitlab, projects, target_users)")
    ap.add_argument("--dir", help="directory for the servers' data (default: a new temporary one)")
    ap.add_argument("--no-ssh", action="store_true")
    args = ap.parse_args()
    data = load_fixture(args.fixture)
    stack = Stack(projects=data.get("projects"), gitlab=data.get("gitlab"), org_users=data.get("org_users"),
                  ssh=not args.no_ssh, workdir=args.dir)

    def stop(*_):
        stack.stop()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    stack.start()
    ready = {
        "port": stack.pelmar.port,
        "gitlab_url": stack.gitlab_url,
        "gitlab_token": GITLAB_TOKEN,
        "pelmar_host": stack.pelmar_host,
        "access_key": ACCESS_KEY,
        "secret_key": SECRET_KEY,
        "org_id": ORG_ID,
        "org_path": ORG_PATH,
        "ca_file": stack.ca.ca,
        "git": stack.git_info,
        "env": stack.cli_env(),
        "target_users": data.get("target_users") or {},
    }
    sys.stdout.write(json.dumps(ready) + "\n")
    sys.stdout.flush()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
