#!/usr/bin/env python3
"""The demo behind scripts/demo: a whole migration on local stand-ins.

    scripts/demo.py --cli build/release/pelmar-cli [--fixture tests/fakes/demo_fixture.json] [--keep]

Starts a GitLab stand-in seeded with projects backed by real git repositories, the Pelmar
stand-in over HTTPS (with a throw-away CA) and real git servers, all on 127.0.0.1; writes a
configuration into a temporary HOME; generates and lists the task files, runs the import, shows
what arrived on the target, then the cutover (work goes on at the sources, a sync's dry run, a sync
keeping mirrors, the final sync that freezes the sources, which then refuse a push), writes the
migration's HTML page (kept in build/demo/ and its path printed), and restores one migrated
repository from bundle backups. Everything it started is stopped and its temporary directory
removed at the end, also on SIGINT/SIGTERM (--keep leaves the directory for a look around).
"""

import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from stack import ORG_PATH, Stack, git, git_env, load_fixture, refs_of, to_yaml  # noqa: E402

BOLD = "\x1b[1m" if sys.stdout.isatty() else ""
DIM = "\x1b[2m" if sys.stdout.isatty() else ""
RESET = "\x1b[0m" if sys.stdout.isatty() else ""


class Stop(Exception):
    """SIGTERM or SIGINT: unwind and clean up."""


def on_signal(signum, _frame):
    raise Stop(signal.Signals(signum).name)


def step(title):
    print("\n%s==> %s%s" % (BOLD, title, RESET), flush=True)


def say(text=""):
    print(text, flush=True)


