#!/usr/bin/env python3
"""Benchmark of `import --run --order size`: the largest repository first, so that at --jobs N the
run does not end waiting on it alone.

    bench/order.py [--cli BIN] [--small 15] [--large-mib 96] [--jobs 4] [--delay-ms 50] [--rounds 2]

GitLab flow against the stand-ins (tests/e2e/stack.py), every stand-in answer held --delay-ms
milliseconds as across a wide area network. One project list: --small small repositories (2
branches, 1 tag each) and, last in the list (the worst place for list order), one large
repository of --large-mib MiB of incompressible data. In one stack, side by side and alternating
(list order, then size order, --rounds times), each run into fresh target paths:

- the wall time of the whole `import --run --jobs N` process;
- the lower bound of that run = max(longest single task, total work / N), where each task's time
  is the `seconds` its report gives (so the tasks are timed under the same load as the run);
- wall / lower bound, for both orders. Goal: size order within 10% of its lower bound.

The machine's load average is printed beside every run. The binary defaults to
build/release/pelmar-cli. Everything runs on 127.0.0.1; results are printed as Markdown.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import Stack, git, refs_of, write_csv  # noqa: E402

USERS = {"alice": "pel-alice"}


def project(path, pid, git_spec=None, size=0):
    return {"path": path, "id": pid, "visibility": "private", "default_branch": "main", "git": git_spec,
            "repository_size": size, "members": [{"username": "alice", "access_level": 30}]}


def fill_large(directory, mib):
    """Replaces the bare repository at directory with one commit of `mib` MiB of random files."""
    shutil.rmtree(directory)
    work = directory + ".work"
    git("init", "-q", "-b", "main", work)
    for i in range((mib + 7) // 8):
        with open(os.path.join(work, "blob-%02d.bin" % i), "wb") as f:
            f.write(os.urandom(min(8, mib - 8 * i) * 1048576))
    git("-C", work, "add", ".")
    git("-C", work, "commit", "-q", "-m", "large")
    git("clone", "-q", "--bare", work, directory)
    shutil.rmtree(work)


def on_disk(directory):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(directory) for f in fs)


def run(cli, stack, tmp, name, rows, args):
    """One import --run; (wall seconds, report records, load average before)."""
    home = os.path.join(tmp, name, "home")
    cwd = os.path.join(tmp, name, "cwd")
    os.makedirs(home)
    os.makedirs(cwd)
    write_csv(os.path.join(cwd, "projects.csv"), rows)
    write_csv(os.path.join(cwd, "users.csv"), [[k, v] for k, v in USERS.items()])
    work = os.path.join(tmp, name, "work")
    stack.write_config(home, workdir=work)
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(stack.cli_env())
    load = os.getloadavg()[0]
    start = time.monotonic()
    proc = subprocess.run([cli, "import", "--run", "--report", "report.json", *args], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True)
    wall = time.monotonic() - start
    out = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0 or "失败数：0" not in out.rstrip().splitlines()[-1]:
        raise RuntimeError("import --run failed (%d):\n%s\n%s" % (proc.returncode, out[-3000:],
                                                                 proc.stderr.decode("utf-8", "replace")))
    with open(os.path.join(cwd, "report.json"), encoding="utf-8") as f:
        records = json.load(f)
    shutil.rmtree(work, ignore_errors=True)
    return wall, records, load


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    parser.add_argument("--small", type=int, default=15)
    parser.add_argument("--large-mib", type=int, default=96)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--delay-ms", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    args.cli = os.path.abspath(args.cli)

    tmp = tempfile.mkdtemp(prefix="pelmar-bench-order-")
    stack = None
    try:
        projects = [project("small/repo-%02d" % i, 100 + i, {"branches": {"main": 3, "dev": 1}, "tags": ["v1"]},
                            size=20000) for i in range(args.small)]
        projects.append(project("large/repo", 99, {"branches": {"main": 1}}, size=args.large_mib * 1048576))
        stack = Stack(projects=projects, gitlab={"version": "16.11.2-ee", "users": [
            {"id": 1, "username": "root", "admin": True}, {"id": 2, "username": "alice"}]},
            org_users=list(USERS.values()), ssh=False, workdir=os.path.join(tmp, "servers"),
            delay_ms=args.delay_ms).start()
        large = stack.source_dir("large/repo")
        fill_large(large, args.large_mib)
        stack.source_refs["large/repo"] = refs_of(large)
        sources = ["small/repo-%02d" % i for i in range(args.small)] + ["large/repo"]

        results = {"list": [], "size": []}
        for r in range(args.rounds):
            for order in ("list", "size"):
                name = "%s-%d" % (order, r)
                rows = [[s, "%s/%s" % (name, s.replace("/", "-"))] for s in sources]
                extra = ["--jobs", str(args.jobs)] + (["--order", "size"] if order == "size" else [])
                wall, records, load = run(args.cli, stack, tmp, name, rows, extra)
                seconds = [rec["seconds"] for rec in records]
                bound = max(max(seconds), sum(seconds) / args.jobs)
                results[order].append((wall, bound, max(seconds), sum(seconds), load, os.getloadavg()[0]))

        print("## `import --run --jobs %d`: list order against `--order size`\n" % args.jobs)
        print("%d small repositories (4 commits, 2 branches, 1 tag) and, last in the list, one large "
              "repository of %d MiB of random data (%.1f MiB on disk); GitLab flow; every stand-in answer "
              "held %d ms; %d cores.\n" % (args.small, args.large_mib, on_disk(large) / 1048576,
                                           args.delay_ms, os.cpu_count() or 1))
        print("| run | order | wall s | longest task s | total work s | lower bound s | wall / bound | "
              "load before | load after |")
        print("|---|---|---|---|---|---|---|---|---|")
        for r in range(args.rounds):
            for order in ("list", "size"):
                wall, bound, longest, total, before, after = results[order][r]
                print("| %d | %s | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f | %.2f |" % (
                    r + 1, order, wall, longest, total, bound, wall / bound, before, after))
        print()
        for order in ("list", "size"):
            ratios = [w / b for w, b, *_ in results[order]]
            print("%s order: median wall / lower bound = %.3f" % (order, statistics.median(ratios)))
        print("\nGoal: size order at most 1.10.")
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
