#!/usr/bin/env python3
"""Benchmarks of `import --run` (GitLab flow) against the local stand-ins.

    bench/import.py large [--cli BIN] [--runs 3] [--bench-dir DIR]
    bench/import.py many  [--cli BIN] [--sizes 50,100,200]

large: one large repository migrated by `import --run` (project lookup, organisation, creation,
       fetch, push, default branch, webhooks, protected branches, members) against plain
       `git clone --mirror` + `git push --mirror` of the same repository between the same git
       servers. Goal: the whole task within 15% of plain git's wall time.
many:  N small repositories in one run: wall time per task, HTTP requests per task to each
       stand-in, the growth from 50 to 200 tasks, and where a task's time goes (time between the
       console lines of its jobs, stamped as they arrive).

The binary defaults to build/release/pelmar-cli (configure with -DCMAKE_BUILD_TYPE=Release
-DPELMAR_TESTS=OFF). Everything runs on 127.0.0.1; results are printed as Markdown.
"""

import argparse
import base64
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import ORG_ID, ORG_PATH, Stack, git_env, refs_of, write_csv  # noqa: E402

USERS = {"alice": "pel-alice", "bob": "pel-bob"}
JOB_NAMES = ["仓库同步", "Git数据同步", "Webhook迁移", "保护分支迁移", "成员迁移"]


def gitlab_fixture():
    return {
        "version": "16.11.2-ee",
        "users": [{"id": 1, "username": "root", "admin": True}, {"id": 2, "username": "alice"},
                  {"id": 3, "username": "bob"}],
    }


def project(path, pid, git_spec=None):
    return {
        "path": path, "id": pid, "description": "bench", "visibility": "private", "default_branch": "main",
        "git": git_spec, "members": [{"username": "alice", "access_level": 40}, {"username": "bob", "access_level": 30}],
        "hooks": [{"id": pid * 10, "url": "https://ci.example.com/hook", "push_events": True}],
        "protected_branches": [{"name": "main", "push": [40], "merge": [30]}],
    }


def cli_env(stack, home):
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    env.update(stack.cli_env())
    return env


def timed_import(cli, stack, home, cwd, args=(), watch=None):
    """Runs import --run (with `args` after it), stamping each console line as it arrives:
    (seconds, [(t, line)]). watch, if given, is called with the process as soon as it started and
    returns a callable that is called once the process has ended (bench/parallel.py samples memory
    that way)."""
    start = time.monotonic()
    proc = subprocess.Popen([cli, "import", "--run", *args], cwd=cwd, env=cli_env(stack, home),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    done = watch(proc) if watch else None
    lines = []
    for raw in proc.stdout:
        lines.append((time.monotonic() - start, raw.decode("utf-8", "replace")))
    err = proc.stderr.read().decode("utf-8", "replace")
    proc.wait()
    elapsed = time.monotonic() - start
    if done:
        done()
    if proc.returncode != 0 or err:
        raise RuntimeError("import --run failed (%d): %s" % (proc.returncode, err))
    last = lines[-1][1] if lines else ""
    if "失败数：0" not in last:
        raise RuntimeError("import --run reported failures:\n" + "".join(l for _, l in lines[-20:]))
    return elapsed, lines


def prepare_home(stack, tmp, rows, name):
    home = os.path.join(tmp, name, "home")
    cwd = os.path.join(tmp, name, "cwd")
    os.makedirs(home)
    os.makedirs(cwd)
    write_csv(os.path.join(cwd, "projects.csv"), rows)
    write_csv(os.path.join(cwd, "users.csv"), [[k, v] for k, v in USERS.items()])
    stack.write_config(home, workdir=os.path.join(tmp, name, "work"))
    return home, cwd


# ---------------------------------------------------------------------- large repository

def large_repository(cache_dir):
    """The large repository of the git transfer benchmark (bench/git_make_repo.py with its
    defaults), made once and kept in BENCH_DIR like bench/git.sh does."""
    path = os.path.join(cache_dir, "repos", "src", "big.git")
    if not os.path.isdir(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "git_make_repo.py"), path], check=True)
    return path


