"""Reference counting, memory and thread behaviour of the module functions.

Every function, on its success paths and on each of its error paths, is run
over a thousand times: traced memory must stay flat and the reference counts of
everything handed in must come back to what they were. Then the functions
run from many threads at once over one shared cache, with and without the
native fast paths, and each thread's numpy error state and buffer size must
govern that thread's calls only."""

import contextlib
import ctypes
import gc
import os
import random
import sys
import threading
import tracemalloc
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from conftest import ForwardingNumpy, Index, last_json, run_python, same_bits

SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
ROUNDS = 800 if SANITIZED else 1200
WARMUP = 60 if SANITIZED else 100
# Fixed allowance for traced memory, independent of the rounds: a leak of
# even the smallest object per round exceeds it.
SLACK = 16 * 1024


@contextlib.contextmanager
def numpy_call_path(snr):
    snr.np = ForwardingNumpy()
    try:
        yield
    finally:
        snr.np = np


def raises(error, function, *args, keywords=None, **kwargs):
    """One round that must fail with `error`; `keywords` may hold names that
    are not strings."""
    kwargs.update(keywords or {})

    def call():
        try:
            function(*args, **kwargs)
        except error:
            return
        raise AssertionError(f"{function.__name__} did not raise {error.__name__}")
    return call


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def traced_growth(call, rounds):
    """Traced memory left behind by `rounds` calls, after a warm-up."""
    tracemalloc.start()
    try:
        for _ in range(WARMUP // 5):
            call()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            call()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def assert_flat(call, watched, rounds=ROUNDS, same_work=None):
    """Runs `call` after a warm-up for `rounds` more rounds: the traced memory
    may grow by SLACK at most, and the reference counts of `watched` must
    not change at all. Where `same_work` (the same work done without the
    module) leaves memory behind by itself, twice that and a few SLACKs more
    are allowed: what it keeps grows in steps."""
    allowance = SLACK
    if same_work is not None:
        for _ in range(WARMUP):
            same_work()
        allowance += 2 * max(0, traced_growth(same_work, rounds)) + 4 * SLACK
    for _ in range(WARMUP):
        call()
    gc.collect()
    growth, changed = _counted_rounds(call, watched, rounds)
    if changed or growth >= allowance:
        # The watched names are the interpreter's own (interned), and the
        # traced memory is the whole process's: something else in it may
        # let go of one of them, or allocate, once. The module does the same
        # every round, so what it leaks or frees too often shows again in
        # every run of the rounds.
        growth, changed = _counted_rounds(call, watched, rounds)
    assert not changed, f"reference counts changed after {rounds} rounds: {changed}"
    assert growth < allowance, f"traced memory grew by {growth} bytes over {rounds} rounds (allowed {allowance})"


def _counted_rounds(call, watched, rounds):
    """The traced memory that `rounds` calls leave behind, and the watched
    objects whose reference counts they change: [(type, repr, before, after)]."""
    counts_before = refcounts(watched)
    growth = traced_growth(call, rounds)
    counts_after = refcounts(watched)
    return growth, [(type(o).__name__, repr(o)[:40], b, a) for o, b, a in zip(watched, counts_before, counts_after)
                    if a != b]


class IntSubclass(int):
    pass


class IntSubclassFromInt:
    """An n_c whose __int__ returns an int subclass (deprecated)."""

    def __int__(self):
        return IntSubclass(2)


class FloatFromInt:
    """An n_c whose __int__ returns a float: no integer."""

    def __int__(self):
        return 2.0


class GeneratingCache(dict):
    """Hands out each stored entry as a fresh generator over its items."""

    def __getitem__(self, key):
        return (item for item in dict.__getitem__(self, key))


def failing_after_one():
    yield 1.0
    raise RuntimeError("statistics source failed")


class IterableEntry:
    """A cache entry whose iterator fails after its first item."""

    def __iter__(self):
        return failing_after_one()


class ReadOnlyCache(dict):
    def __setitem__(self, key, value):
        raise TypeError("read-only cache")


SHARED_FLOAT = float("2.5")
SHARED_INT = 7 ** 5


def make_data(directory):
    """The arguments that the rounds share, fresh for each test."""
    rng = np.random.default_rng(5)
    d = types.SimpleNamespace()
    d.sig = (rng.standard_normal(64) * 3 + 1).astype(np.float32)
    d.err = (rng.standard_normal(64) * 1e-2).astype(np.float32)
    d.sig2d = d.sig.reshape(16, 4)
    d.err2d = d.err.reshape(16, 4)
    d.zeros = np.zeros(64, np.float32)
    d.empty = np.zeros(0, np.float32)
    d.huge = np.array([3e38, 3e38], np.float32)
    d.float64 = d.sig.astype(np.float64)
    d.scalar = np.float32(1.5)
    d.as_list = [1.0, 2.0]
    d.cache = {}
    d.generating = GeneratingCache()
    d.read_only = types.MappingProxyType({})
    d.read_only_cache = ReadOnlyCache({("sig", 1): (1.0, 2.0, 5.0)})
    d.key, d.err_key = ("sig", 1), ("err", 1)
    d.text_key = "layer"
    d.columns = [(slice(None), c) for c in range(0, 4, 2)]
    d.blocks = [slice(0, 32), slice(32, 64)]
    d.out_of_range = [0, 1, 99, 2]
    d.ratio_args = (SHARED_FLOAT, np.float32(0.75), Index(3), True)
    d.n_c_objects = (np.int64(2), 2.0, IntSubclassFromInt(), FloatFromInt())
    d.txt_path = os.path.join(directory, "vector.txt")
    with open(d.txt_path, "w") as f:
        f.write("1.5\n2\n-0.25\n0.1\n")
    d.missing_path = os.path.join(directory, "missing.txt")
    return d


# Names that the module interns and uses for its lookups, keywords and
# parameters: sys.intern gives back the very same objects.
INTERNED_NAMES = ["np", "pd", "dtype", "float32", "abs", "sum", "mean", "square", "var", "log10", "nan", "array",
                  "read_csv", "fx", "names", "filename", "sig_list", "result_cache", "sig_name", "sigma_float",
                  "sigma_err", "avg_err", "avg_sig", "sig", "err", "snr_cache", "sig_key", "err_key", "n_c", "ch_idx",
                  "get_vector_stats", "cal_snr", "cal_emnr", "cal_smnr", "cal_snr_parameters"]


def watched_objects(d):
    """Everything the rounds hand to the module, and the objects that the
    module itself hands out more than once."""
    objects = list(vars(d).values())
    for value in vars(d).values():
        if isinstance(value, (tuple, list)):
            objects.extend(value)
        if isinstance(value, dict):
            objects.extend(value)
            objects.extend(value.values())
    objects += [np.nan, np.float32, None, True, False, SHARED_FLOAT, SHARED_INT]
    objects += [sys.intern(name) for name in INTERNED_NAMES]
    # Small ints are interpreter-wide singletons: any local moves their counts.
    return [o for o in objects if not (type(o) is int and -5 <= o <= 256)]


# ---- the rounds: each factory takes (snr, d) and returns one round ---------------

def miss(call, cache, seed=None):
    """A round that finds the cache as `seed` leaves it, so statistics are
    computed (and stored) every time."""
    seed = dict(seed or {})

    def round_():
        cache.clear()
        cache.update(seed)
        call()
    return round_


def seeded(cache, entries, call):
    """A round over a cache that holds `entries` (and whatever the rounds add)."""
    dict.update(cache, entries)
    return call


def deprecation_as_error(call):
    def round_():
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            call()
    return round_


_optimize_flag = ctypes.c_int.in_dll(ctypes.pythonapi, "Py_OptimizeFlag")


def without_assertions(call):
    """A round run as under `python -O`."""
    def round_():
        saved = _optimize_flag.value
        _optimize_flag.value = 1
        try:
            call()
        finally:
            _optimize_flag.value = saved
    return round_


def errstate_raise(call):
    def round_():
        with np.errstate(all="raise"):
            call()
    return round_


def without_np(snr, call):
    del snr.np
    return call


SUCCESS_ROUNDS = {
    "get_vector_stats miss": lambda snr, d: miss(lambda: snr.get_vector_stats(d.sig, d.cache, d.key), d.cache),
    "get_vector_stats miss by keyword": lambda snr, d: miss(
        lambda: snr.get_vector_stats(sig_name=d.key, result_cache=d.cache, sig_list=d.sig), d.cache),
    "get_vector_stats hit": lambda snr, d: seeded(
        d.cache, {d.key: (1.0, 2.0, 5.0)}, lambda: snr.get_vector_stats(d.sig, d.cache, d.key)),
    "get_vector_stats degenerate": lambda snr, d: miss(
        lambda: snr.get_vector_stats(d.zeros, d.cache, None), d.cache),
    "get_vector_stats empty": lambda snr, d: miss(lambda: snr.get_vector_stats(d.empty, d.cache, True), d.cache),
    "get_vector_stats 2-D": lambda snr, d: miss(lambda: snr.get_vector_stats(d.sig2d.T, d.cache, d.key), d.cache),
    "get_vector_stats 0-d zero": lambda snr, d: miss(
        lambda: snr.get_vector_stats(np.float32(0.0), d.cache, d.key), d.cache),
    "cal_snr_parameters miss": lambda snr, d: miss(
        lambda: snr.cal_snr_parameters(d.sig, d.err, d.cache, d.key, d.err_key), d.cache),
    "cal_snr_parameters hit": lambda snr, d: seeded(
        d.cache, {d.key: (9.0, 3.0, 10.0), d.err_key: [1.0, 0.0, 1.0]},
        lambda: snr.cal_snr_parameters(d.sig, d.err, d.cache, d.key, d.err_key)),
    "cal_snr_parameters empty": lambda snr, d: lambda: snr.cal_snr_parameters(
        d.empty, d.empty, d.cache, d.key, d.err_key),
    "cal_snr_parameters equal keys": lambda snr, d: miss(
        lambda: snr.cal_snr_parameters(d.sig, d.err, d.cache, d.key, d.key), d.cache),
    "cal_snr_parameters generator entries": lambda snr, d: seeded(
        d.generating, {d.key: (1.0, 2.0, 5.0), d.err_key: [0.25, 0.0, 0.25]},
        lambda: snr.cal_snr_parameters(d.sig, d.err, d.generating, d.key, d.err_key)),
    "cal_snr_parameters_per_channel": lambda snr, d: miss(
        lambda: snr.cal_snr_parameters_per_channel(d.sig, d.err, d.cache, d.key, d.err_key, 2), d.cache),
    "cal_snr_parameters_per_channel n_c True": lambda snr, d: miss(
        lambda: snr.cal_snr_parameters_per_channel(d.sig, d.err, d.cache, d.key, d.err_key, True), d.cache),
    "cal_snr_parameters_per_channel n_c objects": lambda snr, d: miss(
        lambda: [snr.cal_snr_parameters_per_channel(d.sig, d.err, d.cache, d.key, d.err_key, n)
                 for n in d.n_c_objects[:3]], d.cache),
    "cal_snr_parameters_per_channel negative n_c": lambda snr, d: lambda: snr.cal_snr_parameters_per_channel(
        d.sig, d.err, d.cache, d.key, d.err_key, -2),
    "cal_snr_parameters_per_channel empty layer": lambda snr, d: lambda: snr.cal_snr_parameters_per_channel(
        d.empty, d.empty, d.cache, d.key, d.err_key, 3),
    "cal_snr_parameters_per_channel_v2 columns": lambda snr, d: miss(
        lambda: snr.cal_snr_parameters_per_channel_v2(d.sig2d, d.err2d, d.cache, d.key, d.err_key, d.columns),
        d.cache),
    "cal_snr_parameters_per_channel_v2 blocks": lambda snr, d: miss(
        lambda: snr.cal_snr_parameters_per_channel_v2(d.sig, d.err, d.cache, d.key, d.err_key, d.blocks),
        d.cache),
    "ratio metrics": lambda snr, d: lambda: [
        f(a, b) for f in (snr.cal_snr, snr.cal_emnr, snr.cal_smnr) for a in d.ratio_args for b in d.ratio_args],
    "ratio metrics by keyword": lambda snr, d: lambda: (
        snr.cal_snr(sigma_err=SHARED_FLOAT, sigma_float=d.ratio_args[1]),
        snr.cal_emnr(avg_err=SHARED_INT, sigma_err=SHARED_FLOAT),
        snr.cal_smnr(SHARED_FLOAT, avg_sig=d.ratio_args[3])),
    "ratio metrics fixed figures and NaN": lambda snr, d: lambda: (
        snr.cal_snr(SHARED_FLOAT, 0.0), snr.cal_snr(0.0, 0.0), snr.cal_emnr(SHARED_FLOAT, 0.0),
        snr.cal_snr(3.0, -1.0), snr.cal_emnr(np.nan, SHARED_FLOAT), snr.cal_smnr(1.0, 2e19)),
    "float64 vector, assertions off": lambda snr, d: without_assertions(miss(
        lambda: snr.get_vector_stats(d.float64, d.cache, d.key), d.cache)),
    "per channel not dividing, assertions off": lambda snr, d: without_assertions(miss(
        lambda: snr.cal_snr_parameters_per_channel(d.sig, d.err[:40], d.cache, d.key, d.err_key, 3), d.cache)),
    "load_txt": lambda snr, d: lambda: snr.load_txt(d.txt_path),
    "load_txt by keyword": lambda snr, d: lambda: snr.load_txt(filename=d.txt_path),
}


ERROR_ROUNDS = {
    # binding
    "too few arguments": lambda snr, d: raises(TypeError, snr.cal_snr, SHARED_FLOAT),
    "too many arguments": lambda snr, d: raises(TypeError, snr.get_vector_stats, d.sig, d.cache, d.key, 4),
    "too many arguments with keywords": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters, d.sig, d.err, d.cache, d.key, d.err_key, None, sig=d.sig),
    "parameter left unfilled with keywords": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters_per_channel, d.sig, d.err, snr_cache=d.cache, sig_key=d.key, n_c=4),
    "unknown keyword": lambda snr, d: raises(TypeError, snr.get_vector_stats, d.sig, d.cache, name=d.key),
    "repeated keyword": lambda snr, d: raises(TypeError, snr.get_vector_stats, d.sig, d.cache, sig_list=d.sig),
    "keyword not a string": lambda snr, d: raises(TypeError, snr.cal_emnr, keywords={SHARED_INT: SHARED_FLOAT}),
    "load_txt without argument": lambda snr, d: raises(TypeError, snr.load_txt),
    # conversion of typed parameters
    "float32 from a str": lambda snr, d: raises(TypeError, snr.cal_snr, "1.5", SHARED_FLOAT),
    "float32 from None": lambda snr, d: raises(TypeError, snr.cal_emnr, SHARED_FLOAT, None),
    "float32 from a huge int": lambda snr, d: raises(OverflowError, snr.cal_smnr, 2 ** 2000, SHARED_FLOAT),
    "n_c from a str": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, "4"),
    "n_c beyond int32": lambda snr, d: raises(
        OverflowError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, 2 ** 40),
    "n_c from NaN": lambda snr, d: raises(
        ValueError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, float("nan")),
    "n_c __int__ returns a float": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, d.n_c_objects[3]),
    "n_c __int__ returns an int subclass, warning as error": lambda snr, d: deprecation_as_error(raises(
        DeprecationWarning, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key,
        d.n_c_objects[2])),
    # assertions and checks
    "float64 vector": lambda snr, d: raises(AssertionError, snr.get_vector_stats, d.float64, d.cache, d.key),
    "list vector": lambda snr, d: raises(AttributeError, snr.get_vector_stats, d.as_list, d.cache, d.key),
    "0-d vector": lambda snr, d: raises(TypeError, snr.get_vector_stats, d.scalar, d.cache, d.key),
    "unhashable key": lambda snr, d: raises(TypeError, snr.get_vector_stats, d.sig, d.cache, d.as_list),
    "vector without length": lambda snr, d: raises(TypeError, snr.cal_snr_parameters, None, d.err, d.cache, d.key,
                                                   d.err_key),
    "length not a multiple of n_c": lambda snr, d: raises(
        AssertionError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, 5),
    "lengths differ": lambda snr, d: raises(
        AssertionError, snr.cal_snr_parameters_per_channel, d.sig, d.err[:32], d.cache, d.key, d.err_key, 4),
    "n_c zero": lambda snr, d: raises(
        ZeroDivisionError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, 0),
    "n_c zero, assertions off": lambda snr, d: without_assertions(raises(
        ZeroDivisionError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, 0)),
    "ch_idx empty, assertions off": lambda snr, d: without_assertions(raises(
        ZeroDivisionError, snr.cal_snr_parameters_per_channel_v2, d.sig, d.err, d.cache, d.key, d.err_key, [])),
    "ch_idx empty": lambda snr, d: raises(
        ZeroDivisionError, snr.cal_snr_parameters_per_channel_v2, d.sig, d.err, d.cache, d.key, d.err_key, []),
    "ch_idx not a multiple": lambda snr, d: raises(
        AssertionError, snr.cal_snr_parameters_per_channel_v2, d.sig, d.err, d.cache, d.key, d.err_key, [0, 1, 2]),
    "ch_idx a generator": lambda snr, d: lambda: raises(
        TypeError, snr.cal_snr_parameters_per_channel_v2, d.sig, d.err, d.cache, d.key, d.err_key,
        (c for c in d.columns))(),
    "unsliceable sig": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters_per_channel, {1, 2, 3, 4}, d.err[:4], d.cache, d.key, d.err_key, 2),
    # unpacking cached entries
    "cached 2-tuple": lambda snr, d: seeded(d.cache, {d.key: (1.0, 2.0)}, raises(
        ValueError, snr.cal_snr_parameters, d.sig, d.err, d.cache, d.key, d.err_key)),
    "cached 4-tuple": lambda snr, d: seeded(d.cache, {d.key: (1.0, 2.0, 3.0, 4.0)}, raises(
        ValueError, snr.cal_snr_parameters, d.sig, d.err, d.cache, d.key, d.err_key)),
    "cached 2-list": lambda snr, d: seeded(d.cache, {d.key: [1.0, 2.0]}, raises(
        ValueError, snr.cal_snr_parameters, d.sig, d.err, d.cache, d.key, d.err_key)),
    "cached generator of 2": lambda snr, d: seeded(d.generating, {d.err_key: (1.0, 2.0)}, raises(
        ValueError, snr.cal_snr_parameters, d.sig, d.err, d.generating, d.key, d.err_key)),
    "cached generator of 4": lambda snr, d: seeded(d.generating, {d.key: (1.0, 2.0, 3.0, 4.0)}, raises(
        ValueError, snr.cal_snr_parameters, d.sig, d.err, d.generating, d.key, d.err_key)),
    "cached iterator failing": lambda snr, d: seeded(d.cache, {d.key: IterableEntry()}, raises(
        RuntimeError, snr.cal_snr_parameters, d.sig, d.err, d.cache, d.key, d.err_key)),
    "cached non-number": lambda snr, d: seeded(d.cache, {d.key: (1.0, 2.0, 5.0), d.err_key: (1.0, "2", 3.0)},
                                               raises(TypeError, snr.cal_snr_parameters, d.sig, d.err, d.cache,
                                                      d.key, d.err_key)),
    "cached non-iterable": lambda snr, d: seeded(d.cache, {d.key: SHARED_FLOAT}, raises(
        TypeError, snr.cal_snr_parameters, d.sig, d.err, d.cache, d.key, d.err_key)),
    # numpy's errors
    "overflow under errstate raise": lambda snr, d: errstate_raise(
        raises(FloatingPointError, snr.get_vector_stats, d.huge, d.cache, d.key)),
    "log10 of a negative under errstate raise": lambda snr, d: errstate_raise(
        raises(FloatingPointError, snr.cal_snr, 3.0, -1.0)),
    "analysis overflow under errstate raise": lambda snr, d: errstate_raise(
        raises(FloatingPointError, snr.cal_snr_parameters, d.sig, d.huge, d.cache, d.key, d.err_key)),
    # np missing from the namespace
    "get_vector_stats without np": lambda snr, d: without_np(
        snr, raises(NameError, snr.get_vector_stats, d.sig, d.cache, d.key)),
    "cal_snr without np": lambda snr, d: without_np(snr, raises(NameError, snr.cal_snr, SHARED_FLOAT, 1.0)),
    "empty record without np": lambda snr, d: without_np(
        snr, raises(NameError, snr.cal_snr_parameters, d.empty, d.empty, d.cache, d.key, d.err_key)),
    "load_txt without np": lambda snr, d: without_np(snr, raises(NameError, snr.load_txt, d.txt_path)),
    # storing into the cache fails
    "read-only mapping": lambda snr, d: raises(TypeError, snr.get_vector_stats, d.sig, d.read_only, d.key),
    "read-only cache in the analysis": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters, d.sig, d.err, d.read_only_cache, d.key, d.err_key),
    # failures inside the channel loop
    "str layer key": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.text_key, d.err_key, 4),
    "str layer key by index": lambda snr, d: raises(
        TypeError, snr.cal_snr_parameters_per_channel_v2, d.sig2d, d.err2d, d.cache, d.key, d.text_key,
        d.columns),
    "bad entry at channel 2": lambda snr, d: miss(raises(
        ValueError, snr.cal_snr_parameters_per_channel, d.sig, d.err, d.cache, d.key, d.err_key, 4),
        d.cache, {d.err_key + (2,): (1.0, 2.0)}),
    "index error at channel 2": lambda snr, d: miss(raises(
        IndexError, snr.cal_snr_parameters_per_channel_v2, d.sig2d, d.err2d, d.cache, d.key, d.err_key,
        d.out_of_range), d.cache),
    # files
    "load_txt missing file": lambda snr, d: raises(FileNotFoundError, snr.load_txt, d.missing_path),
}

