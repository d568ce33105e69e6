#!/usr/bin/env python3
"""A sync after one new commit, against the first migration of the same large repository.

    python3 bench/sync.py --cli build/release/pelmar-cli --repo PATH [--runs 3]

PATH is a bare repository with a real public history of at least 100 MiB (for example a snapshot
brought by the search tool's fetch into /work/.mirror/<owner>+<name>/repo); it is copied once into
the stand-ins' git root and never written to. Each run, side by side:

1. `import --run --keep-mirrors` migrates the repository to a new target path (timed: "first");
2. one commit is added to one branch at the source;
3. `import --run --sync --keep-mirrors` tops the target up from the kept mirror (timed: "sync").

Prints a Markdown table of both times per run and the median ratio sync / first (goal: at most
0.05), with the machine's load average beside it. Stand-ins: tests/e2e/stack.py on 127.0.0.1.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import ORG_PATH, Stack, git, refs_of, write_csv  # noqa: E402

USERS = {"alice": "u-alice"}


def run(cli, stack, home, cwd, *args):
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(stack.cli_env())
    start = time.monotonic()
    proc = subprocess.run([cli, "import", "--run", *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True)
    elapsed = time.monotonic() - start
    out = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0 or "失败数：0" not in out:
        raise RuntimeError("import --run %s failed (%d):\n%s%s" % (" ".join(args), proc.returncode, out[-3000:],
                                                                  proc.stderr.decode("utf-8", "replace")))
    return elapsed, out


def new_commit(directory, branch):
    gd = ("--git-dir", directory)
    parent = git(*gd, "rev-parse", "refs/heads/" + branch).strip()
    blob = git(*gd, "hash-object", "-w", "--stdin", input=b"one more change\n").strip()
    tree = git(*gd, "mktree", input=("100644 blob %s\tSYNC-BENCH.md\n" % blob).encode()).strip()
    tip = git(*gd, "commit-tree", tree, "-p", parent, "-m", "sync benchmark").strip()
    git(*gd, "update-ref", "refs/heads/" + branch, tip)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--repo", required=True, help="a bare repository of at least 100 MiB")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)

    tmp = tempfile.mkdtemp(prefix="pelmar-bench-sync-")
    stack = None
    try:
        project = {"path": "big/repo", "id": 1, "default_branch": "main", "visibility": "private"}
        stack = Stack(projects=[project], gitlab={"users": [{"id": 1, "username": "root", "admin": True},
                                                            {"id": 2, "username": "alice"}]},
                      org_users=list(USERS.values()), ssh=False, workdir=os.path.join(tmp, "servers")).start()
        source = stack.source_dir("big/repo")
        shutil.rmtree(source)
        subprocess.run(["git", "clone", "-q", "--mirror", "--no-hardlinks", args.repo, source], check=True)
        head = git("--git-dir", source, "symbolic-ref", "--short", "HEAD").strip()
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(source) for f in fs)
        refs = refs_of(source)

        rows = []
        for i in range(args.runs):
            home = os.path.join(tmp, "run-%d" % i, "home")
            cwd = os.path.join(tmp, "run-%d" % i, "cwd")
            os.makedirs(home)
            os.makedirs(cwd)
            write_csv(os.path.join(cwd, "projects.csv"), [["big/repo", "tool/repo-%d" % i]])
            write_csv(os.path.join(cwd, "users.csv"), [[k, v] for k, v in USERS.items()])
            stack.write_config(home, workdir=os.path.join(tmp, "run-%d" % i, "work"))
            first, _ = run(args.cli, stack, home, cwd, "--keep-mirrors")
            new_commit(source, head)
            sync, out = run(args.cli, stack, home, cwd, "--sync", "--keep-mirrors")
            if "新建 0 个、更新 1 个、删除 0 个分支或标签" not in out:
                raise RuntimeError("the sync did not update exactly one branch:\n" + out[-2000:])
            if stack.ls_remote("%s/tool/repo-%d" % (ORG_PATH, i)) != refs_of(source):
                raise RuntimeError("the synced repository differs from the source")
            rows.append((first, sync, os.getloadavg()[0]))

        print("## Sync after one new commit, against the first migration\n")
        print("Repository: %s, %d branches and %d tags, %.1f MiB on disk; kept mirrors\n" % (
            args.repo, sum(r.startswith("refs/heads/") for r in refs), sum(r.startswith("refs/tags/") for r in refs),
            size / 1048576))
        print("| run | first migration s | sync s | sync / first | load average (1 min) |")
        print("|---|---|---|---|---|")
        for i, (first, sync, load) in enumerate(rows):
            print("| %d | %.2f | %.2f | %.3f | %.2f |" % (i + 1, first, sync, sync / first, load))
        ratio = statistics.median(sync / first for first, sync, _ in rows)
        print("\nmedian sync / first migration = %.3f (goal: at most 0.05)\n" % ratio)
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
