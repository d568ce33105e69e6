#!/usr/bin/env python3
"""`import --list project` of a project list whose one row holds a very wide cell: wall time per cell size.

usage: bench/draw.py [path/to/pelmar-cli] [runs]
The cell is text of short words (1 to 12 letters, some CJK) separated by blanks, as a long
description would be; the table wraps it at 30 columns. Prints the best wall time and the best CPU time (user +
system, which a loaded machine disturbs less) of `runs` runs for cells of 32 KiB, 256 KiB and 2 MiB,
the lines of the table, and the CPU time per KiB (flat when the layout is linear in the cell's size).
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SIZES = [("32 KiB", 32 * 1024), ("256 KiB", 256 * 1024), ("2 MiB", 2 * 1024 * 1024)]


def cell(size, rng):
    words, length = [], 0
    while length < size:
        if rng.random() < 0.1:
            word = "".join(rng.choice("项目仓库迁移成员") for _ in range(rng.randint(1, 4)))
        else:
            word = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 12)))
        words.append(word)
        length += len(word.encode()) + 1
    return " ".join(words)[:size].rstrip()


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    cli = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release", "pelmar-cli")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    home = tempfile.mkdtemp(prefix="pelmar-bench-draw-")
    rng = random.Random(7)
    try:
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        projects = os.path.join(home, "projects.csv")
        with open(os.path.join(home, "config.yaml"), "w", encoding="utf-8") as f:
            f.write(f"import:\n  target:\n    orgID: org1\n  projectListPath: {projects}\n")
        print(f"runs: {runs} (best of)")
        print(f"{'cell':<8} {'wall s':>8} {'cpu s':>7} {'table lines':>12} {'cpu ms/KiB':>12}")
        for label, size in SIZES:
            text = cell(size, rng)
            with open(projects, "w", encoding="utf-8") as f:
                f.write(f'"{text}",group/target,20\n')
            best, best_cpu, lines = None, None, 0
            for _ in range(runs):
                with tempfile.TemporaryFile() as out:
                    start = time.perf_counter()
                    proc = subprocess.Popen([cli, "import", "--list", "project"], env=env, stdout=out,
                                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                    _, status, usage = os.wait4(proc.pid, 0)
                    elapsed = time.perf_counter() - start
                    proc.returncode = os.waitstatus_to_exitcode(status)
                    if proc.returncode != 0:
                        raise SystemExit(f"pelmar-cli failed with status {proc.returncode}")
                    out.seek(0)
                    lines = out.read().count(b"\n")
                cpu = usage.ru_utime + usage.ru_stime
                best = elapsed if best is None else min(best, elapsed)
                best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
            print(f"{label:<8} {best:>8.3f} {best_cpu:>7.3f} {lines:>12} {best_cpu * 1000 / (size / 1024):>12.3f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
