#!/usr/bin/env python3
"""Benchmark of long project lists: 1,000 rows against 10,000 in one session.

    bench/rows.py [--cli BIN] [--small 1000] [--large 10000] [--skip-dry-run]

Every row is a "local" source (one small repository on disk, named by every row) to a target path
of its own at the Pelmar stand-in, so nothing is fetched and the tool's own per-row work shows.
For each size, against the same stand-ins:

  dry run:  `import --run --dry-run`: every row checked (the local repository looked at, the target
            path asked for) and the verdict table printed;
  resume:   `import --run --resume` over a journal that records every row as succeeded (written
            here, as the journal writes such lines): start-up, the journal read, a skip per row,
            the summary;
  + report: the same with `--report FILE.csv`, and with `--report FILE.json`.

Printed: wall seconds and microseconds per row, the tool's peak resident memory (its ru_maxrss,
through GNU time when /usr/bin/time is there), and the ratios large/small. Goals: time per row at 10,000 rows at most that at
1,000 (linear, with a 1.25 allowance for noise), and the tool's peak memory at most 10 MiB higher.

The binary defaults to build/release/pelmar-cli. Everything runs on 127.0.0.1; Markdown output.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import Stack, git, write_csv  # noqa: E402


TIME = "/usr/bin/time"  # GNU time (Debian package "time"): the tool's own ru_maxrss


def timed(cli, stack, home, cwd, flags, ok_status=(0,)):
    """Runs `import --run FLAGS`; (seconds, peak RSS bytes of the tool or None, stdout lines).
    The peak comes from GNU time, whose child starts small: a child of this Python process would
    count Python's own memory from before its exec in ru_maxrss."""
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(stack.cli_env())
    out_path = os.path.join(cwd, "out.txt")
    rss_path = os.path.join(cwd, "rss.txt")
    prefix = [TIME, "-q", "-f", "%M", "-o", rss_path] if os.access(TIME, os.X_OK) else []
    with open(out_path, "wb") as out:
        start = time.monotonic()
        proc = subprocess.run([*prefix, cli, "import", "--run", *flags], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        elapsed = time.monotonic() - start
    with open(out_path, encoding="utf-8", errors="replace") as f:
        lines = f.readlines()
    if proc.returncode not in ok_status:
        raise RuntimeError("import --run %s ended with %d:\n%s" % (" ".join(flags), proc.returncode,
                                                                    "".join(lines[-20:])))
    rss = None
    if prefix:
        with open(rss_path) as f:
            rss = int(f.read().split()[-1]) * 1024
    return elapsed, rss, lines


def mib(n):
    return "%.1f" % (n / 1048576) if n is not None else "n/a (no /usr/bin/time)"


def prepare(stack, tmp, name, n, repo):
    home = os.path.join(tmp, name, "home")
    cwd = os.path.join(tmp, name, "cwd")
    work = os.path.join(tmp, name, "work")
    for d in (home, cwd, work):
        os.makedirs(d)
    rows = [[repo, "rows%d/r-%05d" % (n, i)] for i in range(n)]
    write_csv(os.path.join(cwd, "projects.csv"), rows)
    write_csv(os.path.join(cwd, "users.csv"), [])
    stack.write_config(home, platform="local", source="none", workdir=work)
    journal = os.path.join(cwd, "journal.jsonl")
    with open(journal, "w") as f:
        for i, (src, dst) in enumerate(rows):
            f.write(json.dumps({"row": i + 1, "source": src, "target": dst, "result": "succeeded",
                                "failed_job": "", "reason": "", "branches": 2, "tags": 1, "seconds": 0.5},
                               ensure_ascii=False) + "\n")
    return home, cwd, journal


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--small", type=int, default=1000)
    ap.add_argument("--large", type=int, default=10000)
    ap.add_argument("--skip-dry-run", action="store_true", help="measure only the resume and the report")
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)
    if not os.access(args.cli, os.X_OK):
        sys.exit("no pelmar-cli at %s (build it, or give --cli)" % args.cli)

    tmp = tempfile.mkdtemp(prefix="pelmar-bench-rows-")
    stack = None
    try:
        stack = Stack(projects=[], ssh=False, workdir=os.path.join(tmp, "servers")).start()
        repo = os.path.join(tmp, "source.git")
        git("init", "-q", "--bare", repo)
        blob = git("--git-dir", repo, "hash-object", "-w", "--stdin", input=b"row\n").strip()
        tree = git("--git-dir", repo, "mktree", input=("100644 blob %s\tREADME\n" % blob).encode()).strip()
        commit = git("--git-dir", repo, "commit-tree", tree, "-m", "one",
                     env={"GIT_AUTHOR_NAME": "b", "GIT_AUTHOR_EMAIL": "b@example.com",
                          "GIT_COMMITTER_NAME": "b", "GIT_COMMITTER_EMAIL": "b@example.com"}).strip()
        git("--git-dir", repo, "update-ref", "refs/heads/main", commit)

        sizes = [args.small, args.large]
        measures = [("resume", lambda j: ["--resume", "--journal", j, "--no-progress"]),
                    ("resume + CSV report", lambda j: ["--resume", "--journal", j, "--no-progress",
                                                       "--report", "report.csv"]),
                    ("resume + JSON report", lambda j: ["--resume", "--journal", j, "--no-progress",
                                                        "--report", "report.json"])]
        if not args.skip_dry_run:
            measures.insert(0, ("dry run", lambda j: ["--dry-run", "--no-progress"]))
        results = {}
        loads = []
        for n in sizes:
            home, cwd, journal = prepare(stack, tmp, "n%d" % n, n, repo)
            for name, flags in measures:
                loads.append(os.getloadavg()[0])
                elapsed, rss, lines = timed(args.cli, stack, home, cwd, flags(journal))
                results[(name, n)] = (elapsed, rss)
                print("# %s, %d rows: %.2f s, %s MiB" % (name, n, elapsed, mib(rss)), file=sys.stderr, flush=True)
            # Every row was skipped by the resume, and the report has one record per row.
            with open(os.path.join(cwd, "report.json")) as f:
                report = json.load(f)
            if len(report) != n or any(r["result"] != "skipped" for r in report):
                raise RuntimeError("the %d-row report does not list every row as skipped" % n)
        loads.append(os.getloadavg()[0])

        print("## %d rows against %d\n" % (args.large, args.small))
        print("Local source (one small repository named by every row), Pelmar stand-in on 127.0.0.1. "
              "Load average (1 min) before each measure: %s; after: %.2f.\n" % (
                  ", ".join("%.2f" % x for x in loads[:-1]), loads[-1]))
        print("| measure | %d rows s | µs per row | peak RSS MiB | %d rows s | µs per row | peak RSS MiB | "
              "time per row, large / small | peak RSS growth MiB |" % (args.small, args.large))
        print("|---|---|---|---|---|---|---|---|---|")
        for name, _ in measures:
            (ts, rs), (tl, rl) = results[(name, args.small)], results[(name, args.large)]
            print("| %s | %.2f | %.0f | %s | %.2f | %.0f | %s | %.2f | %s |" % (
                name, ts, 1e6 * ts / args.small, mib(rs), tl, 1e6 * tl / args.large, mib(rl),
                (tl / args.large) / (ts / args.small), mib(rl - rs) if rs and rl else "n/a"))
        print("\nGoals: time per row large / small at most 1.25 (linear, noise allowed); peak RSS growth at "
              "most 10 MiB.\n")
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
