#!/usr/bin/env python3
"""Benchmarks of `import --run` (GitLab flow) against the local stand-ins.

    bench/import.py large [--cli BIN] [--runs 3] [--bench-dir DIR] [--repo BARE.git] [--phases]
    bench/import.py many  [--cli BIN] [--sizes 50,100,200]

large: one large repository migrated by `import --run` (project lookup, organisation, creation,
       fetch, push, default branch, webhooks, protected branches, members) against plain
       `git clone --mirror` + `git push --mirror` of the same repository between the same git
       servers, paired (the two alternate which goes first). --repo takes a real bare repository
       (its branches and tags are served; other refs such as pull-request refs are left out, as a
       GitLab source has none); without it bench/git_make_repo.py makes one. --phases adds one
       run of the tool under strace (execve and clone only) that stamps every git child it
       starts: where the task's time goes between them. Goal: the whole task at most 1.05 times
       plain git, median of the paired runs.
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


def serve_real_repository(bare, source):
    """Makes the stand-in's source repository from a real bare repository: its objects hard-linked
    (never written to), only its branches and tags as refs, HEAD as it was. Returns HEAD's branch."""
    shutil.rmtree(source)
    subprocess.run(["git", "init", "-q", "--bare", source], check=True)
    shutil.rmtree(os.path.join(source, "objects"))
    subprocess.run(["cp", "-al", os.path.join(bare, "objects"), os.path.join(source, "objects")], check=True)
    refs = subprocess.run(["git", "--git-dir", bare, "for-each-ref", "--format=%(objectname) %(refname)",
                           "refs/heads/", "refs/tags/"], check=True, capture_output=True, text=True).stdout
    with open(os.path.join(source, "packed-refs"), "w") as f:
        f.write(refs)
    head = subprocess.run(["git", "--git-dir", bare, "symbolic-ref", "HEAD"], capture_output=True,
                          text=True).stdout.strip()
    if not head or (" %s\n" % head) not in refs:
        head = "refs/heads/" + next(l.split(" refs/heads/", 1)[1] for l in refs.splitlines() if " refs/heads/" in l)
    subprocess.run(["git", "--git-dir", source, "symbolic-ref", "HEAD", head], check=True)
    return head[len("refs/heads/"):]


def transferred_size(repo):
    """Bytes of the objects reachable from the branches and tags, as stored (what a clone carries)."""
    out = subprocess.run(["git", "--git-dir", repo, "rev-list", "--disk-usage", "--objects", "--branches", "--tags"],
                         capture_output=True, text=True)
    return int(out.stdout.strip()) if out.returncode == 0 and out.stdout.strip().isdigit() else None


EXECVE = re.compile(r'^(\d+) +([\d.]+) execve\("[^"]*", \[(.*?)\]')
CLONED = re.compile(r'^(\d+) +([\d.]+) (?:(?:clone|clone3|vfork|fork)\(|<\.\.\. (?:clone|clone3|vfork|fork) resumed>)'
                    r'.* = (\d+)$')
EXITED = re.compile(r'^(\d+) +([\d.]+) \+\+\+ (?:exited with|killed by)')


def traced_phases(trace, tool_pid):
    """From an strace -f -ttt log: the tool's direct git children in order, as (start, seconds,
    command words), and the end of the trace. Processes the tool starts are those whose parent is
    the tool or one of its threads (which exec nothing)."""
    parent, started, ended, argv = {}, {}, {}, {}
    last = 0.0
    with open(trace) as f:
        for line in f:
            stamp = line.split(None, 2)[1:2]
            if stamp and stamp[0].replace(".", "", 1).isdigit():
                last = max(last, float(stamp[0]))
            m = CLONED.match(line)
            if m:
                parent[int(m.group(3))] = int(m.group(1))
                continue
            m = EXECVE.match(line)
            # A failed execve (a search along PATH) says "= -1"; a call cut by another process's line
            # ends "<unfinished ...>" and its result follows on a "resumed" line.
            if m and " = -1 " not in line:
                pid = int(m.group(1))
                started.setdefault(pid, float(m.group(2)))
                argv.setdefault(pid, re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(3)))
                continue
            m = EXITED.match(line)
            if m:
                ended[int(m.group(1))] = float(m.group(2))
                last = max(last, float(m.group(2)))

    def in_tool(pid):
        # A thread of the tool: its parent chain reaches the tool without passing an exec'd child.
        while pid != tool_pid:
            if pid in argv or pid not in parent:
                return False
            pid = parent[pid]
        return True

    begin = started.get(tool_pid, 0.0)
    children = []
    for pid, t in started.items():
        if pid != tool_pid and in_tool(parent.get(pid, -1)):
            words = [w for w in argv[pid][1:] if not w.startswith("-")][:2]
            children.append((t - begin, ended.get(pid, t) - t, os.path.basename(argv[pid][0]), words))
    children.sort()
    return children, ended.get(tool_pid, last) - begin


def print_phases(children, total):
    print("\n### Where the tool's time goes (one run under strace: execve and clone stamped)\n")
    print("| starts at s | takes s | child | what |")
    print("|---|---|---|---|")
    inside = 0.0
    merged = {}
    end = 0.0
    for start, took, prog, words in children:
        print("| %.3f | %.3f | %s | %s |" % (start, took, prog, " ".join(words)))
        # Children run one after the other in a single task; overlap is not counted twice.
        inside += max(0.0, start + took - max(start, end))
        end = max(end, start + took)
        key = "%s %s" % (prog, words[0] if words else "")
        merged[key] = merged.get(key, 0.0) + took
    print("\nWhole task (the tool under strace) %.2f s; inside its git children %.2f s; the tool alone "
          "between them (start-up, API requests, its own work) %.2f s.\n" % (total, inside, total - inside))
    print("By command: %s\n" % ", ".join("%s %.2f s" % kv for kv in sorted(merged.items(), key=lambda kv: -kv[1])))


