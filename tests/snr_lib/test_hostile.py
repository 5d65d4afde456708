"""Hostile callers: objects whose protocols raise, lie, or change the module's
namespace, the caller's cache, numpy's state or the arrays themselves in the
middle of a call, and calls that re-enter the module through a rebound
helper. Each scenario checks the exact outcome and that the cache and the
process survive it. Scenarios that could bring the interpreter down (objects
freed under the module's feet, arrays resized in place, deep recursion,
numpy tampered with) run in child interpreters."""

import array
import ctypes
import functools
import gc
import inspect
import json
import os
import types
import warnings

import numpy as np
import pytest

import baseline
from calvora import snr_lib
from conftest import Index, run_python, same_bits, traceback_names

EPS = 9.999999682655225e-21  # float32 1e-20, widened
DEGENERATE = (0.0, 0.0, EPS)
SIG_TRIPLE, ERR_TRIPLE = (1.0, 2.0, 5.0), (0.25, 0.0, 0.25)  # of [1, 3] and [0.5, -0.5]
# cal_snr_parameters of [1, 3] against [0.5, -0.5]
WORKED = (6.020599842071533, -20.0, 12.041199684143066, 5.0, 0.25, 1.0, 0.25, 2.0, 0.0,
          13.010299682617188)
STATISTICS_ATTRIBUTES = ["sum", "abs", "mean", "mean", "square", "var"]  # as a miss takes them from np
LAYER = "calvora.snr_lib.cal_snr_parameters"
STATS = "calvora.snr_lib.get_vector_stats"


# ---- helpers --------------------------------------------------------------------

def vec(*values):
    return np.array(values, dtype=np.float32)


def worked_inputs():
    return vec(1, 3), vec(0.5, -0.5)


def _compiled_without_assertions(module):
    """The module's source compiled as `python -O` compiles it."""
    stripped = types.ModuleType(module.__name__ + "_without_assertions")
    stripped.__file__ = module.__file__
    exec(compile(inspect.getsource(module), module.__file__, "exec", optimize=1), vars(stripped))
    return stripped


# The plain-Python counterparts with their assertions stripped: the oracle
# while the module's assertions are disabled.
baseline_O = _compiled_without_assertions(baseline)


class Boom(Exception):
    pass


def raiser(message="boom"):
    def action(*args):
        raise Boom(message)
    return action


def outcome(call):
    """A call's result (as its repr, so NaN compares equal) or its exception."""
    try:
        return ["value", repr(call())]
    except Exception as error:
        return ["error", type(error).__name__, str(error)]


class Key:
    """A cache key equal to the keys of the same name. `on_hash` runs the first
    time the key is hashed, `on_eq` the first time it is compared (a value that
    it returns is the comparison's answer); `hash_as` gives it the hash of
    another name, so that it collides with that key."""

    def __init__(self, name, on_hash=None, on_eq=None, hash_as=None):
        self.name, self.on_hash, self.on_eq = name, on_hash, on_eq
        self.hash_as = name if hash_as is None else hash_as

    def __hash__(self):
        action, self.on_hash = self.on_hash, None
        if action:
            action()
        return hash(self.hash_as)

    def __eq__(self, other):
        action, self.on_eq = self.on_eq, None
        answer = action() if action else None
        if answer is not None:
            return answer
        return isinstance(other, Key) and other.name == self.name

    def __repr__(self):
        return f"Key({self.name!r})"


class RecordingNumpy:
    """Forwards every attribute to numpy and logs its name: not numpy itself,
    so no fast path can stand in for numpy's calls."""

    def __init__(self, **overrides):
        self.taken, self.overrides = [], overrides

    def __getattr__(self, name):
        self.taken.append(name)
        return self.overrides[name] if name in self.overrides else getattr(np, name)


class Conversion:
    """A real number through __float__, which first runs `action`."""

    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __float__(self):
        action, self.action = self.action, None
        if action:
            action()
        return self.value


class NoTruth:
    def __bool__(self):
        raise Boom("truth")


def module_entries(error):
    """The traceback entries of module functions, outermost first."""
    return [name for name in traceback_names(error) if name.startswith("calvora.snr_lib.")]


def delete_name(module, name):
    return lambda *args: vars(module).pop(name, None)


def bind_name(module, name, value):
    return lambda *args: setattr(module, name, value)


def expected_record(sig_triple, err_triple, metrics=None):
    """The record for two statistics triples, from the plain-Python counterpart."""
    return baseline.cal_snr_parameters(vec(1), vec(1), {"s": sig_triple, "e": err_triple}, "s", "e",
                                       metrics=metrics)


def stub_layers(module, answer=("r",)):
    calls = []

    def stub(sig, err, cache, sig_key, err_key):
        calls.append((sig, err, sig_key, err_key))
        return answer

    module.cal_snr_parameters = stub
    return calls


# ---- child interpreters ------------------------------------------------------------
#
# A scenario is a function returning (got, want), both JSON values; the child
# imports this file, runs the scenarios of one group in order, restores the
# module namespace after each and prints one JSON line per scenario. When a
# child dies, the scenario it was running is reported with the child's stderr
# and the rest run in a fresh child.

CHILD_SCENARIOS = {}
_HERE = os.path.dirname(os.path.abspath(__file__))
_TESTS = os.path.dirname(_HERE)
_BENCH = os.path.join(os.path.dirname(_TESTS), "bench")
_SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:")


def child_scenario(group, name):
    def register(function):
        CHILD_SCENARIOS.setdefault(group, {})[name] = function
        return function
    return register


_optimize_flag = ctypes.c_int.in_dll(ctypes.pythonapi, "Py_OptimizeFlag")


def run_in_child(group, names):
    namespace = vars(snr_lib)
    saved = dict(namespace)
    for name in names:
        print(json.dumps({"start": name}), flush=True)
        try:
            got, want = CHILD_SCENARIOS[group][name]()
        except BaseException as error:  # a fault of the scenario itself, reported as such
            got, want = ["scenario raised", repr(error)], None
        _optimize_flag.value = 0
        namespace.clear()
        namespace.update(saved)
        print(json.dumps({"name": name, "got": got, "want": want}), flush=True)


@functools.lru_cache(maxsize=None)
def child_results(group):
    remaining = list(CHILD_SCENARIOS[group])
    results = {}
    while remaining:
        code = (f"import sys\nsys.path[:0] = [{_HERE!r}, {_TESTS!r}, {_BENCH!r}]\nimport test_hostile\n"
                f"test_hostile.run_in_child({group!r}, {remaining!r})\n")
        process = run_python(code, check=False)
        running, finished = None, []
        for line in process.stdout.splitlines():
            if not line.startswith("{"):
                continue
            entry = json.loads(line)
            if "start" in entry:
                running = entry["start"]
            else:
                results[entry["name"]] = (entry["got"], entry["want"])
                finished.append(entry["name"])
                running = None
        sanitizer = any(mark in process.stderr for mark in _SANITIZER_MARKS)
        if process.returncode == 0 and not sanitizer:
            break
        stderr = process.stderr if len(process.stderr) < 8000 else process.stderr[:5000] + "\n...\n" + \
            process.stderr[-3000:]
        report = f"child exit code {process.returncode}\n{stderr}"
        if running is None:  # died before its first or after its last scenario, or reported without halting
            for name in finished or remaining:
                results[name] = ("crashed", report)
            break
        results[running] = ("crashed", report)
        remaining = remaining[remaining.index(running) + 1:]
    return results


def check_child_scenario(group, name):
    got, want = child_results(group).get(name, ("not run", None))
    assert got != "crashed", f"{name}: the interpreter died or a sanitizer reported:\n{want}"
    assert got == want, name


