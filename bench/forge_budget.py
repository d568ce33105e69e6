#!/usr/bin/env python3
"""GitHub's rate limit over a whole organisation: --repos repositories (200) migrated with
`import --run --jobs 8` from the GitHub stand-in, whose budget is --limit requests (1,000) per
--window seconds. GitHub's budget is per hour; the window here is 600 s by default, an hour scaled
down so that the wait after the budget runs out takes minutes instead of most of an hour. The
window must outlast the time the run takes to spend the budget, or the budget never runs out:
on 2 shared cores with a load average above 10 the run makes about 5 requests a second, so
1,000 take over 3 minutes and a 60 s window would refill long before.

    bench/forge_budget.py [--cli BIN] [--repos 200] [--jobs 8] [--limit 1000] [--window 600]

Each repository: a small git history (2 branches, 1 annotated tag), 1 webhook, 1 protected branch
with a push restriction, 2 collaborators. Everything runs on 127.0.0.1 through the stacks of
tests/e2e/stack.py. Printed as Markdown:

- the requests per repository, by route, and the answers that were not 2xx;
- that the run waits instead of failing once the budget is spent: every row's result, the console's
  wait lines with the time they name, the longest silence in the stand-in's request log;
- that nothing is sent after x-ratelimit-remaining reached 0 until the reset: the stand-in counts
  every request that arrives while the budget is spent and before its window ends
  (`early_requests`), and the request log shows when the last request of the spent window and the
  first of the next arrived against the window's end.

The binary defaults to build/release/pelmar-cli; any build works (a sanitizer build is slower, but
sends the same requests).
"""

import argparse
import json
import math
import os
import re
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import Stack, run_cli, write_csv  # noqa: E402

WAIT = re.compile(r"GitHub API (请求额度已用完|要求稍后重试)，等待到 (\d\d:\d\d:\d\d) 再继续")
ROUTES = [
    ("repository", re.compile(r"^/repos/[^/]+/[^/]+$")),
    ("hooks", re.compile(r"/hooks$")),
    ("protected branches", re.compile(r"/branches$")),
    ("branch protection", re.compile(r"/branches/.+/protection$")),
    ("collaborators", re.compile(r"/collaborators$")),
]
USERS = {"alice": "u-alice", "bob": "u-bob"}


def fixture(n):
    repos = []
    for i in range(n):
        repos.append({
            "owner": "fleet", "name": "r-%03d" % i, "id": 10000 + i, "visibility": "private",
            "default_branch": "main", "size": 8,
            "git": {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]},
            "collaborators": {"alice": "push", "bob": "pull"},
            "hooks": [{"url": "https://ci.fleet.test/hook/%d" % i, "events": ["push"], "content_type": "json"}],
            "protection": {"main": {"restrictions": {"users": ["alice"], "teams": [], "apps": []}}},
        })
    return {"token_user": "migrator",
            "orgs": [{"login": "fleet", "id": 77, "members": {"migrator": "admin", "alice": "member"}}],
            "repos": repos}


