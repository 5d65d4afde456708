"""Randomised comparisons of the native paths with the numpy-call path.

Each draw runs the module twice: with the real numpy in `np`, where the
native statistics and logarithm may stand in for numpy's calls, and with a
forwarding stand-in, which makes the module call numpy's functions one by
one. Both must give the same bits, exceptions, warnings and cache contents,
whatever the array (shape, memory layout, values), the keys and the cache.
The ratio metrics and the analyses are also held against the plain-Python
baseline."""

import collections.abc
import contextlib
import importlib
import math
import types

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import baseline
from conftest import ForwardingNumpy, Index, outcome, same_bits, same_outcome


def fuzz_settings(count):
    return settings(max_examples=count, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                           HealthCheck.data_too_large])


def note_kind(result):
    """Reports how a call ended in hypothesis' statistics."""
    event("value" if result[0][0] == "value" else result[0][1].__name__)


def same_entries(a, b):
    """Two caches' (or logs') entries: equal keys in the same order, values bit
    for bit."""
    return len(a) == len(b) and all((ka is kb or ka == kb) and same_values(va, vb)
                                    for (ka, va), (kb, vb) in zip(a, b))


def same_values(a, b):
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same_values(x, y) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        return same_bits(a, b)
    return type(a) is type(b) and (a is b or a == b)


def contents(cache):
    """What a cache holds, and for a logging mapping what was done to it."""
    if isinstance(cache, LoggingMapping):
        return list(cache.data.items()) + [(("log",), tuple(cache.log))]
    return list(dict.items(cache)) if isinstance(cache, dict) else list(cache.items())


@contextlib.contextmanager
def numpy_setting(name):
    """numpy's error state or buffer size for one run."""
    saved_state, saved_size = np.geterr(), np.getbufsize()
    if name in ("raise", "ignore"):
        np.seterr(all=name)
    elif name == "bufsize 4096":
        np.setbufsize(4096)
    try:
        yield
    finally:
        np.seterr(**saved_state)
        np.setbufsize(saved_size)


SETTINGS = st.sampled_from(["default"] * 5 + ["raise", "ignore", "bufsize 4096"])


def both_paths(snr, run, setting="default"):
    """run() with the real numpy and with the stand-in, under `setting`."""
    with numpy_setting(setting):
        native = run()
        snr.np = ForwardingNumpy()
        try:
            numpy_calls = run()
        finally:
            snr.np = np
    return native, numpy_calls


# ---- arrays: shapes, values, layouts ------------------------------------------------------