# ---- cache keys that change the namespace or numpy while they are hashed ------------

def test_np_rebound_while_the_error_key_is_hashed_serves_the_rest_of_the_call(snr, assertion_mode):
    stand_in = RecordingNumpy()
    cache = {}
    err_key = Key("e", on_hash=bind_name(snr, "np", stand_in))
    record = snr.cal_snr_parameters(*worked_inputs(), cache, Key("s"), err_key)
    assert same_bits(record, WORKED)
    # the error's statistics and then the three logarithms come from the stand-in
    assert stand_in.taken == ["float32"] * assertion_mode + STATISTICS_ATTRIBUTES + ["log10"] * 3
    assert cache == {Key("s"): SIG_TRIPLE, Key("e"): ERR_TRIPLE}


def test_np_rebound_on_a_key_collision_serves_the_error_statistics(snr):
    stand_in = RecordingNumpy()
    # the stored signal key is compared with the error key, which hashes like it
    sig_key = Key("s", on_eq=bind_name(snr, "np", stand_in))
    cache = {}
    snr.cal_snr_parameters(*worked_inputs(), cache, sig_key, Key("e", hash_as="s"))
    assert stand_in.taken[:7] == ["float32"] + STATISTICS_ATTRIBUTES
    assert list(cache.values()) == [SIG_TRIPLE, ERR_TRIPLE]


@pytest.mark.parametrize("name, deleted_by, kept", [
    ("np", "s", []),
    ("np", "e", ["s"]),
    ("get_vector_stats", "s", ["s"]),
    ("cal_snr", "e", ["s", "e"]),
    ("cal_smnr", "s", ["s", "e"]),
])
def test_a_name_deleted_while_a_key_is_hashed(snr, assertion_mode, name, deleted_by, kept):
    keys = {k: Key(k, on_hash=delete_name(snr, name) if k == deleted_by else None) for k in "se"}
    cache = {}
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as caught:
        snr.cal_snr_parameters(*worked_inputs(), cache, keys["s"], keys["e"])
    assert [key.name for key in cache] == kept
    assert module_entries(caught.value) == ([LAYER, STATS] if name == "np" else [LAYER])


@pytest.mark.parametrize("name, stand_in, metrics", [
    ("get_vector_stats", lambda sig, cache, key: (0.0, 1.0, 2.0), None),
    ("cal_snr", lambda a, b: 42.0, (lambda a, b: 42.0, baseline.cal_emnr, baseline.cal_smnr)),
    ("cal_emnr", lambda a, b: -1.5, (baseline.cal_snr, lambda a, b: -1.5, baseline.cal_smnr)),
])
def test_a_function_rebound_while_the_signal_key_is_hashed_serves_the_same_call(snr, name, stand_in, metrics):
    cache = {}
    record = snr.cal_snr_parameters(*worked_inputs(), cache, Key("s", on_hash=bind_name(snr, name, stand_in)),
                                    Key("e"))
    err_triple = (0.0, 1.0, 2.0) if name == "get_vector_stats" else ERR_TRIPLE
    assert same_bits(record, expected_record(SIG_TRIPLE, err_triple, metrics))
    assert len(cache) == (1 if name == "get_vector_stats" else 2)


class BadHash:
    def __hash__(self):
        return "not an int"


# (the key looked up, the stored key's comparison, the error)
@pytest.mark.parametrize("make_key, on_eq, error, message", [
    (lambda: Key("x", on_hash=raiser()), None, Boom, "^boom$"),
    (BadHash, None, TypeError, "^__hash__ method should return an integer$"),
    (lambda: ["x"], None, TypeError, "^unhashable type: 'list'$"),
    (lambda: Key("x", hash_as="stored"), raiser(), Boom, "^boom$"),
    (lambda: Key("x", hash_as="stored"), NoTruth, Boom, "^truth$"),
], ids=["hash raises", "hash not an int", "unhashable", "eq raises", "eq answer without truth"])
@pytest.mark.parametrize("entry", ["get_vector_stats", "cal_snr_parameters"])
def test_a_key_that_cannot_be_looked_up_leaves_the_cache_as_it_was(snr, make_key, on_eq, error, message, entry):
    stored = Key("stored", on_eq=on_eq)
    cache = {stored: SIG_TRIPLE}
    with pytest.raises(error, match=message) as caught:
        if entry == "get_vector_stats":
            snr.get_vector_stats(vec(1, 3), cache, make_key())
        else:  # the signal key is the stored one itself: a hit without a comparison
            snr.cal_snr_parameters(*worked_inputs(), cache, stored, make_key())
    assert list(cache) == [stored] and cache[stored] is SIG_TRIPLE
    assert module_entries(caught.value) == ([STATS] if entry == "get_vector_stats" else [LAYER, STATS])


def test_numpy_buffer_size_set_while_a_key_is_hashed_is_honoured(snr):
    """np.setbufsize changes numpy's summation chunks and so the last bits of
    some statistics: a key that sets it must see them as numpy gives them."""
    rng = np.random.default_rng(4096)
    vectors = [(rng.standard_normal(20000) * 100 + 7).astype(np.float32) for _ in range(40)]
    differs = 0
    for vector in vectors:
        previous = np.getbufsize()
        try:
            got = snr.get_vector_stats(vector, {}, Key("v", on_hash=lambda: np.setbufsize(4096)))
            want = baseline.get_vector_stats(vector, {}, 0)
        finally:
            np.setbufsize(previous)
        assert same_bits(got, want)
        differs += got != baseline.get_vector_stats(vector, {}, 0)
    assert differs > 0  # the buffer size mattered for some vector


def test_numpy_error_state_set_while_a_key_is_hashed_is_honoured(snr):
    with np.errstate():
        cache = {}
        with pytest.raises(FloatingPointError, match="^overflow encountered in reduce$"):
            snr.get_vector_stats(vec(3e38, 3e38), cache, Key("v", on_hash=lambda: np.seterr(all="raise")))
        assert cache == {}


# ---- caches with hostile item protocols, and caches that are no dicts -----------------

class HostileCache(dict):
    """A dict whose membership test, lookup and store run the given actions."""

    def __init__(self, contains=None, getitem=None, setitem=None, **items):
        super().__init__(items)
        self.contains_action, self.getitem_action, self.setitem_action = contains, getitem, setitem
        self.offered = []

    def __contains__(self, key):
        return self.contains_action(self, key) if self.contains_action else super().__contains__(key)

    def __getitem__(self, key):
        return self.getitem_action(self, key) if self.getitem_action else super().__getitem__(key)

    def __setitem__(self, key, value):
        self.offered.append(value)
        if self.setitem_action:
            self.setitem_action(self, key, value)
        else:
            super().__setitem__(key, value)


def clear_and_answer(answer):
    def contains(cache, key):
        cache.clear()
        return answer
    return contains


@pytest.mark.parametrize("cache, error, message, after", [
    (lambda: HostileCache(contains=raiser(), k=SIG_TRIPLE), Boom, "^boom$", {"k": SIG_TRIPLE}),
    (lambda: HostileCache(contains=lambda c, k: NoTruth()), Boom, "^truth$", {}),
    (lambda: HostileCache(contains=lambda c, k: np.array([1, 1])), ValueError, "^The truth value of an array", {}),
    (lambda: HostileCache(contains=clear_and_answer(True), k=SIG_TRIPLE), KeyError, "^'k'$", {}),
    (lambda: HostileCache(getitem=raiser(), k=SIG_TRIPLE), Boom, "^boom$", {"k": SIG_TRIPLE}),
    (lambda: HostileCache(setitem=raiser(), other=ERR_TRIPLE), Boom, "^boom$", {"other": ERR_TRIPLE}),
], ids=["contains raises", "contains answer without truth", "contains answers an array",
        "contains empties the cache and answers True", "getitem raises", "setitem raises"])