class Demo:
    def __init__(self, cli, fixture, keep):
        self.cli = os.path.abspath(cli)
        self.fixture = load_fixture(fixture)
        self.keep = keep
        self.tmp = tempfile.mkdtemp(prefix="pelmar-demo-")
        self.home = os.path.join(self.tmp, "home")
        self.cwd = os.path.join(self.tmp, "migration")
        os.makedirs(self.home)
        os.makedirs(self.cwd)
        self.stack = None

    # running the tool

    def cli_run(self, *args):
        """Runs pelmar-cli as a user would, showing the command; its output goes straight through."""
        say("%s$ pelmar-cli %s%s" % (DIM, " ".join(args), RESET))
        env = {"HOME": self.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        env.update(self.stack.cli_env())
        status = subprocess.run([self.cli, *args], cwd=self.cwd, env=env, stdin=subprocess.DEVNULL).returncode
        if status != 0:
            raise RuntimeError("pelmar-cli %s ended with status %d" % (" ".join(args), status))

    # the steps

    def start(self):
        step("Starting the stand-ins on 127.0.0.1 (GitLab API, Pelmar API over HTTPS, git servers)")
        self.stack = Stack(projects=self.fixture["projects"], gitlab=self.fixture.get("gitlab"),
                           org_users=self.fixture.get("org_users"), ssh=False,
                           workdir=os.path.join(self.tmp, "servers")).start()
        s = self.stack
        say("GitLab stand-in   %s  (%d projects, each a real git repository)" % (s.gitlab_url, len(s.source_refs)))
        say("Pelmar stand-in   https://%s  (organisation path %r)" % (s.pelmar_host, ORG_PATH))
        say("git servers       %s  (smart HTTP through git http-backend)" % s.git_info["http_url"])
        for path, refs in s.source_refs.items():
            say("  source %-28s %s" % (path, ", ".join(short(r) for r in sorted(refs))))

    def configure(self):
        step("Writing the configuration into a temporary HOME")
        path = self.stack.write_config(self.home, workdir=os.path.join(self.tmp, "workdir"))
        say("%s:" % path)
        shown = self.stack.config(workdir=os.path.join(self.tmp, "workdir"))
        for side in ("source", "target"):
            for key in ("password", "accessToken", "secretKey"):
                if shown["import"][side].get(key):
                    shown["import"][side][key] = "********"
        say(to_yaml(shown))
        say("%s(secrets masked here; SSL_CERT_FILE points at the stand-ins' test CA)%s" % (DIM, RESET))

    def generate(self):
        step("Generating the project list from GitLab")
        self.cli_run("import", "--gen", "project")
        step("Generating the user map from GitLab")
        self.cli_run("import", "--gen", "user")
        users_csv = os.path.join(self.cwd, "users.csv")
        targets = self.fixture.get("target_users") or {}
        with open(users_csv, encoding="utf-8") as f:
            rows = [line.split(",") for line in f.read().splitlines() if line]
        filled = [[name, targets[name]] for name, _ in rows if name in targets]
        with open(users_csv, "w", encoding="utf-8") as f:
            f.write("".join("%s,%s\n" % tuple(row) for row in filled))
        step("Filling the user map with the target's user ids (users without a target account are left out)")
        self.cli_run("import", "--list", "user")
        step("Checking the project list")
        self.cli_run("import", "--list", "project")

    def run_import(self):
        step("Dry run first: every row checked with read-only requests, nothing written")
        self.cli_run("import", "--run", "--dry-run")
        step("Running the import: two tasks at once, with a per-task report")
        report = os.path.join(self.cwd, "report.json")
        self.cli_run("import", "--run", "--jobs", "2", "--report", report)
        step("The report's figures (%s)" % os.path.basename(report))
        with open(report, encoding="utf-8") as f:
            records = json.load(f)
        say("%-28s %-10s %8s %5s %8s %7s %9s %8s %8s" % ("target", "result", "branches", "tags", "verified",
                                                    "members", "webhooks", "branch", "seconds"))
        say("%-28s %-10s %8s %5s %8s %7s %9s %8s %8s" % ("", "", "", "", "", "added", "", "rules", ""))
        for r in records:
            verified = "%d/%d" % (r["branches_verified"] + r["tags_verified"], r["branches"] + r["tags"])
            say("%-28s %-10s %8d %5d %8s %7d %9d %8d %8.1f" % (r["target"], r["result"], r["branches"], r["tags"],
                                                          verified, r["members_added"], r["webhooks"],
                                                          r["protected_branches"], r["seconds"]))
            for member in r["members_skipped"]:
                say("  %s- member %s not added: %s%s" % (DIM, member["name"], member["reason"], RESET))
            if r["reason"]:
                say("  %s%s: %s%s" % (DIM, r["failed_job"], r["reason"], RESET))

    def show_target(self):
        step("What arrived on the target (read from the Pelmar stand-in and with git ls-remote)")
        for repo in sorted(self.stack.pelmar_state()["repos"], key=lambda r: r["pathWithNamespace"]):
            full = repo["pathWithNamespace"]
            refs = self.stack.ls_remote(full)
            say("%s%s%s  (id %d, visibility %d, default branch %s)" % (
                BOLD, full, RESET, repo["id"], repo["visibilityLevel"], repo["defaultBranch"] or "-"))
            say("  description     %s" % (repo["description"] or "-"))
            say("  branches        %s" % ", ".join(r[len("refs/heads/"):] for r in sorted(refs)
                                                      if r.startswith("refs/heads/")))
            say("  tags            %s" % ", ".join(r[len("refs/tags/"):] for r in sorted(refs)
                                                      if r.startswith("refs/tags/")))
            source = self.source_of(full)
            if source is not None:
                same = refs == self.stack.source_refs[source]
                say("  same as source  %s" % ("yes, every branch and tag" if same else "NO"))
            say("  members         %s" % (", ".join("%s (level %s)" % (u, level)
                                                     for level, users in sorted(repo["members"].items())
                                                     for u in users) or "-"))
            for hook in repo["webhooks"]:
                events = [e for e in ("pushEvents", "tagPushEvents", "mergeRequestsEvents", "noteEvents") if hook[e]]
                say("  webhook         %s [%s] %s" % (hook["url"], ", ".join(events), hook["description"]))
            for name, rule in repo["protectedBranches"].items():
                say("  protected       %s  merge %s  push %s" % (name, rule["allow_merge"], rule["allow_push"]))

    # the cutover

    def source_auth(self):
        """What git needs to push to a source over HTTP as the demo's git user (a header, no prompt)."""
        info = self.stack.git_info
        token = base64.b64encode(("%s:%s" % (info["user"], info["password"])).encode()).decode()
        return {"GIT_CONFIG_COUNT": "1", "GIT_CONFIG_KEY_0": "http.extraHeader",
                "GIT_CONFIG_VALUE_0": "Authorization: Basic " + token}

    def commit_at_source(self, path, branch, text):
        """Someone at the source commits on a branch and pushes it over HTTP; returns the new commit."""
        scratch = os.path.join(self.tmp, "people", path.replace("/", "_"))
        if not os.path.isdir(scratch):
            git("clone", "-q", "--branch", branch, self.stack.source_url(path), scratch, env=self.source_auth())
        with open(os.path.join(scratch, "NEWS.md"), "a", encoding="utf-8") as f:
            f.write(text + "\n")
        git("-C", scratch, "add", "NEWS.md")
        git("-C", scratch, "commit", "-q", "-m", text)
        git("-C", scratch, "push", "-q", "origin", branch, env=self.source_auth())
        return git("-C", scratch, "rev-parse", "HEAD").strip()

    def compare(self):
        """Each migrated repository's refs against its source's, as git ls-remote sees them."""
        for full in sorted(r["pathWithNamespace"] for r in self.stack.pelmar_state()["repos"]):
            source = self.source_of(full)
            if source is None:
                continue
            same = self.stack.ls_remote(full) == refs_of(self.stack.source_dir(source))
            say("  %-40s %s" % (full, "same branches and tags as the source" if same else "DIFFERS from the source"))

    def cutover(self):
        sources = sorted(self.stack.source_refs)
        busy, pruned = "shop/web-store", "shop/backend/payments.api"
        if busy not in sources or pruned not in sources:
            busy, pruned = sources[0], sources[-1]
        branches = lambda path: sorted(r[len("refs/heads/"):] for r in refs_of(self.stack.source_dir(path))
                                       if r.startswith("refs/heads/"))
        default = {p["path"]: p.get("default_branch", "main") for p in self.fixture["projects"]}
        gone = next((b for b in branches(pruned) if b != default.get(pruned)), None)

        step("People keep working at the sources: a commit at %s, a branch deleted at %s" % (busy, pruned))
        commit = self.commit_at_source(busy, default.get(busy, "main"), "work done after the migration")
        say("%s: %s now at %s" % (busy, default.get(busy, "main"), commit[:12]))
        if gone:
            scratch = os.path.join(self.tmp, "people", busy.replace("/", "_"))
            git("-C", scratch, "push", "-q", self.stack.source_url(pruned), ":refs/heads/" + gone,
                env=self.source_auth())
            say("%s: branch %s deleted" % (pruned, gone))

        step("What a sync would do, per row (read-only): import --run --sync --dry-run")
        self.cli_run("import", "--run", "--sync", "--dry-run")
        step("Syncing while people keep working, keeping a mirror of each repository for the next sync")
        self.cli_run("import", "--run", "--sync", "--keep-mirrors")
        self.compare()

        step("The final sync: each GitLab source archived (read-only), synced one last time and checked")
        commit = self.commit_at_source(busy, default.get(busy, "main"), "a last change before the switch")
        say("%s: one more commit, %s, fetched into the kept mirror" % (busy, commit[:12]))
        self.cli_run("import", "--run", "--sync", "--keep-mirrors", "--freeze-source")
        self.compare()

        step("The frozen source refuses a push")
        scratch = os.path.join(self.tmp, "people", busy.replace("/", "_"))
        say("%s$ git push origin %s%s" % (DIM, default.get(busy, "main"), RESET))
        with open(os.path.join(scratch, "NEWS.md"), "a", encoding="utf-8") as f:
            f.write("too late\n")
        git("-C", scratch, "commit", "-q", "-a", "-m", "too late")
        pushed = subprocess.run(["git", "-C", scratch, "push", "origin", default.get(busy, "main")],
                                env=git_env(self.source_auth()), capture_output=True, text=True)
        for line in pushed.stderr.splitlines():
            if line.strip():
                say("  " + line.strip())
        if pushed.returncode == 0:
            raise RuntimeError("the frozen source %s took a push" % busy)
        say("refused: people switch over to Pelmar now")

    def page(self):
        step("The migration's HTML page, from the run journal")
        out_dir = os.path.join(ROOT, "build", "demo")
        os.makedirs(out_dir, exist_ok=True)
        page = os.path.join(out_dir, "migration.html")
        journal = os.path.join(self.tmp, "workdir", ".pelmar-cli", "journal.jsonl")
        self.cli_run("import", "--journal", journal, "--report", page)
        say("open it in a browser: %s" % page)

    def source_of(self, full):
        rel = full[len(ORG_PATH) + 1:]
        return rel if rel in self.stack.source_refs else None

    def restore(self):
        repos = sorted(self.stack.pelmar_state()["repos"], key=lambda r: r["pathWithNamespace"])
        if not repos:
            say("nothing was migrated, so there is nothing to restore")
            return
        repo = repos[0]
        full = repo["pathWithNamespace"]
        name = full.rsplit("/", 1)[-1]
        step("Restoring %s from bundle backups with `backup`" % full)
        bare = self.stack.target_dir(full)
        backups = os.path.join(self.tmp, "backups", name)
        os.makedirs(backups)
        full_bundle = os.path.join(backups, "%s-full-day1.bundle" % name)
        git("--git-dir", bare, "bundle", "create", full_bundle, "--all")
        # A later day: one more commit lands on the default branch, the backup takes only that.
        branch = repo["defaultBranch"] or "main"
        old = refs_of(bare)["refs/heads/" + branch]
        scratch = os.path.join(self.tmp, "scratch")
        git("clone", "-q", "--branch", branch, bare, scratch)
        with open(os.path.join(scratch, "CHANGELOG.md"), "w") as f:
            f.write("day 2\n")
        git("-C", scratch, "add", "CHANGELOG.md")
        git("-C", scratch, "commit", "-q", "-m", "day 2 changes")
        git("-C", scratch, "push", "-q", "origin", branch)
        inc_bundle = os.path.join(backups, "%s-inc-1-day2.bundle" % name)
        git("--git-dir", bare, "bundle", "create", inc_bundle, "refs/heads/" + branch, "^" + old)
        say("backup files: %s" % ", ".join(sorted(os.listdir(backups))))
        restored = os.path.join(self.tmp, "restored", name + ".git")
        self.cli_run("backup", "--mod", "recover", "-f", "bundle", "--from", backups, "--to", restored)
        got, want = refs_of(restored), refs_of(bare)
        for ref in sorted(want):
            say("  %-28s %s  %s" % (ref, want[ref][:12], "restored" if got.get(ref) == want[ref] else "MISSING"))
        say("restored repository %s %s" % (restored, "matches the target" if got == want else "DIFFERS from the target"))

    def close(self):
        if self.stack is not None:
            self.stack.stop()
            self.stack = None
        if self.keep:
            say("\nkept %s" % self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def short(ref):
    for prefix, kind in (("refs/heads/", ""), ("refs/tags/", "tag ")):
        if ref.startswith(prefix):
            return kind + ref[len(prefix):]
    return ref


def main():
    ap = argparse.ArgumentParser(description="pelmar-cli end to end on local stand-ins")
    ap.add_argument("--cli", required=True, help="the pelmar-cli binary")
    ap.add_argument("--fixture", default=os.path.join(ROOT, "tests", "fakes", "demo_fixture.json"))
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    demo = Demo(args.cli, args.fixture, args.keep)
    try:
        demo.start()
        demo.configure()
        demo.generate()
        demo.run_import()
        demo.show_target()
        demo.cutover()
        demo.page()
        demo.restore()
        step("Done: everything started by the demo is stopped now")
        return 0
    except Stop as stop:
        print("\ndemo interrupted (%s), cleaning up" % stop, file=sys.stderr)
        return 130
    except (RuntimeError, OSError, subprocess.SubprocessError, json.JSONDecodeError) as err:
        print("\ndemo failed: %s" % err, file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        demo.close()


if __name__ == "__main__":
    sys.exit(main())
