#!/usr/bin/env python3
"""Benchmark of parallel import runs (`import --run --jobs N`) against slow stand-ins.

    bench/parallel.py [--cli BIN] [--before-cli BIN] [--repos 200] [--delay-ms 50] [--jobs 8]

The repositories of `bench/import.py many` (2 branches, 1 annotated tag, 1 webhook, 1 protected
branch, 2 members each), GitLab flow, with every answer of the GitLab stand-in, the Pelmar
stand-in and git http-backend held --delay-ms milliseconds, as services across a wide area
network answer. In one stack, side by side:

- wall time of all repositories at --jobs 1 and at --jobs N (goal: N=8 at least 6 times faster);
- peak resident memory of the pelmar-cli process tree (the tool and its git children, summed
  from /proc every 25 ms) and of the tool alone (VmHWM), for one repository at --jobs 1 and for
  every run (goal: all repositories at --jobs 8 at most 8 times one task's tree peak);
- HTTP requests per task to each stand-in, by action, for this binary and, with --before-cli,
  for an older one over the same repositories (the before binary runs as it can: no --jobs).
- where the CPU went in each run: the tool (alone, and with the git children it waited for), the
  stand-ins, and everything else on the machine, so that a run limited by the cores shows as such.

A binary without --jobs is detected from `import --help`; the script then says so and measures
only what a plain `import --run` can show (the --jobs 1 behaviour). The binary defaults to
build/release/pelmar-cli. Everything runs on 127.0.0.1; results are printed as Markdown.
"""

import argparse
import base64
import importlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import GITLAB_TOKEN, Stack, git  # noqa: E402

bench_import = importlib.import_module("import")  # bench/import.py: fixtures and the timed run

PAGE = resource.getpagesize()
SAMPLE_SECONDS = 0.025
TICK = os.sysconf("SC_CLK_TCK")
CORES = os.cpu_count() or 1


def processes():
    """{pid: (ppid, CPU seconds of the process itself, of its children it has waited for)}."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        found[int(name)] = (int(fields[1]), sum(int(x) for x in fields[11:13]) / TICK,
                            sum(int(x) for x in fields[13:15]) / TICK)
    return found


def tree_of(procs, roots):
    kids = {}
    for pid, (ppid, *_) in procs.items():
        kids.setdefault(ppid, []).append(pid)
    tree, todo = [], [r for r in roots if r in procs]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(kids.get(pid, ()))
    return tree


def machine_busy():
    """CPU seconds all cores spent outside idle and I/O wait since boot."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:]]
    return (sum(ticks) - ticks[3] - ticks[4]) / TICK


class CpuUse:
    """Where the CPU went during one run: the tool with every child it waited for (git), the
    stand-ins' processes (lighttpd counts the git http-backend CGIs it reaped), and the whole
    machine, so that other people's load on the shared cores shows."""

    def __init__(self, stand_ins):
        self.stand_ins = stand_ins
        self.start = self._now()

    def _now(self):
        procs = processes()
        return {"tool": resource.getrusage(resource.RUSAGE_CHILDREN),
                "stand-ins": sum(procs[p][1] + procs[p][2] for p in tree_of(procs, self.stand_ins)),
                "each": [sum(procs[p][1] + procs[p][2] for p in tree_of(procs, [root])) for root in self.stand_ins],
                "machine": machine_busy(), "wall": time.monotonic()}

    def stop(self):
        end = self._now()
        a, b = self.start["tool"], end["tool"]
        self.tool = (b.ru_utime - a.ru_utime) + (b.ru_stime - a.ru_stime)
        self.stand_in = end["stand-ins"] - self.start["stand-ins"]
        self.each = [b - a for a, b in zip(self.start["each"], end["each"])]
        self.machine = end["machine"] - self.start["machine"]
        self.wall = end["wall"] - self.start["wall"]