def test_cache_protocol_failures_propagate(snr, cache, error, message, after):
    cache = cache()
    with pytest.raises(error, match=message) as caught:
        snr.get_vector_stats(vec(1, 3), cache, "k")
    assert dict(cache) == after
    assert module_entries(caught.value) == [STATS]


def test_a_cache_emptied_by_its_membership_test_gets_the_new_triple(snr):
    cache = HostileCache(contains=clear_and_answer(False), old=ERR_TRIPLE)
    result = snr.get_vector_stats(vec(1, 3), cache, "k")
    assert result == SIG_TRIPLE and dict(cache) == {"k": result}


def test_the_triple_offered_to_the_store_is_the_one_returned(snr):
    def store_a_copy(cache, key, value):
        dict.__setitem__(cache, key, list(value))

    cache = HostileCache(setitem=store_a_copy)
    result = snr.get_vector_stats(vec(1, 3), cache, "k")
    assert cache.offered == [result] and cache.offered[0] is result
    assert result == SIG_TRIPLE and dict(cache) == {"k": list(SIG_TRIPLE)}


def test_a_store_failing_for_the_error_keeps_the_signal_entry(snr):
    def refuse_errors(cache, key, value):
        if key == "e":
            raise Boom("store")
        dict.__setitem__(cache, key, value)

    cache = HostileCache(setitem=refuse_errors)
    with pytest.raises(Boom, match="^store$") as caught:
        snr.cal_snr_parameters(*worked_inputs(), cache, "s", "e")
    assert dict(cache) == {"s": SIG_TRIPLE}
    assert module_entries(caught.value) == [LAYER, STATS]


@pytest.mark.parametrize("make, key, error, message, after", [
    (lambda: types.MappingProxyType({}), "k", TypeError, "^'mappingproxy' object does not support item assignment$",
     {}),
    (lambda: [], "k", TypeError, "^list indices must be integers or slices, not str$", []),
    (lambda: None, "k", TypeError, "^argument of type 'NoneType' is not iterable$", None),
    (lambda: 3, "k", TypeError, "^argument of type 'int' is not iterable$", 3),
    (lambda: [7], 0, None, None, [SIG_TRIPLE]),  # 0 is not in [7]; [7][0] = triple
], ids=["read-only mapping", "list, str key", "None", "int", "list, index key"])
@pytest.mark.parametrize("entry", ["get_vector_stats", "cal_snr_parameters"])
def test_caches_that_are_not_dicts(snr, make, key, error, message, after, entry):
    cache = make()
    if entry == "get_vector_stats":
        call = lambda: snr.get_vector_stats(vec(1, 3), cache, key)
    else:
        call = lambda: snr.cal_snr_parameters(vec(1, 3), vec(1, 3), cache, key, key)
    if error is None:
        result = call()
        assert result == (SIG_TRIPLE if entry == "get_vector_stats" else expected_record(SIG_TRIPLE, SIG_TRIPLE))
    else:
        with pytest.raises(error, match=message):
            call()
    if isinstance(cache, types.MappingProxyType):
        cache = dict(cache)
    assert cache == after


def test_a_read_only_mapping_serves_hits(snr):
    stored = {"s": (9.0, 3.0, 10.0), "e": (1.0, 0.0, 1.0)}
    proxy = types.MappingProxyType(stored)
    assert snr.get_vector_stats(vec(1), proxy, "s") is stored["s"]
    assert same_bits(snr.cal_snr_parameters(vec(1), vec(1), proxy, "s", "e"),
                     expected_record((9.0, 3.0, 10.0), (1.0, 0.0, 1.0)))


# ---- objects freed in the middle of a call (child interpreters) -----------------------

