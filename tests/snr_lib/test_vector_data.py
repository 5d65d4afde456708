"""get_vector_stats (statistics with a caller-owned cache) and load_txt."""

import types
import warnings

import numpy as np
import pandas as pd
import pytest

import baseline as reference
from conftest import f32, same_bits

EPS = 9.999999682655225e-21
DEGENERATE = (0.0, 0.0, EPS)


def vec(*values, dtype=np.float32):
    return np.array(values, dtype=dtype)


# ---- results and the cache ----------------------------------------------------

def test_statistics_of_a_vector_are_stored_under_its_key(snr):
    cache = {}
    result = snr.get_vector_stats(vec(1, 2, 3), cache, "k")
    assert same_bits(result, (0.6666666865348816, 2.0, 4.666666507720947))
    assert cache == {"k": result} and cache["k"] is result


@pytest.mark.parametrize("stored", [
    (1.0, 2.0, 3.0),
    "not a triple at all",
    [0.5],
])
def test_a_hit_returns_the_stored_object_and_touches_nothing_else(snr, stored):
    cache = {"k": stored}
    del snr.np  # neither numpy nor the vector is looked at on a hit
    assert snr.get_vector_stats(vec(9, 9), cache, "k") is stored
    assert snr.get_vector_stats([1.0, "list, not an array"], cache, "k") is stored
    assert snr.get_vector_stats(vec(1, dtype=np.float64), cache, "k") is stored
    assert cache == {"k": stored}


@pytest.mark.parametrize("values, expected", [
    ((), DEGENERATE),
    ((0.0, 0.0, -0.0), DEGENERATE),
    ((1e-21, -1e-21), DEGENERATE),  # the magnitudes sum below EPSILON
    ((1e-20,), (0.0, f32(1e-20), f32(f32(1e-20) ** 2))),  # exactly EPSILON is not below it
    ((np.nan, 1.0), (np.nan, np.nan, np.nan)),  # NaN is never below EPSILON
    ((5.0, 5.0, 5.0, 5.0), (0.0, 5.0, 25.0)),
    ((1e20, -1e20), (np.inf, 0.0, np.inf)),  # squares overflow float32
])
def test_degenerate_and_special_vectors(snr, values, expected):
    cache = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = snr.get_vector_stats(vec(*values), cache, 1)
    assert same_bits(result, tuple(float(x) for x in expected))
    assert cache[1] is result


def test_items_are_builtin_floats_holding_float32_values(snr):
    rng = np.random.default_rng(5)
    for size in (1, 2, 7, 100, 1000):
        result = snr.get_vector_stats(rng.standard_normal(size).astype(np.float32), {}, size)
        assert type(result) is tuple and all(type(x) is float for x in result)
        assert all(f32(x) == x for x in result)


