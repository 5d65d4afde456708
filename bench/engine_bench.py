"""Benchmarks of the comparison engine against the plain numpy loop
(numpy_loop.py, next to this file), both run as the commands a user runs,
side by side on the same generated dumps (kept in the page cache by a
first, untimed run).

Run by hand: ``.venv/bin/python bench/engine_bench.py [DATA_DIR]``; the dumps
(about 7 GB) are generated into DATA_DIR (default: /tmp/calvora-bench) when
missing. Every figure is a ratio of times measured in this run, or a
memory reading, so none depends on how fast the machine is.
"""

import os
import subprocess
import sys
import time

import numpy as np

from bench import best_time
from calvora.engine import default_threads, layer_snr

HERE = os.path.dirname(os.path.abspath(__file__))
CALVORA_SNR = os.path.join(os.path.dirname(sys.executable), "calvora-snr")
LOOP = [sys.executable, os.path.join(HERE, "numpy_loop.py")]

LARGE = ("large", 8, (80_000_000,))
MANY = ("many", 2000, (65_536,))
ACTIVATIONS = ("activations", 4, (32, 256, 56, 56))


def make_dumps(root, case):
    """Two runs of `count` layers of `shape`: a reference and its output."""
    name, count, shape = case
    ref_dir, test_dir = os.path.join(root, name, "ref"), os.path.join(root, name, "test")
    done = os.path.join(root, name, ".complete")
    if not os.path.exists(done):
        os.makedirs(ref_dir, exist_ok=True)
        os.makedirs(test_dir, exist_ok=True)
        rng = np.random.default_rng(len(name))
        for i in range(count):
            reference = rng.standard_normal(shape, dtype=np.float32)
            np.save(os.path.join(ref_dir, f"layer{i:04d}.npy"), reference)
            reference += np.float32(0.01) * rng.standard_normal(shape, dtype=np.float32)
            np.save(os.path.join(test_dir, f"layer{i:04d}.npy"), reference)
        open(done, "w").close()
    return ref_dir, test_dir


def run_quietly(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def wall_time(argv):
    start = time.perf_counter()
    run_quietly(argv)
    return time.perf_counter() - start


def side_by_side(first, second, rounds=3):
    """Best wall times of two commands, run in alternating rounds."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, wall_time(first))
        b = min(b, wall_time(second))
    return a, b


def report(name, ratio, goal):
    print(f"{name:<66} {ratio:8.2f}   goal >= {goal:<4} {'met' if ratio >= goal else 'NOT MET'}")
    return ratio >= goal


def compare_command(ref_dir, test_dir, jobs, *options):
    return [CALVORA_SNR, "compare", ref_dir, test_dir, "--format", "csv", "--jobs", str(jobs), *options]


def speed_up(name, ref_dir, test_dir, jobs, goal, options=(), loop_options=()):
    command = compare_command(ref_dir, test_dir, jobs, *options)
    loop = LOOP + [ref_dir, test_dir, *loop_options]
    first = wall_time(command)  # also brings the files into the page cache
    # Short cases get more rounds: a fraction of a second is easily
    # disturbed, and the best of a few more rounds costs little.
    ours, theirs = side_by_side(command, loop, rounds=3 if first > 1 else 7)
    return report(name, theirs / ours, goal)


def anonymous_peak_kib(argv):
    """The peak of the command's resident memory not backed by files
    (RssAnon: its heap and stacks, not the pages of the mapped dumps),
    sampled every millisecond. Raises CalledProcessError when the command
    fails: a command that crashed early has a small peak, not a met goal."""
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    status, peak = f"/proc/{process.pid}/status", 0
    while process.poll() is None:
        try:
            with open(status) as handle:
                for line in handle:
                    if line.startswith("RssAnon:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            break
        time.sleep(0.001)
    returncode = process.wait()
    if returncode:
        raise subprocess.CalledProcessError(returncode, argv)
    return peak


def memory(ref_dir, test_dir, jobs):
    peak_mib = anonymous_peak_kib(compare_command(ref_dir, test_dir, jobs)) / 1024
    limit = 64 + jobs
    met = peak_mib <= limit
    print(f"{f'compare, 8 x 80 M, {jobs} threads: peak anonymous resident memory (MiB)':<66} {peak_mib:8.1f}"
          f"   goal <= {limit:<4} {'met' if met else 'NOT MET'}")
    return met


def thread_table():
    rng = np.random.default_rng(0)
    reference = rng.standard_normal(80_000_000, dtype=np.float32)
    output = reference + np.float32(0.01) * rng.standard_normal(reference.size, dtype=np.float32)
    loop = best_time(lambda: (np.var(reference), np.var(np.subtract(output, reference, dtype=np.float32))), rounds=5)
    print("\nlayer_snr of one pair of 80 M float32 in memory, against the numpy loop (np.subtract, np.var of each)")
    print(f"{'threads':>8} {'time / one thread':>18} {'speed-up over the loop':>24}")
    counts = sorted({1, 2, 4, 8, default_threads()})
    one = None
    for threads in counts:
        t = best_time(lambda: layer_snr(reference, output, threads=threads), rounds=5)
        one = one or t
        print(f"{threads:>8} {t / one:>18.3f} {loop / t:>24.1f}")


def main(root):
    cores = default_threads()
    print(f"{'case (speed-up over the numpy loop, both as commands)':<66} {'ratio':>8}")
    large = make_dumps(root, LARGE)
    many = make_dumps(root, MANY)
    activations = make_dumps(root, ACTIVATIONS)
    results = [
        speed_up("compare, 8 layers of 80 M float32, --jobs 1", *large, 1, 2.5),
        speed_up(f"compare, 8 layers of 80 M float32, all {cores} cores", *large, cores, 8 if cores >= 8 else 0),
        speed_up(f"compare, 2000 layers of 65,536 float32, all {cores} cores", *many, cores, 4),
        speed_up("compare --axis 1, 4 of (32, 256, 56, 56), all cores (numpy: var, mean)", *activations, cores, 3,
                 ("--axis", "1"), ("--axis", "1")),
        memory(*large, 1),
        memory(*large, cores),
    ]
    print(f"{sum(results)} of {len(results)} goals met")
    thread_table()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "/tmp/calvora-bench")