def _list_cleared_by_its_first_item():
    items = [Conversion(float("1.0")), Conversion(float("2.0")), Conversion(float("5.0"))]
    items[0].action = items.clear
    cache = {"s": items, "e": ERR_TRIPLE}
    del items
    got = [outcome(lambda: snr_lib.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")), repr(cache)]
    return got, [["value", repr(expected_record(SIG_TRIPLE, ERR_TRIPLE))], repr({"s": [], "e": ERR_TRIPLE})]


def _list_refilled_by_its_first_item():
    items = [Conversion(float("1.0")), Conversion(float("2.0")), Conversion(float("5.0"))]

    def refill():
        items[:] = [9.0, 9.0, 9.0]

    items[0].action = refill
    cache = {"s": items, "e": ERR_TRIPLE}
    got = outcome(lambda: snr_lib.cal_snr_parameters(vec(1), vec(1), cache, "s", "e"))
    return got, ["value", repr(expected_record(SIG_TRIPLE, ERR_TRIPLE))]


def _tuple_dropped_from_the_cache_by_its_item():
    cache = {"e": ERR_TRIPLE}
    cache["s"] = (Conversion(1.0, lambda: cache.pop("s")), Conversion(2.0), Conversion(5.0))
    got = [outcome(lambda: snr_lib.cal_snr_parameters(vec(1), vec(1), cache, "s", "e")), repr(cache)]
    return got, [["value", repr(expected_record(SIG_TRIPLE, ERR_TRIPLE))], repr({"e": ERR_TRIPLE})]


def _signal_entry_dropped_while_the_error_key_is_hashed():
    cache = {}
    err_key = Key("e", on_hash=lambda: cache.pop(Key("s")))
    got = [outcome(lambda: snr_lib.cal_snr_parameters(*worked_inputs(), cache, Key("s"), err_key)), repr(cache)]
    return got, [["value", repr(WORKED)], repr({Key("e"): ERR_TRIPLE})]


class Subscripted:
    """A vector whose first subscription runs `action`."""

    def __init__(self, vector, action=None):
        self.vector, self.action = vector, action

    def __len__(self):
        return len(self.vector)

    def __getitem__(self, index):
        action, self.action = self.action, None
        if action:
            action()
        return self.vector[index]


def _channel_entries_replaced_while_the_signal_is_subscripted():
    def run(module):
        ch_idx = [np.arange(0, 2), np.arange(2, 4)]  # freed for real once dropped: no free list
        sig = Subscripted(vec(1, 3, 2, 5), lambda: ch_idx.__setitem__(slice(None), [np.arange(2, 4)]))
        return outcome(lambda: module.cal_snr_parameters_per_channel_v2(
            sig, Subscripted(vec(0.5, -0.5, 1, 1)), {}, ("s",), ("e",), ch_idx))

    return run(snr_lib), run(baseline)


def _analysis_deleted_by_the_key_sum_that_follows_its_lookup():
    calls = []

    def make_stand_in():
        def stand_in(sig, err, cache, sig_key, err_key):
            calls.append(list(sig_key))
            return ()
        return stand_in

    class DeletingKey:
        def __add__(self, suffix):
            vars(snr_lib).pop("cal_snr_parameters", None)
            return ("s",) + suffix

    snr_lib.cal_snr_parameters = make_stand_in()
    got = outcome(lambda: snr_lib.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, DeletingKey(), ("e",), 2))
    return [got, calls], [["error", "NameError", "name 'cal_snr_parameters' is not defined"], [["s", 0]]]


def _metric_that_deletes_itself():
    def make():
        def cal_snr(a, b):
            vars(snr_lib).pop("cal_snr")
            return float("7.5")
        return cal_snr

    snr_lib.cal_snr = make()
    return outcome(lambda: snr_lib.cal_snr_parameters(*worked_inputs(), {}, "s", "e")), \
        ["error", "NameError", "name 'cal_snr' is not defined"]


def _statistics_stand_in_that_deletes_itself():
    def make():
        def get_vector_stats(vector, cache, key):
            vars(snr_lib).pop("get_vector_stats")
            return [Conversion(1.0), Conversion(2.0), Conversion(5.0)]
        return get_vector_stats

    snr_lib.get_vector_stats = make()
    return outcome(lambda: snr_lib.cal_snr_parameters(*worked_inputs(), {}, "s", "e")), \
        ["error", "NameError", "name 'get_vector_stats' is not defined"]


class EmptiesItsCall:
    """An argument that, the first time it is hashed or added to, empties the
    keyword dict of the call it was passed in (found through the garbage
    collector), so that the call's other arguments lose their last owner."""

    def __init__(self):
        self.done = False

    def _empty_the_call(self):
        if not self.done:
            self.done = True
            for referrer in gc.get_referrers(self):
                if isinstance(referrer, dict) and any(value is self for value in referrer.values()):
                    referrer.clear()

    def __hash__(self):
        self._empty_the_call()
        return 1

    def __eq__(self, other):
        return self is other

    def __add__(self, suffix):
        self._empty_the_call()
        return ("s",) + suffix


def _keyword_arguments_dropped_by_the_key():
    def run(module):
        return outcome(lambda: module.get_vector_stats(**{
            "sig_list": np.arange(1, 1001, dtype=np.float32), "result_cache": {}, "sig_name": EmptiesItsCall()}))

    return run(snr_lib), run(baseline)


def _keyword_arguments_dropped_by_the_key_sum():
    def run(module):
        return outcome(lambda: module.cal_snr_parameters_per_channel_v2(**{
            "sig": np.arange(1, 5, dtype=np.float32), "err": np.array([0.5, -0.5, 1, 0], np.float32),
            "snr_cache": {}, "sig_key": EmptiesItsCall(), "err_key": tuple(["e"]),
            "ch_idx": [np.arange(0, 2), np.arange(2, 4)]}))

    return run(snr_lib), run(baseline)


for _name, _function in {
    "keyword arguments dropped by the key's hash": _keyword_arguments_dropped_by_the_key,
    "keyword arguments dropped by the key's +": _keyword_arguments_dropped_by_the_key_sum,
    "a cached list emptied by its first item's __float__": _list_cleared_by_its_first_item,
    "a cached list refilled by its first item's __float__": _list_refilled_by_its_first_item,
    "a cached tuple dropped from the cache by its item's __float__": _tuple_dropped_from_the_cache_by_its_item,
    "the signal entry dropped while the error key is hashed": _signal_entry_dropped_while_the_error_key_is_hashed,
    "channel entries replaced while the signal is subscripted":
        _channel_entries_replaced_while_the_signal_is_subscripted,
    "the looked-up cal_snr_parameters deleted by the key sum":
        _analysis_deleted_by_the_key_sum_that_follows_its_lookup,
    "a rebound cal_snr deleting itself": _metric_that_deletes_itself,
    "a rebound get_vector_stats deleting itself": _statistics_stand_in_that_deletes_itself,
}.items():
    child_scenario("freed", _name)(_function)


@pytest.mark.parametrize("name", list(CHILD_SCENARIOS["freed"]))
def test_objects_freed_in_the_middle_of_a_call(name):
    check_child_scenario("freed", name)


# ---- statistics that are not what they seem --------------------------------------------

class IteratingList(list):
    """A list whose iteration gives other items than it holds."""

    def __iter__(self):
        return iter(ERR_TRIPLE)


class IteratingTuple(tuple):
    def __iter__(self):
        return iter(ERR_TRIPLE)


class FloatSubclass(float):
    pass


def _float_returning(value):
    class ReturnsNonFloat:
        def __float__(self):
            return value
    return ReturnsNonFloat()


# (what the rebound get_vector_stats answers for the error, the record or the
# error it leads to, the number of DeprecationWarnings)
@pytest.mark.parametrize("make, expected, warned", [
    (lambda: IteratingList([9.0, 9.0, 9.0]), ERR_TRIPLE, 0),  # only exact lists and tuples are read directly
    (lambda: IteratingTuple([9.0, 9.0, 9.0]), ERR_TRIPLE, 0),
    (lambda: (x for x in ERR_TRIPLE), ERR_TRIPLE, 0),
    (lambda: iter([0.25, 0.0]), (ValueError, "^need more than 2 values to unpack$"), 0),
    (lambda: iter([0.25, 0.0, 0.25, 1.0]), (ValueError, r"^too many values to unpack \(expected 3\)$"), 0),
    (lambda: (0.25, Conversion(0.0, raiser()), 0.25), (Boom, "^boom$"), 0),
    (lambda: (0.25, _float_returning("0.0"), 0.25),
     (TypeError, r"^ReturnsNonFloat.__float__ returned non-float \(type str\)$"), 0),
    (lambda: (0.25, Index(0), Index(2 ** 2000)), (OverflowError, "^int too large to convert to float$"), 0),
    (lambda: (Index(0), 0.0, _float_returning(FloatSubclass(0.25))), (0.0, 0.0, 0.25), 1),
], ids=["list subclass", "tuple subclass", "generator", "two items", "four items", "__float__ raises",
        "__float__ not a float", "__index__ too large", "__index__ and a float subclass"])
def test_error_statistics_from_a_rebound_get_vector_stats(snr, make, expected, warned):
    original = snr.get_vector_stats
    snr.get_vector_stats = lambda vector, cache, key: original(vector, cache, key) if key == "s" else make()
    cache = {}
    with warnings.catch_warnings(record=True) as caught_warnings:
        warnings.simplefilter("always")
        if isinstance(expected[0], float):
            assert same_bits(snr.cal_snr_parameters(*worked_inputs(), cache, "s", "e"),
                             expected_record(SIG_TRIPLE, expected))
        else:
            with pytest.raises(expected[0], match=expected[1]) as caught:
                snr.cal_snr_parameters(*worked_inputs(), cache, "s", "e")
            assert module_entries(caught.value) == [LAYER]
    assert cache == {"s": SIG_TRIPLE}
    assert sum(w.category is DeprecationWarning for w in caught_warnings) == warned


def test_a_statistics_generator_that_deletes_np_stops_at_the_first_logarithm(snr):
    original = snr.get_vector_stats

    def stats(vector, cache, key):
        yield from original(vector, cache, key)
        if key == "e":
            del snr.np

    snr.get_vector_stats = stats
    cache = {}
    with pytest.raises(NameError, match="^name 'np' is not defined$") as caught:
        snr.cal_snr_parameters(*worked_inputs(), cache, "s", "e")
    assert module_entries(caught.value) == [LAYER, "calvora.snr_lib.cal_snr"]
    assert cache == {"s": SIG_TRIPLE, "e": ERR_TRIPLE}


@pytest.mark.parametrize("make_answer, error, message", [
    (lambda: Conversion(1.0, raiser()), Boom, "^boom$"),
    (lambda: _float_returning("3.0"), TypeError, r"^ReturnsNonFloat.__float__ returned non-float \(type str\)$"),
    (lambda: _float_returning(None), TypeError,
     r"^ReturnsNonFloat.__float__ returned non-float \(type NoneType\)$"),
    (lambda: Index(2 ** 2000), OverflowError, "^int too large to convert to float$"),
], ids=["__float__ raises", "__float__ a str", "__float__ None", "__index__ too large"])
def test_a_rebound_cal_snr_whose_answer_does_not_convert(snr, make_answer, error, message):
    snr.cal_snr = lambda a, b: make_answer()
    cache = {}
    with pytest.raises(error, match=message) as caught:
        snr.cal_snr_parameters(*worked_inputs(), cache, "s", "e")
    assert module_entries(caught.value) == [LAYER]
    assert cache == {"s": SIG_TRIPLE, "e": ERR_TRIPLE}


def test_a_rebound_cal_snr_answering_a_float_subclass_warns_and_is_used(snr):
    snr.cal_snr = lambda a, b: _float_returning(FloatSubclass(2.5))
    with pytest.warns(DeprecationWarning, match=r"__float__ returned non-float \(type FloatSubclass\)"):
        record = snr.cal_snr_parameters(*worked_inputs(), {}, "s", "e")
    assert same_bits(record, (2.5,) + WORKED[1:9] + (2.5,))


# ---- numpy rebound to hostile stand-ins --------------------------------------------------

class Opaque:
    """A sum that answers `<` with the given object (or raises)."""

    def __init__(self, answer):
        self.answer = answer

    def __lt__(self, other):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


SENTINEL = object()


@pytest.mark.parametrize("overrides, expected", [
    ({"sum": lambda x: Opaque(Boom("lt"))}, (Boom, "^lt$")),
    ({"sum": lambda x: Opaque(NoTruth())}, (Boom, "^truth$")),
    ({"sum": lambda x: Opaque(NotImplemented)},
     (TypeError, "^'<' not supported between instances of 'Opaque' and 'float'$")),
    ({"sum": lambda x: np.array([1.0, 2.0])}, (ValueError, "^The truth value of an array with more than one")),
    ({"abs": lambda x: SENTINEL, "sum": lambda x: 0.0 if x is SENTINEL else 1.0}, DEGENERATE),
    ({"abs": lambda x: "not an array", "sum": lambda x: len(x)}, SIG_TRIPLE),
    ({"mean": lambda x: "2.0"}, (TypeError, "^must be real number, not str$")),
    ({"mean": lambda x: Conversion(2.0, raiser())}, (Boom, "^boom$")),
    ({"var": lambda x: FloatSubclass(0.1)}, (0.10000000149011612, 2.0, 5.0)),
    ({"square": lambda x: None}, (TypeError, r"^unsupported operand type\(s\) for /: 'NoneType' and 'int'$")),
    ({"sum": None}, (TypeError, "'NoneType' object is not callable")),
], ids=["lt raises", "lt answer without truth", "lt not implemented", "array sum", "abs not an array",
        "abs a str", "mean a str", "mean __float__ raises", "var a float subclass", "square None", "sum None"])
@pytest.mark.parametrize("entry", ["get_vector_stats", "cal_snr_parameters"])
def test_hostile_numpy_functions(snr, assertion_mode, overrides, expected, entry):
    snr.np = RecordingNumpy(**overrides)
    cache = {}
    if entry == "get_vector_stats":
        call = lambda: snr.get_vector_stats(vec(1, 3), cache, "s")
    else:
        call = lambda: snr.cal_snr_parameters(vec(1, 3), vec(1, 3), cache, "s", "s")
    if isinstance(expected[0], float):
        result = call()
        if entry == "get_vector_stats":
            assert same_bits(result, expected)
        else:
            assert same_bits(result, expected_record(expected, expected))
        assert same_bits(cache["s"], expected)
    else:
        with pytest.raises(expected[0], match=expected[1]) as caught:
            call()
        assert cache == {}
        assert module_entries(caught.value) == ([STATS] if entry == "get_vector_stats" else [LAYER, STATS])


@pytest.mark.parametrize("missing", ["abs", "sum", "mean", "square", "var"])
def test_numpy_without_a_function(snr, assertion_mode, missing):
    snr.np = types.SimpleNamespace(**{name: getattr(np, name) for name in ["float32"] + STATISTICS_ATTRIBUTES
                                      if name != missing})
    with pytest.raises(AttributeError, match=f"'types.SimpleNamespace' object has no attribute '{missing}'"):
        snr.get_vector_stats(vec(1, 3), {}, "s")


def test_np_rebound_by_a_conversion_reaches_the_logarithm(snr):
    stand_in = RecordingNumpy(log10=lambda x: 0.5)
    assert snr.cal_snr(Conversion(2.0, bind_name(snr, "np", stand_in)), 1.0) == 5.0
    assert stand_in.taken == ["log10"]


def test_np_deleted_by_a_conversion_fails_at_the_logarithm(snr):
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        snr.cal_snr(2.0, Conversion(1.0, delete_name(snr, "np")))
    assert snr.cal_snr(0.0, 0.0) == 222.0  # fixed figures need no numpy


def test_numpys_log10_replaced_by_a_conversion_is_honoured(snr, monkeypatch):
    replace = lambda: monkeypatch.setattr(np, "log10", lambda x: 0.25)
    assert snr.cal_smnr(Conversion(1.0, replace), 2.0) == 2.5


# ---- the channel count ----------------------------------------------------------------

class IntLike:
    def __init__(self, value=None, action=None):
        self.value, self.action = value, action

    def __int__(self):
        if self.action:
            self.action()
        return self.value


class IntSubclass(int):
    pass


@pytest.mark.parametrize("n_c, error, message", [
    (IntLike(action=raiser()), Boom, "^boom$"),
    (IntLike(2 ** 40), OverflowError, "^value too large to convert to int$"),
    (IntLike(-2 ** 31 - 1), OverflowError, "^value too large to convert to int$"),
    (IntLike(2.0), TypeError, r"^__int__ returned non-int \(type float\)$"),
    (IntLike("2"), TypeError, r"^__int__ returned non-int \(type str\)$"),
    (Index(2), TypeError, "^an integer is required$"),
    (1e10, OverflowError, "^value too large to convert to int$"),
])
def test_a_channel_count_that_does_not_convert(snr, n_c, error, message):
    calls = stub_layers(snr)
    with pytest.raises(error, match=message) as caught:
        snr.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, (), (), n_c)
    assert calls == []
    assert module_entries(caught.value) == ["calvora.snr_lib.cal_snr_parameters_per_channel"]


