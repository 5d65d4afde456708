"""cal_snr_parameters and its two per-channel forms: the record, the cache,
the calls through the module namespace and the cutting into channels."""

import builtins
import math
import types
import warnings

import numpy as np
import pytest

import baseline as reference
from conftest import Real, f32, same_bits, traceback_names

INF = math.inf
EPS = 9.999999682655225e-21  # float32 1e-20, widened
DEGENERATE = (0.0, 0.0, EPS)
METRICS = ("cal_snr", "cal_emnr", "cal_smnr")
CALLEES = ("get_vector_stats",) + METRICS

# sig [1, 3] against err [0.5, -0.5], measured afresh.
WORKED = (6.020599842071533, -20.0, 12.041199684143066, 5.0, 0.25, 1.0, 0.25, 2.0, 0.0,
          13.010299682617188)
# Signal triple (9.0, 3.0, 10.0) and error triple (1.0, 0.0, 1.0) taken from the cache.
CACHED = (0.0, -20.0, 9.542425155639648, 10.0, 1.0, 9.0, 1.0, 3.0, 0.0, 10.0)


def vec(*values):
    return np.array(values, dtype=np.float32)


def worked_inputs():
    return vec(1, 3), vec(0.5, -0.5)


def cached_triples():
    return {"s": (9.0, 3.0, 10.0), "e": (1.0, 0.0, 1.0)}


def is_nan_record(values):
    return len(values) == 10 and all(x is np.nan for x in values)


