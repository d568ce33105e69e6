"""What the GitHub and Gitea tests share: for the stand-ins' own tests an answer read whole and a
test case that starts the git server with the fixture's repositories and the stand-in in front of
them; for the imports from them, a test case on a whole stack with the forge as the source."""

import csv
import http.client
import json
import os
import shutil
import sys
import tempfile
import unittest

from harness import FAKES_DIR, StandIn
from stack import ORG_PATH, USER_MAP, ImportRunCase, install_pre_receive, make_bare_repository, run_cli, write_csv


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
        for part in (self.header("Link") or "").split(","):
            if part.strip():
                url, rel = part.strip().split("; ")
                out[rel[len('rel="'):-1]] = url[1:-1]
        return out


_TOKEN = object()  # the platform's admin token


class ForgeCase(unittest.TestCase):
    """A subclass names PLATFORM ("github" or "gitea"), FIXTURE, GIT_SPECS, TOKEN, SCHEME (of the
    Authorization header) and HEADERS (sent with every request)."""
    PLATFORM = ""
    FIXTURE = ""
    GIT_SPECS = {}
    TOKEN = ""
    SCHEME = "Bearer"
    HEADERS = {}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=f"fake-{cls.PLATFORM}-")
        root = os.path.join(cls.dir, "git")
        cls.refs = {}
        for path, spec in cls.GIT_SPECS.items():
            d = os.path.join(root, cls.PLATFORM, *path.split("/")) + ".git"
            cls.refs[path] = make_bare_repository(d, spec)
            install_pre_receive(d)
        cls.git = StandIn([sys.executable, os.path.join(FAKES_DIR, "git_servers.py"), "--root", root, "--no-ssh"])
        cls.git_root = os.path.join(root, cls.PLATFORM)
        try:
            cls.server = StandIn([sys.executable, os.path.join(FAKES_DIR, f"fake_{cls.PLATFORM}.py"),
                                  "--fixture", cls.FIXTURE, "--token", cls.TOKEN, "--git-root", cls.git_root,
                                  "--http-url-template",
                                  cls.git.info["http_url"] + f"/{cls.PLATFORM}/{{path}}.git"])
        except BaseException:
            cls.git.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.git.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tearDown(self):
        self.control("POST", "reset")

    def request(self, method, path, token=_TOKEN, body=None, scheme=None):
        if token is _TOKEN:
            token = self.TOKEN
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            headers = dict(self.HEADERS)
            if token is not None:
                headers["Authorization"] = f"{scheme or self.SCHEME} {token}"
            data = json.dumps(body).encode() if body is not None and not isinstance(body, bytes) else body
            conn.request(method, path, body=data, headers=headers)
            return Reply(conn.getresponse())
        finally:
            conn.close()

    def get(self, path, token=_TOKEN):
        return self.request("GET", path, token)

    def control(self, method, path, body=None):
        r = self.request(method, "/_control/" + path, token=None, body=body if method == "POST" else None)
        self.assertEqual(r.status, 200, r.raw)
        return r.json


# ---------------------------------------------------------------------- imports from a forge

class ForgeImportCase(ImportRunCase):
    """An import whose source is the GitHub or Gitea stand-in: PLATFORM names it ("github" or
    "gitea") and FIXTURE is its fixture (repository specs may carry a "git" key, as in stack.py).
    One stack for the class; each test starts from the fixture again (the stand-in's state, faults,
    request log and rate budgets) and uses target paths of its own."""

    PLATFORM = ""
    FIXTURE = {}

    @classmethod
    def setUpClass(cls):
        cls.FORGES = {cls.PLATFORM: cls.FIXTURE}
        super().setUpClass()

    def setUp(self):
        self.forge_reset()
        self.stack.pelmar_reset()

    @classmethod
    def forge_reset(cls):
        cls.stack.forge_reset(cls.PLATFORM)

    @classmethod
    def forge(cls, method, path, body=None):
        """The stand-in's control interface: forge("POST", "fault", {...})."""
        return cls.stack.forge_control(cls.PLATFORM, method, "/_control/" + path, body)

    @classmethod
    def api_requests(cls, path=None):
        """The API requests the stand-in saw, oldest first; only those to `path` (without the
        query) when given."""
        return [r for r in cls.stack.forge_requests(cls.PLATFORM)
                if not r["path"].startswith("/_control") and (path is None or r["path"] == path)]

    @classmethod
    def forge_repo(cls, full_name):
        for repo in cls.forge("GET", "state")["repos"]:
            if "%s/%s" % (repo["owner"], repo["name"]) == full_name:
                return repo
        return None

    @classmethod
    def cli(cls, *args, rows=(), users=USER_MAP, env=None, **config):
        """Writes the task files and the configuration for the forge, then runs `import *args`;
        (status, out, err)."""
        write_csv(os.path.join(cls.cwd, "projects.csv"), rows)
        write_csv(os.path.join(cls.cwd, "users.csv"), users)
        config.setdefault("workdir", cls.workdir)
        cls.stack.write_config(cls.home, platform=cls.PLATFORM, **config)
        full = cls.stack.cli_env()
        full.update(env or {})
        return run_cli("import", *args, home=cls.home, cwd=cls.cwd, env=full)

    @classmethod
    def read_report(cls, name):
        """A report the run wrote into its working directory: records by target (JSON or CSV)."""
        path = os.path.join(cls.cwd, name)
        with open(path, encoding="utf-8", newline="") as f:
            records = json.load(f) if name.endswith(".json") else list(csv.DictReader(f))
        return {r["target"]: r for r in records}

    def target(self, path):
        return self.stack.pelmar_repo(ORG_PATH + "/" + path)

    def members(self, path):
        """The target repository's members by level, each level's ids sorted."""
        return {level: sorted(ids) for level, ids in self.target(path)["members"].items()}

    def assertSameForgeRefs(self, source, target):
        """The target has exactly the source repository's branches and tags."""
        refs = self.stack.forge_refs[self.PLATFORM][source]
        self.assertTrue(refs, source)
        self.assertEqual(self.stack.ls_remote(ORG_PATH + "/" + target), refs)

    def assertNothingAtTarget(self, path):
        """No repository at the target path and no attempt to make one."""
        self.assertIsNone(self.target(path))
        made = [json.loads(r["body"]).get("path") for r in self.stack.pelmar_requests("CreateRepository")]
        self.assertNotIn(path, made)

    def assertExitedCleanly(self, status, err):
        """An ordinary exit (0 or 1), not a crash or a sanitizer's report."""
        self.assertIn(status, (0, 1), err)
        for mark in ("AddressSanitizer", "runtime error", "terminate called", "Segmentation"):
            self.assertNotIn(mark, err)
