#!/usr/bin/env python3
"""Writes a deterministic large bare repository for the transfer benchmark with git fast-import.

    python3 bench/git_make_repo.py DIR [--commits N] [--files N] [--blob-bytes N] [--branches N]

Every commit changes two files with incompressible content (so the pack grows by about
2 x blob-bytes per commit), every 100th commit gets a tag (every other one annotated), and a
number of branches fork off along the history. The same arguments always give the same object ids.
"""

import argparse
import random
import subprocess
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("dir")
    p.add_argument("--commits", type=int, default=20000)
    p.add_argument("--files", type=int, default=2000)
    p.add_argument("--blob-bytes", type=int, default=5000)
    p.add_argument("--branches", type=int, default=20)
    a = p.parse_args()

    subprocess.run(["git", "init", "--quiet", "--bare", "-b", "main", a.dir], check=True)
    env = {"PATH": "/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null"}
    fi = subprocess.Popen(["git", "-C", a.dir, "fast-import", "--quiet"], stdin=subprocess.PIPE, env=env)
    out = fi.stdin
    rng = random.Random(20261215)
    when = 1_600_000_000

    def data(payload):
        out.write(b"data %d\n" % len(payload))
        out.write(payload)
        out.write(b"\n")

    def path(n):
        return b"src/d%02d/file%05d.bin" % (n % 50, n)

    branch_every = max(1, a.commits // (a.branches + 1))
    for i in range(a.commits):
        when += 60
        out.write(b"commit refs/heads/main\n")
        out.write(b"mark :%d\n" % (i + 1))
        out.write(b"author Bench <bench@example.com> %d +0000\n" % when)
        out.write(b"committer Bench <bench@example.com> %d +0000\n" % when)
        data(b"change %d\n" % i)
        if i == 0:
            for n in range(a.files):
                out.write(b"M 100644 inline " + path(n) + b"\n")
                data(rng.randbytes(a.blob_bytes // 2))
        else:
            for n in (rng.randrange(a.files), rng.randrange(a.files)):
                out.write(b"M 100644 inline " + path(n) + b"\n")
                data(rng.randbytes(a.blob_bytes))
        out.write(b"\n")
        if i % 100 == 99:
            if (i // 100) % 2:
                out.write(b"tag v%d\nfrom :%d\n" % (i // 100, i + 1))
                out.write(b"tagger Bench <bench@example.com> %d +0000\n" % when)
                data(b"release %d\n" % (i // 100))
            else:
                out.write(b"reset refs/tags/light-%d\nfrom :%d\n\n" % (i // 100, i + 1))
        if i % branch_every == branch_every - 1:
            out.write(b"reset refs/heads/topic/%d\nfrom :%d\n\n" % (i // branch_every, i + 1))
    out.close()
    if fi.wait() != 0:
        sys.exit("fast-import failed")


if __name__ == "__main__":
    main()
