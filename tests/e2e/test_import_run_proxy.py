"""`import --run` behind a mandatory proxy: a GitLab project that keeps large files in Git LFS is
copied while every request the run makes (the GitLab API, the target's API, git over HTTP, git-lfs
and the tool's own LFS batch check) goes through the proxy named in the environment.

The stand-ins listen on loopback, which never goes through a proxy; here they are known by host
names that only the proxy resolves (to 127.0.0.1), so a request that went direct would not even
find its host."""

import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request

from stack import (FAKES_DIR, ORG_PATH, ORG_USERS, ImportRunCase, Lines as L, Stack, add_lfs_commit, lfs_store,
                   refs_of)
from harness import CLI, StandIn
import testca

DOMAIN = "proxied.test"
GITLAB_NAME, PELMAR_NAME, GIT_NAME = "gitlab." + DOMAIN, "pelmar." + DOMAIN, "git." + DOMAIN

ASSETS = {"path": "media/assets", "id": 401, "name": "assets", "description": "", "visibility": "private",
          "default_branch": "main", "git": {"branches": {"main": 1}}}


class ProxiedStack(Stack):
    """The usual stand-ins, addressed by the run under names only the proxy knows: the API
    addresses in the configuration, the common-request host, and the clone addresses the two APIs
    hand out. The test itself still talks to them on 127.0.0.1."""

    @property
    def git_info(self):
        return self._git_info

    @git_info.setter
    def git_info(self, info):
        info = dict(info)
        info["http_url"] = info["http_url"].replace("127.0.0.1", GIT_NAME)
        self._git_info = info

    def config(self, **kw):
        conf = super().config(**kw)
        conf["import"]["source"]["apiEndpoint"] = "http://%s:%d" % (GITLAB_NAME, self.gitlab.port)
        conf["import"]["target"]["apiEndpoint"] = "%s:%d" % (PELMAR_NAME, self.pelmar.port)
        for side in ("source", "target"):
            conf["import"][side]["host"] = GIT_NAME
        return conf

    def cli_env(self):
        env = super().cli_env()
        env["PELMAR_REGIONAL_API_HOST"] = "%s:%d" % (PELMAR_NAME, self.pelmar.port)
        return env


class ProxyRunTest(ImportRunCase):
    PROJECTS = [ASSETS]

    @classmethod
    def setUpClass(cls):
        if not CLI:
            raise unittest.SkipTest("PELMAR_CLI is not set")
        if not shutil.which("git-lfs"):
            raise unittest.SkipTest("git-lfs is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="pelmar-e2e-proxy-")
        cls.home = os.path.join(cls.tmp, "home")
        cls.cwd = os.path.join(cls.tmp, "cwd")
        cls.workdir = os.path.join(cls.tmp, "work")
        os.makedirs(cls.home)
        os.makedirs(cls.cwd)
        cls.head = L.config_path(os.path.join(cls.home, "config.yaml"))
        stack_dir = os.path.join(cls.tmp, "stack")
        # The target's certificate also names the host the run knows it by (the stack reuses it).
        testca.make_ca(os.path.join(stack_dir, "ca"), names=testca.SERVER_NAMES + ("DNS:" + PELMAR_NAME,))
        cls.stack = ProxiedStack(projects=cls.PROJECTS, org_users=ORG_USERS, ssh=False, workdir=stack_dir).start()
        cls.proxy = StandIn([sys.executable, os.path.join(FAKES_DIR, "http_probe.py"), "--proxy",
                             "--map", GITLAB_NAME, "--map", PELMAR_NAME, "--map", GIT_NAME])
        cls.proxy_url = "http://127.0.0.1:%d" % cls.proxy.port
        assets = cls.stack.source_dir("media/assets")
        cls.objects = add_lfs_commit(assets, "main", {"a.bin": b"alpha" * 600, "b.bin": b"beta" * 20})
        cls.stack.source_refs["media/assets"] = refs_of(assets)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "proxy", None):
            cls.proxy.stop()
        super().tearDownClass()

    def forwarded(self):
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(self.proxy_url + "/_log", timeout=30) as answer:
            return json.loads(answer.read())

    def test_every_request_goes_through_the_proxy(self):
        s = self.stack
        proxy = self.proxy_url
        env = {name: proxy for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy")}
        env.update({"NO_PROXY": "", "no_proxy": "", "DEBUG": "http"})
        status, out, err = self.run_import([["media/assets", "lfs/proxied"]], env=env)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(out.endswith(L.summary(1, [])), out)
        self.assertEqual(lfs_store(s.target_dir(ORG_PATH + "/lfs/proxied")), self.objects)
        self.assertNoSecrets(out, err)

        log = self.forwarded()
        targets = [entry["target"] for entry in log]
        gitlab_api = "http://%s:%d/api/v4/" % (GITLAB_NAME, s.gitlab.port)
        git_base = s.git_info["http_url"] + "/"
        self.assertTrue(any(t.startswith(gitlab_api + "projects/") for t in targets), targets)
        # The target's API over TLS: a tunnel to its name.
        self.assertIn("%s:%d" % (PELMAR_NAME, s.pelmar.port), targets)
        # git over HTTP, both ways.
        self.assertTrue(any(t.startswith(git_base + "gitlab/media/assets.git/git-upload-pack") for t in targets),
                        targets)
        self.assertTrue(any(t.startswith(git_base + "pelmar/") and t.endswith("/git-receive-pack") for t in targets),
                        targets)
        # The LFS batch API: git-lfs's own requests, and the tool's check of what the target holds
        # afterwards (sent without git-lfs's user agent).
        batches = [e for e in log if e["target"].endswith("/info/lfs/objects/batch")]
        self.assertTrue(any(e["agent"].startswith("git-lfs") for e in batches), batches)
        self.assertTrue(any(e["target"].startswith(git_base + "pelmar/") and not e["agent"].startswith("git-lfs")
                            for e in batches), batches)
        # Nothing went anywhere else.
        names = (GITLAB_NAME, PELMAR_NAME, GIT_NAME)
        for target in targets:
            self.assertTrue(any(name in target for name in names), target)
        # One trace line per request of the tool's own, with the proxy named.
        self.assertIn("http: POST " + git_base + "pelmar/", out)
        self.assertIn("(proxy " + proxy + ")", out)


if __name__ == "__main__":
    unittest.main()
