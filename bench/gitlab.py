#!/usr/bin/env python3
"""`import --gen project` against the GitLab stand-in: wall time and peak memory.

Usage: bench/gitlab.py PATH/TO/pelmar-cli [--projects 5000] [--runs 3]

For each project count (a fifth, half and all of --projects) the stand-in is started with that
many generated projects, the binary generates the project list three times, and the best wall time
and the peak resident memory (from wait4's rusage) are reported. The floor is the stand-in's own
time: the same 100-per-page walk done by a plain client in this script. Traffic stays on 127.0.0.1.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "tests", "fakes", "fake_gitlab.py")
TOKEN = "bench-token"


def start_fake(fixture_path):
    proc = subprocess.Popen([sys.executable, FAKE, "--fixture", fixture_path, "--token", TOKEN],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    line = proc.stdout.readline()
    return proc, json.loads(line)["port"]


def walk_pages(port):
    """The floor: every page fetched by a minimal client, no parsing beyond the next-page header."""
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    page, pages = 1, 0
    start = time.monotonic()
    while True:
        req = urllib.request.Request(
            f"http://127.0.0.1:{port}/api/v4/projects?membership=false&page={page}&per_page=100",
            headers={"PRIVATE-TOKEN": TOKEN})
        with opener.open(req) as reply:
            reply.read()
            nxt = reply.headers.get("X-Next-Page", "")
        pages += 1
        if not nxt:
            break
        page = int(nxt)
    return time.monotonic() - start, pages


def run_cli(cli, home, cwd):
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    start = time.monotonic()
    proc = subprocess.Popen([cli, "import", "--gen", "project"], cwd=cwd, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        raise RuntimeError(proc.stderr.read().decode())
    return wall, usage.ru_maxrss  # KiB on Linux


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cli")
    parser.add_argument("--projects", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    args.cli = os.path.abspath(args.cli)
    tmp = tempfile.mkdtemp(prefix="pelmar-bench-gitlab-")
    try:
        print("| projects | pages | stand-in floor (s) | pelmar-cli wall, best of %d (s) | peak RSS (KiB) | CSV bytes |" % args.runs)
        print("|---:|---:|---:|---:|---:|---:|")
        for count in sorted({max(1, args.projects // 5), args.projects // 2, args.projects}):
            fixture = os.path.join(tmp, f"fixture-{count}.json")
            with open(fixture, "w") as f:
                json.dump({"generate": {"projects": count, "group": "bulk"}}, f)
            proc, port = start_fake(fixture)
            try:
                home = os.path.join(tmp, f"home-{count}")
                os.makedirs(home)
                with open(os.path.join(home, "config.yaml"), "w") as f:
                    f.write("import:\n  source:\n    platform: gitlab\n"
                            f"    apiEndpoint: http://127.0.0.1:{port}\n    accessToken: {TOKEN}\n"
                            "  target:\n    orgID: bench\n  projectListPath: projects.csv\n")
                floor, pages = min(walk_pages(port) for _ in range(args.runs))
                walls, rss = [], 0
                for _ in range(args.runs):
                    wall, peak = run_cli(args.cli, home, home)
                    walls.append(wall)
                    rss = max(rss, peak)
                size = os.path.getsize(os.path.join(home, "projects.csv"))
                print(f"| {count} | {pages} | {floor:.2f} | {min(walls):.2f} | {rss} | {size} |")
            finally:
                proc.terminate()
                proc.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