@pytest.mark.parametrize("layout", ["1-D", "2-D", "fortran", "strided", "reversed"])
def test_agrees_with_numpy_calls_bit_for_bit(snr, layout):
    rng = np.random.default_rng(abs(hash(layout)) % 2 ** 32)
    for size in (1, 3, 8, 9, 127, 128, 129, 1000, 8193, 20000):
        base = (rng.standard_normal(size * 2) * rng.uniform(1e-3, 1e3)).astype(np.float32)
        vector = {
            "1-D": base[:size],
            "2-D": base[: size // 2 * 2].reshape(-1, 2) if size > 1 else base[:1],
            "fortran": np.asfortranarray(base[: size // 2 * 2].reshape(-1, 2)) if size > 1 else base[:1],
            "strided": base[::2],
            "reversed": base[size - 1::-1],
        }[layout]
        assert same_bits(snr.get_vector_stats(vector, {}, 0), reference.get_vector_stats(vector, {}, 0))


# ---- the numpy calls ------------------------------------------------------------

class RecordingNumpy:
    """Stands in for numpy: records each attribute fetched and each call."""

    def __init__(self):
        self.log = []

    def __getattr__(self, name):
        real = getattr(np, name)
        self.log.append(("get", name))
        if not callable(real) or isinstance(real, type):
            return real

        def call(*args, **kwargs):
            self.log.append(("call", name, len(args), tuple(kwargs)))
            return real(*args, **kwargs)

        return call


def test_a_miss_makes_six_numpy_calls_in_order(snr):
    snr.np = recorder = RecordingNumpy()
    snr.get_vector_stats(vec(1, 2, 3), {}, "k")
    assert recorder.log == [
        ("get", "float32"),
        ("get", "sum"), ("get", "abs"), ("call", "abs", 1, ()), ("call", "sum", 1, ()),
        ("get", "mean"), ("call", "mean", 1, ()),
        ("get", "mean"), ("get", "square"), ("call", "square", 1, ()), ("call", "mean", 1, ()),
        ("get", "var"), ("call", "var", 1, ()),
    ]


def test_a_degenerate_vector_stops_after_abs_and_sum(snr, set_optimize_flag):
    set_optimize_flag(1)  # no assertion: only the statistics' own lookups
    snr.np = recorder = RecordingNumpy()
    assert snr.get_vector_stats(vec(0, 0), {}, "k") == DEGENERATE
    assert [entry[1] for entry in recorder.log] == ["sum", "abs", "abs", "sum"]


class Sum:
    """A stand-in for what np.sum returns: records how it is compared."""

    def __init__(self, below):
        self.below = below
        self.compared_with = []

    def __lt__(self, other):
        self.compared_with.append(other)
        return self.below


class Sized:
    def __init__(self, length):
        self.length = length
        self.dtype = np.float32

    def __len__(self):
        self.length_taken = True
        return self.length


@pytest.mark.parametrize("below, length, degenerate, length_taken", [
    (True, 5, True, False),  # the length is not asked for when the sum is below
    (False, 0, True, True),
    (False, 5, False, True),
])
def test_degenerate_test_compares_the_sum_with_epsilon_then_the_length(snr, below, length, degenerate,
                                                                       length_taken):
    total = Sum(below)
    snr.np = types.SimpleNamespace(float32=np.float32, abs=lambda v: v, sum=lambda v: total,
                                   mean=lambda v: 2.0, square=lambda v: v, var=lambda v: 1.0)
    vector = Sized(length)
    result = snr.get_vector_stats(vector, {}, "k")
    assert total.compared_with == [EPS] and type(total.compared_with[0]) is float
    assert result == (DEGENERATE if degenerate else (1.0, 2.0, 2.0))
    assert getattr(vector, "length_taken", False) is length_taken


@pytest.mark.parametrize("value, expected", [
    (0.1, f32(0.1)),  # numpy's float64 answers are rounded to float32
    (1e300, np.inf),
    (-1e300, -np.inf),
    (7, 7.0),
    (np.float64(np.nan), np.nan),
])
def test_each_figure_is_rounded_to_float32(snr, value, expected):
    snr.np = types.SimpleNamespace(float32=np.float32, abs=np.abs, sum=np.sum,
                                   mean=lambda v: value, square=np.square, var=lambda v: value)
    result = snr.get_vector_stats(vec(1, 2), {}, "k")
    assert same_bits(result, (float(expected),) * 3)


def test_figures_that_are_not_real_numbers_fail_and_store_nothing(snr):
    snr.np = types.SimpleNamespace(float32=np.float32, abs=np.abs, sum=np.sum,
                                   mean=lambda v: "two", square=np.square, var=np.var)
    cache = {}
    with pytest.raises(TypeError):
        snr.get_vector_stats(vec(1, 2), cache, "k")
    assert cache == {}


# ---- assertions and unusual vectors -----------------------------------------------

@pytest.mark.parametrize("vector, error", [
    (vec(1, 2, dtype=np.float64), AssertionError),
    (np.array([1, 2]), AssertionError),
    ([1.0, 2.0], AttributeError),
])
def test_dtype_assertion(snr, assertion_mode, vector, error):
    cache = {}
    if assertion_mode:
        with pytest.raises(error) as caught:
            snr.get_vector_stats(vector, cache, "k")
        assert caught.value.args == () or error is AttributeError
        assert cache == {}
    else:
        assert snr.get_vector_stats(vector, cache, "k") == (0.25, 1.5, 2.5)


def test_without_assertions_float64_figures_are_rounded(snr, set_optimize_flag):
    set_optimize_flag(1)
    result = snr.get_vector_stats(vec(0.1, 0.3, dtype=np.float64), {}, "k")
    assert same_bits(result, (f32(np.var([0.1, 0.3])), f32(0.2), f32(np.mean(np.square([0.1, 0.3])))))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert snr.get_vector_stats(vec(1e200, dtype=np.float64), {}, "k") == (0.0, np.inf, np.inf)


@pytest.mark.parametrize("scalar", [np.float32(5.0), np.array(5.0, dtype=np.float32)])
def test_a_scalar_has_no_length(snr, scalar):
    with pytest.raises(TypeError):
        snr.get_vector_stats(scalar, {}, "k")
    zero = type(scalar)(0.0) if isinstance(scalar, np.floating) else np.array(0.0, dtype=np.float32)
    assert snr.get_vector_stats(zero, {}, "k") == DEGENERATE


# ---- cache protocols -------------------------------------------------------------

class LoggingCache:
    """A cache through its own membership, lookup and assignment."""

    def __init__(self, present):
        self.present = present
        self.log = []

    def __contains__(self, key):
        self.log.append(("in", key))
        return self.present

    def __getitem__(self, key):
        self.log.append(("get", key))
        return "stored"

    def __setitem__(self, key, value):
        self.log.append(("set", key, value))


@pytest.mark.parametrize("present, expected_log", [
    (True, [("in", "k"), ("get", "k")]),
    (False, [("in", "k"), ("set", "k", (0.0, 1.0, 1.0))]),
])
def test_any_object_with_in_getitem_and_setitem_serves_as_cache(snr, present, expected_log):
    cache = LoggingCache(present)
    snr.get_vector_stats(vec(1, 1), cache, "k")
    assert cache.log == expected_log


@pytest.mark.parametrize("cache, key, error", [
    ({}, ["unhashable"], TypeError),
    (types.MappingProxyType({}), "k", TypeError),  # read-only: the store fails
    (object(), "k", TypeError),  # no membership test
])
def test_cache_failures_propagate(snr, cache, key, error):
    with pytest.raises(error):
        snr.get_vector_stats(vec(1, 2), cache, key)


def test_lookup_failure_propagates(snr):
    class Broken(dict):
        def __getitem__(self, key):
            raise KeyError("broken")

    with pytest.raises(KeyError, match="broken"):
        snr.get_vector_stats(vec(1), Broken(k=1), "k")


def test_numpy_warnings_and_errors_pass_through(snr):
    huge = vec(3e38, 3e38)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snr.get_vector_stats(huge, {}, "k")
    assert caught and all(w.category is RuntimeWarning for w in caught)
    with np.errstate(all="raise"), pytest.raises(FloatingPointError):
        snr.get_vector_stats(huge, {}, "k")


# ---- load_txt ---------------------------------------------------------------------

@pytest.fixture
def write(tmp_path):
    def write_file(text):
        path = tmp_path / "vector.txt"
        path.write_text(text)
        return path

    return write_file


@pytest.mark.parametrize("text, expected", [
    ("1.5\n2\n-0.25\n", [1.5, 2.0, -0.25]),
    ("4\n", [4.0]),
    ("0.1\n", [f32(0.1)]),
    ("1\n\n2\n", [1.0, 2.0]),  # blank lines are skipped
    ("1\nNaN\n", [1.0, np.nan]),
    ("", []),  # with the column named, an empty file is an empty table
    ("1,5\n2,6\n", [5.0, 6.0]),  # pandas takes the surplus first field as the row label
])
def test_load_txt_reads_one_float32_per_line(snr, write, text, expected):
    result = snr.load_txt(str(write(text)))
    assert type(result) is np.ndarray and result.dtype == np.float32 and result.ndim == 1
    np.testing.assert_array_equal(result, np.array(expected, dtype=np.float32))


def test_load_txt_accepts_paths_open_files_and_keywords(snr, write):
    path = write("1\n2\n")
    expected = vec(1, 2)
    np.testing.assert_array_equal(snr.load_txt(path), expected)
    np.testing.assert_array_equal(snr.load_txt(filename=str(path)), expected)
    with open(path) as handle:
        np.testing.assert_array_equal(snr.load_txt(handle), expected)


@pytest.mark.parametrize("text, error", [
    ("value\n1\n", ValueError),  # the first line is data, not a header
    ('"1\n', pd.errors.ParserError),
    ("1\n2,3,4\n", pd.errors.ParserError),
])
def test_load_txt_failures_propagate(snr, write, text, error):
    with pytest.raises(error):
        snr.load_txt(str(write(text)))


def test_load_txt_missing_file(snr, tmp_path):
    with pytest.raises(FileNotFoundError):
        snr.load_txt(str(tmp_path / "absent.txt"))


def test_load_txt_goes_through_pd_and_np_of_the_namespace(snr, write):
    calls = []

    class Pandas:
        @staticmethod
        def read_csv(*args, **kwargs):
            calls.append(("read_csv", args, kwargs))
            return {"fx": [1, 2]}

    class Numpy:
        float32 = "the float32 type"

        @staticmethod
        def array(*args, **kwargs):
            calls.append(("array", args, kwargs))
            return "array"

    snr.pd, snr.np = Pandas(), Numpy()
    assert snr.load_txt("file name") == "array"
    assert calls == [("read_csv", ("file name",), {"names": ["fx"]}),
                     ("array", ([1, 2],), {"dtype": "the float32 type"})]
    del snr.pd
    with pytest.raises(NameError, match="^name 'pd' is not defined$"):
        snr.load_txt("file name")
