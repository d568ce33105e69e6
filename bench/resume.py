#!/usr/bin/env python3
"""Benchmark of `import --run --resume` against the local stand-ins.

    bench/resume.py [--cli BIN] [--rows 200] [--interrupt-after 100]

A run over ROWS small repositories (GitLab flow) is stopped with SIGINT once INTERRUPT_AFTER tasks
have succeeded (the task then in progress is interrupted and rolled back). Then, side by side in
one session against the same stand-ins:

  resume:    `import --run --resume` over the same ROWS rows: skips the rows the journal records
             as succeeded, runs the rest;
  remaining: a plain `import --run` of as many fresh rows as the resume had to run (same source
             repositories, new target paths): what those tasks cost without any skipping;
  all done:  `import --run --resume` again, now that every row succeeded: nothing but skips.

Goal: resume costs the remaining tasks plus well under a second for the skipped ones, i.e.
resume - remaining < 1 s, and the all-done run (start-up, journal read, ROWS skips, summary)
well under a second.

The binary defaults to build/release/pelmar-cli (configure with -DCMAKE_BUILD_TYPE=Release
-DPELMAR_TESTS=OFF). Everything runs on 127.0.0.1; results are printed as Markdown.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import Stack, write_csv  # noqa: E402

USERS = {"alice": "pel-alice", "bob": "pel-bob"}


def project(path, pid):
    return {"path": path, "id": pid, "visibility": "private", "default_branch": "main",
            "git": {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]},
            "members": [{"username": "alice", "access_level": 40}]}


def run(cli, stack, home, cwd, flags=(), stop_after=None):
    """Runs import --run; with stop_after, sends SIGINT once that many tasks succeeded.
    Returns (seconds, status, stdout lines)."""
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(stack.cli_env())
    start = time.monotonic()
    proc = subprocess.Popen([cli, "import", "--run", *flags], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines, done = [], 0
    for raw in proc.stdout:
        line = raw.decode("utf-8", "replace")
        lines.append(line)
        if stop_after is not None and "] 任务成功" in line and "+ + +" in line:
            done += 1
            if done == stop_after:
                proc.send_signal(signal.SIGINT)
    proc.wait()
    return time.monotonic() - start, proc.returncode, lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--rows", type=int, default=200)
    ap.add_argument("--interrupt-after", type=int, default=100)
    ap.add_argument("--remaining-first", action="store_true",
                    help="run the plain run of the remaining rows before the resume (to see order effects)")
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)

    tmp = tempfile.mkdtemp(prefix="pelmar-bench-resume-")
    stack = None
    try:
        projects = [project("res/p-%04d" % i, 2000 + i) for i in range(args.rows)]
        gitlab = {"version": "16.11.2-ee", "users": [{"id": 2, "username": "alice"}]}
        stack = Stack(projects=projects, gitlab=gitlab, org_users=list(USERS.values()), ssh=False,
                      workdir=os.path.join(tmp, "servers")).start()
        home = os.path.join(tmp, "home")
        cwd = os.path.join(tmp, "cwd")
        os.makedirs(home)
        os.makedirs(cwd)
        write_csv(os.path.join(cwd, "users.csv"), [[k, v] for k, v in USERS.items()])
        stack.write_config(home, workdir=os.path.join(tmp, "work"))
        rows = [["res/p-%04d" % i, "run/p-%04d" % i] for i in range(args.rows)]
        write_csv(os.path.join(cwd, "projects.csv"), rows)

        first, status, _ = run(args.cli, stack, home, cwd, stop_after=args.interrupt_after)
        journal = os.path.join(tmp, "work", ".pelmar-cli", "journal.jsonl")
        with open(journal, encoding="utf-8") as f:
            recorded = [json.loads(line) for line in f]
        succeeded = sum(1 for r in recorded if r["result"] == "succeeded")
        remaining = args.rows - succeeded

        def resume_run():
            write_csv(os.path.join(cwd, "projects.csv"), rows)
            elapsed, status, lines = run(args.cli, stack, home, cwd, flags=("--resume",))
            if status != 0 or "失败数：0" not in lines[-1]:
                raise RuntimeError("the resumed run failed:\n" + "".join(lines[-20:]))
            return elapsed, sum(1 for line in lines if "运行日志记录该任务已成功，跳过" in line)

        def plain_run():
            fresh = [["res/p-%04d" % i, "fresh/p-%04d" % i] for i in range(remaining)]
            write_csv(os.path.join(cwd, "projects.csv"), fresh)
            elapsed, status, lines = run(args.cli, stack, home, cwd)
            if status != 0 or "失败数：0" not in lines[-1]:
                raise RuntimeError("the plain run failed:\n" + "".join(lines[-20:]))
            return elapsed

        if args.remaining_first:
            plain = plain_run()
            resume, skipped = resume_run()
        else:
            resume, skipped = resume_run()
            plain = plain_run()

        write_csv(os.path.join(cwd, "projects.csv"), rows)
        all_done, _, done_lines = run(args.cli, stack, home, cwd, flags=("--resume",))
        all_skipped = sum(1 for line in done_lines if "运行日志记录该任务已成功，跳过" in line)

        print("## Resuming a run of %d rows interrupted after %d%s\n" % (
            args.rows, args.interrupt_after, " (plain run of the remaining rows first)" if args.remaining_first else ""))
        print("First run: SIGINT after %d succeeded tasks, exit status %d after %.1f s; the journal "
              "recorded %d lines (%d succeeded).\n" % (args.interrupt_after, status, first, len(recorded), succeeded))
        print("| run | tasks run | rows skipped | wall s |")
        print("|---|---|---|---|")
        print("| resume (`--resume`, %d rows) | %d | %d | %.2f |" % (args.rows, remaining, skipped, resume))
        print("| remaining (plain run of %d fresh rows) | %d | 0 | %.2f |" % (remaining, remaining, plain))
        print("| all done (`--resume`, every row succeeded) | 0 | %d | %.3f |" % (all_skipped, all_done))
        print("\nresume - remaining = %.2f s for %d skipped rows (goal: well under 1 s); "
              "resume / remaining = %.3f\n" % (resume - plain, skipped, resume / plain))
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