@st.composite
def shapes(draw, max_size=3000):
    """0 to 3 dimensions and up to `max_size` elements; now and then one axis
    is long enough to span several of numpy's 8192-element chunks."""
    if draw(st.integers(0, 11)) == 0:
        n = draw(st.integers(8185, 20000))
        return draw(st.sampled_from([(n,), (n // 3, 3), (2, n // 2)]))
    ndim = draw(st.integers(0, 3))
    shape = []
    for axis in range(ndim):
        remaining = ndim - axis
        budget = max_size
        for side in shape:
            budget //= max(side, 1)
        limit = max(1, int(budget ** (1.0 / remaining)))
        shape.append(draw(st.integers(0, min(limit, max_size))))
    return tuple(shape)


VALUE_KINDS = ["drawn", "drawn", "normal", "offset", "zeros", "constant", "tiny", "near epsilon", "huge",
               "subnormal", "one special"]


@st.composite
def float32_values(draw, shape):
    kind = draw(st.sampled_from(VALUE_KINDS))
    n = math.prod(shape)
    if kind == "drawn" and n <= 3000:
        elements = st.floats(width=32, allow_nan=draw(st.booleans()), allow_infinity=draw(st.booleans()),
                             allow_subnormal=draw(st.booleans()))
        return draw(hnp.arrays(np.float32, shape, elements=elements))
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    scale = 10.0 ** draw(st.integers(-6, 6))
    if kind in ("drawn", "normal"):
        values = rng.standard_normal(n) * scale
    elif kind == "offset":
        values = rng.standard_normal(n) * scale + rng.choice([-1, 1]) * scale * 1000
    elif kind == "zeros":
        values = np.zeros(n) * rng.choice([1.0, -1.0])
    elif kind == "constant":
        values = np.full(n, rng.choice([0.1, -3.0, 7e10, 1e-25]))
    elif kind == "tiny":
        values = rng.standard_normal(n) * 1e-30
    elif kind == "near epsilon":
        values = rng.uniform(0, 2.2e-20, n) / max(n, 1)
    elif kind == "huge":
        values = rng.choice([-1, 1], n) * rng.uniform(1e37, 3.4e38, n)
    elif kind == "subnormal":
        values = rng.integers(-60, 60, n) * 1.4e-45
    else:
        values = rng.standard_normal(n) * scale
        if n:
            values[rng.integers(0, n)] = rng.choice([np.nan, np.inf, -np.inf, 3.4e38, -0.0])
    return values.astype(np.float32).reshape(shape)


LAYOUTS = ["C", "C", "F", "transposed", "strided", "reversed", "padded slice", "offset slice", "axes permuted",
           "unaligned", "read-only", "big-endian"]


def with_layout(values, layout):
    """The same logical values in another memory layout. Padding around a
    view holds NaN, so a read past the view would show."""
    if values.ndim == 0 or layout == "C":
        return np.ascontiguousarray(values)
    if layout == "F":
        return np.asfortranarray(values)
    if layout == "transposed":
        return np.ascontiguousarray(values.T).T
    if layout == "strided":
        wide = np.full(values.shape[:-1] + (values.shape[-1] * 3,), np.nan, np.float32)
        wide[..., ::3] = values
        return wide[..., ::3]
    if layout == "reversed":
        return np.flip(np.flip(values).copy())
    if layout == "padded slice":
        padded = np.full(values.shape[:-1] + (values.shape[-1] + 2,), np.nan, np.float32)
        padded[..., 1:-1] = values
        return padded[..., 1:-1]
    if layout == "offset slice":
        padded = np.full((values.shape[0] + 2,) + values.shape[1:], np.nan, np.float32)
        padded[1:-1] = values
        return padded[1:-1]
    if layout == "axes permuted":
        order = tuple(range(1, values.ndim)) + (0,)
        return np.transpose(np.ascontiguousarray(np.transpose(values, order)), np.argsort(order))
    if layout == "unaligned":
        raw = np.zeros(values.nbytes + 1, np.uint8)
        unaligned = raw[1:].view(np.float32).reshape(values.shape)
        unaligned[...] = values
        return unaligned
    if layout == "read-only":
        frozen = values.copy()
        frozen.flags.writeable = False
        return frozen
    return values.astype(">f4")


@st.composite
def float32_arrays(draw, max_size=3000):
    values = draw(float32_values(draw(shapes(max_size))))
    return with_layout(values, draw(st.sampled_from(LAYOUTS)))


# ---- keys and caches --------------------------------------------------------------------

class Colliding:
    """Equal by label; every instance has the same hash."""

    def __init__(self, label):
        self.label = label

    def __hash__(self):
        return 42

    def __eq__(self, other):
        return isinstance(other, Colliding) and other.label == self.label

    def __repr__(self):
        return f"Colliding({self.label})"


class Touchy:
    """Hashes like Colliding, and fails any comparison with another object."""

    def __hash__(self):
        return 42

    def __eq__(self, other):
        if other is self:
            return True
        raise LookupError("compared with another key")


NAN_KEY = float("nan")

ATOMS = st.one_of(
    st.integers(-3, 3),
    # -1 and -2 hash alike, as do 0 and 2**61 - 1, 1 and 2**61; 1, 1.0 and True are one key.
    st.sampled_from([-1, -2, 0, 2 ** 61 - 1, 1, 2 ** 61, True, 1.0, -0.0, NAN_KEY, None, "k", b"k", ""]),
    st.floats(),
    st.builds(Colliding, st.integers(0, 2)),
    st.builds(Touchy),
    st.frozensets(st.integers(0, 3), max_size=3),
    st.text(max_size=2),
)
KEYS = st.recursive(ATOMS, lambda inner: st.tuples(inner) | st.tuples(inner, inner), max_leaves=4)
LAYER_KEYS = st.one_of(st.just(()), st.tuples(KEYS), st.tuples(KEYS, KEYS), KEYS)


class MissingCache(dict):
    """A dict with __missing__: only reached by a lookup of an absent key."""

    def __missing__(self, key):
        return (4.0, 1.0, 5.0)


class ClaimingCache(dict):
    """Claims to hold every key, and makes up an entry for those it lacks."""

    def __contains__(self, key):
        return True

    def __missing__(self, key):
        return (4.0, 1.0, 5.0)


class LoggingMapping(collections.abc.MutableMapping):
    """A mapping of its own that records every access."""

    def __init__(self):
        self.data, self.log = {}, []

    def __contains__(self, key):
        self.log.append(("in", key))
        return key in self.data

    def __getitem__(self, key):
        self.log.append(("get", key))
        return self.data[key]

    def __setitem__(self, key, value):
        self.log.append(("set", key, value))
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


CACHE_KINDS = {"dict": dict, "missing": MissingCache, "claiming": ClaimingCache, "mapping": LoggingMapping}

SEED_ENTRIES = st.sampled_from([
    (9.0, 3.0, 10.0), [1.0, 0.0, 1.0], (0.25, 10000.5, 100010000.0), (1.0, 2.0), (1.0, 2.0, 3.0, 4.0),
    ("a", 1.0, 2.0), (np.float32(1.5), 2, 3.0), (math.nan, math.inf, -0.0), "xyz", 5,
])


def new_cache(kind, seeds):
    """A cache of `kind` holding the seed entries (a seed whose key cannot be
    stored, such as a Touchy next to another Touchy, is left out)."""
    cache = CACHE_KINDS[kind]()
    for key, value in seeds:
        try:
            dict.__setitem__(cache.data if isinstance(cache, LoggingMapping) else cache, key, value)
        except LookupError:
            pass
    return cache


# ---- one array, both paths ----------------------------------------------------------------

@fuzz_settings(400)
@given(vector=float32_arrays(), other=float32_arrays(max_size=64), key=KEYS, setting=SETTINGS)
def test_statistics_agree_for_any_array(snr, vector, other, key, setting):
    """A miss on `vector`, then a hit with another vector under the same key,
    then a miss under a derived key."""
    def run():
        cache = {}
        calls = [lambda: snr.get_vector_stats(vector, cache, key),
                 lambda: snr.get_vector_stats(other, cache, key),
                 lambda: snr.get_vector_stats(vector, cache, (key, "again"))]
        return [outcome(call) for call in calls], contents(cache)

    (native, native_cache), (numpy_calls, numpy_cache) = both_paths(snr, run, setting)
    for a, b in zip(native, numpy_calls):
        assert same_outcome(a, b), (a, b)
    assert same_entries(native_cache, numpy_cache)


@fuzz_settings(300)
@given(vector=float32_arrays(), err=float32_arrays(), setting=SETTINGS)
def test_layer_analysis_agrees_for_any_pair_of_arrays(snr, vector, err, setting):
    def run():
        cache = {}
        return outcome(lambda: snr.cal_snr_parameters(vector, err, cache, "sig", "err")), contents(cache)

    (native, native_cache), (numpy_calls, numpy_cache) = both_paths(snr, run, setting)
    assert same_outcome(native, numpy_calls), (native, numpy_calls)
    assert same_entries(native_cache, numpy_cache)


# numpy's Python-level helpers behind np.sum, np.mean and np.var, each
# replaced by one that changes the figures: np's functions are still numpy's
# own objects, but what they return is no longer what numpy computes.
NUMPY_HELPERS = {
    "fromnumeric._wrapreduction (np.sum)": (
        "numpy.core.fromnumeric", "_wrapreduction", lambda original: lambda *a, **k: original(*a, **k) * 0),
    "_methods._mean (np.mean)": (
        "numpy.core._methods", "_mean", lambda original: lambda *a, **k: original(*a, **k) * 2),
    "_methods._var (np.var)": (
        "numpy.core._methods", "_var", lambda original: lambda *a, **k: original(*a, **k) + 1),
    "_methods.umr_sum (np.mean, np.var)": (
        "numpy.core._methods", "umr_sum", lambda original: lambda *a, **k: original(*a, **k) * 2),
}


@pytest.mark.parametrize("helper", sorted(NUMPY_HELPERS))
@fuzz_settings(20)
@given(vector=shapes(max_size=600).flatmap(float32_values))
def test_statistics_follow_numpy_with_its_helpers_replaced(snr, monkeypatch, helper, vector):
    module_name, name, replacement = NUMPY_HELPERS[helper]
    module = importlib.import_module(module_name)

    def run():
        cache = {}
        return outcome(lambda: snr.get_vector_stats(vector, cache, 0)), contents(cache)

    with monkeypatch.context() as patch:
        patch.setattr(module, name, replacement(getattr(module, name)))
        (native, native_cache), (numpy_calls, numpy_cache) = both_paths(snr, run)
    assert same_outcome(native, numpy_calls), (native, numpy_calls)
    assert same_entries(native_cache, numpy_cache)


# ---- scripts of calls over hostile keys and caches ----------------------------------------

def subscripts(length, ndim):
    """ch_idx entries: ints, slices, column picks, masks, index arrays."""
    options = [
        st.integers(-length - 1, length),
        st.builds(slice, st.none() | st.integers(-length - 1, length + 1),
                  st.none() | st.integers(-length - 1, length + 1), st.none() | st.integers(1, 4)),
        st.builds(lambda n: np.arange(0, length, max(n, 1)), st.integers(1, 4)),
        st.builds(lambda seed: np.random.default_rng(seed).random(length) < 0.5, st.integers(0, 99)),
        st.just(Ellipsis),
    ]
    if ndim >= 2:
        options.append(st.builds(lambda c: (slice(None), c), st.integers(0, 1)))
    return st.one_of(options)


@st.composite
def operations(draw, vectors, keys, layer_keys):
    kind = draw(st.sampled_from(["stats", "layer", "per channel", "by index"]))
    pick = st.integers(0, len(vectors) - 1)
    sig, err = vectors[draw(pick)], vectors[draw(pick)]
    if kind == "stats":
        key = keys[draw(st.integers(0, len(keys) - 1))]
        return lambda snr, cache: snr.get_vector_stats(sig, cache, key)
    if kind == "layer":
        sig_key, err_key = (keys[draw(st.integers(0, len(keys) - 1))] for _ in range(2))
        return lambda snr, cache: snr.cal_snr_parameters(sig, err, cache, sig_key, err_key)
    sig_key, err_key = (layer_keys[draw(st.integers(0, len(layer_keys) - 1))] for _ in range(2))
    length = len(sig) if sig.ndim else 0
    if kind == "per channel":
        divisors = [c for c in range(1, 9) if length % c == 0]
        n_c = draw(st.sampled_from(divisors) | st.integers(-2, 9))
        return lambda snr, cache: snr.cal_snr_parameters_per_channel(sig, err, cache, sig_key, err_key, n_c)
    ch_idx = draw(st.lists(subscripts(length, sig.ndim), max_size=5))
    return lambda snr, cache: snr.cal_snr_parameters_per_channel_v2(sig, err, cache, sig_key, err_key, ch_idx)


@st.composite
def scripts(draw):
    vectors = draw(st.lists(float32_arrays(max_size=600), min_size=1, max_size=3))
    keys = draw(st.lists(KEYS, min_size=1, max_size=4))
    layer_keys = draw(st.lists(LAYER_KEYS, min_size=1, max_size=3))
    seeds = draw(st.lists(st.tuples(st.sampled_from(keys), SEED_ENTRIES), max_size=2))
    ops = draw(st.lists(operations(vectors, keys, layer_keys), min_size=1, max_size=6))
    return ops, seeds


@fuzz_settings(250)
@given(script=scripts(), cache_kind=st.sampled_from(sorted(CACHE_KINDS)), assertions=st.booleans(),
       setting=SETTINGS)
def test_call_sequences_agree_over_any_keys_and_caches(snr, set_optimize_flag, script, cache_kind, assertions,
                                                       setting):
    """A few calls of any of the functions in a row, sharing one cache of any
    kind, pre-seeded with well- or ill-formed entries, under keys that
    collide in hash, compare equal across types or are NaN."""
    ops, seeds = script
    set_optimize_flag(0 if assertions else 1)

    def run():
        cache = new_cache(cache_kind, seeds)
        return [outcome(lambda: op(snr, cache)) for op in ops], contents(cache)

    (native, native_cache), (numpy_calls, numpy_cache) = both_paths(snr, run, setting)
    for a, b in zip(native, numpy_calls):
        note_kind(a)
        assert same_outcome(a, b), (a, b)
    assert same_entries(native_cache, numpy_cache)


# ---- ratio metrics: native, numpy calls and the baseline ---------------------------------------

EPSILON = baseline.EPSILON

REALS = st.one_of(
    st.floats(),
    st.floats(width=32),
    st.floats(min_value=-1e-17, max_value=1e-17),
    st.sampled_from([EPSILON, -EPSILON, 1e-20, math.nextafter(EPSILON, 1), math.nextafter(EPSILON, 0),
                     0.0, -0.0, 3.4028234663852886e38, 3.5e38, 1.4e-45, 5e-324, 2e19, -2e19]),
    st.integers(-2 ** 1100, 2 ** 1100),
    st.integers(-10, 10),
    st.booleans(),
    st.floats(width=32).map(np.float32),
    st.floats().map(np.float64),
    st.integers(-2 ** 63, 2 ** 63 - 1).map(np.int64),
    st.integers(-2 ** 1100, 2 ** 1100).map(Index),
    st.sampled_from(["1.5", b"2"]),
)


@fuzz_settings(1500)
@given(name=st.sampled_from(["cal_snr", "cal_emnr", "cal_smnr"]), a=REALS, b=REALS,
       setting=st.sampled_from(["default", "default", "raise", "ignore"]), by_keyword=st.booleans())
def test_ratio_metrics_agree_with_the_baseline(snr, name, a, b, setting, by_keyword):
    first, second = {"cal_snr": ("sigma_float", "sigma_err"), "cal_emnr": ("sigma_err", "avg_err"),
                     "cal_smnr": ("sigma_err", "avg_sig")}[name]

    def run():
        function = getattr(snr, name)
        return outcome(lambda: function(**{second: b, first: a}) if by_keyword else function(a, b))

    native, numpy_calls = both_paths(snr, run, setting)
    with numpy_setting(setting):
        expected = outcome(lambda: getattr(baseline, name)(a, b))
    assert same_outcome(native, numpy_calls), (native, numpy_calls)
    assert same_outcome(native, expected), (native, expected)
    if native[0][0] == "value":
        assert type(native[0][1]) is float


# ---- the analyses: native, numpy calls and the baseline -------------------------------------------

def baseline_without_assertions():
    """The baseline compiled as `python -O` would: its asserts left out."""
    module = types.ModuleType("baseline_without_assertions")
    module.__file__ = baseline.__file__
    with open(baseline.__file__) as f:
        exec(compile(f.read(), baseline.__file__, "exec", optimize=1), vars(module))
    return module


BASELINE_WITHOUT_ASSERTIONS = baseline_without_assertions()

ERROR_KINDS = ["noise", "noise", "zero", "constant", "same as signal", "any"]


@st.composite
def layer_pairs(draw, dividing):
    """(sig, err, n_c): a layer of n_c channels of `per` rows (1-D, or 2-D
    with a few columns), and an error for it; with `dividing` False the length
    need not be a multiple of n_c, nor the error as long as the signal."""
    n_c = draw(st.integers(1, 12))
    per = draw(st.integers(4100, 9000)) if draw(st.integers(0, 24)) == 0 else draw(st.integers(0, 40))
    if n_c * per > 20000:
        n_c = 2
    length = n_c * per
    if not dividing:
        length += draw(st.integers(-min(length, n_c), n_c))
    columns = draw(st.sampled_from([(), (), (1,), (3,)]))
    sig = draw(float32_values((length,) + columns))
    err_length = length if dividing else max(0, length + draw(st.integers(-3, 3)))
    kind = draw(st.sampled_from(ERROR_KINDS))
    if kind == "any" or err_length != length:
        err = draw(float32_values((err_length,) + columns))
    elif kind == "noise":
        err = (sig * np.float32(10.0 ** draw(st.integers(-7, 0)))).astype(np.float32)[::-1].copy()
    elif kind == "zero":
        err = np.zeros_like(sig)
    elif kind == "constant":
        err = np.full_like(sig, draw(st.floats(width=32, allow_nan=False)))
    else:
        err = sig.copy()
    layout = draw(st.sampled_from(["C", "C", "F", "offset slice", "reversed", "strided"]))
    return with_layout(sig, layout), with_layout(err, layout), n_c


def three_ways(snr, call, assertions=True):
    """call(module, cache) for the native path, the numpy-call path and the
    baseline (as compiled for the assertion mode)."""
    def run(module):
        cache = {}
        return outcome(lambda: call(module, cache)), contents(cache)

    native, numpy_calls = both_paths(snr, lambda: run(snr))
    expected = run(baseline if assertions else BASELINE_WITHOUT_ASSERTIONS)
    note_kind(native[0])
    for other in (numpy_calls, expected):
        assert same_outcome(native[0], other[0]), (native[0], other[0])
        assert same_entries(native[1], other[1])
    return native[0]


@fuzz_settings(300)
@given(layer=layer_pairs(dividing=True))
def test_layer_records_agree_with_the_baseline(snr, layer):
    sig, err, _ = layer
    result = three_ways(snr, lambda m, cache: m.cal_snr_parameters(sig, err, cache, ("s",), ("e",)))
    if result[0][0] == "value":
        assert len(result[0][1]) == 10 and all(type(x) is float for x in result[0][1])


@fuzz_settings(300)
@given(layer=layer_pairs(dividing=True), n_c_offset=st.sampled_from([0, 0, 0, 1, -1]),
       negative=st.booleans())
def test_per_channel_records_agree_with_the_baseline(snr, layer, n_c_offset, negative):
    sig, err, n_c = layer
    n_c = n_c + n_c_offset
    if negative:
        n_c = -n_c
    three_ways(snr, lambda m, cache: m.cal_snr_parameters_per_channel(sig, err, cache, ("s",), ("e",), n_c))


@fuzz_settings(200)
@given(layer=layer_pairs(dividing=False), n_c=st.integers(-3, 14))
def test_per_channel_records_without_assertions_agree_with_the_baseline(snr, set_optimize_flag, layer, n_c):
    """With assertions off neither the divisibility nor equal lengths are
    checked: trailing items belong to no channel and short errors give short
    (or empty) error blocks."""
    sig, err, _ = layer
    set_optimize_flag(1)
    three_ways(snr, lambda m, cache: m.cal_snr_parameters_per_channel(sig, err, cache, ("s",), ("e",), n_c),
               assertions=False)


@st.composite
def channel_indices(draw, sig):
    """One subscript per channel: consecutive blocks, interleaved slices,
    columns of a 2-D layer, index arrays or masks, repeated entries."""
    length = len(sig)
    form = draw(st.sampled_from(["blocks", "interleaved", "columns", "index arrays", "masks", "repeated"]))
    n_c = draw(st.sampled_from([c for c in range(1, 9) if length % c == 0] or [1]))
    per = length // n_c
    if form == "blocks":
        return [slice(c * per, (c + 1) * per) for c in range(n_c)]
    if form == "interleaved":
        return [slice(c, None, n_c) for c in range(n_c)]
    if form == "columns" and sig.ndim == 2:
        return [(slice(None), c) for c in range(sig.shape[1])]
    if form == "index arrays":
        return [np.arange(c, length, n_c) for c in range(n_c)]
    if form == "masks":
        return [np.arange(length) % n_c == c for c in range(n_c)]
    return [slice(0, per)] * n_c


@fuzz_settings(300)
@given(data=st.data(), layer=layer_pairs(dividing=True), assertions=st.booleans())
def test_per_channel_by_index_records_agree_with_the_baseline(snr, set_optimize_flag, data, layer, assertions):
    sig, err, _ = layer
    assume(sig.ndim >= 1)
    ch_idx = data.draw(channel_indices(sig))
    set_optimize_flag(0 if assertions else 1)
    three_ways(snr, lambda m, cache: m.cal_snr_parameters_per_channel_v2(sig, err, cache, ("s",), ("e",), ch_idx),
               assertions)
