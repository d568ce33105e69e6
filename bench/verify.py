#!/usr/bin/env python3
"""What the trust features cost, against the local stand-ins.

    bench/verify.py listing [--runs 3] [--bench-dir DIR] [--commits N]
    bench/verify.py dryrun  [--cli BIN] [--rows 200]

listing: the check after the copy is one `git ls-remote --refs` of the target (what
         GitClient::ListRefs runs) after the push. Side by side in one run, on a large repository
         (bench/git_make_repo.py): the push of every branch and tag into an empty target, then the
         listing of that target, both with plain git over HTTP basic through git http-backend.
dryrun:  `import --run --dry-run` over N GitLab rows: wall time, time per row, requests per row to
         each stand-in (all read-only).

The binary defaults to build/release/pelmar-cli. Everything runs on 127.0.0.1; results are
printed as Markdown.
"""

import argparse
import base64
import os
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


def gitlab_fixture():
    return {
        "version": "16.11.2-ee",
        "users": [{"id": 1, "username": "root", "admin": True}, {"id": 2, "username": "alice"},
                  {"id": 3, "username": "bob"}],
    }


def project(path, pid, git_spec=None):
    return {
        "path": path, "id": pid, "visibility": "private", "default_branch": "main", "git": git_spec,
        "members": [{"username": "alice", "access_level": 40}, {"username": "bob", "access_level": 30}],
        "hooks": [{"id": pid * 10, "url": "https://ci.example.com/hook", "push_events": True}],
        "protected_branches": [{"name": "main", "push": [40], "merge": [30]}],
        "repository_size": 1 << 20,
    }


def basic_env(stack):
    auth = base64.b64encode(("%s:%s" % (stack.git_info["user"], stack.git_info["password"])).encode()).decode()
    return git_env({"GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.extraHeader",
                    "GIT_CONFIG_VALUE_0": "Authorization: Basic " + auth})


def timed_git(args, env):
    start = time.monotonic()
    proc = subprocess.run(["git", *args], env=env, capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.decode())
    return time.monotonic() - start, proc.stdout.decode()


def bench_listing(args):
    tmp = tempfile.mkdtemp(prefix="pelmar-bench-verify-")
    stack = None
    try:
        repo = os.path.join(args.bench_dir, "repos", "verify-%d.git" % args.commits)
        if not os.path.isdir(repo):
            os.makedirs(os.path.dirname(repo), exist_ok=True)
            subprocess.run([sys.executable, os.path.join(ROOT, "bench", "git_make_repo.py"), repo,
                            "--commits", str(args.commits)], check=True)
        refs = refs_of(repo)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(repo) for f in fs)
        stack = Stack(ssh=False, workdir=os.path.join(tmp, "servers")).start()
        env = basic_env(stack)
        rows = []
        for i in range(args.runs):
            path = "verify/repo-%d" % i
            stack.pelmar_seed({"repos": [{"org": ORG_ID, "path": path}]})
            url = stack.target_url("%s/%s" % (ORG_PATH, path))
            push, _ = timed_git(["--git-dir", repo, "push", "-q", url, "refs/tags/*:refs/tags/*",
                                 "refs/heads/*:refs/heads/*"], env)
            listing, out = timed_git(["ls-remote", "--refs", "--", url, "refs/heads/*", "refs/tags/*"], env)
            listed = {name: sha for sha, name in (line.split("\t") for line in out.splitlines())}
            if listed != refs:
                raise RuntimeError("the target lists other refs than were pushed")
            rows.append((push, listing))
        print("## The check after the copy: one ref listing against the push it follows\n")
        print("Repository: bench/git_make_repo.py --commits %d, %d branches and %d tags, %.1f MiB on disk\n" % (
            args.commits, sum(r.startswith("refs/heads/") for r in refs),
            sum(r.startswith("refs/tags/") for r in refs), size / 1048576))
        print("| run | push s | ls-remote --refs s | listing / push |")
        print("|---|---|---|---|")
        for i, (p, l) in enumerate(rows):
            print("| %d | %.2f | %.3f | %.2f%% |" % (i + 1, p, l, 100 * l / p))
        p = statistics.median(r[0] for r in rows)
        l = statistics.median(r[1] for r in rows)
        print("| median | %.2f | %.3f | %.2f%% |\n" % (p, l, 100 * l / p))
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def bench_dryrun(args):
    tmp = tempfile.mkdtemp(prefix="pelmar-bench-dryrun-")
    stack = None
    try:
        projects = [project("dry/p-%04d" % i, 1000 + i, {"branches": {"main": 2, "dev": 1}, "tags": ["v1"]})
                    for i in range(args.rows)]
        t0 = time.monotonic()
        stack = Stack(projects=projects, gitlab=gitlab_fixture(), org_users=list(USERS.values()), ssh=False,
                      workdir=os.path.join(tmp, "servers")).start()
        made = time.monotonic() - t0
        home = os.path.join(tmp, "home")
        cwd = os.path.join(tmp, "cwd")
        os.makedirs(home)
        os.makedirs(cwd)
        write_csv(os.path.join(cwd, "projects.csv"), [["dry/p-%04d" % i, "dry/p-%04d" % i] for i in range(args.rows)])
        write_csv(os.path.join(cwd, "users.csv"), [[k, v] for k, v in USERS.items()])
        stack.write_config(home, workdir=os.path.join(tmp, "work"))
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        env.update(stack.cli_env())
        stack.pelmar_reset()
        stack.gitlab_reset()
        start = time.monotonic()
        proc = subprocess.run([args.cli, "import", "--run", "--dry-run"], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True)
        elapsed = time.monotonic() - start
        out = proc.stdout.decode("utf-8", "replace")
        if proc.returncode != 0 or "阻塞：0" not in out:
            raise RuntimeError("dry run did not pass (%d):\n%s" % (proc.returncode, out[-3000:]))
        pelmar = stack.pelmar_requests()
        gitlab = stack.gitlab_requests()
        writes = [r for r in pelmar if r["action"] not in ("GetPelmarOrganization", "GetRepository")]
        writes += [r for r in gitlab if r["method"] != "GET"]
        if writes:
            raise RuntimeError("the dry run sent write requests: %r" % writes[:3])
        print("## Dry run over %d GitLab rows\n" % args.rows)
        print("Each row: 2 branches and 1 tag listed with `git ls-remote`, 1 webhook, 1 protected branch, "
              "2 members; stand-ins started and %d source repositories made in %.1f s\n" % (args.rows, made))
        print("| rows | wall s | ms per row | GitLab requests per row | Pelmar requests per row | write requests |")
        print("|---|---|---|---|---|---|")
        print("| %d | %.1f | %.0f | %.1f | %.1f | 0 |\n" % (args.rows, elapsed, 1000 * elapsed / args.rows,
                                                        len(gitlab) / args.rows, len(pelmar) / args.rows))
    finally:
        if stack:
            stack.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("which", choices=["listing", "dryrun"])
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "release", "pelmar-cli"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rows", type=int, default=200)
    ap.add_argument("--commits", type=int, default=20000, help="size of the large repository (git_make_repo.py)")
    ap.add_argument("--bench-dir", default=os.environ.get("BENCH_DIR", "/tmp/pelmar-bench"),
                    help="where the large repository is kept between runs")
    args = ap.parse_args()
    if args.which == "listing":
        bench_listing(args)
        return
    args.cli = os.path.abspath(args.cli)
    if not os.access(args.cli, os.X_OK):
        sys.exit("no pelmar-cli at %s (build it, or give --cli)" % args.cli)
    bench_dryrun(args)


if __name__ == "__main__":
    main()