@pytest.mark.parametrize("answer, type_name, channels", [
    (IntSubclass(2), "IntSubclass", 2),
    (True, "bool", 1),
])
def test_an_int_subclass_from_int_warns_and_is_used(snr, answer, type_name, channels):
    calls = stub_layers(snr)
    with pytest.warns(DeprecationWarning, match=rf"^__int__ returned non-int \(type {type_name}\)"):
        rows = snr.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, ("s",), ("e",), IntLike(answer))
    assert rows == [(i, "r") for i in range(channels)]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            snr.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, ("s",), ("e",), IntLike(answer))
    assert len(calls) == channels


def test_a_channel_count_conversion_that_changes_the_namespace(snr):
    calls = stub_layers(snr)
    rows = snr.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, ("s",), ("e",),
                                              IntLike(2, bind_name(snr, "cal_snr_parameters", lambda *a: ("new",))))
    assert rows == [(0, "new"), (1, "new")] and calls == []
    with pytest.raises(NameError, match="^name 'cal_snr_parameters' is not defined$"):
        snr.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, ("s",), ("e",),
                                           IntLike(2, delete_name(snr, "cal_snr_parameters")))


# ---- channel keys and rows built with hostile + -----------------------------------------

class AddKey:
    """A layer key whose + runs `action` and then answers `answer(suffix)`."""

    def __init__(self, answer=lambda suffix: ("s",) + suffix, action=None):
        self.answer, self.action = answer, action
        self.suffixes = []

    def __add__(self, suffix):
        self.suffixes.append(suffix)
        if self.action:
            self.action()
        return self.answer(suffix)


def run_form(module, form, sig, err, cache, sig_key, err_key, n_c):
    if form == "count":
        return module.cal_snr_parameters_per_channel(sig, err, cache, sig_key, err_key, n_c)
    step = len(sig) // n_c
    return module.cal_snr_parameters_per_channel_v2(sig, err, cache, sig_key, err_key,
                                                    [slice(i * step, (i + 1) * step) for i in range(n_c)])


