#!/usr/bin/env python3
"""A small HTTP(S) stand-in for transport tests, and a forwarding proxy.

  http_probe.py [--cert PEM --key PEM]     serve on 127.0.0.1 (port 0)
  http_probe.py --proxy [--map NAME ...]   an HTTP proxy (CONNECT tunnels and absolute-form requests);
                                           each NAME is a host name only the proxy knows, reached
                                           at 127.0.0.1 (so loopback stand-ins can sit behind it)

Prints {"port": N} once listening; runs until SIGTERM.

Server routes:
  /echo            JSON {method, path, headers: [[name, value], ...], body}
  /status/N        answers status N with body "status N" and header X-Probe: yes
  /drop            promises 100 bytes, sends 10, closes the connection
  /stall/N         sends 5 bytes of a 10-byte answer, then waits N seconds
  /connections     the number of TCP connections accepted so far (text)
  /vanish          reads the request and closes the connection without any answer
  /vanished        how many requests /vanish has swallowed (text)
Proxy routes (asked directly, origin-form):
  /_count          the number of requests and tunnels the proxy forwarded (text)
  /_log            what it forwarded, in order: JSON [{method, target, agent}], target being the
                   absolute URL of a request or the host:port of a tunnel
"""
import argparse
import json
import select
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from http_answer import PromptAnswers, no_delay

connections = 0
forwarded = 0
vanished = 0
mapped = set()  # host names the proxy resolves to 127.0.0.1
log = []
lock = threading.Lock()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        global connections
        sock, addr = super().get_request()
        with lock:
            connections += 1
        return sock, addr


class Probe(PromptAnswers, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Probe", "yes")
        self.end_headers()
        self.wfile.write(body)

    def _handle(self):
        body = self._body()
        path = self.path
        if path.startswith("/echo"):
            out = {"method": self.command, "path": path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("utf-8", "replace")}
            self._send(200, json.dumps(out).encode(), "application/json")
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            self._send(code, ("status %d" % code).encode())
        elif path == "/drop":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif path.startswith("/stall/"):
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"01234")
            self.wfile.flush()
            time.sleep(int(path.split("/")[2]))
            self.close_connection = True
        elif path == "/vanish":
            global vanished
            with lock:
                vanished += 1
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        elif path == "/vanished":
            with lock:
                n = vanished
            self._send(200, str(n).encode())
        elif path == "/connections":
            with lock:
                n = connections
            self._send(200, str(n).encode())
        else:
            self._send(404, b"no such route")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


class Proxy(PromptAnswers, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _count(self):
        global forwarded
        with lock:
            forwarded += 1
            log.append({"method": self.command, "target": self.path, "agent": self.headers.get("User-Agent", "")})

    @staticmethod
    def _reachable(host):
        """The address to connect to for host, or None when the proxy refuses it."""
        if host in ("127.0.0.1", "localhost"):
            return host
        return "127.0.0.1" if host.lower() in mapped else None

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        address = self._reachable(host)
        if address is None:
            self.send_error(403)
            return
        upstream = no_delay(socket.create_connection((address, int(port))))
        self._count()
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        conns = [self.connection, upstream]
        try:
            while True:
                readable, _, _ = select.select(conns, [], [], 30)
                if not readable:
                    break
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()
            self.close_connection = True

    def _forward(self):
        if self.path in ("/_count", "/_log"):
            with lock:
                body = (str(forwarded) if self.path == "/_count" else json.dumps(log)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        rest = self.path[len("http://"):] if self.path.startswith("http://") else ""
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.partition(":")
        address = self._reachable(host) if port else None
        if address is None:
            self.send_error(403)
            return
        self._count()
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if chunked:
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
        up = socket.create_connection((address, int(port)))
        lines = ["%s /%s HTTP/1.1" % (self.command, path)]
        for k, v in self.headers.items():
            if k.lower() not in ("proxy-connection", "connection", "transfer-encoding") and \
                    not (chunked and k.lower() == "content-length"):
                lines.append("%s: %s" % (k, v))
        if chunked:
            lines.append("Content-Length: %d" % len(body))
        lines.append("Connection: close")
        up.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        data = b""
        while True:
            chunk = up.recv(65536)
            if not chunk:
                break
            data += chunk
        up.close()
        self.wfile.write(data)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = _forward


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--proxy", action="store_true")
    ap.add_argument("--map", action="append", default=[])
    args = ap.parse_args()
    mapped.update(name.lower() for name in args.map)
    server = Server(("127.0.0.1", 0), Proxy if args.proxy else Probe)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
