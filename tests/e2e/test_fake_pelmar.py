"""Checks that the Pelmar stand-in itself is right: it must accept correctly signed requests,
refuse wrong ones the way the real service does, keep the state tests rely on, and inject faults.

The signers below are written from the signing rules, independently of the stand-in's code.
"""

import base64
import email.utils
import hashlib
import hmac
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import FAKES_DIR, StandIn

sys.path.insert(0, FAKES_DIR)
import testca  # noqa: E402

AK = "test-ak"
SK = "test-sk-secret"
ORG = "org-1"
NAMESPACE = 7001


def enc(text):
    return urllib.parse.quote(text, safe="-_.~")


def nonce():
    b = bytearray(hashlib.md5(os.urandom(16) + b"1234567890123456").digest())
    b[6] = (b[6] & 0x0F) | 0x20
    b[8] = (b[8] & 0x3F) | 0x80
    return b.hex()


def openapi_request(host, method, path, action, query=None, body=None, *, ak=AK, sk=SK,
                    date=None, fixed_nonce=None, tamper_body=None, extra_headers=None, unsigned_headers=None):
    """Builds (url, headers, body bytes) of a QRN3-HMAC-SHA256 request."""
    query = query or {}
    headers = {
        "host": host,
        "x-qrn-version": "2021-06-25",
        "x-qrn-action": action,
        "user-agent": "fake-test",
        "x-qrn-date": date or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "x-qrn-signature-nonce": fixed_nonce or nonce(),
        "accept": "application/json",
    }
    headers.update(extra_headers or {})
    data = b""
    payload_hash = hashlib.sha256(b"").hexdigest()
    if body is not None:
        data = json.dumps(body, sort_keys=True, separators=(",", ":")).encode()
        payload_hash = hashlib.sha256(data).hexdigest()
        headers["content-type"] = "application/json; charset=utf-8"
    headers["x-qrn-content-sha256"] = payload_hash
    canon_uri = path.replace("+", "%20").replace("*", "%2A").replace("%7E", "~")
    canon_query = "&".join(k + "=" + enc(query[k]) for k in sorted(query))
    lower = {k.lower(): v for k, v in headers.items()}
    signed = sorted(k for k in lower if k.startswith("x-qrn-") or k in ("host", "content-type"))
    canon_headers = "".join(k + ":" + lower[k].strip() + "\n" for k in signed)
    canonical = "\n".join([method, canon_uri, canon_query, canon_headers, ";".join(signed), payload_hash])
    sts = "QRN3-HMAC-SHA256\n" + hashlib.sha256(canonical.encode()).hexdigest()
    sig = hmac.new(sk.encode(), sts.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = "QRN3-HMAC-SHA256 Credential=%s,SignedHeaders=%s,Signature=%s" % (ak, ";".join(signed), sig)
    headers.update(unsigned_headers or {})
    url = path + ("?" + urllib.parse.urlencode(sorted(query.items())) if query else "")
    return url, headers, (tamper_body if tamper_body is not None else data)


def common_request(method, path, query, body=None, *, ak=AK, sk=SK, date=None, md5_of=None):
    """Builds (url, headers, body bytes, string to sign) of an HMAC-SHA1 "qrn" request."""
    data = b"" if body is None else json.dumps(body).encode()
    headers = {
        "x-sdk-client": "test",
        "x-sdk-invoke-type": "common",
        "Accept-Encoding": "identity",
        "x-qrn-version": "2020-04-14",
        "x-sdk-core-version": "0.0.1",
        "Date": date or email.utils.formatdate(usegmt=True),
        "x-qrn-signature-method": "HMAC-SHA1",
        "x-qrn-signature-version": "1.0",
        "Content-MD5": base64.b64encode(hashlib.md5(data if md5_of is None else md5_of).digest()).decode(),
        "Content-Type": "application/json",
        "Accept": "application/json",
    }
    sts = method + "\n"
    for name in ("Accept", "Content-MD5", "Content-Type", "Date"):
        sts += headers[name] + "\n"
    for name in sorted(k for k in headers if k.startswith("x-qrn-")):
        sts += name + ":" + headers[name] + "\n"
    sts += path
    if query:
        sts += "?" + "&".join(k + "=" + query[k] if query[k] else k for k in sorted(query))
    sig = base64.b64encode(hmac.new(sk.encode(), sts.encode(), hashlib.sha1).digest()).decode()
    headers["Authorization"] = "qrn %s:%s" % (ak, sig)
    url = path + ("?" + urllib.parse.urlencode(sorted(query.items())) if query else "")
    return url, headers, data, sts


class FakePelmarTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="fake-pelmar-test-")
        cls.ca = testca.make_ca(os.path.join(cls.tmp, "ca"))
        cls.root = os.path.join(cls.tmp, "repos")
        cls.fake = StandIn([
            sys.executable, os.path.join(FAKES_DIR, "fake_pelmar.py"),
            "--cert", cls.ca.server, "--key", cls.ca.server_key,
            "--access-key", AK, "--secret-key", SK, "--repo-root", cls.root,
            "--http-url-template", "https://127.0.0.1:8443/git/{path}.git",
            "--ssh-url-template", "ssh://git@127.0.0.1:2222/{path}.git",
            "--org", "%s:%d:acme" % (ORG, NAMESPACE), "--org", "org-2:7002:other",
        ])
        cls.host = "127.0.0.1:%d" % cls.fake.port
        cls.tls = ssl.create_default_context(cafile=cls.ca.ca)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tearDown(self):
        self.control("POST", "/_control/reset-faults", {})
        self.control("POST", "/_control/clock", {"offset": 0})

    # plumbing

    def connect(self):
        return http.client.HTTPSConnection("127.0.0.1", self.fake.port, context=self.tls, timeout=30)

    def exchange(self, method, url, headers, data, conn=None):
        own = conn is None
        conn = conn or self.connect()
        try:
            conn.request(method, url, body=data or None, headers=headers)
            resp = conn.getresponse()
            raw = resp.read()
            return resp.status, resp.getheader("Content-Type"), raw
        finally:
            if own:
                conn.close()

    def call(self, method, path, action, query=None, body=None, **kw):
        url, headers, data = openapi_request(self.host, method, path, action, query, body, **kw)
        status, _, raw = self.exchange(method, url, headers, data)
        return status, json.loads(raw)

    def common(self, method, path, query, body=None, **kw):
        url, headers, data, sts = common_request(method, path, query, body, **kw)
        status, _, raw = self.exchange(method, url, headers, data)
        return status, json.loads(raw), sts

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        status, _, raw = self.exchange(method, path, {"Content-Type": "application/json"}, data)
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def create(self, path, org=ORG, namespace=NAMESPACE, name=None, query_extra=None):
        query = {"createParentPath": "true", "organizationId": org}
        query.update(query_extra or {})
        body = {"description": "d <&>", "localImportUrl": "", "name": name or path.strip("/").split("/")[-1],
                "namespaceId": namespace, "path": path, "visibilityLevel": 10}
        return self.call("POST", "/repository/create", "CreateRepository", query, body)

    def get_repo(self, identity, org=ORG):
        return self.call("GET", "/repository/get", "GetRepository", {"identity": identity, "organizationId": org})

    def repo_state(self, full_path):
        for repo in self.control("GET", "/_control/state")["repos"]:
            if repo["pathWithNamespace"] == full_path:
                return repo
        return None

    def push_branch(self, full_path, branch):
        work = tempfile.mkdtemp(dir=self.tmp)
        env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
                   GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
        for args in (["init", "-q", work], ["-C", work, "commit", "-q", "--allow-empty", "-m", "x"],
                     ["-C", work, "push", "-q", os.path.join(self.root, full_path + ".git"), "HEAD:refs/heads/" + branch]):
            subprocess.run(["git", *args], env=env, check=True, capture_output=True)

    # signatures

    def test_openapi_signature_accepted_with_encoded_path_and_query(self):
        # A path parameter with slash and blank travels as a%2Fb%20c; a query blank as "+",
        # signed as %20. Both must verify; the organisation itself does not exist.
        status, body = self.call("GET", "/api/organization/" + enc("a/b c"), "GetPelmarOrganization")
        self.assertEqual((status, body["errorCode"]), (404, "OrganizationNotFound"))
        status, body = self.get_repo("acme/no such repo")
        self.assertEqual((status, body["code"]), (404, "RepositoryNotFound"))
        status, body = self.call("GET", "/api/organization/" + ORG, "GetPelmarOrganization")
        self.assertEqual(status, 200)
        self.assertEqual((body["success"], body["result"]["namespaceId"], body["result"]["path"]), (True, NAMESPACE, "acme"))
        self.assertTrue(body["requestId"])

    def test_openapi_refusals(self):
        stale = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 16 * 60))
        body = {"accessLevel": 30, "vostraPks": "u1"}
        cases = [
            # name, request keyword arguments, expected status, expected code
            ("wrong secret", dict(sk="other"), 403, "SignatureDoesNotMatch"),
            ("unknown key", dict(ak="nobody"), 401, "InvalidAccessKeyId.NotFound"),
            ("body changed after signing", dict(tamper_body=b'{"accessLevel":40,"vostraPks":"u1"}'), 400, "InvalidContentSha256"),
            ("stale date", dict(date=stale), 400, "InvalidTimeStamp.Expired"),
            ("malformed date", dict(date="2026-01-01 00:00:00"), 400, "InvalidTimeStamp.Format"),
            ("nonce without version bits", dict(fixed_nonce="0" * 32), 400, "InvalidSignatureNonce"),
            ("x-qrn- header added after signing", dict(unsigned_headers={"x-qrn-extra": "v"}), 403, "SignatureDoesNotMatch"),
            ("content-type added after signing", dict(unsigned_headers={"content-type": "application/json"}), 403, "SignatureDoesNotMatch"),
            ("mixed-case X-Qrn- header signed lower-cased", dict(extra_headers={"X-Qrn-Extra": "v"}), 200, None),
        ]
        for name, kw, want_status, want_code in cases:
            with self.subTest(name):
                status, answer = self.call("POST", "/repository/999999/members", "AddRepositoryMember",
                                           {"organizationId": ORG}, body, **kw)
                if want_code is None:
                    # The signature passed; the repository is unknown.
                    self.assertEqual((status, answer["code"]), (404, "RepositoryNotFound"))
                    continue
                self.assertEqual((status, answer["code"]), (want_status, want_code), answer)
                self.assertEqual(answer["success"], False)
                self.assertIn("requestId", answer)

    def test_openapi_mismatch_reports_server_string_to_sign(self):
        url, headers, data = openapi_request(self.host, "GET", "/api/organization/" + ORG, "GetPelmarOrganization", sk="bad")
        status, _, raw = self.exchange("GET", url, headers, data)
        answer = json.loads(raw)
        self.assertEqual(status, 403)
        good = openapi_request(self.host, "GET", "/api/organization/" + ORG, "GetPelmarOrganization",
                               date=headers["x-qrn-date"], fixed_nonce=headers["x-qrn-signature-nonce"])[1]
        self.assertNotEqual(good["Authorization"], headers["Authorization"])
        self.assertTrue(answer["message"].split("server string to sign is:")[1].startswith("QRN3-HMAC-SHA256\n"))

    def test_nonce_reuse_refused(self):
        n = nonce()
        first = self.call("GET", "/api/organization/" + ORG, "GetPelmarOrganization", fixed_nonce=n)
        second = self.call("GET", "/api/organization/" + ORG, "GetPelmarOrganization", fixed_nonce=n)
        self.assertEqual(first[0], 200)
        self.assertEqual((second[0], second[1]["code"]), (400, "SignatureNonceUsed"))

    def test_action_header_must_match_route(self):
        status, answer = self.call("GET", "/api/organization/" + ORG, "GetRepository")
        self.assertEqual((status, answer["code"]), (400, "InvalidAction"))

    def test_stale_date_by_server_clock(self):
        self.control("POST", "/_control/clock", {"offset": 20 * 60})
        status, answer = self.call("GET", "/api/organization/" + ORG, "GetPelmarOrganization")
        self.assertEqual((status, answer["code"]), (400, "InvalidTimeStamp.Expired"))
        status, answer, _ = self.common("POST", "/api/v3/projects/1/remove", {"OrganizationId": ORG, "RegionId": "cn-hangzhou"})
        self.assertEqual((status, answer["Code"]), (400, "InvalidTimeStamp.Expired"))

    def test_common_signature(self):
        query = {"OrganizationId": ORG, "RegionId": "cn-hangzhou", "Empty": "", "Blank": "a b"}
        status, answer, _ = self.common("PUT", "/api/v3/projects/424242", query, {"default_branch": "main"})
        self.assertEqual((status, answer["Code"]), (404, "RepositoryNotFound"), answer)

        status, answer, sts = self.common("PUT", "/api/v3/projects/424242", query, {"default_branch": "main"}, sk="bad")
        self.assertEqual((status, answer["Code"]), (400, "SignatureDoesNotMatch"))
        # The client compares the text after the marker with its own string to sign.
        self.assertEqual(answer["Message"].split("server string to sign is:", 1)[1], sts)
        self.assertTrue(sts.endswith("/api/v3/projects/424242?Blank=a b&Empty&OrganizationId=org-1&RegionId=cn-hangzhou"))

        status, answer, _ = self.common("PUT", "/api/v3/projects/424242", query, {"default_branch": "main"}, md5_of=b"other")
        self.assertEqual((status, answer["Code"]), (400, "InvalidContentMD5"))
        remove = ("POST", "/api/v3/projects/1/remove", {"OrganizationId": ORG, "RegionId": "cn-hangzhou"})
        status, answer, _ = self.common(*remove, ak="x")
        self.assertEqual((status, answer["Code"]), (404, "InvalidAccessKeyId.NotFound"))
        dates = [
            ("Tue, 5 Jan 2027 10:00:00 GMT", "InvalidTimeStamp.Format"),  # the day has two digits
            (email.utils.formatdate(), "InvalidTimeStamp.Format"),  # "-0000" instead of GMT
            (" ", "MissingHeader"),
        ]
        for date, code in dates:
            with self.subTest(date=date):
                status, answer, _ = self.common(*remove, date=date)
                self.assertEqual((status, answer["Code"]), (400, code))

    # state

    def test_repository_lifecycle(self):
        status, answer = self.create("grp/sub/life/")
        self.assertEqual((status, answer["success"]), (200, True), answer)
        directory = os.path.join(self.root, "acme", "grp", "sub", "life.git")
        self.assertTrue(os.path.isfile(os.path.join(directory, "HEAD")))

        status, answer = self.create("grp/sub/life")
        self.assertEqual((status, answer["success"], answer["errorCode"]), (200, False, "RepositoryAlreadyExists"))

        status, answer = self.get_repo("acme/grp/sub/life")
        self.assertEqual(status, 200)
        repo = answer["repository"]
        self.assertEqual(repo["httpUrlToRepository"], "https://127.0.0.1:8443/git/acme/grp/sub/life.git")
        self.assertEqual(repo["sshUrlToRepository"], "ssh://git@127.0.0.1:2222/acme/grp/sub/life.git")
        self.assertEqual((repo["pathWithNamespace"], repo["visibilityLevel"], repo["description"]), ("acme/grp/sub/life", 10, "d <&>"))
        rid = str(repo["id"])
        # Another organisation cannot see or touch it.
        self.assertEqual(self.get_repo("acme/grp/sub/life", org="org-2")[0], 404)

        members = [(30, "u1,u2"), (40, "u3"), (30, "u3")]
        for level, ids in members:
            status, answer = self.call("POST", "/repository/%s/members" % rid, "AddRepositoryMember",
                                       {"organizationId": ORG}, {"accessLevel": level, "vostraPks": ids})
            self.assertEqual((status, answer["success"]), (200, True), answer)
        status, answer = self.call("POST", "/repository/%s/members" % rid, "AddRepositoryMember",
                                   {"organizationId": ORG}, {"accessLevel": 50, "vostraPks": "u9"})
        self.assertEqual((answer["success"], answer["errorCode"]), (False, "InvalidAccessLevel"))

        hook = {"url": "https://hooks.example.invalid/x", "description": "", "pushEvents": True,
                "tagPushEvents": False, "noteEvents": False, "mergeRequestsEvents": True}
        status, answer = self.call("POST", "/repository/%s/webhooks/create" % rid, "AddWebhook", {"organizationId": ORG}, hook)
        self.assertEqual((status, answer["success"]), (200, True), answer)

        q = {"OrganizationId": ORG, "RegionId": "cn-hangzhou"}
        status, answer, _ = self.common("POST", "/api/v4/projects/%s/repository/protect_branches" % rid, q,
                                        {"branch": "main", "allow_merge": None, "allow_push": [30, 40, 40]})
        self.assertEqual((status, answer["success"]), (200, True), answer)

        # Default branch: refused while the branch is missing, HEAD moves once it exists.
        status, answer, _ = self.common("PUT", "/api/v3/projects/%s" % rid, q, {"default_branch": "main"})
        self.assertEqual((status, answer["success"]), (200, False))
        self.push_branch("acme/grp/sub/life", "main")
        status, answer, _ = self.common("PUT", "/api/v3/projects/%s" % rid, q, {"default_branch": "main"})
        self.assertEqual((status, answer["success"]), (200, True), answer)

        state = self.repo_state("acme/grp/sub/life")
        self.assertEqual(state["head"], "refs/heads/main")
        # u3 moved from 40 to 30: a user holds one level.
        self.assertEqual(state["members"], {"30": ["u1", "u2", "u3"]})
        self.assertEqual(state["webhooks"][0]["url"], hook["url"])
        self.assertTrue(state["webhooks"][0]["mergeRequestsEvents"])
        self.assertEqual(state["protectedBranches"]["main"], {"branch": "main", "allow_merge": None, "allow_push": [30, 40, 40]})

        status, answer, _ = self.common("POST", "/api/v3/projects/%s/remove" % rid, q)
        self.assertEqual((status, answer["result"]), (200, {"result": True}))
        self.assertFalse(os.path.exists(directory))
        self.assertIsNone(self.repo_state("acme/grp/sub/life"))
        self.assertEqual(self.common("POST", "/api/v3/projects/%s/remove" % rid, q)[0], 404)

    def test_url_templates_can_change_after_start(self):
        self.create("tmpl/r")
        answer = self.control("POST", "/_control/templates", {"http": "http://127.0.0.1:1/x/{path}"})
        try:
            self.assertEqual(answer["ssh"], "ssh://git@127.0.0.1:2222/{path}.git")
            repo = self.get_repo("acme/tmpl/r")[1]["repository"]
            self.assertEqual((repo["httpUrlToRepository"], repo["sshUrlToRepository"]),
                             ("http://127.0.0.1:1/x/acme/tmpl/r", "ssh://git@127.0.0.1:2222/acme/tmpl/r.git"))
        finally:
            self.control("POST", "/_control/templates", {"http": "https://127.0.0.1:8443/git/{path}.git"})

    def test_create_refusals(self):
        cases = [
            ("no parent groups without createParentPath", dict(path="nogroup/repo", query_extra={"createParentPath": "false"}), 200, "NamespaceNotFound"),
            ("unknown namespace", dict(path="r1", namespace=1), 200, "NamespaceNotFound"),
            ("path escaping the organisation", dict(path="../evil"), 200, "InvalidPath"),
            ("only slashes", dict(path="///"), 200, "InvalidPath"),
            ("unknown organisation", dict(path="r2", org="org-x"), 404, "OrganizationNotFound"),
        ]
        for name, kw, want_status, want_code in cases:
            with self.subTest(name):
                status, answer = self.create(**kw)
                self.assertEqual((status, answer["success"], answer["errorCode"]), (want_status, False, want_code))
        status, answer = self.call("POST", "/repository/create", "CreateRepository",
                                   {"createParentPath": "true", "organizationId": ORG},
                                   {"description": "", "localImportUrl": "", "name": "r", "namespaceId": str(NAMESPACE),
                                    "path": "r", "visibilityLevel": 10})
        self.assertEqual((status, answer["code"]), (400, "InvalidParameter"))

    def test_members_checked_against_organisation_users(self):
        self.control("POST", "/_control/seed", {"orgs": [{"id": "org-u", "namespaceId": 7100, "path": "withusers", "users": ["a", "b"]}]})
        ids = self.control("POST", "/_control/seed", {"repos": [{"org": "org-u", "path": "x/r"}]})["repos"]
        path = "/repository/%d/members" % ids[0]
        ok = self.call("POST", path, "AddRepositoryMember", {"organizationId": "org-u"}, {"accessLevel": 10, "vostraPks": "a,b"})
        bad = self.call("POST", path, "AddRepositoryMember", {"organizationId": "org-u"}, {"accessLevel": 10, "vostraPks": "a,zz"})
        self.assertTrue(ok[1]["success"])
        self.assertEqual((bad[1]["success"], bad[1]["errorCode"]), (False, "UserNotFound"))
        self.assertEqual(self.repo_state("withusers/x/r")["members"], {"10": ["a", "b"]})

    # faults

    def test_faults(self):
        self.create("faulty")
        url_args = ("GET", "/repository/get", "GetRepository", {"identity": "acme/faulty", "organizationId": ORG})
        cases = [
            # fault, expected status, content type prefix, body check
            ({"status": 503}, 503, "application/json", lambda b: json.loads(b)["code"] == "InternalError"),
            ({"body": "xml", "status": 400}, 400, "text/xml;charset=utf-8", lambda b: b"<Error><Code>InternalError</Code>" in b),
            ({"body": "html", "status": 502}, 502, "text/html", lambda b: b.startswith(b"<html>")),
            ({"body": "empty", "status": 200}, 200, None, lambda b: b == b""),
            ({"success_false": True}, 200, "application/json", lambda b: json.loads(b)["success"] is False),
            ({"drop_member": "repository"}, 200, "application/json", lambda b: "repository" not in json.loads(b) and json.loads(b)["success"]),
            ({"drop_member": "repository.id"}, 200, "application/json", lambda b: "id" not in json.loads(b)["repository"]),
            ({"raw": "not json", "status": 200, "content_type": "application/json"}, 200, "application/json", lambda b: b == b"not json"),
        ]
        for fault, want_status, want_type, check in cases:
            with self.subTest(fault):
                self.control("POST", "/_control/fault", dict(fault, action="GetRepository"))
                url, headers, data = openapi_request(self.host, *url_args)
                status, ctype, raw = self.exchange("GET", url, headers, data)
                self.assertEqual(status, want_status, raw)
                if want_type:
                    self.assertTrue((ctype or "").startswith(want_type), ctype)
                self.assertTrue(check(raw), raw)
                # count defaults to one: the next request is normal again.
                self.assertEqual(self.call(*url_args)[0], 200)

        self.control("POST", "/_control/fault", {"action": "GetRepository", "count": 2, "drop_connection": True})
        for _ in range(2):
            url, headers, data = openapi_request(self.host, *url_args)
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
                self.exchange("GET", url, headers, data)
        self.assertEqual(self.call(*url_args)[0], 200)

        # "*" matches every action, and count -1 lasts until the faults are reset.
        self.control("POST", "/_control/fault", {"action": "*", "count": -1, "status": 502})
        for _ in range(2):
            self.assertEqual(self.call(*url_args)[0], 502)
            self.assertEqual(self.call("GET", "/api/organization/" + ORG, "GetPelmarOrganization")[0], 502)
        self.control("POST", "/_control/reset-faults", {})
        self.assertEqual(self.call(*url_args)[0], 200)
        logged = self.control("GET", "/_control/requests?action=GetPelmarOrganization")
        self.assertTrue(logged and all(r["action"] == "GetPelmarOrganization" for r in logged))

        # A refused operation does nothing: success_false on CreateRepository makes no repository.
        self.control("POST", "/_control/fault", {"action": "CreateRepository", "success_false": True})
        self.assertFalse(self.create("never")[1]["success"])
        self.assertIsNone(self.repo_state("acme/never"))
        # Faults of the common family answer in that family's error form.
        self.control("POST", "/_control/fault", {"action": "RemoveProject", "status": 500})
        status, answer, _ = self.common("POST", "/api/v3/projects/1/remove", {"OrganizationId": ORG, "RegionId": "cn-hangzhou"})
        self.assertEqual((status, answer["Code"]), (500, "InternalError"))

    def test_request_log_and_connection_reuse(self):
        before = self.control("GET", "/_control/state")["connections"]
        conn = self.connect()
        try:
            for _ in range(3):
                url, headers, data = openapi_request(self.host, "GET", "/api/organization/" + ORG, "GetPelmarOrganization")
                self.assertEqual(self.exchange("GET", url, headers, data, conn=conn)[0], 200)
        finally:
            conn.close()
        after = self.control("GET", "/_control/state")["connections"]
        # Three requests on one kept-alive connection, plus the control call's own connection.
        self.assertEqual(after - before, 2)
        log = self.control("GET", "/_control/requests")
        last = log[-1]
        self.assertEqual((last["method"], last["path"], last["action"], last["status"]), ("GET", "/api/organization/" + ORG, "GetPelmarOrganization", 200))
        self.assertIn(["x-qrn-action", "GetPelmarOrganization"], last["headers"])

    def test_untrusted_certificate_refused_by_verifying_client(self):
        bad = testca.make_untrusted(os.path.join(self.tmp, "ca"))
        for cert in (bad.self_signed, bad.other_server):
            with self.subTest(cert):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                key = bad.self_signed_key if cert == bad.self_signed else bad.other_server_key
                ctx.load_cert_chain(cert, key)
                with socket.create_server(("127.0.0.1", 0)) as srv:
                    port = srv.getsockname()[1]
                    client = socket.create_connection(("127.0.0.1", port))
                    conn, _ = srv.accept()
                    t = threading.Thread(target=lambda: _quiet_handshake(ctx, conn))
                    t.start()
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        self.tls.wrap_socket(client, server_hostname="127.0.0.1")
                    client.close()
                    t.join()


class TestCaTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="testca-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def verify(self, ca, cert):
        return subprocess.run(["openssl", "verify", "-CAfile", ca, cert], capture_output=True).returncode == 0

    def test_reuse_and_names(self):
        first = testca.make_ca(self.dir)
        contents = [self.read(p) for p in first]
        self.assertEqual([self.read(p) for p in testca.make_ca(self.dir)], contents)
        # A lost server certificate is made again under the same CA, which stays trusted.
        os.remove(first.server)
        again = testca.make_ca(self.dir)
        self.assertEqual(self.read(again.ca), contents[0])
        self.assertNotEqual(self.read(again.server), contents[2])
        self.assertTrue(self.verify(again.ca, again.server))
        sans = subprocess.run(["openssl", "x509", "-in", again.server, "-noout", "-ext", "subjectAltName"],
                              capture_output=True, text=True).stdout
        for name in ("IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "DNS:localhost"):
            self.assertIn(name, sans)
        self.assertEqual(os.stat(again.ca_key).st_mode & 0o077, 0)

    def test_untrusted_sets_fail_verification(self):
        good = testca.make_ca(self.dir)
        bad = testca.make_untrusted(self.dir)
        self.assertFalse(self.verify(good.ca, bad.self_signed))
        self.assertFalse(self.verify(good.ca, bad.other_server))
        self.assertTrue(self.verify(bad.other_ca, bad.other_server))


def _quiet_handshake(ctx, conn):
    try:
        ctx.wrap_socket(conn, server_side=True).close()
    except (ssl.SSLError, OSError):
        conn.close()


if __name__ == "__main__":
    unittest.main()