FORMS = ["count", "index list"]


@pytest.mark.parametrize("form", FORMS)
def test_a_key_sum_rebinding_cal_snr_parameters_takes_effect_from_the_next_channel(snr, form):
    calls = stub_layers(snr, ("old",))
    sig_key = AddKey(action=bind_name(snr, "cal_snr_parameters", lambda *args: ("new",)))
    rows = run_form(snr, form, vec(1, 2, 3), vec(1, 2, 3), {}, sig_key, ("e",), 3)
    assert rows == [(0, "old"), (1, "new"), (2, "new")]
    assert [call[2:] for call in calls] == [(("s", 0), ("e", 0))]
    assert sig_key.suffixes == [(0,), (1,), (2,)]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("sig_key, error, message, keys", [
    (AddKey(lambda suffix: "sig" + str(suffix[0])), None, None, ["sig0", ("e", 0), "sig1", ("e", 1)]),
    (AddKey(lambda suffix: ["s", suffix[0]]), TypeError, "^unhashable type: 'list'$", []),
    (AddKey(lambda suffix: 7), None, None, [7, ("e", 0), ("e", 1)]),  # channel 1 hits the signal's entry
    (AddKey(action=raiser()), Boom, "^boom$", []),
    (AddKey(lambda suffix: NotImplemented), TypeError, r"^unsupported operand type\(s\) for \+: 'AddKey' and 'tuple'$",
     []),
], ids=["str", "list", "int", "raises", "not implemented"])
def test_key_sums_that_give_no_tuple(snr, form, sig_key, error, message, keys):
    cache = {}
    call = lambda: run_form(snr, form, vec(1, 2), vec(3, 5), cache, sig_key, ("e",), 2)
    if error is None:
        rows = call()
        assert len(rows) == 2 and [row[0] for row in rows] == [0, 1]
    else:
        with pytest.raises(error, match=message):
            call()
    assert list(cache) == keys


class RightAdd:
    """A layer result that decides `(i_c,) + self` through __radd__."""

    def __init__(self, answer):
        self.answer, self.heads = answer, []

    def __radd__(self, head):
        self.heads.append(head)
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("form", FORMS)
def test_rows_are_whatever_radd_of_the_layer_result_gives(snr, form):
    result = RightAdd("row")
    snr.cal_snr_parameters = lambda *args: result
    assert run_form(snr, form, vec(1, 2), vec(1, 2), {}, ("s",), ("e",), 2) == ["row", "row"]
    assert result.heads == [(0,), (1,)]
    result.answer = Boom("radd")
    with pytest.raises(Boom, match="^radd$"):
        run_form(snr, form, vec(1, 2), vec(1, 2), {}, ("s",), ("e",), 2)


# ---- channel index lists and lengths that change while they are used ---------------------

@pytest.mark.parametrize("change, rows", [
    (lambda ch: ch.append(slice(0, 1)), 4),
    (lambda ch: ch.pop(), 2),
    (lambda ch: ch.clear(), 1),
    (lambda ch: ch.__setitem__(slice(None), [slice(4, 6)] * 5), 5),
], ids=["grows", "shrinks", "emptied", "replaced by a longer list"])
def test_a_channel_list_changed_by_a_subscript(snr, change, rows):
    ch_idx = [slice(0, 2), slice(2, 4), slice(4, 6)]
    sig = Subscripted(vec(1, 3, 2, 5, 4, 4), lambda: change(ch_idx))
    err = vec(0.5, -0.5, 1, 0, 2, 2)
    result = snr.cal_snr_parameters_per_channel_v2(sig, err, {}, ("s",), ("e",), ch_idx)
    # the first entry as it was, then the list as the change left it
    entries = [slice(0, 2)] + ch_idx[1:]
    expected = [(i,) + baseline.cal_snr_parameters(sig.vector[idx], err[idx], {}, 0, 1)
                for i, idx in enumerate(entries)]
    assert len(result) == rows and same_bits(result, expected)


class Lengths:
    """A sliceable vector whose length is a different number each time."""

    def __init__(self, *lengths):
        self.lengths, self.slices = list(lengths), []

    def __len__(self):
        return self.lengths.pop(0)

    def __getitem__(self, index):
        self.slices.append(index)
        return index


@pytest.mark.parametrize("enabled, lengths", [(True, (6, 6, 9)), (False, (9,))])
def test_the_last_length_taken_cuts_the_blocks(snr, set_optimize_flag, enabled, lengths):
    set_optimize_flag(0 if enabled else 1)
    stub_layers(snr)
    sig = Lengths(*lengths)
    snr.cal_snr_parameters_per_channel(sig, Lengths(6), {}, ("s",), ("e",), 3)
    assert sig.slices == [slice(0, 3), slice(3, 6), slice(6, 9)]


class BadLength:
    def __init__(self, length, action=None):
        self.length, self.action = length, action

    def __len__(self):
        if self.action:
            self.action()
        return self.length


@pytest.mark.parametrize("sig, error, message", [
    (BadLength(-1), ValueError, r"^__len__\(\) should return >= 0$"),
    (BadLength("3"), TypeError, "^'str' object cannot be interpreted as an integer$"),
    (BadLength(2 ** 70), OverflowError, "^cannot fit 'int' into an index-sized integer$"),
    (BadLength(0, raiser()), Boom, "^boom$"),
])
@pytest.mark.parametrize("form", ["layer"] + FORMS)
def test_a_length_that_fails(snr, sig, error, message, form):
    calls = stub_layers(snr) if form != "layer" else []
    with pytest.raises(error, match=message):
        if form == "layer":
            snr.cal_snr_parameters(sig, vec(), {}, "s", "e")
        elif form == "count":
            snr.cal_snr_parameters_per_channel(sig, vec(1, 2, 3), {}, ("s",), ("e",), 3)
        else:
            snr.cal_snr_parameters_per_channel_v2(sig, vec(1, 2, 3), {}, ("s",), ("e",), [0, 1, 2])
    assert calls == []


def test_an_empty_signal_whose_length_deletes_np_fails_on_the_nan_record(snr):
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        snr.cal_snr_parameters(BadLength(0, delete_name(snr, "np")), vec(), {}, "s", "e")


def test_a_channel_list_whose_length_lies_is_iterated_to_its_end(snr):
    class Lying(list):
        def __len__(self):
            return 3

    calls = stub_layers(snr)
    rows = snr.cal_snr_parameters_per_channel_v2(vec(*range(6)), vec(*range(6)), {}, ("s",), ("e",),
                                                 Lying([slice(i, i + 1) for i in range(5)]))
    assert [row[0] for row in rows] == [0, 1, 2, 3, 4] and len(calls) == 5


# ---- arrays changed in the middle of a call (child interpreters) ------------------------

ARRAY_CHANGES = {
    "filled with NaN": lambda a: a.fill(np.nan),
    "grown in place": lambda a: a.resize((50000,), refcheck=False),
    "shrunk in place": lambda a: a.resize((1,), refcheck=False),
    "emptied in place": lambda a: a.resize((0,), refcheck=False),
    "reshaped": lambda a: setattr(a, "shape", (2, 2)),
    "strided": lambda a: setattr(a, "strides", (8,)),  # needs a view into a longer buffer
    "retyped int32": lambda a: setattr(a, "dtype", np.int32),
    "retyped float64": lambda a: setattr(a, "dtype", np.float64),
}


