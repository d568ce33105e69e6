"""What the GitHub and Gitea API stand-ins share: the control interface, faults, the request log,
paging links and the way they start (standard library only).

A stand-in module defines a State class (built from the fixture; routes requests) and calls
run(...). The control interface (no token; JSON in and out) is the same for both:

    POST /_control/reset                  back to the fixture: state, faults, log, rate budgets
    POST /_control/seed   {fixture-shaped data}   merged into the state (see the stand-in)
    POST /_control/repo   {"repo": "owner/name", "set": {...}}   change fields of one repository
    GET  /_control/state                  the state as JSON (repositories, users, orgs)
    POST /_control/fault  {"path_prefix": "/repos/acme", "method": "GET", "query_contains": "",
                           "count": 1, "skip": 0, "kind": ..., "status": N, "retry_after": S,
                           "delay_ms": N, "body": ..., "headers": {...}}
        kinds: "slow" (hold the answer delay_ms, then answer normally), "drop" (close the
        connection unanswered), "html" (an HTML error page, status default 502), "notjson" (200
        with a body that is not JSON), "shape" (200 with JSON of the wrong shape: an object where
        a list belongs and a list where an object belongs), "5xx" (JSON error, status default 500),
        "429" (a proxy's 429 with Retry-After, plain text), "custom" (status, body, headers).
        The stand-in may add kinds of its own. path_prefix is matched against the path without
        an API prefix ("/api/v3", "/api/v1") as well as the raw one.
    GET  /_control/faults                 faults still armed
    POST /_control/faults/clear
    GET  /_control/requests               [{"method","path","query","headers","status","time",
                                            "early"}], oldest first; status -1: dropped
    POST /_control/clear                  empty the request log

--delay-ms N (both stand-ins) holds every API answer N ms, as across a wide area network; control
requests are answered at once.
"""

import copy
import json
import signal
import socket
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from http_answer import PromptAnswers

FAULT_KINDS = {"slow", "drop", "html", "notjson", "shape", "5xx", "429", "custom"}

HTML_PAGE = ("<!DOCTYPE html>\n<html>\n<head><title>{status} Bad Gateway</title></head>\n<body>\n"
             "<center><h1>{status} Bad Gateway</h1></center>\n<hr><center>nginx</center>\n</body>\n</html>\n")


class ApiError(Exception):
    def __init__(self, status, body, headers=None):
        super().__init__(status)
        self.status = status
        self.body = body
        self.headers = headers or {}


class Faults:
    def __init__(self, kinds):
        self.lock = threading.Lock()
        self.items = []
        self.kinds = kinds

    def add(self, spec):
        f = dict(spec)
        f.setdefault("path_prefix", "/")
        f.setdefault("count", 1)
        f.setdefault("skip", 0)
        if f.get("kind") not in self.kinds:
            raise ValueError(f"unknown fault kind {f.get('kind')!r}")
        with self.lock:
            self.items.append(f)

    def take(self, method, paths, query):
        with self.lock:
            for f in self.items:
                if not any(p.startswith(f["path_prefix"]) for p in paths):
                    continue
                if f.get("method") and f["method"] != method:
                    continue
                if f.get("query_contains") and f["query_contains"] not in query:
                    continue
                if f["skip"] > 0:
                    f["skip"] -= 1
                    continue
                if f["count"] > 0:
                    f["count"] -= 1
                    if f["count"] == 0:
                        self.items.remove(f)
                return dict(f)
        return None

    def clear(self):
        with self.lock:
            self.items.clear()


def page_params(params, default, maximum, size_name):
    """(page, size) from the query as the platforms read them: junk or values below 1 fall back
    to the defaults, sizes above the maximum are cut to it."""

    def number(name, fallback):
        try:
            value = int(params.get(name, [""])[-1])
        except ValueError:
            return fallback
        return value if value >= 1 else fallback

    return number("page", 1), min(number(size_name, default), maximum)