class CallLog:
    """Rebinds module functions to wrappers that record (name, args, kwargs)
    and then call the original, or the stand-in given for that name."""

    def __init__(self, module, names, stand_ins=None):
        self.calls = []
        for name in names:
            target = (stand_ins or {}).get(name, getattr(module, name))
            setattr(module, name, self._wrap(name, target))

    def _wrap(self, name, target):
        def wrapper(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return target(*args, **kwargs)
        return wrapper

    @property
    def names(self):
        return [name for name, _, _ in self.calls]


def stub_layers(module, answer=("r",)):
    """Replaces cal_snr_parameters with a stub answering `answer`; returns its
    list of (args, kwargs)."""
    calls = []

    def stub(*args, **kwargs):
        calls.append((args, kwargs))
        return answer

    module.cal_snr_parameters = stub
    return calls


class Recorder:
    """A sized object that logs each subscript it gets and answers with it."""

    def __init__(self, name, length, log):
        self.name, self.length, self.log = name, length, log

    def __len__(self):
        return self.length

    def __getitem__(self, key):
        self.log.append((self.name, key))
        return key


class Unmeasurable:
    """Fails if anything asks for its length."""

    def __len__(self):
        raise RuntimeError("length taken")


class SubscriptOnly:
    """An array's subscription without a length."""

    def __init__(self, array):
        self.array = array

    def __getitem__(self, key):
        return self.array[key]


class SizedOnly:
    def __len__(self):
        return 6


FORMS = ["count", "index list"]


def run_channels(module, form, sig, err, cache, sig_key, err_key, n_c):
    """Runs a per-channel form on n_c consecutive blocks of equal length: with
    the channel count, or with the blocks' slices as the channel index list."""
    if form == "count":
        return module.cal_snr_parameters_per_channel(sig, err, cache, sig_key, err_key, n_c)
    step = len(sig) // n_c
    ch_idx = [slice(i * step, (i + 1) * step) for i in range(n_c)]
    return module.cal_snr_parameters_per_channel_v2(sig, err, cache, sig_key, err_key, ch_idx)


def three_then_fail():
    yield 9.0
    yield 3.0
    yield 10.0
    raise KeyError("a fourth item was asked for")


# Random layers, channel index lists and keys, for the comparison with the reference.

def random_values(rng, shape):
    """A float32 array: zeros, constants, tiny, huge, small integers, specials or noise."""
    kind = rng.integers(8)
    if kind == 0:
        values = np.zeros(shape)
    elif kind == 1:
        values = np.full(shape, rng.choice([1.0, -3.5, 1e-3, 7e5, 1e-20]))
    elif kind == 2:
        values = rng.standard_normal(shape) * 1e-22  # below EPSILON in sum, mostly
    elif kind == 3:
        values = rng.standard_normal(shape) * 10.0 ** rng.uniform(18, 38)  # squares overflow
    elif kind == 4:
        values = rng.integers(-3, 4, shape)
    elif kind == 5:
        values = rng.standard_normal(shape)
        flat = values.reshape(-1)
        if flat.size:
            flat[rng.integers(flat.size)] = rng.choice([0.0, np.nan, np.inf, -np.inf, 3e38])
    else:
        values = rng.standard_normal(shape) * 10.0 ** rng.uniform(-4, 4) + rng.choice([0.0, 5.0])
    return np.asarray(values, dtype=np.float32)


def random_entry(rng, shape):
    """A subscript valid for an array of this shape (only slices for an empty one)."""
    n = shape[0]
    choice = 0 if n == 0 else rng.integers(5 if len(shape) == 1 else 9)
    if choice == 0:
        return slice(int(rng.integers(-n - 1, n + 2)), int(rng.integers(-n - 1, n + 2)),
                     [None, 1, 2, -1][rng.integers(4)])
    if choice == 1:
        return rng.integers(-n, n, rng.integers(0, 5))
    if choice == 2:
        return rng.random(n) < 0.5
    if choice == 3:
        return [int(i) for i in rng.integers(-n, n, rng.integers(1, 4))]
    if choice == 4:
        return slice(None)
    m = shape[1]
    if choice == 5:
        return (slice(None), int(rng.integers(-m, m)))
    if choice == 6:
        return int(rng.integers(-n, n))
    if choice == 7:
        return (rng.integers(0, n, 2), slice(int(rng.integers(0, m + 1)), None))
    return (Ellipsis, int(rng.integers(0, m)))


LAYER_KEYS = ["a", "b", ("L", 0), ("L", 1), (0,), 3]
CHANNEL_KEYS = [("L",), ("M", "s"), ("M", "e"), ()]


def random_call(rng):
    """One call as (name, args) with fresh random inputs."""
    form = rng.integers(3)
    if form == 0:
        shapes = [(int(rng.integers(0, 18)),) if rng.random() < 0.8 else
                  (int(rng.integers(0, 5)), int(rng.integers(0, 4))) for _ in range(2)]
        keys = [LAYER_KEYS[i] for i in rng.integers(len(LAYER_KEYS), size=2)]
        return "cal_snr_parameters", (random_values(rng, shapes[0]), random_values(rng, shapes[1]), *keys)
    n_c = int(rng.integers(1, 6))
    shape = (n_c * int(rng.integers(0, 6)),) + ((int(rng.integers(1, 4)),) if rng.random() < 0.4 else ())
    keys = [CHANNEL_KEYS[i] for i in rng.integers(len(CHANNEL_KEYS), size=2)]
    sig, err = random_values(rng, shape), random_values(rng, shape)
    if form == 1:
        return "cal_snr_parameters_per_channel", (sig, err, *keys, n_c)
    ch_idx = [random_entry(rng, shape) for _ in range(n_c)]
    return "cal_snr_parameters_per_channel_v2", (sig, err, *keys, ch_idx if rng.random() < 0.7 else tuple(ch_idx))


def caught_run(function, args, cache):
    """Calls function(sig, err, cache, ...); returns its result and the warnings it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = function(args[0], args[1], cache, *args[2:])
    return result, [(w.category, str(w.message)) for w in caught]


# ---- cal_snr_parameters: the record and the cache ------------------------------------

def test_statistics_from_the_cache_are_used_whatever_the_vectors(snr):
    cache = cached_triples()
    stored = dict(cache)
    # float64 vectors would fail the statistics' dtype assertion if measured
    result = snr.cal_snr_parameters(np.arange(4.0), np.ones(4), cache, "s", "e")
    assert same_bits(result, CACHED)
    assert cache == stored and all(cache[k] is stored[k] for k in stored)


def test_statistics_are_measured_and_stored_under_the_keys(snr):
    cache = {}
    assert same_bits(snr.cal_snr_parameters(*worked_inputs(), cache, "s", "e"), WORKED)
    assert list(cache) == ["s", "e"]
    assert same_bits(cache["s"], (1.0, 2.0, 5.0)) and same_bits(cache["e"], (0.25, 0.0, 0.25))
    # the record itself is never stored: a second call adds nothing
    assert same_bits(snr.cal_snr_parameters(*worked_inputs(), cache, "s", "e"), WORKED)
    assert list(cache) == ["s", "e"]


def test_equal_keys_give_the_error_the_signal_statistics(snr):
    cache = {}
    result = snr.cal_snr_parameters(vec(1, 3), vec(7, -2, 9), cache, ("k",), ("k",))
    assert same_bits(result, (0.0, 6.020599842071533, 6.020599842071533, 5.0, 5.0, 1.0, 1.0, 2.0, 2.0, 0.0))
    assert list(cache) == [("k",)]


def test_spreads_are_float32_arithmetic(snr):
    # 10000.5 * 10000.5 rounds to 100010000.0 in float32: spread 0, not 0.25
    log = CallLog(snr, ["cal_snr"])
    cache = {"s": (0.25, 10000.5, 100010000.0), "e": (0.0, 0.5, 1.25)}
    result = snr.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")
    assert log.calls[0][1] == (0.0, 1.0)
    assert same_bits(result[0], 0.0)


def test_negative_spreads_reach_the_ratio_metrics_as_they_are(snr):
    log = CallLog(snr, METRICS)
    cache = {"s": (0.0, 2.0, 3.0), "e": (0.0, 1.0, 0.5)}  # spreads 3 - 4 and 0.5 - 1
    with np.errstate(all="ignore"):
        result = snr.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")
    assert [args for _, args, _ in log.calls] == [(-1.0, -0.5), (3.0, 0.5), (-0.5, 1.0), (-0.5, 2.0)]
    assert same_bits(result[:3], (3.0102999210357666, math.nan, math.nan))


def test_statistics_are_rounded_to_float32_in_the_record(snr):
    cache = {"s": (0.1, 0.5, 0.3), "e": (1e39, Real(-2.0 ** -3), 2 ** 200)}
    with np.errstate(all="ignore"):
        result = snr.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")
    assert same_bits(result[3:9], (f32(0.3), INF, f32(0.1), INF, 0.5, -0.125))


def test_record_is_a_new_tuple_of_builtin_floats(snr):
    cache = {"s": (np.float32(9), 3, np.float64(10.0)), "e": (True, 0, Real(1.0))}
    first = snr.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")
    second = snr.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")
    assert type(first) is tuple and first is not second
    assert same_bits(first, CACHED) and same_bits(second, CACHED)
    measured = snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e")
    assert all(type(x) is float for x in first + measured)


# ---- cal_snr_parameters: empty vectors -------------------------------------------------

@pytest.mark.parametrize("sig, err", [
    (vec(), vec()),
    ([], ()),
    (np.zeros((0, 3), np.float32), vec()),
])
def test_two_empty_vectors_give_ten_nan_without_statistics(snr, sig, err):
    del snr.get_vector_stats
    cache = {"s": (1.0, 2.0, 3.0)}
    result = snr.cal_snr_parameters(sig, err, cache, "s", "e")
    assert type(result) is tuple and is_nan_record(result)
    assert cache == {"s": (1.0, 2.0, 3.0)}


def test_the_nan_of_an_empty_record_is_the_namespace_np_nan(snr):
    marker = float("nan")
    snr.np = types.SimpleNamespace(nan=marker)
    result = snr.cal_snr_parameters(vec(), vec(), {}, "s", "e")
    assert len(result) == 10 and all(x is marker for x in result)
    del snr.np
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        snr.cal_snr_parameters(vec(), vec(), {}, "s", "e")


@pytest.mark.parametrize("sig, err, empty_key", [
    (vec(), vec(1, 2), "s"),
    (vec(1, 2), vec(), "e"),
])
def test_one_empty_vector_takes_the_ordinary_path(snr, sig, err, empty_key):
    cache = {}
    result = snr.cal_snr_parameters(sig, err, cache, "s", "e")
    assert list(cache) == ["s", "e"] and same_bits(cache[empty_key], DEGENERATE)
    assert same_bits(result, reference.cal_snr_parameters(sig, err, {}, "s", "e"))
    assert not any(math.isnan(x) for x in result)


def test_length_of_err_is_asked_only_when_sig_is_empty(snr, set_optimize_flag):
    set_optimize_flag(0)

    class NoLength:
        pass

    result = snr.cal_snr_parameters(vec(1, 3), NoLength(), {"e": (0.25, 0.0, 0.25)}, "s", "e")
    assert same_bits(result, WORKED)
    # not cached: the failure is the second statistics call's, after the first stored its triple
    cache = {}
    with pytest.raises(AttributeError, match="dtype") as caught:
        snr.cal_snr_parameters(vec(1, 3), NoLength(), cache, "s", "e")
    assert traceback_names(caught.value)[-2:] == ["calvora.snr_lib.cal_snr_parameters",
                                                 "calvora.snr_lib.get_vector_stats"]
    assert list(cache) == ["s"]
    with pytest.raises(TypeError, match="has no len"):
        snr.cal_snr_parameters(vec(), NoLength(), {"e": (0.25, 0.0, 0.25)}, "s", "e")
    with pytest.raises(TypeError, match="has no len"):
        snr.cal_snr_parameters(NoLength(), vec(1), cached_triples(), "s", "e")


# ---- cal_snr_parameters: unpacking the statistics --------------------------------------

@pytest.mark.parametrize("make", [
    lambda: [9.0, 3.0, 10.0],
    lambda: iter([9.0, 3.0, 10.0]),
    lambda: (x for x in (9.0, 3.0, 10.0)),
    lambda: (9, 3, 10),
    lambda: (np.float64(9.0), np.float32(3.0), Real(10.0)),
], ids=["list", "iterator", "generator", "ints", "real numbers"])
def test_statistics_can_be_any_iterable_of_three_real_numbers(snr, make):
    cache = cached_triples()
    cache["s"] = make()
    assert same_bits(snr.cal_snr_parameters(vec(1), vec(1), cache, "s", "e"), CACHED)


@pytest.mark.parametrize("make, error, message", [
    (lambda: (1.0, 2.0), ValueError, "need more than 2 values to unpack"),
    (lambda: [1.0], ValueError, "need more than 1 value to unpack"),
    (lambda: (), ValueError, "need more than 0 values to unpack"),
    (lambda: (1.0, 2.0, 3.0, 4.0), ValueError, r"too many values to unpack \(expected 3\)"),
    (lambda: iter([1.0, 2.0]), ValueError, "need more than 2 values to unpack"),
    (lambda: (x for x in [1.0]), ValueError, "need more than 1 value to unpack"),
    (lambda: (x for x in [1.0, 2.0, 3.0, 4.0]), ValueError, r"too many values to unpack \(expected 3\)"),
    (three_then_fail, KeyError, "a fourth item"),
    (lambda: 7, TypeError, None),
    (lambda: None, TypeError, None),
    (lambda: (1.0, "2.0", 3.0), TypeError, None),
    (lambda: (1.0, 2.0, None), TypeError, None),
])
@pytest.mark.parametrize("key", ["s", "e"])
def test_statistics_that_are_not_three_real_numbers(snr, make, error, message, key):
    cache = cached_triples()
    cache[key] = make()
    log = CallLog(snr, METRICS)
    with pytest.raises(error, match=None if message is None else f"^'?{message}") as caught:
        snr.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")
    assert "calvora.snr_lib.cal_snr_parameters" in traceback_names(caught.value)
    assert log.calls == []


# ---- cal_snr_parameters: calls through the module namespace ------------------------------

def test_calls_go_by_name_in_order_with_positional_arguments(snr):
    log = CallLog(snr, CALLEES)
    (sig, err), cache, sig_key, err_key = worked_inputs(), {}, ("sig",), ("err",)
    assert same_bits(snr.cal_snr_parameters(sig, err, cache, sig_key, err_key), WORKED)
    assert log.names == ["get_vector_stats", "get_vector_stats", "cal_snr", "cal_snr", "cal_emnr", "cal_smnr"]
    assert all(kwargs == {} for _, _, kwargs in log.calls)
    (_, first, _), (_, second, _) = log.calls[:2]
    assert len(first) == len(second) == 3
    assert first[0] is sig and first[1] is cache and first[2] is sig_key
    assert second[0] is err and second[1] is cache and second[2] is err_key
    metric_args = [args for _, args, _ in log.calls[2:]]
    # the spreads 5 - 2*2 and 0.25 - 0, the means of squares, then the means
    assert metric_args == [(1.0, 0.25), (5.0, 0.25), (0.25, 0.0), (0.25, 2.0)]
    assert all(type(x) is float for args in metric_args for x in args)


@pytest.mark.parametrize("name, positions", [("cal_snr", (0, 9)), ("cal_emnr", (1,)), ("cal_smnr", (2,))])
@pytest.mark.parametrize("answer, expected", [
    (0.1, 0.10000000149011612),
    (3, 3.0),
    (np.float64(1e300), INF),
    (Real(-2.5), -2.5),
    (np.float32(np.nan), math.nan),
])
def test_metric_results_are_rounded_to_float32(snr, name, positions, answer, expected):
    setattr(snr, name, lambda *args: answer)
    result = snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e")
    assert all(type(x) is float for x in result)
    for position in range(10):
        assert same_bits(result[position], expected if position in positions else WORKED[position])


@pytest.mark.parametrize("name, called_before", [
    ("cal_snr", []),
    ("cal_emnr", ["cal_snr", "cal_snr"]),
    ("cal_smnr", ["cal_snr", "cal_snr", "cal_emnr"]),
])
def test_a_metric_result_that_is_not_a_real_number_stops_the_call(snr, name, called_before):
    log = CallLog(snr, METRICS, stand_ins={name: lambda *args: "12.5"})
    with pytest.raises(TypeError):
        snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e")
    assert log.names == called_before + [name]


@pytest.mark.parametrize("name, stand_in, expected", [
    ("get_vector_stats", lambda sig, cache, key: (0.0, 1.0, 2.0),
     (0.0, 0.0, 0.0, 2.0, 2.0, 0.0, 0.0, 1.0, 1.0, 0.0)),
    ("cal_snr", lambda a, b: 42.0, (42.0,) + WORKED[1:9] + (42.0,)),
])
def test_a_rebound_function_serves_from_the_next_call_on(snr, name, stand_in, expected):
    original = getattr(snr, name)
    assert same_bits(snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e"), WORKED)
    setattr(snr, name, stand_in)
    assert same_bits(snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e"), expected)
    setattr(snr, name, original)
    assert same_bits(snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e"), WORKED)


@pytest.mark.parametrize("name", ["get_vector_stats", "cal_snr"])
def test_each_call_looks_its_name_up_afresh(snr, name):
    # the first call rebinds the name; the second call of the same name must see that
    seen = []
    original = getattr(snr, name)

    def second(*args):
        seen.append("second")
        return original(*args)

    def first(*args):
        seen.append("first")
        setattr(snr, name, second)
        return original(*args)

    setattr(snr, name, first)
    assert same_bits(snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e"), WORKED)
    assert seen == ["first", "second"]


@pytest.mark.parametrize("name", CALLEES)
def test_names_missing_from_the_module_are_taken_from_builtins(snr, monkeypatch, name):
    original = getattr(snr, name)
    delattr(snr, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e")
    monkeypatch.setattr(builtins, name, original, raising=False)
    assert same_bits(snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e"), WORKED)


# ---- per-channel forms: what both share -----------------------------------------------

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("answer", [(), ("x",), tuple(range(12))])
def test_rows_are_the_position_followed_by_the_layer_result_as_is(snr, form, answer):
    stub_layers(snr, answer)
    rows = run_channels(snr, form, vec(*range(6)), vec(*range(6)), {}, ("s",), ("e",), 3)
    assert rows == [(0,) + answer, (1,) + answer, (2,) + answer]
    assert all(type(row[0]) is int for row in rows)


@pytest.mark.parametrize("form", FORMS)
def test_a_layer_result_that_cannot_follow_the_position_fails_and_keeps_the_cache(snr, form):
    original = snr.cal_snr_parameters

    def list_after_the_first(sig, err, cache, sig_key, err_key):
        record = original(sig, err, cache, sig_key, err_key)
        return record if sig_key[-1] == 0 else list(record)

    snr.cal_snr_parameters = list_after_the_first
    cache = {}
    with pytest.raises(TypeError, match="concatenate"):
        run_channels(snr, form, vec(*range(6)), vec(*range(6)), cache, ("s",), ("e",), 3)
    assert list(cache) == [("s", 0), ("e", 0), ("s", 1), ("e", 1)]


@pytest.mark.parametrize("form", FORMS)
def test_cal_snr_parameters_is_looked_up_for_every_channel(snr, form):
    def second(*args):
        return ("second",)

    def first(*args):
        snr.cal_snr_parameters = second
        return ("first",)

    snr.cal_snr_parameters = first
    rows = run_channels(snr, form, vec(*range(6)), vec(*range(6)), {}, ("s",), ("e",), 3)
    assert rows == [(0, "first"), (1, "second"), (2, "second")]


@pytest.mark.parametrize("form", FORMS)
def test_a_missing_cal_snr_parameters_fails_before_any_subscript(snr, monkeypatch, form):
    log = []
    del snr.cal_snr_parameters
    with pytest.raises(NameError, match="^name 'cal_snr_parameters' is not defined$"):
        run_channels(snr, form, Recorder("sig", 6, log), Recorder("err", 6, log), {}, ("s",), ("e",), 3)
    assert log == []
    monkeypatch.setattr(builtins, "cal_snr_parameters", lambda *args: ("builtin",), raising=False)
    rows = run_channels(snr, form, vec(*range(6)), vec(*range(6)), {}, ("s",), ("e",), 3)
    assert rows == [(0, "builtin"), (1, "builtin"), (2, "builtin")]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("sig_key, err_key", [("layer", ("e",)), (("s",), "layer")])
def test_a_key_that_takes_no_tuple_fails_after_the_first_subscripts(snr, form, sig_key, err_key):
    log = []
    calls = stub_layers(snr)
    with pytest.raises(TypeError, match="can only concatenate str"):
        run_channels(snr, form, Recorder("sig", 6, log), Recorder("err", 6, log), {}, sig_key, err_key, 3)
    assert log == [("sig", slice(0, 2)), ("err", slice(0, 2))]
    assert calls == []


@pytest.mark.parametrize("form, message", [
    ("count", "'{}' object is unsliceable"),
    ("index list", "'{}' object is not subscriptable"),
])
@pytest.mark.parametrize("make, type_name", [(lambda: set(range(6)), "set"), (SizedOnly, "SizedOnly")])
@pytest.mark.parametrize("position", ["sig", "err"])
def test_objects_without_subscription(snr, form, message, make, type_name, position):
    calls = stub_layers(snr)
    sig, err = vec(*range(6)), vec(*range(6))
    if position == "sig":
        sig = make()
    else:
        err = make()
    with pytest.raises(TypeError, match=f"^{message.format(type_name)}$"):
        run_channels(snr, form, sig, err, {}, ("s",), ("e",), 3)
    assert calls == []


LENGTH_CHECKS = [
    (10, 10, 3),  # not a multiple of the channel count
    (12, 9, 3),  # lengths differ
    (12, 16, 4),
]


@pytest.mark.parametrize("form, sig_length, err_length, n_c",
                         [(form,) + row for form in FORMS for row in LENGTH_CHECKS]
                         + [("count", 8, 8, -3)])  # the sign of the count does not matter
def test_length_checks_are_assertions(snr, assertion_mode, form, sig_length, err_length, n_c):
    calls = stub_layers(snr)
    sig, err = vec(*range(sig_length)), vec(*range(err_length))
    if assertion_mode:
        with pytest.raises(AssertionError) as caught:
            run_channels(snr, form, sig, err, {}, ("s",), ("e",), n_c)
        assert caught.value.args == () and calls == []
    else:
        rows = run_channels(snr, form, sig, err, {}, ("s",), ("e",), n_c)
        assert len(rows) == len(calls) == max(n_c, 0)


@pytest.mark.parametrize("form", FORMS)
def test_length_of_err_is_taken_only_by_the_assertions(snr, assertion_mode, form):
    sig, err = vec(1, 3, 2, 2), vec(0.5, -0.5, 0.0, 1.0)
    if assertion_mode:
        with pytest.raises(TypeError, match="has no len"):
            run_channels(snr, form, sig, SubscriptOnly(err), {}, ("s",), ("e",), 2)
    else:
        rows = run_channels(snr, form, sig, SubscriptOnly(err), {}, ("s",), ("e",), 2)
        assert same_bits(rows, run_channels(snr, form, sig, err, {}, ("s",), ("e",), 2))


@pytest.mark.parametrize("form", FORMS)
def test_a_signal_without_length_fails(snr, assertion_mode, form):
    calls = stub_layers(snr)
    sig = SubscriptOnly(vec(1, 2))
    with pytest.raises(TypeError, match="has no len"):
        if form == "count":
            snr.cal_snr_parameters_per_channel(sig, vec(1, 2), {}, (), (), 2)
        else:
            snr.cal_snr_parameters_per_channel_v2(sig, vec(1, 2), {}, (), (), [0, 1])
    assert calls == []


@pytest.mark.parametrize("form", FORMS)
def test_keywords_bind_like_positions(snr, form):
    sig, err = vec(1, 3, 2, 2), vec(0.5, -0.5, 0.0, 1.0)
    expected = run_channels(snr, form, sig, err, {}, ("s",), ("e",), 2)
    if form == "count":
        rows = snr.cal_snr_parameters_per_channel(n_c=2, err_key=("e",), sig_key=("s",), snr_cache={},
                                                  err=err, sig=sig)
    else:
        rows = snr.cal_snr_parameters_per_channel_v2(sig, err, {}, ("s",), err_key=("e",),
                                                     ch_idx=[slice(0, 2), slice(2, 4)])
    assert same_bits(rows, expected)
    assert same_bits(snr.cal_snr_parameters(err_key="e", sig_key="s", snr_cache={}, err=err, sig=sig),
                     snr.cal_snr_parameters(sig, err, {}, "s", "e"))


@pytest.mark.parametrize("call, chain", [
    (lambda s: s.cal_snr_parameters(vec(1), vec(1), {}, ([],), "e"),
     ["cal_snr_parameters", "get_vector_stats"]),
    (lambda s: s.cal_snr_parameters_per_channel(vec(1), vec(1), {}, ([],), ("e",), 1),
     ["cal_snr_parameters_per_channel", "cal_snr_parameters", "get_vector_stats"]),
    (lambda s: s.cal_snr_parameters_per_channel_v2(vec(1), vec(1), {}, ([],), ("e",), [slice(None)]),
     ["cal_snr_parameters_per_channel_v2", "cal_snr_parameters", "get_vector_stats"]),
], ids=["layer", "count", "index list"])
def test_failures_carry_an_entry_per_module_function(snr, call, chain):
    with pytest.raises(TypeError, match="unhashable") as caught:  # the key holds a list
        call(snr)
    assert traceback_names(caught.value)[-len(chain):] == ["calvora.snr_lib." + name for name in chain]


# ---- cal_snr_parameters_per_channel: channel count and blocks --------------------------

@pytest.mark.parametrize("length, n_c, assertions, bounds", [
    (12, 3, True, [(0, 4), (4, 8), (8, 12)]),
    (12, 1, True, [(0, 12)]),
    (12, -12, True, []),
    (8, -2, True, []),  # divides the length: no channel
    (0, 3, True, [(0, 0)] * 3),
    (10, 3, False, [(0, 3), (3, 6), (6, 9)]),  # the last element belongs to no channel
    (7, 2, False, [(0, 3), (3, 6)]),
    (5, -2, False, []),
])
def test_blocks_are_slices_of_equal_length(snr, set_optimize_flag, length, n_c, assertions, bounds):
    set_optimize_flag(0 if assertions else 1)
    log, cache = [], {}
    calls = stub_layers(snr)
    rows = snr.cal_snr_parameters_per_channel(Recorder("sig", length, log), Recorder("err", length, log),
                                              cache, ("L", "s"), ("L", "e"), n_c)
    assert log == [(name, slice(a, b, None)) for a, b in bounds for name in ("sig", "err")]
    assert all(type(key) is slice and type(key.start) is int and type(key.stop) is int and key.step is None
               for _, key in log)
    assert [args for args, _ in calls] == [(slice(a, b), slice(a, b), cache, ("L", "s", i), ("L", "e", i))
                                           for i, (a, b) in enumerate(bounds)]
    assert all(args[2] is cache and kwargs == {} for args, kwargs in calls)
    assert rows == [(i, "r") for i in range(len(bounds))]


def test_each_channel_is_measured_under_its_own_keys(snr):
    sig = vec(*range(1, 13))
    err = vec(*(0.25 * (-1) ** i for i in range(12)))
    cache = {("L", "s"): "the layer's own entry"}
    rows = snr.cal_snr_parameters_per_channel(sig, err, cache, ("L", "s"), ("L", "e"), 3)
    assert len(rows) == 3 and len(cache) == 7
    for i in range(3):
        block = slice(4 * i, 4 * i + 4)
        assert same_bits(rows[i], (i,) + snr.cal_snr_parameters(sig[block], err[block], {}, 0, 1))
        assert same_bits(cache[("L", "s", i)], snr.get_vector_stats(sig[block], {}, 0))
        assert same_bits(cache[("L", "e", i)], snr.get_vector_stats(err[block], {}, 0))


def test_one_channel_is_the_whole_layer(snr):
    sig, err = vec(1, 3, 2, 2), vec(0.5, -0.5, 0.0, 1.0)
    log = CallLog(snr, ["cal_snr_parameters"])
    cache = {}
    rows = snr.cal_snr_parameters_per_channel(sig, err, cache, ("s",), ("e",), 1)
    (_, args, kwargs), = log.calls
    assert kwargs == {} and args[2] is cache and args[3:] == (("s", 0), ("e", 0))
    assert np.array_equal(args[0], sig) and np.shares_memory(args[0], sig)
    assert np.array_equal(args[1], err) and np.shares_memory(args[1], err)
    assert same_bits(rows, [(0,) + snr.cal_snr_parameters(sig, err, {}, "a", "b")])


def test_an_empty_layer_gives_nan_rows_and_leaves_the_cache(snr):
    cache = {("s", 0): (1.0, 2.0, 3.0)}
    rows = snr.cal_snr_parameters_per_channel(vec(), vec(), cache, ("s",), ("e",), 3)
    assert [row[0] for row in rows] == [0, 1, 2] and all(is_nan_record(row[1:]) for row in rows)
    assert cache == {("s", 0): (1.0, 2.0, 3.0)}


def test_a_shorter_err_is_cut_with_the_bounds_of_sig_without_assertions(snr, set_optimize_flag):
    set_optimize_flag(1)
    sig, err = vec(*range(1, 13)), vec(0.5, -0.5, 1, 2, 3, 4)
    log = CallLog(snr, ["cal_snr_parameters"])
    cache = {}
    rows = snr.cal_snr_parameters_per_channel(sig, err, cache, ("s",), ("e",), 3)
    assert [len(args[1]) for _, args, _ in log.calls] == [4, 2, 0]
    assert np.array_equal(log.calls[1][1][1], err[4:6])
    assert same_bits(cache[("e", 2)], DEGENERATE)
    assert same_bits(rows[2], (2,) + snr.cal_snr_parameters(sig[8:12], vec(), {}, "a", "b"))


def test_no_channels_is_a_division_by_zero(snr, assertion_mode):
    calls = stub_layers(snr)
    message = "integer division or modulo by zero" if assertion_mode else "float division"
    with pytest.raises(ZeroDivisionError, match=f"^{message}$"):
        snr.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, (), (), 0)
    assert calls == []


@pytest.mark.parametrize("n_c, channels", [
    (4.0, 4),
    (2.7, 2),
    (np.int64(4), 4),
    (np.int32(2), 2),
    (True, 1),
])
def test_channel_count_is_converted_through_int(snr, n_c, channels):
    calls = stub_layers(snr)
    rows = snr.cal_snr_parameters_per_channel(vec(*range(8)), vec(*range(8)), {}, ("s",), ("e",), n_c)
    assert rows == [(i, "r") for i in range(channels)]
    assert [args[3] for args, _ in calls] == [("s", i) for i in range(channels)]


@pytest.mark.parametrize("n_c, error, message", [
    ("3", TypeError, "^an integer is required$"),
    (None, TypeError, "^an integer is required$"),
    (Real(3.0), TypeError, "^an integer is required$"),  # a real number without __int__
    (2 ** 31, OverflowError, "^value too large to convert to int$"),
    (-2 ** 31 - 1, OverflowError, "^value too large to convert to int$"),
    (2 ** 100, OverflowError, "^value too large to convert to int$"),
    (float("nan"), ValueError, "NaN"),
    (float("inf"), OverflowError, "infinity"),
])
def test_a_channel_count_that_does_not_convert_fails_before_the_body(snr, n_c, error, message):
    del snr.cal_snr_parameters
    with pytest.raises(error, match=message):
        snr.cal_snr_parameters_per_channel(Unmeasurable(), Unmeasurable(), {}, "s", "e", n_c)


def test_channel_counts_at_the_ends_of_the_int_range_are_accepted(snr, set_optimize_flag):
    set_optimize_flag(0)
    stub_layers(snr)
    assert snr.cal_snr_parameters_per_channel(vec(), vec(), {}, (), (), -2 ** 31) == []
    with pytest.raises(AssertionError):  # 1 is no multiple of 2**31 - 1
        snr.cal_snr_parameters_per_channel(vec(1), vec(1), {}, (), (), 2 ** 31 - 1)


# ---- cal_snr_parameters_per_channel_v2: channel index list ----------------------------

def test_channel_count_is_the_length_of_ch_idx_taken_first(snr):
    with pytest.raises(TypeError, match="^object of type 'generator' has no len\\(\\)$"):
        snr.cal_snr_parameters_per_channel_v2(Unmeasurable(), Unmeasurable(), {}, (), (),
                                              (s for s in [slice(None)]))


@pytest.mark.parametrize("ch_idx", [[], (), np.zeros(0, dtype=np.intp)], ids=["list", "tuple", "array"])
def test_an_empty_ch_idx_is_a_division_by_zero(snr, assertion_mode, ch_idx):
    calls = stub_layers(snr)
    message = "integer division or modulo by zero" if assertion_mode else "float division"
    with pytest.raises(ZeroDivisionError, match=f"^{message}$"):
        snr.cal_snr_parameters_per_channel_v2(vec(1, 2), vec(1, 2), {}, (), (), ch_idx)
    assert calls == []


SELECTIONS_2D = {
    "columns": [(slice(None), 0), (slice(None), 1), (slice(None), 3)],
    "rows": [0, 5, -1],
    "row index arrays": [np.array([0, 5]), np.array([1, 2, 3]), np.array([4])],
    "boolean masks": [np.arange(6) % 2 == 0, np.arange(6) < 1, np.ones(6, bool)],
    "blocks": [(slice(0, 2), slice(1, 3)), (Ellipsis, 2), (np.array([1, 3]), np.array([0, 2]))],
    "strided": [slice(0, 6, 2), slice(None, None, -1), slice(1, None, 4)],
}


@pytest.mark.parametrize("selection", SELECTIONS_2D)
def test_channels_are_selected_by_ordinary_subscription(snr, assertion_mode, selection):
    rng = np.random.default_rng(7)
    sig = rng.standard_normal((6, 4)).astype(np.float32)
    err = (rng.standard_normal((6, 4)) * 0.01).astype(np.float32)
    ch_idx = SELECTIONS_2D[selection]
    cache = {}
    rows = snr.cal_snr_parameters_per_channel_v2(sig, err, cache, ("L", "s"), ("L", "e"), ch_idx)
    expected = [(i,) + snr.cal_snr_parameters(sig[idx], err[idx], {}, 0, 1) for i, idx in enumerate(ch_idx)]
    assert same_bits(rows, expected)
    assert list(cache) == [(layer_key + (i,)) for i in range(3) for layer_key in (("L", "s"), ("L", "e"))]


def test_entries_reach_the_subscription_as_they_are(snr):
    log = []
    calls = stub_layers(snr)
    ch_idx = ["a", ("x", 1), 7.5]
    rows = snr.cal_snr_parameters_per_channel_v2(Recorder("sig", 3, log), Recorder("err", 3, log), {},
                                                 ("s",), ("e",), ch_idx)
    assert [key for _, key in log] == [entry for entry in ch_idx for _ in range(2)]
    assert all(key is ch_idx[i // 2] for i, (_, key) in enumerate(log))
    assert [name for name, _ in log] == ["sig", "err"] * 3
    assert [args[:2] for args, _ in calls] == [(entry, entry) for entry in ch_idx]
    assert rows == [(0, "r"), (1, "r"), (2, "r")]


def test_keys_carry_the_position_never_the_entry(snr):
    sig, err = vec(*range(1, 7)), vec(*(0.5 * i for i in range(6)))
    cache = {}
    ch_idx = [slice(4, 6), slice(0, 3), slice(0, 3)]  # the last two entries are equal
    rows = snr.cal_snr_parameters_per_channel_v2(sig, err, cache, ("a", "b"), ("a", "e"), ch_idx)
    assert list(cache) == [("a", "b", 0), ("a", "e", 0), ("a", "b", 1), ("a", "e", 1),
                           ("a", "b", 2), ("a", "e", 2)]
    assert same_bits(cache[("a", "b", 2)], snr.get_vector_stats(sig[0:3], {}, 0))
    assert same_bits(rows[1][1:], rows[2][1:]) and [row[0] for row in rows] == [0, 1, 2]


def test_an_empty_selection_gives_a_nan_row_and_no_cache_entry(snr):
    cache = {}
    rows = snr.cal_snr_parameters_per_channel_v2(vec(*range(6)), vec(*range(6)), cache, ("s",), ("e",),
                                                 [slice(0, 3), slice(3, 3), np.zeros(6, bool)])
    assert rows[1][0] == 1 and is_nan_record(rows[1][1:])
    assert rows[2][0] == 2 and is_nan_record(rows[2][1:])
    assert not any(math.isnan(x) for x in rows[0][1:])
    assert list(cache) == [("s", 0), ("e", 0)]


def test_checks_count_the_first_axis_only(snr, set_optimize_flag):
    set_optimize_flag(0)
    calls = stub_layers(snr)
    # three channels over a first axis of 6 pass, whatever axis the entries select along
    columns = [(slice(None), j) for j in range(3)]
    assert len(snr.cal_snr_parameters_per_channel_v2(np.ones((6, 5), np.float32), np.ones((6, 5), np.float32),
                                                     {}, (), (), columns)) == 3
    with pytest.raises(AssertionError):
        snr.cal_snr_parameters_per_channel_v2(np.ones((5, 6), np.float32), np.ones((5, 6), np.float32),
                                              {}, (), (), columns)
    assert len(calls) == 3  # only those of the first call


@pytest.mark.parametrize("change, entries", [
    (lambda ch: ch.append(slice(0, 1)), [slice(0, 2), slice(2, 4), slice(4, 6), slice(0, 1)]),
    (lambda ch: ch.pop(), [slice(0, 2), slice(2, 4)]),
    (lambda ch: ch.pop(0), [slice(0, 2), slice(4, 6)]),
    (lambda ch: ch.clear(), [slice(0, 2)]),
], ids=["grows", "shrinks at the end", "shrinks at the front", "emptied"])
def test_a_channel_list_changed_while_iterated(snr, change, entries):
    ch_idx = [slice(0, 2), slice(2, 4), slice(4, 6)]
    seen = []

    def changing(sig, err, cache, sig_key, err_key):
        if not seen:
            change(ch_idx)
        seen.append((sig, sig_key))
        return ()

    snr.cal_snr_parameters = changing
    log = []
    rows = snr.cal_snr_parameters_per_channel_v2(Recorder("sig", 6, log), Recorder("err", 6, log), {},
                                                 ("s",), ("e",), ch_idx)
    assert seen == [(entry, ("s", i)) for i, entry in enumerate(entries)]
    assert rows == [(i,) for i in range(len(entries))]


def test_an_iterator_failure_propagates(snr):
    class Breaks:
        def __len__(self):
            return 2

        def __iter__(self):
            yield slice(0, 1)
            raise KeyError("broken")

    cache = {}
    with pytest.raises(KeyError, match="broken"):
        snr.cal_snr_parameters_per_channel_v2(vec(1, 2), vec(1, 2), cache, ("s",), ("e",), Breaks())
    assert list(cache) == [("s", 0), ("e", 0)]


# ---- all three against the plain-Python reference ---------------------------------

@pytest.mark.parametrize("seed", range(4))
def test_agrees_with_the_reference_bit_for_bit(snr, assertion_mode, seed):
    rng = np.random.default_rng(seed)
    cache, reference_cache = {}, {}
    for _ in range(250):
        name, args = random_call(rng)
        result, warned = caught_run(getattr(snr, name), args, cache)
        expected, expected_warned = caught_run(getattr(reference, name), args, reference_cache)
        assert same_bits(result, expected), (name, args)
        assert warned == expected_warned, (name, args)
        assert same_bits(list(cache.items()), list(reference_cache.items())), (name, args)
        if rng.random() < 0.05:  # start afresh now and then, so that misses stay common
            cache.clear()
            reference_cache.clear()
