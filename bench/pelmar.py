#!/usr/bin/env python3
"""Benchmark: 1,000 GetProject calls in one process against the Pelmar stand-in, with connection
reuse and with a fresh connection (and TLS handshake) for every request.

    python3 bench/pelmar.py [--calls 1000]

Builds a release copy of the core library in build/bench, compiles bench/pelmar_bench.cpp against
it, starts tests/fakes/fake_pelmar.py on 127.0.0.1 and reports requests/s, the TLS handshakes the
service counted, and the client's memory (RSS after warm-up, peak at 10 % and at the end).
Each GetProject is two requests (organisation, then repository).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import urllib.request
import ssl

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000)
    args = ap.parse_args()
    build = os.path.join(ROOT, "build", "bench")
    run("cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DPELMAR_TESTS=OFF",
        stdout=subprocess.DEVNULL)
    run("cmake", "--build", build, "-j2", "--target", "pelmar_core", stdout=subprocess.DEVNULL)
    exe = os.path.join(build, "pelmar_bench")
    run("g++", "-std=c++23", "-O2", "-I", os.path.join(ROOT, "src"), os.path.join(ROOT, "bench", "pelmar_bench.cpp"),
        os.path.join(build, "libpelmar_core.a"), "-lcurl", "-lssl", "-lcrypto", "-lfmt", "-lpugixml",
        "-lyaml-cpp", "-lutf8proc", "-o", exe)

    with tempfile.TemporaryDirectory() as tmp:
        run(sys.executable, os.path.join(ROOT, "tests", "fakes", "testca.py"), tmp, stdout=subprocess.DEVNULL)
        ca = os.path.join(tmp, "ca.pem")
        results = []
        for mode in ("reuse", "fresh"):
            fake = subprocess.Popen(
                [sys.executable, os.path.join(ROOT, "tests", "fakes", "fake_pelmar.py"), "--cert",
                 os.path.join(tmp, "server.pem"), "--key", os.path.join(tmp, "server-key.pem"), "--access-key",
                 "bench-ak", "--secret-key", "bench-sk", "--repo-root", os.path.join(tmp, "repos-" + mode),
                 "--http-url-template", "https://h/{path}", "--ssh-url-template", "ssh://h/{path}",
                 "--org", "org-1:200:acme"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            try:
                port = json.loads(fake.stdout.readline())["port"]
                endpoint = "127.0.0.1:%d" % port
                ctx = ssl.create_default_context(cafile=ca)

                def control(path, body=None):
                    req = urllib.request.Request("https://%s%s" % (endpoint, path),
                                                 data=None if body is None else json.dumps(body).encode(),
                                                 method="GET" if body is None else "POST",
                                                 headers={"Content-Type": "application/json"})
                    return json.loads(urllib.request.urlopen(req, context=ctx).read())

                control("/_control/seed", {"repos": [{"org": "org-1", "path": "bench/repo"}]})
                before = control("/_control/state")["handshakes"]
                env = dict(os.environ, SSL_CERT_FILE=ca)
                for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "DEBUG"):
                    env.pop(k, None)
                out = subprocess.run([exe, endpoint, mode, str(args.calls)], env=env, check=True,
                                     capture_output=True, text=True).stdout
                result = json.loads(out.strip().splitlines()[-1])
                result["tls_handshakes_seen_by_service"] = control("/_control/state")["handshakes"] - before
                results.append(result)
                print(json.dumps(result))
            finally:
                fake.terminate()
                fake.wait()
        reuse, fresh = results
        print("speed-up with reuse: %.2fx; handshakes %d vs %d" % (
            reuse["requests_per_s"] / fresh["requests_per_s"], reuse["tls_handshakes_seen_by_service"],
            fresh["tls_handshakes_seen_by_service"]))


if __name__ == "__main__":
    main()