NP_DELETED = {name for name in ERROR_ROUNDS if name.endswith("without np")}


# Rounds that read a file: pandas' reader keeps a few bytes per read by itself.
READS_A_FILE = {"load_txt", "load_txt by keyword"}


def leak_cases():
    for table in (SUCCESS_ROUNDS, ERROR_ROUNDS):
        for name in table:
            paths = ["native"] if name in NP_DELETED else ["native", "numpy calls"]
            rounds = ROUNDS // 3 if name.startswith("load_txt") else ROUNDS
            for path in paths:
                yield pytest.param(table[name], path, rounds, name in READS_A_FILE, id=f"{name}-{path}")


def read_with_pandas(path):
    """load_txt's work done directly."""
    return lambda: np.array(pd.read_csv(path, names=["fx"])["fx"], dtype=np.float32)


# ---- no leaks -------------------------------------------------------------------------

@pytest.mark.parametrize("factory, path, rounds, reads_a_file", list(leak_cases()))
def test_repeated_calls_keep_memory_and_reference_counts_flat(snr, tmp_path, factory, path, rounds, reads_a_file):
    d = make_data(str(tmp_path))
    call = factory(snr, d)
    if path == "numpy calls":
        snr.np = ForwardingNumpy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        call()  # the round does what it is meant to before it is counted
        same_work = read_with_pandas(d.txt_path) if reads_a_file else None
        assert_flat(call, watched_objects(d), rounds, same_work)


