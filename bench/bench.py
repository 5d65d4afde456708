"""Benchmarks of calvora.snr_lib against the same functions written in plain
Python over the same numpy calls (baseline.py, next to this file).

Run by hand: ``.venv/bin/python bench/bench.py``. Every figure is a ratio of
times measured side by side in this process (best of several rounds), so it
does not depend on how fast or busy the machine is.
"""

import gc
import time
import tracemalloc

import numpy as np

import baseline as reference
from calvora import snr_lib


def best_time(function, rounds=7, repeat=1):
    """The best of `rounds` timings of `repeat` calls, per call."""
    best = float("inf")
    for _ in range(rounds):
        gc.disable()
        start = time.perf_counter()
        for _ in range(repeat):
            function()
        elapsed = (time.perf_counter() - start) / repeat
        gc.enable()
        best = min(best, elapsed)
    return best


def side_by_side(first, second, rounds=7, repeat=1):
    """Best times of two functions, measured in alternating rounds."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, best_time(first, 1, repeat))
        b = min(b, best_time(second, 1, repeat))
    return a, b


def report(name, ratio, goal, higher_is_better):
    met = ratio >= goal if higher_is_better else ratio <= goal
    relation = ">=" if higher_is_better else "<="
    print(f"{name:<58} {ratio:8.2f}   goal {relation} {goal:<5} {'met' if met else 'NOT MET'}")
    return met


def large_miss():
    x = np.random.default_rng(1).standard_normal(10_000_000).astype(np.float32)
    t_miss, t_sum = side_by_side(lambda: snr_lib.get_vector_stats(x, {}, 0), lambda: np.sum(x))
    return report("get_vector_stats miss, 10M float32: time / np.sum(x)", t_miss / t_sum, 2.5, False)


def large_miss_memory():
    x = np.random.default_rng(2).standard_normal(10_000_000).astype(np.float32)
    snr_lib.get_vector_stats(x, {}, 0)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    snr_lib.get_vector_stats(x, {}, 0)
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    print(f"{'  the same, extra peak traced memory (KiB)':<58} {peak / 1024:8.1f}   goal <= 64    "
          f"{'met' if peak <= 64 * 1024 else 'NOT MET'}")
    return peak <= 64 * 1024


def per_channel():
    rng = np.random.default_rng(3)
    sig = rng.standard_normal(262_144).astype(np.float32)
    err = (rng.standard_normal(262_144) * 1e-2).astype(np.float32)
    native = lambda: snr_lib.cal_snr_parameters_per_channel(sig, err, {}, ("s",), ("e",), 1024)
    baseline = lambda: reference.cal_snr_parameters_per_channel(sig, err, {}, ("s",), ("e",), 1024)
    t_native, t_baseline = side_by_side(native, baseline, rounds=3)
    return report("cal_snr_parameters_per_channel, 1024 channels: speed-up", t_baseline / t_native, 30, True)


def small_miss():
    x = np.random.default_rng(4).standard_normal(64).astype(np.float32)
    t_native, t_baseline = side_by_side(lambda: snr_lib.get_vector_stats(x, {}, 0),
                                        lambda: reference.get_vector_stats(x, {}, 0), repeat=2000)
    return report("get_vector_stats miss, 64 float32: speed-up", t_baseline / t_native, 30, True)


def cached_layer():
    rng = np.random.default_rng(5)
    sig = rng.standard_normal(4096).astype(np.float32)
    err = (rng.standard_normal(4096) * 1e-2).astype(np.float32)
    cache = {}
    snr_lib.cal_snr_parameters(sig, err, cache, "s", "e")
    t_native, t_baseline = side_by_side(lambda: snr_lib.cal_snr_parameters(sig, err, cache, "s", "e"),
                                        lambda: reference.cal_snr_parameters(sig, err, cache, "s", "e"),
                                        repeat=2000)
    return report("cal_snr_parameters, both keys cached: speed-up", t_baseline / t_native, 5, True)


def main():
    print(f"{'case':<58} {'ratio':>8}")
    results = [large_miss(), large_miss_memory(), per_channel(), small_miss(), cached_layer()]
    print(f"{sum(results)} of {len(results)} goals met")


if __name__ == "__main__":
    main()