def route_of(path):
    for name, pattern in ROUTES:
        if pattern.search(path):
            return name
    return path


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--repos", type=int, default=200)
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--limit", type=int, default=1000)
    ap.add_argument("--window", type=int, default=600)
    args = ap.parse_args()
    cli = os.path.abspath(args.cli)

    tmp = tempfile.mkdtemp(prefix="pelmar-bench-forge-")
    load = [os.getloadavg()]
    stack = Stack(github=fixture(args.repos), org_users=sorted(USERS.values()), ssh=False,
                  forge_args={"github": ["--rate-limit", str(args.limit), "--rate-window", str(args.window)]})
    try:
        stack.start()
        home, cwd = os.path.join(tmp, "home"), os.path.join(tmp, "cwd")
        os.makedirs(home)
        os.makedirs(cwd)
        rows = [["fleet/r-%03d" % i, "fleet/r-%03d" % i] for i in range(args.repos)]
        write_csv(os.path.join(cwd, "projects.csv"), rows)
        write_csv(os.path.join(cwd, "users.csv"), [[k, v] for k, v in USERS.items()])
        stack.write_config(home, platform="github", workdir=os.path.join(tmp, "work"))
        stack.forge_control("github", "POST", "/_control/clear", {})

        load.append(os.getloadavg())
        start = time.time()
        status, out, err = run_cli("import", "--run", "--jobs", str(args.jobs), "--no-progress",
                                   "--report", "report.json", home=home, cwd=cwd, env=stack.cli_env(),
                                   cli=cli, timeout=3600)
        wall = time.time() - start
        load.append(os.getloadavg())

        with open(os.path.join(cwd, "report.json"), encoding="utf-8") as f:
            report = json.load(f)
        # The log is kept in the order the answers went out; the budget counts arrivals.
        requests = sorted((r for r in stack.forge_requests("github") if not r["path"].startswith("/_control")),
                          key=lambda r: r["time"])
        budget = stack.forge_control("github", "GET", "/_control/ratelimit")
        print_results(args, cli, status, out, err, wall, report, requests, budget, load)
    finally:
        stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def print_results(args, cli, status, out, err, wall, report, requests, budget, load):
    results = {}
    for r in report:
        results[r["result"]] = results.get(r["result"], 0) + 1
    by_route, statuses = {}, {}
    for r in requests:
        name = route_of(r["path"])
        by_route[name] = by_route.get(name, 0) + 1
        statuses[r["status"]] = statuses.get(r["status"], 0) + 1
    waits = WAIT.findall(out)

    # The budget's windows as the stand-in keeps them: the first starts with the first request,
    # each later one with the first request after the previous one ended.
    windows, end, used = [], None, 0
    for r in requests:
        if end is None or r["time"] >= end:
            end = math.ceil(r["time"] + args.window)
            windows.append({"start": r["time"], "end": end, "requests": 0, "last": None, "spent_at": None})
        w = windows[-1]
        w["requests"] += 1
        if w["requests"] == args.limit:
            w["spent_at"] = r["time"]
        w["last"] = r["time"]
    gaps = sorted(((b["time"] - a["time"], i + 1) for i, (a, b) in enumerate(zip(requests, requests[1:]))),
                  reverse=True)

    print("# GitHub rate limit: %d repositories at --jobs %d" % (args.repos, args.jobs))
    print()
    print("Command: `python3 bench/forge_budget.py --cli %s --repos %d --jobs %d --limit %d --window %d`"
          % (os.path.relpath(cli, ROOT), args.repos, args.jobs, args.limit, args.window))
    print()
    print("Budget: %d requests per %d s (GitHub's hour scaled down to %d s). Load average (1, 5, 15 min) "
          "before the stack, before the run, after it: %s." % (
              args.limit, args.window, args.window,
              "; ".join("%.1f %.1f %.1f" % tuple(x) for x in load)))
    print()
    print("| measure | value |")
    print("|---|---:|")
    print("| exit status, stderr bytes | %d, %d |" % (status, len(err)))
    print("| rows by result | %s |" % ", ".join("%s %d" % kv for kv in sorted(results.items())))
    print("| wall time (s) | %.1f |" % wall)
    print("| GitHub requests | %d |" % len(requests))
    print("| requests per repository | %.2f |" % (len(requests) / args.repos))
    for name, count in sorted(by_route.items(), key=lambda kv: -kv[1]):
        print("| - %s | %d (%.2f per repository) |" % (name, count, count / args.repos))
    print("| answers by status | %s |" % ", ".join("%s: %d" % kv for kv in sorted(statuses.items())))
    print("| wait lines on the console | %d (%s) |" % (len(waits), ", ".join("%s %s" % w for w in waits)))
    print("| early_requests (sent while spent, before the reset) | %d |" % budget["early_requests"])
    print("| longest silence in the request log (s), after request | %s |" % (
        ", ".join("%.1f after #%d" % g for g in gaps[:2]) if gaps else "-"))
    print()
    print("| window | requests | budget spent at (s from start) | last request in window | window ends | "
          "next request |")
    print("|---:|---:|---:|---:|---:|---:|")
    t0 = requests[0]["time"] if requests else 0
    for i, w in enumerate(windows):
        nxt = windows[i + 1]["start"] - t0 if i + 1 < len(windows) else None
        print("| %d | %d | %s | %.2f | %.2f | %s |" % (
            i + 1, w["requests"], "%.2f" % (w["spent_at"] - t0) if w["spent_at"] else "not spent",
            w["last"] - t0, w["end"] - t0, "%.2f" % nxt if nxt is not None else "-"))


if __name__ == "__main__":
    main()