def plain_git(stack, tmp, src_url, dst_url, i):
    """git clone --mirror + git push --mirror with basic authentication; seconds."""
    work = os.path.join(tmp, "plain-%d.git" % i)
    auth = base64.b64encode(("%s:%s" % (stack.git_info["user"], stack.git_info["password"])).encode()).decode()
    env = git_env({"GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.extraHeader",
                   "GIT_CONFIG_VALUE_0": "Authorization: Basic " + auth})
    start = time.monotonic()
    for args in (["clone", "-q", "--mirror", src_url, work], ["--git-dir", work, "push", "-q", "--mirror", dst_url]):
        proc = subprocess.run(["git", *args], env=env, capture_output=True)
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr.decode())
    elapsed = time.monotonic() - start
    shutil.rmtree(work)
    return elapsed


def bench_large(args):
    tmp = tempfile.mkdtemp(prefix="pelmar-bench-large-")
    stack = None
    try:
        stack = Stack(projects=[project("big/repo", 1)], gitlab=gitlab_fixture(), org_users=list(USERS.values()),
                      ssh=False, workdir=os.path.join(tmp, "servers")).start()
        source = stack.source_dir("big/repo")
        shutil.rmtree(source)
        # Hard links: the cached repository is never written to.
        subprocess.run(["cp", "-al", large_repository(args.bench_dir), source], check=True)
        refs = refs_of(source)
        stack.source_refs["big/repo"] = refs
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(source) for f in fs)
        plain, tool = [], []
        for i in range(args.runs):
            # Plain git pushes into an empty repository made directly on the stand-in.
            stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": "plain/repo-%d" % i}]})
            plain.append(plain_git(stack, tmp, stack.source_url("big/repo"),
                                   stack.target_url("%s/plain/repo-%d" % (ORG_PATH, i)), i))
            home, cwd = prepare_home(stack, tmp, [["big/repo", "tool/repo-%d" % i]], "run-%d" % i)
            elapsed, _ = timed_import(args.cli, stack, home, cwd)
            tool.append(elapsed)
            if stack.ls_remote("%s/tool/repo-%d" % (ORG_PATH, i)) != refs:
                raise RuntimeError("the migrated repository differs from the source")
        p, t = statistics.median(plain), statistics.median(tool)
        print("## Large repository: `import --run` against plain git\n")
        print("Repository: bench/git_make_repo.py defaults, %d branches and %d tags, %.1f MiB on disk\n" % (
            sum(r.startswith("refs/heads/") for r in refs), sum(r.startswith("refs/tags/") for r in refs),
            size / 1048576))
        print("| run | plain git (clone --mirror + push --mirror) s | import --run (whole task) s |")
        print("|---|---|---|")
        for i, (a, b) in enumerate(zip(plain, tool)):
            print("| %d | %.2f | %.2f |" % (i + 1, a, b))
        print("| median | %.2f | %.2f |" % (p, t))
        print("\nimport --run / plain git = %.3f (goal: at most 1.15)\n" % (t / p))
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


# ---------------------------------------------------------------------- many small repositories

STATUS_LINE = re.compile(r"> > > (\S+) \[[^\]]*\]  ?任务(开始|成功|失败)")


def job_times(lines):
    """Seconds spent in each job kind, from the stamps of its start and status lines, plus
    the time outside any job (task lines, start-up, summary)."""
    totals = {name: 0.0 for name in JOB_NAMES}
    started = {}
    inside = 0.0
    for t, line in lines:
        m = STATUS_LINE.search(line)
        if not m:
            continue
        name, what = m.groups()
        if what == "开始":
            started[name] = t
        elif name in started:
            spent = t - started.pop(name)
            totals[name] = totals.get(name, 0.0) + spent
            inside += spent
    return totals, inside


