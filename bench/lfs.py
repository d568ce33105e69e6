#!/usr/bin/env python3
"""Benchmark of a repository whose large files live in Git LFS, against the local stand-ins.

    python3 bench/lfs.py [--cli BIN] [--runs 3] [--mib 200] [--objects 100]

One source repository (two branches and a tag, --objects LFS objects totalling --mib MiB of
random data) is copied, side by side and alternating:
  - by hand: git clone --bare, git push of every branch and tag, git lfs fetch --all,
    git lfs push --all (credentials through an extra header in the environment);
  - by `pelmar-cli import --run` from a "common" source: the whole task (creation, copy, LFS
    detection, fetch, push and the count at the target).
Goal: the whole task at most 1.10 times the manual copy (medians).

The binary defaults to build/release/pelmar-cli. Everything runs on 127.0.0.1; results are
printed as Markdown.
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

from stack import ORG_ID, ORG_PATH, Stack, add_lfs_commit, git, git_env, lfs_store, write_csv  # noqa: E402


def make_source(stack, count, total):
    """Spreads `count` random objects of `total` bytes over main, develop and a tag."""
    directory = stack.source_dir("big/lfs")
    size = total // count
    groups = {"main": [], "develop": [], "release": []}
    names = list(groups)
    for i in range(count):
        groups[names[i % 3]].append(("f%03d.bin" % i, os.urandom(size)))
    git("--git-dir", directory, "update-ref", "refs/heads/release", "refs/heads/main")
    objects = {}
    for branch, files in groups.items():
        objects.update(add_lfs_commit(directory, branch, dict(files)))
    git("--git-dir", directory, "tag", "-a", "v1", "-m", "v1", "refs/heads/release")
    git("--git-dir", directory, "update-ref", "-d", "refs/heads/release")
    return objects


def by_hand(stack, tmp, src_url, dst_url, i):
    """The manual copy; seconds."""
    work = os.path.join(tmp, "hand-%d.git" % i)
    # A credential helper, as a person would have one; an unscoped extra header would also be sent
    # to the storage the LFS answers point at, in place of the header they hand out.
    helper = "!f() { test \"$1\" = get && printf 'username=%s\\npassword=%s\\n' \"$U\" \"$P\"; }; f"
    env = git_env({"GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "credential.helper", "GIT_CONFIG_VALUE_0": helper,
                   "U": stack.git_info["user"], "P": stack.git_info["password"]})
    steps = [
        ["git", "clone", "-q", "--bare", src_url, work],
        ["git", "--git-dir", work, "push", "-q", dst_url, "refs/heads/*:refs/heads/*", "refs/tags/*:refs/tags/*"],
        ["git-lfs", "fetch", "--all", "origin"],
        ["git-lfs", "push", "--all", dst_url],
    ]
    start = time.monotonic()
    for argv in steps:
        proc = subprocess.run(argv, env=env, cwd=work if argv[0] == "git-lfs" else tmp, capture_output=True)
        if proc.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(argv[:2]), proc.stderr.decode()))
    elapsed = time.monotonic() - start
    shutil.rmtree(work)
    return elapsed


def by_tool(cli, stack, tmp, src_url, dst, i):
    base = os.path.join(tmp, "run-%d" % i)
    home, cwd = os.path.join(base, "home"), os.path.join(base, "cwd")
    os.makedirs(home)
    os.makedirs(cwd)
    write_csv(os.path.join(cwd, "projects.csv"), [[src_url, dst]])
    write_csv(os.path.join(cwd, "users.csv"), [])
    stack.write_config(home, platform="common", workdir=os.path.join(base, "work"))
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(stack.cli_env())
    start = time.monotonic()
    proc = subprocess.run([cli, "import", "--run"], cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True)
    elapsed = time.monotonic() - start
    out = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0 or "失败数：0" not in out:
        raise RuntimeError("import --run failed:\n" + out + proc.stderr.decode("utf-8", "replace"))
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--objects", type=int, default=100)
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)

    tmp = tempfile.mkdtemp(prefix="pelmar-bench-lfs-")
    stack = None
    try:
        project = {"path": "big/lfs", "id": 1, "description": "bench", "visibility": "private",
                   "default_branch": "main", "git": {"branches": {"main": 1, "develop": 1}}}
        stack = Stack(projects=[project], ssh=False, workdir=os.path.join(tmp, "servers")).start()
        objects = make_source(stack, args.objects, args.mib << 20)
        src_url = stack.source_url("big/lfs")
        hand, tool = [], []
        for i in range(args.runs):
            stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": "hand/lfs-%d" % i}]})
            hand.append(by_hand(stack, tmp, src_url, stack.target_url("%s/hand/lfs-%d" % (ORG_PATH, i)), i))
            if lfs_store(stack.target_dir("%s/hand/lfs-%d" % (ORG_PATH, i))) != objects:
                raise RuntimeError("the manual copy lacks objects")
            tool.append(by_tool(args.cli, stack, tmp, src_url, "tool/lfs-%d" % i, i))
            if lfs_store(stack.target_dir("%s/tool/lfs-%d" % (ORG_PATH, i))) != objects:
                raise RuntimeError("the migrated repository lacks objects")
        h, t = statistics.median(hand), statistics.median(tool)
        print("## Git LFS: the whole task against the manual copy\n")
        print("Source: %d LFS objects, %.1f MiB, on two branches and a tag\n" % (
            len(objects), sum(objects.values()) / 1048576))
        print("| run | by hand (clone, push, lfs fetch --all, lfs push --all) s | import --run (whole task) s |")
        print("|---|---|---|")
        for i, (a, b) in enumerate(zip(hand, tool)):
            print("| %d | %.2f | %.2f |" % (i + 1, a, b))
        print("| median | %.2f | %.2f |" % (h, t))
        print("\nimport --run / by hand = %.3f (goal: at most 1.10)\n" % (t / h))
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