def print_pairs(plain, tool, p, t):
    """The paired runs, and the ratio of the medians against the goal."""
    print("| pair | first | plain git (clone --mirror + push --mirror) s | import --run (whole task) s | ratio |")
    print("|---|---|---|---|---|")
    for i, (a, b) in enumerate(zip(plain, tool)):
        print("| %d | %s | %.2f | %.2f | %.3f |" % (i + 1, "plain" if i % 2 == 0 else "tool", a, b, b / a))
    print("| median | | %.2f | %.2f | %.3f |" % (p, t, statistics.median(b / a for a, b in zip(plain, tool))))
    print("\nimport --run / plain git (medians) = %.3f (goal: at most 1.05)\n" % (t / p))


def bench_large(args):
    tmp = tempfile.mkdtemp(prefix="pelmar-bench-large-")
    stack = None
    try:
        big = project("big/repo", 1)
        if args.repo:
            # GitLab names the real default branch, and the protected branch is that one.
            head = subprocess.run(["git", "--git-dir", args.repo, "symbolic-ref", "--short", "HEAD"],
                                  capture_output=True, text=True).stdout.strip() or "main"
            big["default_branch"] = head
            big["protected_branches"][0]["name"] = head
        stack = Stack(projects=[big], gitlab=gitlab_fixture(), org_users=list(USERS.values()),
                      ssh=False, workdir=os.path.join(tmp, "servers")).start()
        source = stack.source_dir("big/repo")
        if args.repo:
            head = serve_real_repository(os.path.abspath(args.repo), source)
            described = "%s (its branches and tags; HEAD %s)" % (os.path.abspath(args.repo), head)
        else:
            shutil.rmtree(source)
            # Hard links: the cached repository is never written to.
            subprocess.run(["cp", "-al", large_repository(args.bench_dir), source], check=True)
            described = "bench/git_make_repo.py defaults"
        refs = refs_of(source)
        stack.source_refs["big/repo"] = refs
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(source) for f in fs)
        carried = transferred_size(source)
        plain, tool, loads = [], [], []
        for i in range(args.runs):
            loads.append(os.getloadavg()[0])
            # Plain git pushes into an empty repository made directly on the stand-in.
            stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": "plain/repo-%d" % i}]})

            def run_plain():
                plain.append(plain_git(stack, tmp, stack.source_url("big/repo"),
                                       stack.target_url("%s/plain/repo-%d" % (ORG_PATH, i)), i))

            def run_tool():
                home, cwd = prepare_home(stack, tmp, [["big/repo", "tool/repo-%d" % i]], "run-%d" % i)
                elapsed, _ = timed_import(args.cli, stack, home, cwd)
                tool.append(elapsed)
                if stack.ls_remote("%s/tool/repo-%d" % (ORG_PATH, i)) != refs:
                    raise RuntimeError("the migrated repository differs from the source")

            # The pair alternates which side goes first, so a warm page cache or a load spike
            # does not always favour the same side.
            for step in ((run_plain, run_tool) if i % 2 == 0 else (run_tool, run_plain)):
                step()
            print("# pair %d: plain %.2f s, tool %.2f s" % (i + 1, plain[-1], tool[-1]), file=sys.stderr, flush=True)
        loads.append(os.getloadavg()[0])
        print("## Large repository: `import --run` against plain git\n")
        print("Repository: %s, %d branches and %d tags, %.1f MiB on disk%s\n" % (
            described, sum(r.startswith("refs/heads/") for r in refs), sum(r.startswith("refs/tags/") for r in refs),
            size / 1048576, ", %.1f MiB reachable from them" % (carried / 1048576) if carried else ""))
        print("Load average (1 min) before each pair: %s; after: %.2f\n" % (
            ", ".join("%.2f" % x for x in loads[:-1]) or "(no pairs)", loads[-1]))
        if plain:
            print_pairs(plain, tool, statistics.median(plain), statistics.median(tool))
        if args.phases and not shutil.which("strace"):
            print("(--phases needs strace, which is not installed: no phase stamps)\n")
        elif args.phases:
            home, cwd = prepare_home(stack, tmp, [["big/repo", "traced/repo"]], "traced")
            trace = os.path.join(tmp, "trace")
            cli = args.cli
            wrapper = os.path.join(tmp, "traced-cli")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec strace -f -q --seccomp-bpf -ttt -s 256 -e trace=execve,clone,clone3,fork,vfork "
                        "-e signal=none -o %s %s \"$@\"\n" % (trace, cli))
            os.chmod(wrapper, 0o755)
            elapsed, _ = timed_import(wrapper, stack, home, cwd)
            with open(trace) as f:
                first = f.readline()
            tool_pid = int(first.split()[0])
            if args.keep_trace:
                shutil.copyfile(trace, args.keep_trace)
            children, total = traced_phases(trace, tool_pid)
            print_phases(children, total)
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
    ap.add_argument("--repo", help="large: a real bare repository to copy instead of a made one")
    ap.add_argument("--phases", action="store_true", help="large: one more run under strace, stamping git children")
    ap.add_argument("--keep-trace", help="large --phases: copy the strace log here")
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