def _changed_arrays(change, enabled, views):
    """The module and its plain-Python counterpart, each on fresh arrays that a
    key's hash changes: directly, in a layer whose signal key changes the
    signal and whose error key the error, and in one whose error key changes
    the already measured signal."""
    def fresh():
        sig = np.arange(1, 9, dtype=np.float32)
        err = np.array([0.5, -0.5, 0.25, 1, 2, 2, 2, 2], np.float32)
        return (sig[:4], err[:4]) if views else (sig[:4].copy(), err[:4].copy())

    def run(module):
        results = []
        sig, _ = fresh()
        results.append(outcome(lambda: module.get_vector_stats(sig, {}, Key("v", lambda: change(sig)))))
        sig, err = fresh()
        results.append(outcome(lambda: module.cal_snr_parameters(
            sig, err, {}, Key("s", lambda: change(sig)), Key("e", lambda: change(err)))))
        sig, err = fresh()
        results.append(outcome(lambda: module.cal_snr_parameters(
            sig, err, {}, Key("s"), Key("e", lambda: change(sig)))))
        return results

    _optimize_flag.value = 0 if enabled else 1
    return run(snr_lib), run(baseline if enabled else baseline_O)


for _change in ARRAY_CHANGES:
    for _enabled in (True, False) if _change.startswith("retyped") else (True,):
        child_scenario("arrays", _change + ("" if _enabled else ", assertions off"))(
            functools.partial(_changed_arrays, ARRAY_CHANGES[_change], _enabled, _change == "strided"))


@pytest.mark.parametrize("name", list(CHILD_SCENARIOS["arrays"]))
def test_arrays_changed_while_a_key_is_hashed(name):
    check_child_scenario("arrays", name)


# ---- re-entry through rebound helpers (child interpreters) ------------------------------

def _recursion(setup, call):
    """RecursionError from `call` once `setup` has run, and afterwards, with
    the namespace restored, the module works as before."""
    saved = dict(vars(snr_lib))
    setup()
    first = outcome(call)
    vars(snr_lib).update(saved)
    after = outcome(lambda: snr_lib.cal_snr_parameters(*worked_inputs(), {}, "s", "e"))
    got = [first[:2], first[-1].startswith("maximum recursion depth exceeded"), after]
    return got, [["error", "RecursionError"], True, ["value", repr(WORKED)]]


def _stats_calling_the_layer():
    def setup():
        snr_lib.get_vector_stats = lambda v, c, k: snr_lib.cal_snr_parameters(v, v, c, k, k)
    return _recursion(setup, lambda: snr_lib.cal_snr_parameters(*worked_inputs(), {}, "s", "e"))


def _layer_as_a_partial_of_the_per_channel_form():
    def setup():
        snr_lib.cal_snr_parameters = functools.partial(snr_lib.cal_snr_parameters_per_channel, n_c=1)
    return _recursion(setup, lambda: snr_lib.cal_snr_parameters_per_channel(vec(1, 2), vec(1, 2), {}, (), (), 1))


def _layer_as_a_partial_of_the_index_list_form():
    def setup():
        snr_lib.cal_snr_parameters = functools.partial(snr_lib.cal_snr_parameters_per_channel_v2,
                                                       ch_idx=[slice(None)])
    return _recursion(setup, lambda: snr_lib.cal_snr_parameters_per_channel_v2(
        vec(1, 2), vec(1, 2), {}, (), (), [slice(None)]))


def _metric_calling_the_layer():
    def setup():
        snr_lib.cal_snr = lambda a, b: snr_lib.cal_snr_parameters(*worked_inputs(), {}, "s", "e")[0]
    return _recursion(setup, lambda: snr_lib.cal_snr_parameters(*worked_inputs(), {}, "s", "e"))


def _key_hashed_by_measuring_itself():
    class SelfMeasuring:
        def __hash__(self):
            snr_lib.get_vector_stats(vec(1), {}, self)
            return 1
    return _recursion(lambda: None, lambda: snr_lib.get_vector_stats(vec(1), {}, SelfMeasuring()))


def _statistics_item_converted_by_the_layer():
    def convert():
        snr_lib.cal_snr_parameters(vec(1), vec(1), {"s": (Conversion(1.0, convert), 2.0, 5.0), "e": ERR_TRIPLE},
                                   "s", "e")
    return _recursion(lambda: None, convert)


def _generator_statistics_calling_the_layer():
    def stats(v, c, k):
        yield from snr_lib.cal_snr_parameters(v, v, c, k, k)[:3]
    return _recursion(lambda: setattr(snr_lib, "get_vector_stats", stats),
                      lambda: snr_lib.cal_snr_parameters(*worked_inputs(), {}, "s", "e"))


for _name, _function in {
    "get_vector_stats calling cal_snr_parameters": _stats_calling_the_layer,
    "cal_snr_parameters a partial of the per-channel form": _layer_as_a_partial_of_the_per_channel_form,
    "cal_snr_parameters a partial of the index list form": _layer_as_a_partial_of_the_index_list_form,
    "cal_snr calling cal_snr_parameters": _metric_calling_the_layer,
    "a key hashed by measuring itself": _key_hashed_by_measuring_itself,
    "a statistics item converted by the analysis": _statistics_item_converted_by_the_layer,
    "a generator of statistics calling cal_snr_parameters": _generator_statistics_calling_the_layer,
}.items():
    child_scenario("recursion", _name)(_function)


@pytest.mark.parametrize("name", list(CHILD_SCENARIOS["recursion"]))
def test_recursion_through_rebound_helpers(name):
    check_child_scenario("recursion", name)


# ---- numpy tampered with beyond its attributes (child interpreters) -----------------------

class _Zeroing:
    """numpy with a sum of 0, so every vector is degenerate."""

    def __getattr__(self, name):
        return (lambda x: 0.0) if name == "sum" else getattr(np, name)


def _numpy_module_class_replaced():
    """numpy given a module class whose attribute lookup answers sum and log10
    itself: np.sum and np.log10 are what that lookup gives."""
    class Hooked(types.ModuleType):
        def __getattribute__(self, name):
            if name == "sum":
                return lambda x: 0.0
            if name == "log10":
                return lambda x: 1.0
            return super().__getattribute__(name)

    def run(module):
        return [outcome(lambda: module.get_vector_stats(vec(1, 2, 3), {}, "k")),
                outcome(lambda: module.cal_snr(2.0, 1.0))]

    np.__class__ = Hooked
    try:
        return run(snr_lib), run(baseline)
    finally:
        np.__class__ = types.ModuleType


def _numpy_entry_compared_while_np_is_checked():
    """A key in numpy's dict that collides with "float32": the first lookup of
    np.float32 compares it, and the comparison rebinds np in the caller's
    module, so np.sum comes from the new binding."""
    class Colliding:
        target = None

        def __hash__(self):
            return hash("float32")

        def __eq__(self, other):
            target, Colliding.target = Colliding.target, None
            if target is not None:
                target.np = _Zeroing()
            return False

    numpy_dict = vars(np)
    float32 = numpy_dict.pop("float32")
    numpy_dict[Colliding()] = None
    numpy_dict["float32"] = float32  # now probed after the colliding key
    got = []
    for module in (snr_lib, baseline):
        vector = vec(1, 2, 3)  # made first: vec() itself takes np.float32
        Colliding.target = module
        got.append(outcome(lambda: module.get_vector_stats(vector, {}, "k")))
        module.np = np
    return got[0], got[1]


child_scenario("numpy", "numpy's module class replaced")(_numpy_module_class_replaced)
child_scenario("numpy", "np rebound by a key compared inside numpy's dict")(_numpy_entry_compared_while_np_is_checked)


@pytest.mark.parametrize("name", list(CHILD_SCENARIOS["numpy"]))
def test_numpy_tampered_with_beyond_its_attributes(name):
    check_child_scenario("numpy", name)


# ---- sequences that are no ndarrays, with assertions off --------------------------------