class TreeMemory:
    """Samples the resident memory of a process and all its descendants from /proc until stopped.
    The tree's figure is the sum of the members' RSS (shared pages such as libraries counted once
    per process: an upper bound); the root's own peak is its VmHWM, read at every sample because it
    is gone once the process has exited."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_tree = 0
        self.peak_procs = 0
        self.root_hwm = 0
        self.root_cpu = 0.0  # the tool's own CPU seconds, without its children
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @staticmethod
    def _rss(pid):
        try:
            with open("/proc/%d/statm" % pid, "rb") as f:
                return int(f.read().split()[1]) * PAGE
        except (OSError, IndexError, ValueError):
            return 0

    def _hwm(self):
        try:
            with open("/proc/%d/status" % self.pid, "rb") as f:
                for line in f:
                    if line.startswith(b"VmHWM:"):
                        return int(line.split()[1]) * 1024
        except (OSError, ValueError):
            pass
        return 0

    def _sample(self):
        procs = processes()
        if self.pid in procs:
            self.root_cpu = max(self.root_cpu, procs[self.pid][1])
        tree = tree_of(procs, [self.pid])
        total = sum(self._rss(pid) for pid in tree)
        self.peak_tree = max(self.peak_tree, total)
        self.peak_procs = max(self.peak_procs, len(tree))
        self.root_hwm = max(self.root_hwm, self._hwm())
        self.samples += 1

    def _run(self):
        while not self._stop.is_set():
            self._sample()
            self._stop.wait(SAMPLE_SECONDS)

    def stop(self):
        self._stop.set()
        self._thread.join()


def supports(cli, flag):
    """Whether `import --help` of this binary lists the flag."""
    proc = subprocess.run([cli, "import", "--help"], capture_output=True, env={"HOME": "/nonexistent",
                          "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"})
    return flag in proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")


class Run:
    def __init__(self, label, cli, jobs, n):
        self.label, self.cli, self.jobs, self.n = label, cli, jobs, n


def measure(stack, tmp, run, prefix, args):
    """One import run over the first run.n repositories into targets under `prefix`; fills in the
    wall time, the memory peaks and the requests per stand-in."""
    stack.pelmar_reset()
    stack.gitlab_reset()
    rows = [["many/p-%04d" % i, "%s/p-%04d" % (prefix, i)] for i in range(run.n)]
    home, cwd = bench_import.prepare_home(stack, tmp, rows, prefix)
    samplers = []
    cpu = CpuUse([s.proc.pid for s in (stack.git, stack.gitlab, stack.pelmar)])

    def watch(proc):
        samplers.append(TreeMemory(proc.pid))
        return samplers[0].stop

    run.wall, _ = bench_import.timed_import(run.cli, stack, home, cwd, args=args, watch=watch)
    cpu.stop()
    run.memory, run.cpu = samplers[0], cpu
    run.gitlab = stack.gitlab_requests()
    run.pelmar = stack.pelmar_requests()
    run.targets = [(r[0], r[1]) for r in rows]
    return run


def answer_times(stack, tries=5):
    """Median milliseconds of one GitLab request, one Pelmar request (unsigned: refused, but held
    like any other) and one `git ls-remote` over HTTP as the client sees them: the delay in effect."""
    auth = base64.b64encode(("%s:%s" % (stack.git_info["user"], stack.git_info["password"])).encode()).decode()

    def gitlab():
        req = urllib.request.Request(stack.gitlab_url + "/api/v4/version", headers={"PRIVATE-TOKEN": GITLAB_TOKEN})
        urllib.request.urlopen(req, timeout=30).read()

    def pelmar():
        try:
            urllib.request.urlopen("https://%s/api/v1/probe" % stack.pelmar_host, context=stack.tls, timeout=30).read()
        except urllib.error.HTTPError:
            pass

    def ls_remote():
        git("ls-remote", stack.source_url("many/p-0000"), env={
            "GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.extraHeader",
            "GIT_CONFIG_VALUE_0": "Authorization: Basic " + auth})

    result = {}
    for name, call in (("GitLab request", gitlab), ("Pelmar request (new TLS connection)", pelmar),
                       ("git ls-remote (2 CGI answers)", ls_remote)):
        times = []
        for _ in range(tries):
            t = time.monotonic()
            call()
            times.append(1000 * (time.monotonic() - t))
        result[name] = statistics.median(times)
    return result


def count_by(requests, key):
    counts = {}
    for r in requests:
        k = key(r)
        counts[k] = counts.get(k, 0) + 1
    return counts


def gitlab_kind(r):
    """A GitLab request's kind: method and path with numbers and names folded away."""
    parts = r["path"].split("/")
    folded = []
    for i, part in enumerate(parts):
        if i >= 3 and (folded[-1] in ("projects", "users", "groups") or part.isdigit()):
            folded.append("*")
        else:
            folded.append(part)
    return "%s %s" % (r["method"], "/".join(folded))


