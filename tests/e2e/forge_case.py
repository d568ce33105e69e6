"""What the GitHub and Gitea stand-ins' tests share: an answer read whole, and a test case that
starts the git server with the fixture's repositories and the stand-in in front of them."""

import http.client
import json
import os
import shutil
import sys
import tempfile
import unittest

from harness import FAKES_DIR, StandIn
from stack import install_pre_receive, make_bare_repository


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