SEQUENCES = {
    "list": lambda values: list(values),
    "tuple": lambda values: tuple(values),
    "array.array": lambda values: array.array("f", values),
    "memoryview": lambda values: memoryview(array.array("f", values)),
    "memoryview of an ndarray": lambda values: memoryview(np.array(values, np.float32)),
    "2-D memoryview": lambda values: memoryview(np.array(values, np.float32).reshape(2, -1)),
}


@pytest.mark.parametrize("kind", SEQUENCES)
def test_sequences_are_measured_through_numpy_with_assertions_off(snr, assertion_mode, kind):
    make = SEQUENCES[kind]
    sig_values, err_values = [1.0, 3.0, -2.0, 0.5], [0.5, -0.5, 0.25, 0.0]

    def run(module):
        cache = {}
        results = [
            outcome(lambda: module.get_vector_stats(make(sig_values), cache, "v")),
            outcome(lambda: module.cal_snr_parameters(make(sig_values), make(err_values), cache, "s", "e")),
            outcome(lambda: module.cal_snr_parameters_per_channel(make(sig_values), make(err_values), cache,
                                                                 ("s",), ("e",), 2)),
            outcome(lambda: module.cal_snr_parameters_per_channel_v2(
                make(sig_values), make(err_values), cache, ("s", 2), ("e", 2), [slice(0, 2), slice(1, None)])),
        ]
        return results, repr(cache)

    results, cache = run(snr)
    if assertion_mode:
        assert results == [outcome(lambda: make(sig_values).dtype)] * 4
        assert cache == "{}"
    else:
        assert (results, cache) == run(baseline_O)


SEQUENCE_CHANGES = {
    "memoryview released": (lambda: memoryview(array.array("f", [1.0, 3.0])), lambda view: view.release()),
    "array.array extended": (lambda: array.array("f", [1.0, 3.0]), lambda values: values.extend([5.0] * 1000)),
    "list emptied": (lambda: [1.0, 3.0], lambda values: values.clear()),
}


@pytest.mark.parametrize("change", SEQUENCE_CHANGES)
def test_sequences_changed_while_their_key_is_hashed(snr, set_optimize_flag, change):
    make, action = SEQUENCE_CHANGES[change]
    set_optimize_flag(1)

    def run(module):
        values, cache = make(), {}
        return outcome(lambda: module.get_vector_stats(values, cache, Key("v", lambda: action(values)))), repr(cache)

    assert run(snr) == run(baseline_O)


# ---- the engine's native objects called out of order ---------------------------------------
#
# Every precondition of calvora._engine's Batch and Stream raises; the object
# is left as it was and goes on to give the right figures.

ROWS = np.arange(12, dtype=np.float32).reshape(2, 6)
HALF = np.ascontiguousarray(ROWS[:, :3])


def engine_stream():
    from calvora import engine
    return engine.stream(2)


def passes(stream, first, second):
    """Feeds the pieces of the first pass, ends it, then those of the second."""
    for piece in first:
        stream.feed(piece, piece + np.float32(0.5))
    stream.end_pass()
    for piece in second:
        stream.feed(piece, piece + np.float32(0.5))


def ended(stream):
    passes(stream, [ROWS], [ROWS])
    stream.end_pass()
    return stream


def batch(threads=1, chunk=8192):
    from calvora import _engine
    return _engine.Batch(threads, chunk, False)


def native_stream(records, chunk):
    from calvora import _engine
    return _engine.Stream(records, chunk, False, False)


def added(layers=1):
    made = batch()
    source = ("memory", ROWS, ROWS.dtype.str)
    for _ in range(layers):
        made.add(source, source, False, 1, 2, 6)
    return made


MISUSES = {
    "a stream of 2**22 + 1 records": (lambda: native_stream((1 << 22) + 1, 8192), ValueError,
                                      "records must be from 0 to 2\\*\\*22"),
    "a stream chunk beyond 2**24": (lambda: native_stream(2, (1 << 24) + 1), ValueError,
                                    "chunk from 1 to 2\\*\\*24"),
    "a batch chunk beyond 2**24": (lambda: batch(chunk=(1 << 24) + 1), ValueError, "chunk from 1 to 2\\*\\*24"),
    "a batch of no threads": (lambda: batch(threads=0), ValueError, "threads must be positive"),
    "result before the second pass ends": (lambda: (lambda s: (passes(s, [ROWS], [ROWS]), s.result()))(
        engine_stream()), RuntimeError, "the passes have not ended"),
    "end_pass after both passes": (lambda: ended(engine_stream()).end_pass(), RuntimeError,
                                   "both passes have ended"),
    "feed after both passes": (lambda: ended(engine_stream()).feed(ROWS, ROWS), RuntimeError,
                               "both passes have ended"),
    "a second pass fed more than the first": (lambda: passes(engine_stream(), [HALF], [ROWS]), RuntimeError,
                                              "the second pass is fed more values than the first"),
    "a second pass ended short of the first": (lambda: (lambda s: (passes(s, [ROWS], [HALF]), s.end_pass()))(
        engine_stream()), RuntimeError, "the second pass was fed 3 values of each record, the first 6"),
    "pieces of other records": (lambda: engine_stream().feed(ROWS[:1], ROWS[:1]), ValueError,
                                "a piece is a float32 C-contiguous array of shape \\(records, n\\)"),
    "a batch's result before wait": (lambda: added().result(0), RuntimeError, "the layer is not done"),
    "a batch's result out of range": (lambda: added().result(1), IndexError, "no such layer"),
    "a source that is no tuple": (lambda: batch().add(["memory", ROWS, "<f4"], ("memory", ROWS, "<f4"), False,
                                                      1, 1, 12), TypeError, "a source is a tuple"),
    "a source of another kind": (lambda: batch().add(("socket", ROWS, "<f4"), ("memory", ROWS, "<f4"), False,
                                                     1, 1, 12), ValueError, "a source is 'memory' or 'file'"),
    "a buffer that its dtype does not describe": (lambda: batch().add(("memory", ROWS, "<f8"),
                                                                      ("memory", ROWS, "<f4"), False, 1, 1, 12),
                                                  ValueError, "item size does not match"),
    "a layout of negative extent": (lambda: batch().add(("memory", ROWS, "<f4"), ("memory", ROWS, "<f4"), False,
                                                        1, -1, 12), ValueError, "negative extent"),
}


@pytest.mark.parametrize("name", MISUSES)
def test_the_engines_objects_raise_on_every_misuse(name):
    call, error, message = MISUSES[name]
    with pytest.raises(error, match=message):
        call()


def test_a_stream_refusing_a_piece_is_left_as_it_was():
    stream = engine_stream()
    passes(stream, [HALF, HALF], [HALF])
    with pytest.raises(RuntimeError, match="fed more values than the first"):
        stream.feed(ROWS, ROWS)
    with pytest.raises(RuntimeError, match="the second pass was fed 3 values of each record, the first 6"):
        stream.end_pass()
    stream.feed(HALF, HALF + np.float32(0.5))
    stream.end_pass()
    alone = engine_stream()
    passes(alone, [HALF, HALF], [HALF, HALF])
    alone.end_pass()
    assert same_bits(stream.result(), alone.result())


@pytest.mark.parametrize("timeout", [1e300, float("inf"), float("nan"), 0.0, -5.0, float("-inf")])
def test_a_batch_waits_with_any_timeout_and_every_wait_makes_progress(timeout):
    # A timeout past the clock's range once overflowed it; none blocks once
    # the layers are done, and even a past deadline runs a unit each call.
    made = added(layers=3)
    calls = 0
    while not made.wait(timeout):
        calls += 1
        assert calls < 100
    assert [made.result(i)[0] for i in range(3)] == [None] * 3