def test_results_hold_no_extra_references(snr, tmp_path):
    """A result is owned by the caller alone (plus the cache for a stored
    triple): a surplus reference would keep it alive forever."""
    rng = np.random.default_rng(1)
    sig = rng.standard_normal(64).astype(np.float32)
    err = (rng.standard_normal(64) * 0.1).astype(np.float32)
    text_file = make_data(str(tmp_path)).txt_path
    for path in ("native", "numpy calls"):
        if path == "numpy calls":
            snr.np = ForwardingNumpy()
        cache = {}
        triple = snr.get_vector_stats(sig, cache, "k")
        # Counted: the local or the loop variable, the cache or the tuple, the argument.
        assert sys.getrefcount(triple) == 3
        assert [sys.getrefcount(x) for x in triple] == [3, 3, 3]
        record = snr.cal_snr_parameters(sig, err, {}, "s", "e")
        assert sys.getrefcount(record) == 2
        rows = snr.cal_snr_parameters_per_channel(sig, err, {}, ("s",), ("e",), 4)
        assert sys.getrefcount(rows) == 2 and [sys.getrefcount(r) for r in rows] == [3] * 4
        rows = snr.cal_snr_parameters_per_channel_v2(sig, err, {}, ("s",), ("e",), [slice(0, 32), slice(32, 64)])
        assert sys.getrefcount(rows) == 2 and [sys.getrefcount(r) for r in rows] == [3] * 2
        assert sys.getrefcount(snr.load_txt(text_file)) == 2
        snr.np = np


