#!/usr/bin/env python3
"""Start-up cost of `pelmar-cli version` against `git --version`: wall time and peak memory per run.

usage: bench/startup.py [path/to/pelmar-cli] [runs]
Runs each command many times in a private HOME that holds a template configuration (so the loader
really reads and decodes a file) and prints median / p90 wall time and the largest peak RSS.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def peak_kib(argv, env):
    # The child of a forked Python inherits Python's resident size in ru_maxrss, so the peak is taken
    # by /usr/bin/time, whose own fork is tiny.
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name, *argv], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(out.read().split()[-1])


def measure(argv, env, runs):
    walls, peaks = [], []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, check=True)
        walls.append((time.perf_counter() - start) * 1000)
    for _ in range(min(runs, 50)):
        peaks.append(peak_kib(argv, env))
    walls.sort()
    return {
        "median_ms": statistics.median(walls),
        "p90_ms": walls[int(len(walls) * 0.9) - 1],
        "peak_kib": max(peaks),
    }


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    cli = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release", "pelmar-cli")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    home = tempfile.mkdtemp(prefix="pelmar-bench-")
    try:
        env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        subprocess.run([cli, "init"], env=env, stdout=subprocess.DEVNULL, check=True)
        git = measure(["git", "--version"], env, runs)
        ours = measure([cli, "version"], env, runs)
        print(f"runs: {runs}")
        print(f"{'command':<22} {'median ms':>10} {'p90 ms':>8} {'peak KiB':>9}")
        for name, row in (("git --version", git), ("pelmar-cli version", ours)):
            print(f"{name:<22} {row['median_ms']:>10.2f} {row['p90_ms']:>8.2f} {row['peak_kib']:>9}")
        print(f"ratio time (median): {ours['median_ms'] / git['median_ms']:.2f}")
        print(f"ratio peak memory:   {ours['peak_kib'] / git['peak_kib']:.2f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
