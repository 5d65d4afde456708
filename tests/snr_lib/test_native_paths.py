"""The native fast paths against the module's own numpy-call path.

Binding `np` in the namespace to a stand-in that forwards to numpy makes the
module take its numpy calls one by one; the native statistics and the native
logarithm must give the same bits, cache entries, warnings and errors."""

import math
import sys
import warnings

import numpy as np
import pytest

from conftest import ForwardingNumpy, outcome, same_bits, same_outcome


def assert_paths_agree(snr, call, native_expected=True):
    """`call(cache)` with the real numpy and with the forwarding stand-in."""
    native_cache, numpy_cache = {}, {}
    native = outcome(lambda: call(native_cache))
    snr.np = ForwardingNumpy()
    try:
        numpy_path = outcome(lambda: call(numpy_cache))
    finally:
        snr.np = np
    assert same_outcome(native, numpy_path), (native, numpy_path)
    assert list(native_cache) == list(numpy_cache)
    assert all(same_bits(native_cache[k], numpy_cache[k]) for k in native_cache)


def python_calls_into_numpy(call):
    """Names of numpy's Python-level functions (np.sum, np.mean, np.var, ...)
    that run during `call`: none when the native statistics are taken."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__", "").startswith("numpy"):
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return seen


SIZES = list(range(0, 131)) + [8191, 8192, 8193, 16385, 65537]


def values_of(kind, n, rng):
    if kind == "normal":
        return rng.standard_normal(n) * rng.uniform(1e-3, 1e3)
    if kind == "offset":
        return rng.standard_normal(n) + 1000.0
    if kind == "constant":
        return np.full(n, 0.1)
    if kind == "zeros":
        return np.zeros(n)
    if kind == "tiny":
        return rng.standard_normal(n) * 1e-30
    if kind == "subnormal":
        return rng.integers(-50, 50, n) * 1e-44
    if kind == "huge":
        return np.clip(rng.standard_normal(n) * 1e38, -3.4e38, 3.4e38)
    if kind == "special":
        v = rng.standard_normal(n)
        if n:
            v[rng.integers(0, n)] = rng.choice([np.nan, np.inf, -np.inf])
        return v
    raise ValueError(kind)


KINDS = ["normal", "offset", "constant", "zeros", "tiny", "subnormal", "huge", "special"]


def layouts_of(values):
    """The same float32 values in every layout that a caller may hand in."""
    n = values.size
    base = np.repeat(values.astype(np.float32), 2)
    rows = n // 2 if n % 2 == 0 and n else n
    two_d = values.astype(np.float32).reshape(rows, -1) if n else values.astype(np.float32).reshape(0, 2)
    return {
        "C": values.astype(np.float32),
        "2-D": two_d,
        "F": np.asfortranarray(two_d),
        "F 2-D transposed": two_d.T,
        "strided": base[::2],
        "reversed": values.astype(np.float32)[::-1],
        "3-D": values.astype(np.float32).reshape(1, n, 1),
    }


@pytest.mark.parametrize("kind", KINDS)
def test_statistics_agree_over_sizes_layouts_and_values(snr, kind):
    rng = np.random.default_rng(KINDS.index(kind))
    for n in SIZES:
        for layout, vector in layouts_of(values_of(kind, n, rng)).items():
            assert_paths_agree(snr, lambda cache: snr.get_vector_stats(vector, cache, (layout, n)))


def test_statistics_agree_past_two_to_the_24_elements(snr):
    """Beyond 2**24 the element count is no longer exact in float32."""
    vector = (np.random.default_rng(24).standard_normal(2 ** 24 + 3) + 3.3).astype(np.float32)
    assert_paths_agree(snr, lambda cache: snr.get_vector_stats(vector, cache, "big"))


def test_the_native_statistics_are_taken_for_a_plain_float32_array(snr):
    vector = np.random.default_rng(0).standard_normal(1000).astype(np.float32)
    assert python_calls_into_numpy(lambda: snr.get_vector_stats(vector, {}, "k")) == []
    # ...and numpy's calls where numpy would warn: a NaN, an infinity, overflow.
    for bad in (np.nan, np.inf, 3e38):
        special = vector.copy()
        special[7] = bad
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            assert "mean" in python_calls_into_numpy(lambda: snr.get_vector_stats(special, {}, "k"))


class Float32Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("case", [
    "errstate raise", "errstate ignore", "bufsize 4096", "np.sum replaced", "np.float32 replaced",
    "ndarray subclass", "big-endian", "float64 array", "unaligned",
])
def test_statistics_agree_where_numpy_is_not_in_its_default_state(snr, monkeypatch, case):
    rng = np.random.default_rng(9)
    vectors = [rng.standard_normal(n).astype(np.float32) for n in (1, 9, 200, 20000)]
    vectors += [np.array([3e38, 3e38], np.float32), np.array([1e-30, 2e-30], np.float32),
                np.array([np.nan, 1.0], np.float32)]
    if case == "np.sum replaced":
        real_sum = np.sum
        monkeypatch.setattr(np, "sum", lambda v: real_sum(v) * 1.0000001)
    if case == "np.float32 replaced":
        monkeypatch.setattr(np, "float32", np.float64)
    if case == "ndarray subclass":
        vectors = [v.view(Float32Subclass) for v in vectors]
    if case == "big-endian":
        vectors = [v.astype(">f4") for v in vectors]
    if case == "float64 array":
        vectors = [v.astype(np.float64) for v in vectors]
    if case == "unaligned":
        def unaligned(v):
            raw = np.zeros(v.nbytes + 1, np.uint8)
            out = raw[1:].view(np.float32)
            out[:] = v
            return out
        vectors = [unaligned(v) for v in vectors]
        assert not vectors[0].flags.aligned
    for vector in vectors:
        if case == "errstate raise":
            with np.errstate(all="raise"):
                assert_paths_agree(snr, lambda cache: snr.get_vector_stats(vector, cache, 0))
        elif case == "errstate ignore":
            with np.errstate(all="ignore"):
                assert_paths_agree(snr, lambda cache: snr.get_vector_stats(vector, cache, 0))
        elif case == "bufsize 4096":
            previous = np.setbufsize(4096)
            try:
                assert_paths_agree(snr, lambda cache: snr.get_vector_stats(vector, cache, 0))
            finally:
                np.setbufsize(previous)
        else:
            assert_paths_agree(snr, lambda cache: snr.get_vector_stats(vector, cache, 0))


def test_bufsize_change_is_honoured(snr):
    """A buffer size of 4096 sums in other chunks: a different last bit for
    some vectors, which both paths must show."""
    rng = np.random.default_rng(4096)
    differs = 0
    for _ in range(40):
        vector = (rng.standard_normal(20000) * 100 + 7).astype(np.float32)
        default = snr.get_vector_stats(vector, {}, 0)
        previous = np.setbufsize(4096)
        try:
            small_chunks = snr.get_vector_stats(vector, {}, 0)
            assert_paths_agree(snr, lambda cache: snr.get_vector_stats(vector, cache, 0))
        finally:
            np.setbufsize(previous)
        differs += default != small_chunks
    assert differs > 0


# ---- the logarithm ---------------------------------------------------------------

RATIO_VALUES = [0.0, -0.0, 1e-45, 1e-38, 1e-20, 9.999999682655225e-21, 1e-10, 0.5, 1.0, 2.0, 3.0, 1e10,
                3.4e38, math.inf, -math.inf, math.nan, -1.0, -1e-30]


@pytest.mark.parametrize("name", ["cal_snr", "cal_emnr", "cal_smnr"])
def test_ratio_metrics_agree(snr, name):
    rng = np.random.default_rng(len(name))
    values = RATIO_VALUES + list(rng.choice([-1, 1], 300) * 10 ** rng.uniform(-45, 38, 300))
    function = getattr(snr, name)
    for a in values:
        for b in rng.choice(values, 12):
            assert_paths_agree(snr, lambda cache: function(a, float(b)))
            with np.errstate(all="raise"):
                assert_paths_agree(snr, lambda cache: function(a, float(b)))


def test_log10_replaced_in_numpy_is_honoured(snr, monkeypatch):
    monkeypatch.setattr(np, "log10", lambda x: 0.25)
    assert snr.cal_snr(2.0, 1.0) == 2.5


# ---- the analysis, with its direct calls -------------------------------------------

def wrap_module_functions(snr):
    """Rebinds every function in the namespace to a Python wrapper, so each
    call between module functions goes through the interpreter."""
    for name in ("get_vector_stats", "cal_snr", "cal_emnr", "cal_smnr", "cal_snr_parameters"):
        original = getattr(snr, name)
        setattr(snr, name, lambda *args, _original=original: _original(*args))


@pytest.mark.parametrize("form", ["layer", "per channel", "per channel by index"])
def test_direct_calls_agree_with_calls_through_the_interpreter(snr, form):
    rng = np.random.default_rng(11)
    layers = []
    for n_c, per in ((1, 5), (4, 64), (16, 3), (8, 0), (32, 128)):
        sig = (rng.standard_normal(n_c * per) * rng.uniform(0.1, 10)).astype(np.float32)
        err = (rng.standard_normal(n_c * per) * rng.choice([0.0, 1e-3, 1.0])).astype(np.float32)
        layers.append((sig, err, n_c))
    layers.append((np.zeros(8, np.float32), np.zeros(8, np.float32), 2))
    layers.append((np.array([np.nan, 1, 2, 3], np.float32), np.array([0, 0, 0, 1e-30], np.float32), 2))

    def run(cache):
        results = []
        for i, (sig, err, n_c) in enumerate(layers):
            if form == "layer":
                results.append(snr.cal_snr_parameters(sig, err, cache, ("s", i), ("e", i)))
            elif form == "per channel":
                results.append(snr.cal_snr_parameters_per_channel(sig, err, cache, ("s", i), ("e", i), n_c))
            else:
                index = [slice(c, None, n_c) for c in range(n_c)]
                results.append(snr.cal_snr_parameters_per_channel_v2(sig, err, cache, ("s", i), ("e", i), index))
        return results

    direct_cache, wrapped_cache = {}, {}
    direct = outcome(lambda: run(direct_cache))
    wrap_module_functions(snr)
    wrapped = outcome(lambda: run(wrapped_cache))
    assert same_outcome(direct, wrapped)
    assert list(direct_cache) == list(wrapped_cache)
    assert all(same_bits(direct_cache[k], wrapped_cache[k]) for k in direct_cache)


def test_numpy_divides_a_float32_sum_by_the_count_in_double_precision():
    """What the native statistics rely on, for every numpy they run with:
    np.mean and the mean inside np.var are (float)((double)sum / n), which
    differs from a float32 division once n is not exact in float32."""
    n = 2 ** 24 + 3
    rng = np.random.default_rng(0)
    differs_from_float32_division = 0
    for total in rng.uniform(1, 1e8, 200).astype(np.float32):
        expected = np.float32(np.float64(total) / n)
        as_in_var = np.true_divide(np.array([total]), np.intp(n), out=np.array([total]), casting="unsafe")
        as_in_mean = total.dtype.type(total / np.intp(n))
        assert as_in_var[0] == expected and as_in_mean == expected
        differs_from_float32_division += expected != total / np.float32(n)
    assert differs_from_float32_division > 0