# ---- many threads over one cache --------------------------------------------------------

@pytest.fixture
def fast_switching():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def make_layers():
    """Layers of several sizes (the largest beyond numpy's 8192-element
    chunks) as (index, 2-D signal, 2-D error, channel count)."""
    rng = np.random.default_rng(77)
    layers = []
    for i, (rows, n_c) in enumerate([(64, 4), (4096, 16), (20000, 8), (30, 3), (1000, 10), (256, 64)]):
        sig = (rng.standard_normal((rows, n_c)) * rng.uniform(0.1, 10) + rng.uniform(-2, 2)).astype(np.float32)
        err = (rng.standard_normal((rows, n_c)) * rng.choice([1e-4, 1e-2, 1.0])).astype(np.float32)
        if i == 3:
            err[:] = 0.0
        layers.append((i, sig, err, n_c))
    return layers


def make_tasks(snr, layers):
    """(name, call(cache)) for every function over every layer; each key is
    always bound to the same vector, so any thread may be the one to store it."""
    tasks = []
    for i, sig, err, n_c in layers:
        flat_sig, flat_err = sig.reshape(-1), err.reshape(-1)
        columns = [(slice(None), c) for c in range(n_c)]
        tasks += [
            (f"stats sig {i}", lambda c, v=flat_sig, i=i: snr.get_vector_stats(v, c, ("sig", i))),
            (f"stats err {i}", lambda c, v=flat_err, i=i: snr.get_vector_stats(v, c, ("err", i))),
            (f"layer {i}", lambda c, s=flat_sig, e=flat_err, i=i: snr.cal_snr_parameters(
                s, e, c, ("sig", i), ("err", i))),
            (f"per channel {i}", lambda c, s=flat_sig, e=flat_err, i=i, n=n_c: snr.cal_snr_parameters_per_channel(
                s, e, c, ("block sig", i), ("block err", i), n)),
            (f"by index {i}", lambda c, s=sig, e=err, i=i, idx=columns: snr.cal_snr_parameters_per_channel_v2(
                s, e, c, ("column sig", i), ("column err", i), idx)),
        ]
    return tasks