def link_header(base_url, path, params, page, size, total, size_name, always_last=True):
    """RFC 8288 Link header with next/last/first/prev, keeping the request's other parameters."""
    pages = max(1, -(-total // size))
    query = {k: v[-1] for k, v in params.items()}

    def href(n):
        q = dict(query)
        q["page"] = str(n)
        q[size_name] = str(size)
        return f"<{base_url}{path}?{urllib.parse.urlencode(q)}>"

    links = []
    if page < pages:
        links.append(f'{href(page + 1)}; rel="next"')
        if always_last:
            links.append(f'{href(pages)}; rel="last"')
    if page > 1:
        links.append(f'{href(1)}; rel="first"')
        links.append(f'{href(min(page - 1, pages))}; rel="prev"')
    return ", ".join(links)


class BaseHandler(PromptAnswers, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def version_string(self):
        return self.server_version

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = lambda self: self.dispatch()

    @property
    def state(self):
        return self.server.state

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    json_type = "application/json; charset=utf-8"

    def send(self, status, body, headers=None, content_type=None):
        content_type = content_type or self.json_type
        if isinstance(body, (dict, list)):
            data = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
        elif isinstance(body, bytes):
            data = body
        else:
            data = (body or "").encode()
            if content_type.startswith("application/json"):
                content_type = "text/html; charset=utf-8"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.record(status)
        self.wfile.write(data)

    def record(self, status):
        entry, self.entry = getattr(self, "entry", None), None
        if entry is not None:
            entry["status"] = status
            self.server.log(entry)

    def dispatch(self):
        target = self.path
        if "://" in target.split("?", 1)[0]:
            target = "/" + target.split("://", 1)[1].partition("/")[2]
        raw_path, _, query = target.partition("?")
        self.body = self.read_body()
        self.entry = None
        if raw_path.startswith("/_control/"):
            try:
                self.control(raw_path, self.body)
            except (ValueError, KeyError, TypeError) as e:
                self.send(400, {"error": str(e)})
            return
        self.entry = {"method": self.command, "path": raw_path, "query": query,
                      "headers": dict(self.headers.items()), "time": time.time(), "early": False}
        self.rl_headers = {}
        if self.server.delay:
            time.sleep(self.server.delay)
        try:
            self.api(raw_path, query)
        finally:
            self.record(0)

    def control(self, path, body):
        data = json.loads(body.decode() or "{}") if body else {}
        srv = self.server
        self._answered = False
        key = (self.command, path[len("/_control/"):])
        if key == ("POST", "fault"):
            srv.faults.add(data)
        elif key == ("GET", "faults"):
            with srv.faults.lock:
                return self.send(200, list(srv.faults.items))
        elif key == ("POST", "faults/clear"):
            srv.faults.clear()
        elif key == ("GET", "requests"):
            with srv.log_lock:
                return self.send(200, list(srv.requests))
        elif key == ("POST", "clear"):
            with srv.log_lock:
                srv.requests.clear()
        elif key == ("POST", "reset"):
            srv.faults.clear()
            with srv.log_lock:
                srv.requests.clear()
            srv.state = srv.make_state()
        elif key == ("POST", "seed"):
            with self.state.lock:
                self.state.seed(data)
        elif key == ("POST", "repo"):
            with self.state.lock:
                self.state.change_repo(data["repo"], data.get("set", {}))
        elif key == ("GET", "state"):
            with self.state.lock:
                return self.send(200, self.state.dump())
        elif not self.extra_control(key, data):
            return self.send(404, {"error": "no such control"})
        if not getattr(self, "_answered", False):
            self.send(200, {"ok": True})

    def extra_control(self, key, data):
        """A stand-in's own control routes; returns False when key is none of them. A route that
        answers itself sets self._answered."""
        return False

    def api(self, raw_path, query):
        plain = self.state.strip_prefix(raw_path)
        fault = self.server.faults.take(self.command, (plain, raw_path), query)
        if fault and self.apply_fault(fault, plain):
            return
        try:
            status, body, headers = self.route(raw_path, query)
        except ApiError as e:
            status, body, headers = e.status, e.body, e.headers
        except Exception:
            traceback.print_exc()
            status, body, headers = 500, self.state.error_body(500, "Internal Server Error"), {}
        self.send(status, body, {**self.common_headers(), **headers})

    def common_headers(self):
        return {}

    def apply_fault(self, f, plain):
        kind = f["kind"]
        if kind == "slow":
            time.sleep(float(f.get("delay_ms", 2000)) / 1000.0)
            return False
        if kind == "drop":
            self.close_connection = True
            self.record(-1)
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        status = int(f.get("status", 0))
        if kind == "html":
            status = status or 502
            self.send(status, HTML_PAGE.format(status=status), f.get("headers"), "text/html")
        elif kind == "notjson":
            self.send(status or 200, b"<html><body>Sign in to continue</body></html>", f.get("headers"),
                      self.json_type)
        elif kind == "shape":
            # A listing expects an array, a single object an object: give the other one.
            listing = self.state.is_listing(plain)
            body = {"message": "unexpected", "items": []} if listing else [{"id": 1}]
            self.send(status or 200, body, {**self.common_headers(), **f.get("headers", {})})
        elif kind == "5xx":
            status = status or 500
            self.send(status, self.state.error_body(status, "Internal Server Error"), self.common_headers())
        elif kind == "429":
            headers = {"Retry-After": str(int(f.get("retry_after", 1)))}
            headers.update(f.get("headers", {}))
            self.send(status or 429, "Too Many Requests\n", headers, "text/plain")
        elif kind == "custom":
            body = f.get("body", "")
            ctype = f.get("content_type",
                          self.json_type if isinstance(body, (dict, list)) else "text/plain")
            self.send(status or 200, body, f.get("headers", {}), ctype)
        else:
            return self.own_fault(f, plain)
        return True

    def own_fault(self, f, plain):
        return False

    def route(self, raw_path, query):
        raise NotImplementedError


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, handler, make_state, kinds):
        super().__init__(addr, handler)
        self.make_state = make_state
        self.faults = Faults(kinds)
        self.requests = []
        self.log_lock = threading.Lock()
        self.state = None
        self.delay = 0.0  # seconds every API answer waits (--delay-ms)

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, OSError)):
            return
        super().handle_error(request, client_address)

    def log(self, entry):
        with self.log_lock:
            self.requests.append(entry)


def load_fixture(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def run(args, handler, state_class, kinds=FAULT_KINDS):
    """Listens on args.host:args.port, prints {"port": N} and serves until SIGTERM."""
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        raise SystemExit("the stand-in listens on the loopback interface only")
    fixture = load_fixture(args.fixture)
    holder = {}

    def make_state():
        return state_class(copy.deepcopy(fixture), args, holder["port"])

    server = Server((args.host, args.port), handler, make_state, kinds)
    holder["port"] = server.server_address[1]
    server.delay = max(getattr(args, "delay_ms", 0) or 0, 0) / 1000.0
    server.state = make_state()

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.stdout.write(json.dumps({"port": holder["port"]}) + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