def bench_many(args):
    sizes = [int(x) for x in args.sizes.split(",")]
    total = max(sizes)
    tmp = tempfile.mkdtemp(prefix="pelmar-bench-many-")
    stack = None
    try:
        projects = [project("many/p-%04d" % i, 1000 + i, {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]})
                    for i in range(total)]
        t0 = time.monotonic()
        stack = Stack(projects=projects, gitlab=gitlab_fixture(), org_users=list(USERS.values()), ssh=False,
                      workdir=os.path.join(tmp, "servers")).start()
        made = time.monotonic() - t0
        # What plain git needs for the same copy: clone --mirror + push --mirror of a few of them.
        baseline = []
        for i in range(min(10, total)):
            stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": "plain/p-%04d" % i}]})
            baseline.append(plain_git(stack, tmp, stack.source_url("many/p-%04d" % i),
                                      stack.target_url("%s/plain/p-%04d" % (ORG_PATH, i)), i))
        results = []
        for n in sizes:
            stack.pelmar_reset()
            stack.gitlab_reset()
            rows = [["many/p-%04d" % i, "run%d/p-%04d" % (n, i)] for i in range(n)]
            home, cwd = prepare_home(stack, tmp, rows, "run-%d" % n)
            elapsed, lines = timed_import(args.cli, stack, home, cwd)
            pelmar = stack.pelmar_requests()
            by_action = {}
            for r in pelmar:
                by_action[r["action"]] = by_action.get(r["action"], 0) + 1
            gitlab = stack.gitlab_requests()
            times, inside = job_times(lines)
            results.append((n, elapsed, len(gitlab), len(pelmar), by_action, times, inside))
        print("## Many small repositories in one run\n")
        print("Each repository: 2 branches, 1 annotated tag, 1 webhook, 1 protected branch, 2 members "
              "(stand-ins started and %d source repositories made in %.1f s)\n" % (total, made))
        print("| tasks | wall s | s per task | GitLab requests per task | Pelmar requests per task |")
        print("|---|---|---|---|---|")
        for n, elapsed, g, p, *_ in results:
            print("| %d | %.1f | %.3f | %.1f | %.1f |" % (n, elapsed, elapsed / n, g / n, p / n))
        base_n, base_t = results[0][0], results[0][1]
        print("\nGrowth (time per task relative to the %d-task run): %s\n" % (
            base_n, ", ".join("%d tasks %.2f" % (n, (e / n) / (base_t / base_n)) for n, e, *_ in results)))
        n, elapsed, _, p, by_action, times, inside = results[-1]
        print("Pelmar requests per task by action (%d-task run): %s\n" % (
            n, ", ".join("%s %.1f" % (a, c / n) for a, c in sorted(by_action.items()))))
        print("Where a task's time goes (%d-task run, mean per task):\n" % n)
        print("| part | ms per task | share |")
        print("|---|---|---|")
        for name in JOB_NAMES:
            print("| %s | %.1f | %.0f%% |" % (name, 1000 * times[name] / n, 100 * times[name] / elapsed))
        print("| outside the jobs (task lines, start-up, summary) | %.1f | %.0f%% |" % (
            1000 * (elapsed - inside) / n, 100 * (elapsed - inside) / elapsed))
        print("\nPlain git for the same copy (clone --mirror + push --mirror, %d repositories): median %.0f ms "
              "per repository.\n" % (len(baseline), 1000 * statistics.median(baseline)))
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("which", choices=["large", "many"])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--bench-dir", default=os.environ.get("BENCH_DIR", "/tmp/pelmar-bench"),
                    help="where the large repository is kept between runs (as bench/git.sh)")
    ap.add_argument("--sizes", default="50,100,200")
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)
    if not os.access(args.cli, os.X_OK):
        sys.exit("no pelmar-cli at %s (build it, or give --cli)" % args.cli)
    if args.which == "large":
        bench_large(args)
    else:
        bench_many(args)


if __name__ == "__main__":
    main()