def single_threaded(tasks):
    """The results and the cache of one thread running the tasks alone."""
    cache = {}
    return {name: call(cache) for name, call in tasks}, cache


def assert_same_results(results, expected):
    bad = [name for name in expected if not same_bits(results[name], expected[name])]
    assert not bad, [(name, results[name], expected[name]) for name in bad[:3]]


def assert_same_cache(cache, expected):
    assert cache.keys() == expected.keys()
    bad = [k for k in expected if not same_bits(cache[k], expected[k])]
    assert not bad, [(k, cache[k], expected[k]) for k in bad[:5]]


def noop_errcall(*args):
    pass


def run_threads(work, thread_count):
    """Runs work(index, failures) in `thread_count` threads released at
    once; returns what the threads recorded in `failures`."""
    failures = []
    barrier = threading.Barrier(thread_count)

    def body(index):
        try:
            barrier.wait()
            work(index, failures)
        except BaseException as error:  # a thread must not fail unseen
            failures.append((index, repr(error)))

    threads = [threading.Thread(target=body, args=(index,)) for index in range(thread_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


THREADS = 12
EPOCHS = 2 if SANITIZED else 4
PASSES = 2 if SANITIZED else 4


@pytest.mark.parametrize("mode", ["native", "half through numpy's calls", "np rebound meanwhile"])
def test_threads_sharing_a_cache_get_the_single_threaded_results(snr, fast_switching, mode):
    """Twelve threads run every function over the same layers and keys into
    one fresh cache, each in its own order, so misses on one key race and
    several threads compute and store it. The figures and the final cache
    must be those of one thread alone. "half through numpy's calls": every
    other thread sets an error callback, which leaves numpy's behaviour as it
    is but keeps that thread off the native paths. "np rebound meanwhile":
    one more thread keeps rebinding `np` between numpy and a forwarding
    stand-in while the others compute."""
    tasks = make_tasks(snr, make_layers())
    expected, expected_cache = single_threaded(tasks)
    with numpy_call_path(snr):
        numpy_results, numpy_cache = single_threaded(tasks)
    assert_same_results(numpy_results, expected)
    assert_same_cache(numpy_cache, expected_cache)

    rebinding = mode == "np rebound meanwhile"
    computing = THREADS - 1 if rebinding else THREADS
    for epoch in range(EPOCHS):
        cache = {}
        done = []  # one entry per computing thread that has finished

        def rebind_until_done():
            flip = 0
            try:
                while len(done) < computing:
                    snr.np = ForwardingNumpy() if flip % 2 == 0 else np
                    flip += 1
            finally:
                snr.np = np

        def work(index, failures):
            if index == computing:
                rebind_until_done()
                return
            if mode == "half through numpy's calls" and index % 2:
                np.seterrcall(noop_errcall)
            try:
                order = list(tasks)
                for pass_ in range(PASSES):
                    random.Random(epoch * 1000 + index * 10 + pass_).shuffle(order)
                    for name, call in order:
                        result = call(cache)
                        if not same_bits(result, expected[name]):
                            failures.append((index, name, result, expected[name]))
            finally:
                np.seterrcall(None)
                done.append(index)

        failures = run_threads(work, THREADS)
        assert snr.np is np
        assert not failures, failures[:5]
        assert_same_cache(cache, expected_cache)


def test_the_error_callback_turns_the_native_statistics_off(snr):
    """What the mixed-path threads rely on: with an error callback set in a
    thread, the statistics go through numpy's Python-level functions."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__", "").startswith("numpy"):
            seen.append(frame.f_code.co_name)

    vector = np.arange(100, dtype=np.float32)
    sys.setprofile(profile)
    try:
        snr.get_vector_stats(vector, {}, 0)
        native_calls = list(seen)
        np.seterrcall(noop_errcall)
        snr.get_vector_stats(vector, {}, 0)
    finally:
        np.seterrcall(None)
        sys.setprofile(None)
    assert native_calls == [] and "mean" in seen


def test_failing_calls_in_some_threads_disturb_none_of_the_others(snr, fast_switching):
    """Errors raised in half the threads, with their traceback entries, while
    the other half compute over a shared cache."""
    layers = make_layers()[:3]
    tasks = make_tasks(snr, layers)
    expected, expected_cache = single_threaded(tasks)
    cache = {}
    sig, err = layers[0][1].reshape(-1), layers[0][2].reshape(-1)
    bad_cache = {("sig", 0): (1.0, 2.0), ("bad",): "xyz"}
    failing = [
        (lambda: snr.cal_snr_parameters(sig, err, bad_cache, ("sig", 0), "e"), ValueError),
        (lambda: snr.cal_snr_parameters_per_channel(sig, err, cache, "s", "e", 4), TypeError),
        (lambda: snr.cal_snr_parameters_per_channel(sig, err, cache, ("s",), ("e",), 7), AssertionError),
        (lambda: snr.cal_snr("x", 1.0), TypeError),
        (lambda: snr.get_vector_stats(sig.astype(np.float64), {}, 0), AssertionError),
        (lambda: snr.get_vector_stats(sig, types.MappingProxyType({}), 0), TypeError),
    ]
    rounds = 20 if SANITIZED else 150

    def work(index, failures):
        if index % 2:
            for _ in range(rounds):
                for call, error in failing:
                    try:
                        call()
                        failures.append((index, "no error"))
                    except error:
                        pass
                assert snr.get_vector_stats(sig, bad_cache, ("bad",)) == "xyz"
        else:
            for _ in range(PASSES):
                for name, call in tasks:
                    result = call(cache)
                    if not same_bits(result, expected[name]):
                        failures.append((index, name, result, expected[name]))

    failures = run_threads(work, 8)
    assert not failures, failures[:5]
    assert_same_cache(cache, expected_cache)


# ---- numpy's error state and buffer size belong to the thread ---------------------------

def recorded_outcome(call):
    try:
        return ("value", call())
    except Exception as error:
        return ("error", type(error), str(error))


def same_recorded(a, b):
    if a[0] != b[0]:
        return False
    return same_bits(a[1], b[1]) if a[0] == "value" else a == b


def differing_chunk_vector():
    """A vector whose statistics depend on the summation chunk size."""
    rng = np.random.default_rng(4096)
    for _ in range(200):
        vector = (rng.standard_normal(20000) * 100 + 7).astype(np.float32)
        default = np.mean(vector), np.var(vector)
        previous = np.setbufsize(4096)
        try:
            small = np.mean(vector), np.var(vector)
        finally:
            np.setbufsize(previous)
        if default != small:
            return vector
    raise AssertionError("no vector found whose sums depend on the chunk size")


# A default thread leaves numpy's settings untouched: numpy 1.x keeps one
# process-wide count of threads with settings of their own and consults a
# thread's settings only while that count is above zero, and every call that
# restores the defaults in some thread lowers it. So no thread here restores
# its defaults before all are done.
SETTINGS = {
    "default": contextlib.nullcontext,
    "raise": lambda: np.errstate(all="raise"),
    "ignore": lambda: np.errstate(all="ignore"),
    "bufsize 4096": lambda: _bufsize(4096),
}


@contextlib.contextmanager
def _bufsize(size):
    previous = np.setbufsize(size)
    try:
        yield
    finally:
        np.setbufsize(previous)


def per_thread_calls(snr, chunked):
    rng = np.random.default_rng(3)
    normal = (rng.standard_normal(333) + 0.5).astype(np.float32)
    huge = np.array([3e38, 3e38], np.float32)
    return [
        ("cal_snr of a negative ratio", lambda: snr.cal_snr(3.0, -1.0)),
        ("cal_emnr of a zero ratio", lambda: snr.cal_emnr(1e30, 1e-19)),
        ("cal_snr", lambda: snr.cal_snr(2.0, 1.0)),
        ("stats overflow", lambda: snr.get_vector_stats(huge, {}, 0)),
        ("stats normal", lambda: snr.get_vector_stats(normal, {}, 0)),
        ("stats chunked", lambda: snr.get_vector_stats(chunked, {}, 0)),
        ("analysis overflow", lambda: snr.cal_snr_parameters(normal, huge, {}, 0, 1)),
        ("analysis chunked", lambda: snr.cal_snr_parameters(chunked, normal, {}, 0, 1)),
    ]


def test_error_state_and_buffer_size_are_per_thread(snr, fast_switching):
    """Each thread runs under its own numpy setting, all at once: raising
    threads get FloatingPointError where default threads get a RuntimeWarning
    and a value, and a thread with a 4096-element buffer sums in 4096-element
    chunks while the others keep 8192. What each thread must see is what the
    numpy-call path gives under that setting, on one thread alone."""
    chunked = differing_chunk_vector()
    calls = per_thread_calls(snr, chunked)
    expected = {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for setting, context in SETTINGS.items():
            for name, call in calls:
                del caught[:]
                with numpy_call_path(snr), context():
                    result = recorded_outcome(call)
                expected[setting, name] = (result, [(w.category, str(w.message)) for w in caught])
    # The settings really differ where they should.
    assert expected["raise", "cal_snr of a negative ratio"][0][1] is FloatingPointError
    assert expected["default", "cal_snr of a negative ratio"][1] == [
        (RuntimeWarning, "invalid value encountered in log10")]
    assert expected["default", "stats overflow"][1] and expected["default", "stats overflow"][0][0] == "value"
    assert expected["raise", "stats overflow"][0][1] is FloatingPointError
    assert expected["ignore", "stats overflow"][1] == []
    assert not same_bits(expected["default", "stats chunked"][0][1], expected["bufsize 4096", "stats chunked"][0][1])

    names = list(SETTINGS)
    thread_warnings = {}
    rounds = 10 if SANITIZED else 60

    def show(message, category, filename, lineno, file=None, line=None):
        thread_warnings.setdefault(threading.get_ident(), []).append((category, str(message)))

    thread_count = 2 * len(names)
    all_done = threading.Barrier(thread_count)

    def worker(index, failures):
        setting = names[index % len(names)]
        with SETTINGS[setting]():
            try:
                for round_ in range(rounds):
                    for name, call in calls:
                        before = len(thread_warnings.get(threading.get_ident(), []))
                        result = recorded_outcome(call)
                        seen = thread_warnings.get(threading.get_ident(), [])[before:]
                        want_result, want_warnings = expected[setting, name]
                        if not same_recorded(result, want_result) or seen != want_warnings:
                            failures.append((setting, name, result, seen, want_result, want_warnings))
            finally:
                all_done.wait()

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        failures = run_threads(worker, thread_count)
    assert not failures, failures[:5]


# ---- the engine's threads -------------------------------------------------------------------
#
# Each in a child interpreter: the engine's workers live as long as the
# process, and what these tests guard against used to end it.

WORKER_SWITCHES = """
    import glob
    def worker_switches():
        '''Voluntary context switches of each of the engine's workers.'''
        switches = {}
        for task in glob.glob("/proc/self/task/*"):
            try:
                with open(task + "/comm") as comm:
                    if comm.read().strip() != "calvora-work":
                        continue
                with open(task + "/status") as status:
                    for line in status:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches[task] = int(line.split()[1])
            except OSError:  # a thread that ended meanwhile
                pass
        return switches
"""


def test_the_idle_engine_does_not_wake():
    process = run_python(WORKER_SWITCHES + """
    import json, time
    import numpy as np
    from calvora.engine import layer_snr
    r = np.random.default_rng(0).standard_normal(2_000_000).astype(np.float32)
    layer_snr(r, r * np.float32(1.01), threads=4)
    before = worker_switches()
    time.sleep(1.0)
    after = worker_switches()
    print(json.dumps({"workers": len(before), "woken": sum(after[t] - before[t] for t in before)}))
    """)
    result = last_json(process)
    assert result["workers"] == 3  # threads - 1 helpers; the caller works too
    assert result["woken"] <= 2, result  # a timed wait woke each worker hundreds of times a second


def test_a_stream_fed_from_several_threads_takes_one_at_a_time():
    # The pieces are all alike, so whichever feeds get through, in whatever
    # order, the sums are those of that many pieces fed from one thread.
    process = run_python("""
    import json, threading
    import numpy as np
    from calvora import engine
    rng = np.random.default_rng(5)
    reference = rng.standard_normal((4, 250_000)).astype(np.float32)
    output = (reference + np.float32(0.01) * rng.standard_normal(reference.shape)).astype(np.float32)
    stream = engine.stream(4)
    fed, refused, other = [0], [0], []
    start = threading.Barrier(4)
    def feed():
        start.wait()
        for _ in range(25):
            try:
                stream.feed(reference, output)
                fed[0] += 1
            except RuntimeError as error:
                if "in use by another thread" not in str(error):
                    other.append(str(error))
                refused[0] += 1
            except BaseException as error:
                other.append(repr(error))
    threads = [threading.Thread(target=feed) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stream.end_pass()
    for _ in range(fed[0]):
        stream.feed(reference, output)
    stream.end_pass()
    alone = engine.stream(4)
    for _ in range(2):
        for _ in range(fed[0]):
            alone.feed(reference, output)
        alone.end_pass()
    print(json.dumps({"fed": fed[0], "refused": refused[0], "other": other,
                      "same": stream.result() == alone.result()}))
    """)
    result = last_json(process)
    assert result["other"] == []
    assert result["fed"] + result["refused"] == 100 and result["fed"] > 0 and result["refused"] > 0, result
    assert result["same"]


def test_adding_a_layer_once_the_batch_has_started_raises():
    process = run_python("""
    import json
    import numpy as np
    from calvora import _engine, engine
    values = np.arange(4_000_000, dtype=np.float32)
    source = ("memory", values, values.dtype.str)
    outcomes = []
    for _ in range(10):  # the list the workers read was reallocated: a crash by the fifth try
        batch = _engine.Batch(4, np.getbufsize(), False)
        batch.add(source, source, False, 1, 1, values.size)
        batch.wait(0.0)
        try:
            batch.add(source, source, False, 1, 1, values.size)
            outcomes.append("added")
        except RuntimeError as error:
            outcomes.append(str(error))
        while not batch.wait(0.05):
            pass
        error, rows = batch.result(0)
        outcomes.append(error is None and len(rows) == 1)
    print(json.dumps(outcomes))
    """)
    assert last_json(process) == ["no layer can be added once wait() has started the batch", True] * 10


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs an unbounded address space")
def test_threads_that_cannot_be_started_leave_fewer_helpers_and_the_same_figures():
    process = run_python(WORKER_SWITCHES + """
    import json, resource
    import numpy as np
    from calvora import snr_lib
    from calvora.engine import layer_snr
    rng = np.random.default_rng(0)
    r = rng.standard_normal(3_000_000).astype(np.float32)
    o = r + np.float32(0.01) * rng.standard_normal(r.size).astype(np.float32)
    want = snr_lib.cal_snr_parameters(r, np.subtract(o, r, dtype=np.float32), {}, "s", "e")
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    # Room for a few threads' stacks, not for 63.
    resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
    got = layer_snr(r, o, threads=64)
    print(json.dumps({"same": got == want, "workers": len(worker_switches())}))
    """)
    result = last_json(process)
    assert result["same"] and 0 < result["workers"] < 63, result