def mib(n):
    return n / 1048576.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--before-cli", help="an older binary whose requests per task are compared")
    ap.add_argument("--repos", type=int, default=200)
    ap.add_argument("--delay-ms", type=int, default=50)
    ap.add_argument("--jobs", type=int, default=8)
    args = ap.parse_args()
    args.cli = os.path.abspath(args.cli)
    for cli in filter(None, (args.cli, args.before_cli)):
        if not os.access(cli, os.X_OK):
            sys.exit("no pelmar-cli at %s (build it, or give --cli / --before-cli)" % cli)

    has_jobs = supports(args.cli, "--jobs")
    quiet = ["--no-progress"] if supports(args.cli, "--no-progress") else []

    def flags(jobs):
        return (["--jobs", str(jobs)] if has_jobs else []) + quiet

    runs = [(Run("one task", args.cli, 1, 1), "one", flags(1)),
            (Run("all, --jobs 1", args.cli, 1, args.repos), "seq", flags(1))]
    if has_jobs:
        runs.append((Run("all, --jobs %d" % args.jobs, args.cli, args.jobs, args.repos), "par", flags(args.jobs)))
    if args.before_cli:
        runs.append((Run("all, before", os.path.abspath(args.before_cli), 1, args.repos), "before", []))

    tmp = tempfile.mkdtemp(prefix="pelmar-bench-parallel-")
    stack = None
    try:
        projects = [bench_import.project("many/p-%04d" % i, 1000 + i,
                                         {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]})
                    for i in range(args.repos)]
        t0 = time.monotonic()
        stack = Stack(projects=projects, gitlab=bench_import.gitlab_fixture(),
                      org_users=list(bench_import.USERS.values()), ssh=False,
                      workdir=os.path.join(tmp, "servers"), delay_ms=args.delay_ms).start()
        made = time.monotonic() - t0
        probes = answer_times(stack)
        load = []
        for run, prefix, extra in runs:
            load.append(os.getloadavg()[0])
            measure(stack, tmp, run, prefix, extra)
            print("# %s: %.1f s" % (run.label, run.wall), file=sys.stderr, flush=True)
        load.append(os.getloadavg()[0])
        # Every run must have copied every repository exactly.
        live = {r["pathWithNamespace"]: r["refs"] for r in stack.pelmar_state()["repos"]}
        org = bench_import.ORG_PATH
        for run, _, _ in runs:
            for src, dst in run.targets:
                if live.get("%s/%s" % (org, dst)) != stack.source_refs[src]:
                    raise RuntimeError("%s: %s differs from its source" % (run.label, dst))

        print("## Parallel import runs against slow stand-ins\n")
        print("%d repositories as in `bench/import.py many` (2 branches, 1 annotated tag, 1 webhook, 1 protected "
              "branch, 2 members each); every answer of the GitLab stand-in, the Pelmar stand-in and git "
              "http-backend held %d ms (stand-ins started and repositories made in %.1f s). Load average "
              "(1 min) before each run: %s.\n" % (args.repos, args.delay_ms, made,
                                                  ", ".join("%.2f" % x for x in load[:-1])))
        print("Answer times as a client sees them (median of 5): %s.\n" % ", ".join(
            "%s %.0f ms" % kv for kv in probes.items()))
        if not has_jobs:
            print("**This binary has no `--jobs`** (`import --help` does not list it; it rejects the flag): "
                  "only the --jobs 1 behaviour, a plain `import --run`, is measured below.\n")
        if not quiet:
            print("This binary has no `--no-progress`; runs are made without it.\n")
        print("| run | binary | --jobs | tasks | wall s | s per task | GitLab requests per task | "
              "Pelmar requests per task | tree peak RSS MiB | tool VmHWM MiB | most processes at once |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for run, _, extra in runs:
            print("| %s | %s | %s | %d | %.1f | %.3f | %.2f | %.2f | %.1f | %.1f | %d |" % (
                run.label, os.path.relpath(run.cli, ROOT), run.jobs if "--jobs" in extra else "(none)", run.n,
                run.wall, run.wall / run.n, len(run.gitlab) / run.n, len(run.pelmar) / run.n,
                mib(run.memory.peak_tree), mib(run.memory.root_hwm), run.memory.peak_procs))
        named = {run.label: run for run, _, _ in runs}
        one, seq = named["one task"], named["all, --jobs 1"]
        par = named.get("all, --jobs %d" % args.jobs)
        print()
        print("Where the CPU went (seconds of CPU time; %d cores; \"others\" is everything else on the machine, "
              "this script's sampling included):\n" % CORES)
        print("| run | wall s | pelmar-cli and its git children | of which pelmar-cli itself | "
              "stand-ins (with git http-backend) | others | cores busy |")
        print("|---|---|---|---|---|---|---|")
        for run, _, _ in runs:
            c = run.cpu
            print("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.0f%% |" % (
                run.label, c.wall, c.tool, run.memory.root_cpu, c.stand_in,
                max(c.machine - c.tool - c.stand_in, 0.0), 100 * c.machine / (c.wall * CORES)))
        print()
        print("The stand-ins' CPU seconds by stand-in (git: lighttpd with its git http-backend CGIs):\n")
        print("| run | git | GitLab | Pelmar (TLS) |")
        print("|---|---|---|---|")
        for run, _, _ in runs:
            print("| %s | %s |" % (run.label, " | ".join("%.1f" % x for x in run.cpu.each)))
        print()
        if par:
            # What this machine allows at best: every process's CPU spread over the cores, or perfect
            # overlap of the one-at-a-time run, whichever is longer.
            cpu_bound = (par.cpu.tool + par.cpu.stand_in) / CORES
            overlap_bound = seq.wall / args.jobs
            bound = max(cpu_bound, overlap_bound)
            print("- Speed-up, --jobs %d against --jobs 1 (%d tasks): %.2f (goal with 200 ms answers: at least 6)" % (
                args.jobs, args.repos, seq.wall / par.wall))
            print("- Bound this machine allows at --jobs %d: %.1f s = max(CPU of the tool, git and the stand-ins "
                  "%.1f s / %d cores = %.1f s, --jobs 1 wall %.1f s / %d = %.1f s); wall time / bound: %.2f "
                  "(goal with 50 ms answers: at most 1.25)" % (
                      args.jobs, bound, par.cpu.tool + par.cpu.stand_in, CORES, cpu_bound, seq.wall, args.jobs,
                      overlap_bound, par.wall / bound))
            # Other people's work on the shared cores during the run leaves fewer cores to this one.
            others = max(par.cpu.machine - par.cpu.tool - par.cpu.stand_in, 0.0) / par.cpu.wall
            left = max(CORES - others, 0.1)
            print("- Other work on the machine took %.2f of the %d cores during the --jobs %d run; with the %.2f "
                  "left, the CPU bound is %.1f s and wall time / max(that, overlap bound) = %.2f" % (
                      others, CORES, args.jobs, left, (par.cpu.tool + par.cpu.stand_in) / left,
                      par.wall / max((par.cpu.tool + par.cpu.stand_in) / left, overlap_bound)))
            print("- pelmar-cli's own CPU per task, --jobs %d against --jobs 1: %.3f s against %.3f s = %.2f "
                  "(goal: at most 1.3)" % (args.jobs, par.memory.root_cpu / par.n, seq.memory.root_cpu / seq.n,
                                          (par.memory.root_cpu / par.n) / max(seq.memory.root_cpu / seq.n, 1e-9)))
            print("- Tree peak, %d tasks at --jobs %d against one task: %.2f (goal: at most 8); tool alone "
                  "(VmHWM): %.2f" % (args.repos, args.jobs, par.memory.peak_tree / one.memory.peak_tree,
                                     par.memory.root_hwm / one.memory.root_hwm))
        print("- Tree peak, %d tasks at --jobs 1 against one task: %.2f; tool alone (VmHWM): %.2f" % (
            args.repos, seq.memory.peak_tree / one.memory.peak_tree, seq.memory.root_hwm / one.memory.root_hwm))
        print()
        print("HTTP requests per task by kind (%d tasks; Pelmar by action, GitLab by method and path):\n" %
              args.repos)
        full = [run for run, _, _ in runs if run.n == args.repos]
        print("| stand-in | request | " + " | ".join(run.label for run in full) + " |")
        print("|---|---|" + "---|" * len(full))
        for side, key in (("Pelmar", lambda r: r["action"]), ("GitLab", gitlab_kind)):
            counts = [count_by(run.pelmar if side == "Pelmar" else run.gitlab, key) for run in full]
            for kind in sorted(set().union(*counts)):
                print("| %s | %s | %s |" % (side, kind, " | ".join("%.2f" % (c.get(kind, 0) / args.repos)
                                                                   for c in counts)))
        print()
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
