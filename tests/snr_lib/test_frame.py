"""The module frame of calvora.snr_lib: start-up, namespace, function table,
argument binding, name resolution, traceback entries and assertions."""

import builtins
import importlib
import inspect
import itertools
import json
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from calvora import snr_lib
from conftest import last_json, run_python, same_bits, traceback_names

MODULE = "calvora.snr_lib"
NUMPY_CHECK_FAILED = "numpy.core.multiarray failed to import"

GET_VECTOR_STATS_DOC = (
    " simple stats for given vector.\n\n"
    "    * stats are: mean, variance, avg of square\n"
    "    * use global caceh to accelerate. because different modes are checked against each other."
    " same function on same input will be called multiple times.\n\n"
    "    # TODO: use lru_cache?\n\n"
    "    "
)
PER_CHANNEL_V2_DOC = "Calculate snr on a per channel basis.\n    version 2: sig / err are numpy arrays\n    "
SNR_PARAMETERS_DOC = (
    "Calculate snr on a per layer basis.\n\n"
    "    Args:\n"
    "      sig (array): the signal to measure.\n"
    "      err (array): the error\n"
    "      snr_cache (dict): snr calculation is computing intense, try to cache.\n"
    "      sig_key (str): a unique key for this sig.\n"
    "      err_key (str): a unique key for this err.\n\n"
    "    Returns:\n"
    "      Parameters for ostrel snr analysis.\n"
    "    "
)
PER_CHANNEL_DOC = " calculate snr on a per channel basis.\n    "

# (name, parameters, docstring), in the order the functions enter the namespace
FUNCTION_TABLE = [
    ("load_txt", ("filename",), None),
    ("get_vector_stats", ("sig_list", "result_cache", "sig_name"), GET_VECTOR_STATS_DOC),
    ("cal_snr", ("sigma_float", "sigma_err"), None),
    ("cal_emnr", ("sigma_err", "avg_err"), None),
    ("cal_smnr", ("sigma_err", "avg_sig"), None),
    ("cal_snr_parameters_per_channel_v2", ("sig", "err", "snr_cache", "sig_key", "err_key", "ch_idx"),
     PER_CHANNEL_V2_DOC),
    ("cal_snr_parameters", ("sig", "err", "snr_cache", "sig_key", "err_key"), SNR_PARAMETERS_DOC),
    ("cal_snr_parameters_per_channel", ("sig", "err", "snr_cache", "sig_key", "err_key", "n_c"),
     PER_CHANNEL_DOC),
]
FUNCTION_NAMES = [name for name, _, _ in FUNCTION_TABLE]
PARAMETERS = {name: params for name, params, _ in FUNCTION_TABLE}
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
NAMESPACE_AFTER_IMPORT_ATTRIBUTES = ["__builtins__", "np", "pd", "product", *FUNCTION_NAMES, "__test__"]

V = np.array([1, 2, 3], dtype=np.float32)


def vec(*values, dtype=np.float32):
    return np.array(values, dtype=dtype)


def caught(call):
    """Runs `call` and returns the exception that it raises."""
    with pytest.raises(Exception) as info:
        call()
    return info.value


def count_message(name, given):
    n = len(PARAMETERS[name])
    return f"{name}() takes exactly {n} positional argument{'s' if n != 1 else ''} ({given} given)"


def module_entries(error):
    """The traceback entries of the module's functions, outermost first."""
    entries = []
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name.startswith(MODULE + "."):
            entries.append(tb)
        tb = tb.tb_next
    return entries


@pytest.fixture
def text_file(tmp_path):
    path = tmp_path / "vector.txt"
    path.write_text("1.5\n2\n-0.25\n")
    return str(path)


def comparable(value):
    """A form of a function's result that same_bits can compare."""
    if isinstance(value, np.ndarray):
        return ("array", str(value.dtype), [float(x) for x in value.ravel()])
    return value


def array_api_source(abi, byte_order, feature):
    """Source of a stand-in numpy.core._multiarray_umath whose _ARRAY_API capsule
    points at a table answering the ABI version (entry 0), the byte order
    (entry 210) and the feature version (entry 211)."""
    return f"""
import ctypes

_answer = ctypes.CFUNCTYPE(ctypes.c_uint)
_abi_version = _answer(lambda: {abi})
_byte_order = _answer(lambda: {byte_order})
_feature_version = _answer(lambda: {feature})
_table = (ctypes.c_void_p * 212)()
_table[0] = ctypes.cast(_abi_version, ctypes.c_void_p).value
_table[210] = ctypes.cast(_byte_order, ctypes.c_void_p).value
_table[211] = ctypes.cast(_feature_version, ctypes.c_void_p).value
_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
_ARRAY_API = _new_capsule(ctypes.addressof(_table), None, None)
"""


GOOD_ARRAY_API = array_api_source(0x1000009, 1, 0xE)


def write_standin_numpy(root, multiarray_source, init_source=""):
    core = root / "numpy" / "core"
    core.mkdir(parents=True)
    (root / "numpy" / "__init__.py").write_text(init_source)
    (core / "__init__.py").write_text("")
    (core / "_multiarray_umath.py").write_text(multiarray_source)


# A fresh interpreter imports the module with STANDIN_ROOT first on sys.path
# (and the module named by HIDE blocked in sys.modules) and reports the outcome.
IMPORT_WITH_STANDINS = """
import builtins, itertools, json, os, sys
sys.path.insert(0, os.environ["STANDIN_ROOT"])
if os.environ.get("HIDE"):
    sys.modules[os.environ["HIDE"]] = None
try:
    import calvora.snr_lib as m
except Exception as error:
    print(json.dumps({"error": [type(error).__name__, isinstance(error, ImportError), str(error)]}))
else:
    ns = vars(m)
    print(json.dumps({
        "error": None,
        "names": [n for n in ns if n not in ("__name__", "__doc__", "__package__", "__loader__",
                                             "__spec__", "__file__")],
        "np": ns["np"].__file__, "pd": ns["pd"].__file__,
        "bindings": [ns["__builtins__"] is builtins, ns["product"] is itertools.product,
                     ns["__test__"] == {}],
        "snr": m.cal_snr(2.0, 1.0),
    }))
"""


# ---- namespace after start-up -------------------------------------------------------

def test_namespace_entries_in_start_up_order(snr):
    names = list(vars(snr))
    first_own = names.index("__builtins__")
    assert set(names[:first_own]) == IMPORT_ATTRIBUTES
    assert names[first_own:] == NAMESPACE_AFTER_IMPORT_ATTRIBUTES
    ns = vars(snr)
    assert ns["__builtins__"] is builtins
    assert ns["np"] is np and ns["pd"] is pd and ns["product"] is itertools.product
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}


def test_import_system_attributes(snr):
    assert snr.__name__ == MODULE and snr.__doc__ is None and snr.__package__ == "calvora"
    assert snr.__file__ == snr.__spec__.origin and snr.__loader__ is snr.__spec__.loader
    assert not hasattr(snr, "__path__")
    assert sys.modules[MODULE] is snr


@pytest.mark.parametrize("name", ["EPSILON", "SNR_PERFECT", "SNR_SINGLE_POINT"])
def test_constants_are_not_attributes(snr, name):
    assert name not in vars(snr)
    error = caught(lambda: getattr(snr, name))
    assert type(error) is AttributeError
    assert str(error) == f"module '{MODULE}' has no attribute '{name}'"


def test_constants_bound_by_callers_change_nothing(snr, monkeypatch):
    def figures():
        return [snr.cal_snr(1.0, 1e-20), snr.cal_snr(5.0, 0.0), snr.cal_snr(0.0, 0.0),
                snr.cal_emnr(1e-20, 1.0), snr.cal_smnr(1e-20, 1.0),
                snr.get_vector_stats(vec(), {}, "k"), snr.get_vector_stats(vec(1e-20), {}, "k")]

    before = figures()
    assert before[:5] == [300.0, 300.0, 222.0, 200.0, 200.0]
    assert before[5] == (0.0, 0.0, 9.999999682655225e-21)
    for name, value in (("EPSILON", 1.0), ("SNR_PERFECT", -1.0), ("SNR_SINGLE_POINT", -2.0)):
        setattr(snr, name, value)
        monkeypatch.setattr(builtins, name, value, raising=False)
    assert same_bits(figures(), before)


# ---- function table ---------------------------------------------------------------

@pytest.mark.parametrize("name, params, doc", FUNCTION_TABLE, ids=FUNCTION_NAMES)
def test_function_table(snr, name, params, doc):
    function = vars(snr)[name]
    assert function.__name__ == name and function.__qualname__ == name
    assert function.__module__ == MODULE
    assert function.__doc__ == doc
    signature = inspect.signature(function)
    assert tuple(signature.parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty
               for p in signature.parameters.values())


# ---- argument binding -------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTION_NAMES)
@pytest.mark.parametrize("surplus", [False, True], ids=["no arguments", "one too many"])
def test_count_error_of_every_function(snr, name, surplus):
    n = len(PARAMETERS[name])
    given = n + 1 if surplus else 0
    error = caught(lambda: getattr(snr, name)(*[None] * given))
    assert type(error) is TypeError and str(error) == count_message(name, given)
    # a binding error also leaves a traceback entry of the function
    assert traceback_names(error)[-1] == f"{MODULE}.{name}"


BINDING_ERRORS = [
    (lambda m: m.cal_snr(1.0), count_message("cal_snr", 1)),
    (lambda m: m.load_txt("a", "b"), count_message("load_txt", 2)),
    (lambda m: m.get_vector_stats(V, {}, "k", 4), count_message("get_vector_stats", 4)),
    (lambda m: m.get_vector_stats(V, {}, sig_list=V),
     "get_vector_stats() got multiple values for keyword argument 'sig_list'"),
    (lambda m: m.cal_snr(1.0, 2.0, sigma_float=1.0),
     "cal_snr() got multiple values for keyword argument 'sigma_float'"),
    (lambda m: m.get_vector_stats(V, {}, name="k"),
     "get_vector_stats() got an unexpected keyword argument 'name'"),
    (lambda m: m.get_vector_stats(V, {}, "k", name="k"),
     "get_vector_stats() got an unexpected keyword argument 'name'"),
    (lambda m: m.load_txt(file="x"), "load_txt() got an unexpected keyword argument 'file'"),
    (lambda m: m.cal_snr(1.0, **{1: 2}), "cal_snr() keywords must be strings"),
    (lambda m: m.cal_snr(**{"sigma_float": 1.0, "sigma_err": 2.0, 3: 4}), "cal_snr() keywords must be strings"),
    # an unfilled parameter reports its zero-based position, not the positional count
    (lambda m: m.get_vector_stats(result_cache={}), count_message("get_vector_stats", 0)),
    (lambda m: m.get_vector_stats(V, sig_name="k"), count_message("get_vector_stats", 1)),
    (lambda m: m.get_vector_stats(sig_list=V, sig_name="k"), count_message("get_vector_stats", 1)),
    (lambda m: m.cal_snr_parameters(V, V, err_key="e", snr_cache={}), count_message("cal_snr_parameters", 3)),
    (lambda m: m.cal_snr(sigma_err=1.0), count_message("cal_snr", 0)),
    # surplus positional arguments are reported before any keyword is looked at
    (lambda m: m.cal_snr(1, 2, 3, **{1: 2}), count_message("cal_snr", 3)),
    (lambda m: m.cal_snr(1, 2, 3, bogus=1), count_message("cal_snr", 3)),
    (lambda m: m.cal_snr(1, 2, 3, sigma_float=1), count_message("cal_snr", 3)),
    # keyword errors come in the order of the keywords, ahead of unfilled parameters
    (lambda m: m.cal_snr(sigma_err=1.0, bogus=1.0), "cal_snr() got an unexpected keyword argument 'bogus'"),
    (lambda m: m.cal_snr(1.0, **{"bogus": 1, "sigma_float": 2}),
     "cal_snr() got an unexpected keyword argument 'bogus'"),
    (lambda m: m.cal_snr(1.0, **{"sigma_float": 2, "bogus": 1}),
     "cal_snr() got multiple values for keyword argument 'sigma_float'"),
    (lambda m: m.cal_snr(1.0, **{"bogus": 1, 1: 2}), "cal_snr() got an unexpected keyword argument 'bogus'"),
    (lambda m: m.cal_snr(1.0, **{1: 2, "bogus": 1}), "cal_snr() keywords must be strings"),
    # binding comes before the conversion of typed parameters
    (lambda m: m.cal_snr("x"), count_message("cal_snr", 1)),
    (lambda m: m.cal_snr_parameters_per_channel(None, n_c="3"), count_message("cal_snr_parameters_per_channel", 1)),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(snr, call, message):
    error = caught(lambda: call(snr))
    assert type(error) is TypeError and str(error) == message


def make_arguments(name, text_file):
    """Fresh arguments (new caches) for a call of `name` that succeeds."""
    sig, err = vec(1, 3, 2, 5), vec(0.5, -0.5, 0.25, 0.0)
    return {
        "load_txt": (text_file,),
        "get_vector_stats": (sig, {}, "k"),
        "cal_snr": (2.0, 1.0),
        "cal_emnr": (2.0, 3.0),
        "cal_smnr": (1.0, 2.0),
        "cal_snr_parameters_per_channel_v2": (sig, err, {}, ("s",), ("e",), [slice(0, 2), slice(2, 4)]),
        "cal_snr_parameters": (sig, err, {}, "s", "e"),
        "cal_snr_parameters_per_channel": (sig, err, {}, ("s",), ("e",), 2),
    }[name]


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_keywords_bind_like_positions(snr, text_file, name):
    function = getattr(snr, name)
    params = PARAMETERS[name]
    expected = comparable(function(*make_arguments(name, text_file)))
    by_keyword = dict(reversed(list(zip(params, make_arguments(name, text_file)))))
    assert same_bits(comparable(function(**by_keyword)), expected)
    first, *rest = make_arguments(name, text_file)
    mixed = dict(reversed(list(zip(params[1:], rest))))
    assert same_bits(comparable(function(first, **mixed)), expected)


def test_keyword_arguments_are_the_callers_objects(snr):
    cache = {}
    stored = snr.get_vector_stats(sig_name="k", result_cache=cache, sig_list=V)
    assert cache["k"] is stored
    assert snr.get_vector_stats(V, cache, "k") is stored
    assert snr.get_vector_stats(sig_name="k", sig_list=vec(7, 8), result_cache=cache) is stored


CONVERSION_ERRORS = [
    (lambda m: m.cal_snr("x", 1.0), TypeError, "must be real number, not str"),
    (lambda m: m.cal_snr(1.0, None), TypeError, "must be real number, not NoneType"),
    (lambda m: m.cal_emnr("x", None), TypeError, "must be real number, not str"),  # first parameter first
    (lambda m: m.cal_smnr(avg_sig="x", sigma_err=None), TypeError, "must be real number, not NoneType"),
    (lambda m: m.cal_snr(10 ** 400, 1.0), OverflowError, "int too large to convert to float"),
    # n_c is converted before the body runs, although sig has no length
    (lambda m: m.cal_snr_parameters_per_channel(None, None, {}, (), (), "3"), TypeError, "an integer is required"),
    (lambda m: m.cal_snr_parameters_per_channel(None, None, {}, (), (), n_c=None), TypeError,
     "an integer is required"),
    (lambda m: m.cal_snr_parameters_per_channel(None, None, {}, (), (), 2 ** 31), OverflowError,
     "value too large to convert to int"),
    (lambda m: m.cal_snr_parameters_per_channel(None, None, {}, (), (), -2 ** 31 - 1), OverflowError,
     "value too large to convert to int"),
    # the bounds of a signed 32-bit integer pass, and the body fails on sig
    (lambda m: m.cal_snr_parameters_per_channel(None, None, {}, (), (), 2 ** 31 - 1), TypeError,
     "object of type 'NoneType' has no len()"),
    (lambda m: m.cal_snr_parameters_per_channel(None, None, {}, (), (), -2 ** 31), TypeError,
     "object of type 'NoneType' has no len()"),
]


@pytest.mark.parametrize("call, error_type, message", CONVERSION_ERRORS)
def test_typed_parameters_are_converted_before_the_body(snr, call, error_type, message):
    del snr.np  # a body that ran would fail on np first
    error = caught(lambda: call(snr))
    assert type(error) is error_type and str(error) == message


# ---- module-level names -----------------------------------------------------------

NAME_USES = [
    ("np", lambda m, path: m.cal_snr(2.0, 1.0)),
    ("np", lambda m, path: m.get_vector_stats(vec(1, 2), {}, "k")),
    ("np", lambda m, path: m.cal_snr_parameters(vec(), vec(), {}, "s", "e")),
    ("np", lambda m, path: m.load_txt(path).tolist()),
    ("pd", lambda m, path: m.load_txt(path).tolist()),
    ("get_vector_stats", lambda m, path: m.cal_snr_parameters(vec(1, 3), vec(0.5, -0.5), {}, "s", "e")),
    ("cal_snr", lambda m, path: m.cal_snr_parameters(vec(1, 3), vec(0.5, -0.5), {}, "s", "e")),
    ("cal_emnr", lambda m, path: m.cal_snr_parameters(vec(1, 3), vec(0.5, -0.5), {}, "s", "e")),
    ("cal_smnr", lambda m, path: m.cal_snr_parameters(vec(1, 3), vec(0.5, -0.5), {}, "s", "e")),
    ("cal_snr_parameters",
     lambda m, path: m.cal_snr_parameters_per_channel(vec(1, 3, 2, 4), vec(1, 0, 1, 0), {}, ("s",), ("e",), 2)),
    ("cal_snr_parameters",
     lambda m, path: m.cal_snr_parameters_per_channel_v2(vec(1, 3, 2, 4), vec(1, 0, 1, 0), {}, ("s",), ("e",),
                                                         [slice(0, 2), slice(2, 4)])),
]
NAME_USE_IDS = [f"{name}-{i}" for i, (name, _) in enumerate(NAME_USES)]


@pytest.mark.parametrize("name, call", NAME_USES, ids=NAME_USE_IDS)
def test_a_deleted_name_raises_name_error_until_bound_again(snr, text_file, name, call):
    expected = call(snr, text_file)
    value = vars(snr).pop(name)
    error = caught(lambda: call(snr, text_file))
    assert type(error) is NameError and str(error) == f"name '{name}' is not defined"
    setattr(snr, name, value)
    assert same_bits(call(snr, text_file), expected)


@pytest.mark.parametrize("name, call", NAME_USES, ids=NAME_USE_IDS)
def test_names_missing_from_the_module_come_from_builtins(snr, monkeypatch, text_file, name, call):
    expected = call(snr, text_file)
    value = vars(snr).pop(name)
    monkeypatch.setattr(builtins, name, value, raising=False)
    assert same_bits(call(snr, text_file), expected)


class FixedLog:
    """Stands in for numpy: log10 answers a set value and records its argument."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def log10(self, value):
        self.seen.append(value)
        return self.answer


def test_each_use_sees_the_current_binding(snr, monkeypatch):
    first, second = FixedLog(0.5), FixedLog(2.0)
    snr.np = first
    assert snr.cal_snr(2.0, 1.0) == 5.0
    assert first.seen == [2.0] and type(first.seen[0]) is float
    snr.np = second
    assert snr.cal_snr(2.0, 1.0) == 20.0
    snr.np = np
    assert snr.cal_snr(2.0, 1.0) == 3.0102999210357666
    # the module's binding wins over builtins; a change of builtins alone is seen too
    monkeypatch.setattr(builtins, "np", first, raising=False)
    assert snr.cal_snr(2.0, 1.0) == 3.0102999210357666
    del snr.np
    assert snr.cal_snr(2.0, 1.0) == 5.0
    monkeypatch.setattr(builtins, "np", second)
    assert snr.cal_snr(2.0, 1.0) == 20.0
    snr.np = first
    assert snr.cal_snr(2.0, 1.0) == 5.0


def test_a_rebound_module_function_is_the_one_called(snr):
    calls = []

    def stats(sig_list, result_cache, sig_name):
        calls.append(sig_name)
        return (9.0, 3.0, 10.0) if sig_name == "s" else (1.0, 0.0, 1.0)

    snr.get_vector_stats = stats
    result = snr.cal_snr_parameters(vec(1, 2, 3, 4), vec(1, 2, 3, 4), {}, "s", "e")
    assert calls == ["s", "e"]
    assert result == (0.0, -20.0, 9.542425155639648, 10.0, 1.0, 9.0, 1.0, 3.0, 0.0, 10.0)


class LengthTaken(Exception):
    pass


def test_lengths_never_look_up_len(snr, monkeypatch):
    sig, err, empty = vec(*range(1, 13)), vec(*range(12)) * 0.5, vec()
    channels = [slice(0, 6), slice(6, 12)]
    ours = {id(x) for x in (sig, err, empty, channels)}
    real_len = builtins.len

    def module_len(obj):
        raise LengthTaken

    def builtin_len(obj):
        if id(obj) in ours:
            raise LengthTaken
        return real_len(obj)

    def results():
        return [
            snr.get_vector_stats(sig, {}, "k"),
            snr.cal_snr_parameters(sig, err, {}, "s", "e"),
            snr.cal_snr_parameters(empty, empty, {}, "s", "e"),
            snr.cal_snr_parameters_per_channel(sig, err, {}, ("s",), ("e",), 3),
            snr.cal_snr_parameters_per_channel_v2(sig, err, {}, ("s",), ("e",), channels),
        ]

    expected = results()
    snr.len = module_len
    monkeypatch.setattr(builtins, "len", builtin_len)
    try:
        got = results()
    finally:
        monkeypatch.undo()
    assert same_bits(got, expected)


# ---- traceback entries ------------------------------------------------------------

FAILURES = [
    ("load_txt", lambda m: m.load_txt("/nonexistent-directory/missing.txt"), FileNotFoundError),
    ("get_vector_stats", lambda m: m.get_vector_stats(V, {}, []), TypeError),
    ("cal_snr", lambda m: m.cal_snr(1.0, "x"), TypeError),
    ("cal_emnr", lambda m: m.cal_emnr(1.0, sigma_err=1.0), TypeError),
    ("cal_smnr", lambda m: m.cal_smnr(1.0, 10 ** 400), OverflowError),
    ("cal_snr_parameters_per_channel_v2", lambda m: m.cal_snr_parameters_per_channel_v2(
        V, V, {}, (), (), iter([0])), TypeError),
    ("cal_snr_parameters", lambda m: m.cal_snr_parameters(None, V, {}, "s", "e"), TypeError),
    ("cal_snr_parameters_per_channel", lambda m: m.cal_snr_parameters_per_channel(
        V, V, {}, "s", "e", 1), TypeError),
]


@pytest.mark.parametrize("name, call, error_type", FAILURES, ids=[row[0] for row in FAILURES])
def test_each_failure_carries_an_entry_of_the_function(snr, name, call, error_type):
    error = caught(lambda: call(snr))
    assert type(error) is error_type
    entries = module_entries(error)
    assert [tb.tb_frame.f_code.co_name for tb in entries] == [f"{MODULE}.{name}"]
    assert entries[0].tb_frame.f_globals is vars(snr)
    names = traceback_names(error)
    assert names[names.index(f"{MODULE}.{name}") - 1] == "<lambda>"  # right after its Python caller


NESTED_FAILURES = [
    (lambda m: m.cal_snr_parameters(V, V, {}, [], 1),
     ["cal_snr_parameters", "get_vector_stats"]),
    (lambda m: m.cal_snr_parameters_per_channel(vec(1, 2, 3, 4), vec(1, 2, 3, 4), {}, ([],), ("e",), 2),
     ["cal_snr_parameters_per_channel", "cal_snr_parameters", "get_vector_stats"]),
    (lambda m: m.cal_snr_parameters_per_channel_v2(vec(1, 2, 3, 4), vec(1, 2, 3, 4), {}, ("s",), ([],),
                                                   [slice(0, 2), slice(2, 4)]),
     ["cal_snr_parameters_per_channel_v2", "cal_snr_parameters", "get_vector_stats"]),
]


@pytest.mark.parametrize("call, chain", NESTED_FAILURES, ids=[chain[0] for _, chain in NESTED_FAILURES])
def test_nested_calls_list_the_caller_before_the_callee(snr, call, chain):
    error = caught(lambda: call(snr))
    assert type(error) is TypeError and str(error) == "unhashable type: 'list'"
    names = traceback_names(error)
    assert names[-len(chain) - 1:] == ["<lambda>"] + [f"{MODULE}.{name}" for name in chain]
    assert all(tb.tb_frame.f_globals is vars(snr) for tb in module_entries(error))


def test_a_python_frame_between_two_module_functions_sits_between_their_entries(snr):
    original = snr.get_vector_stats

    def relay(sig_list, result_cache, sig_name):
        return original(sig_list, result_cache, sig_name)

    snr.get_vector_stats = relay
    error = caught(lambda: snr.cal_snr_parameters(V, V, {}, [], 1))
    assert traceback_names(error)[-3:] == [f"{MODULE}.cal_snr_parameters", "relay", f"{MODULE}.get_vector_stats"]


def test_an_exception_from_python_code_passes_through_unchanged(snr):
    boom = LookupError("from the cache")

    class Cache(dict):
        def __contains__(self, key):
            raise boom

    error = caught(lambda: snr.cal_snr_parameters(V, V, Cache(), "s", "e"))
    assert error is boom and error.args == ("from the cache",)
    assert traceback_names(error)[-3:] == [f"{MODULE}.cal_snr_parameters", f"{MODULE}.get_vector_stats",
                                           "__contains__"]


# ---- assertions -------------------------------------------------------------------

def test_assertions_read_the_flag_each_time(snr, set_optimize_flag):
    doubles = vec(1, 2, 3, dtype=np.float64)
    set_optimize_flag(0)
    error = caught(lambda: snr.get_vector_stats(doubles, {}, "k"))
    assert type(error) is AssertionError and error.args == ()
    set_optimize_flag(1)
    assert snr.get_vector_stats(doubles, {}, "k") == (0.6666666865348816, 2.0, 4.666666507720947)
    set_optimize_flag(0)
    assert type(caught(lambda: snr.get_vector_stats(doubles, {}, "k"))) is AssertionError


S12, S8, S6, S5 = vec(*range(1, 13)), vec(*range(1, 9)), vec(*range(1, 7)), vec(*range(1, 6))
THIRDS = [slice(0, 2), slice(2, 4), slice(4, 6)]
DIV_BY_ZERO = (ZeroDivisionError, "integer division or modulo by zero")
NO_MESSAGE = (AssertionError, "")



def float64_stats(m):
    return m.get_vector_stats(vec(1, 2, 3, dtype=np.float64), {}, "k")


def channels_not_dividing(m):
    return m.cal_snr_parameters_per_channel(S12, S12, {}, ("s",), ("e",), 5)


def index_list_not_dividing(m):
    return m.cal_snr_parameters_per_channel_v2(S5, S5, {}, ("s",), ("e",), THIRDS)


# (call, its error while assertions are enabled, its error while they are disabled; None: no error)
CHECKS = [
    (float64_stats, NO_MESSAGE, None),
    (lambda m: m.get_vector_stats(np.array([1, 2]), {}, "k"), NO_MESSAGE, None),
    (lambda m: m.get_vector_stats([1.0, 2.0], {}, "k"), (AttributeError, "'list' object has no attribute 'dtype'"),
     None),
    (channels_not_dividing, NO_MESSAGE, None),
    (lambda m: m.cal_snr_parameters_per_channel(S12, S8, {}, ("s",), ("e",), 2), NO_MESSAGE, None),
    (lambda m: m.cal_snr_parameters_per_channel(S12, None, {}, ("s",), ("e",), 2),
     (TypeError, "object of type 'NoneType' has no len()"), (TypeError, "'NoneType' object is unsliceable")),
    (lambda m: m.cal_snr_parameters_per_channel(S12, S12, {}, ("s",), ("e",), 0), DIV_BY_ZERO,
     (ZeroDivisionError, "float division")),
    (index_list_not_dividing, NO_MESSAGE, None),
    (lambda m: m.cal_snr_parameters_per_channel_v2(S6, S8, {}, ("s",), ("e",), THIRDS), NO_MESSAGE, None),
    (lambda m: m.cal_snr_parameters_per_channel_v2(S6, None, {}, ("s",), ("e",), THIRDS),
     (TypeError, "object of type 'NoneType' has no len()"), (TypeError, "'NoneType' object is not subscriptable")),
    (lambda m: m.cal_snr_parameters_per_channel_v2(S6, S6, {}, ("s",), ("e",), []), DIV_BY_ZERO,
     (ZeroDivisionError, "float division")),
]


@pytest.mark.parametrize("call, when_enabled, when_disabled", CHECKS)
def test_checks_run_only_while_assertions_are_enabled(snr, assertion_mode, call, when_enabled, when_disabled):
    expected = when_enabled if assertion_mode else when_disabled
    if expected is None:
        call(snr)
        return
    error = caught(lambda: call(snr))
    assert (type(error), str(error)) == expected
    if type(error) is AssertionError:
        assert error.args == ()


@pytest.mark.parametrize("call", [float64_stats, channels_not_dividing, index_list_not_dividing])
def test_a_failed_assertion_raises_the_builtin_class(snr, monkeypatch, set_optimize_flag, call):
    builtin_assertion_error = AssertionError

    class Impostor(Exception):
        pass

    set_optimize_flag(0)
    error = None
    monkeypatch.setattr(builtins, "AssertionError", Impostor)
    try:
        call(snr)
    except BaseException as raised:
        error = raised
    finally:
        monkeypatch.undo()
    assert type(error) is builtin_assertion_error and error.args == ()


@pytest.mark.parametrize("flags, expected", [
    ((), {"optimize": 0, "float64": ["AssertionError", ""],
          "no channels": ["ZeroDivisionError", "integer division or modulo by zero"]}),
    (("-O",), {"optimize": 1, "float64": "ok", "no channels": ["ZeroDivisionError", "float division"]}),
], ids=["python", "python -O"])
def test_python_dash_o_skips_assertions(flags, expected):
    process = run_python("""
        import json, sys
        import numpy as np
        import calvora.snr_lib as m

        def outcome(call):
            try:
                call()
            except Exception as error:
                return [type(error).__name__, str(error)]
            return "ok"

        sig = np.arange(4, dtype=np.float32)
        print(json.dumps({
            "optimize": sys.flags.optimize,
            "float64": outcome(lambda: m.get_vector_stats(np.arange(4.0), {}, "k")),
            "no channels": outcome(lambda: m.cal_snr_parameters_per_channel(sig, sig, {}, ("s",), ("e",), 0)),
        }))
    """, *flags)
    assert last_json(process) == expected


# ---- start-up and its lifecycle ---------------------------------------------------

def test_import_after_removal_from_sys_modules_gives_the_same_module(snr, monkeypatch):
    snr.marker = marker = object()
    del snr.cal_smnr
    before = list(vars(snr).items())
    monkeypatch.delitem(sys.modules, MODULE)
    again = importlib.import_module(MODULE)
    assert again is snr and sys.modules[MODULE] is snr
    after = vars(snr)
    assert list(after) == [name for name, _ in before]
    assert all(after[name] is value for name, value in before if name != "__spec__")
    assert snr.marker is marker and "cal_smnr" not in after


def test_reload_keeps_the_module_and_its_namespace(snr):
    test_dict = snr.__test__
    stand_in = FixedLog(0.5)
    snr.np = stand_in
    del snr.cal_emnr
    snr.extra = 1
    names = list(vars(snr))
    assert importlib.reload(snr) is snr
    assert sys.modules[MODULE] is snr
    assert list(vars(snr)) == names
    assert snr.np is stand_in and snr.__test__ is test_dict and snr.extra == 1
    assert "cal_emnr" not in vars(snr)
    assert snr.cal_snr(2.0, 1.0) == 5.0


def test_exec_step_of_another_module_object_is_refused():
    process = run_python("""
        import ctypes, json, types
        import calvora.snr_lib as m

        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.restype, get_def.argtypes = ctypes.c_void_p, (ctypes.py_object,)
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.restype, exec_def.argtypes = ctypes.c_int, (ctypes.py_object, ctypes.c_void_p)
        definition = get_def(m)

        stranger = types.ModuleType("calvora.snr_lib")
        try:
            exec_def(stranger, definition)
            refused = None
        except BaseException as error:
            refused = [type(error).__name__, str(error)]

        # running the exec step again on the module itself changes nothing
        m.np = "rebound"
        del m.cal_smnr
        again = exec_def(m, definition)
        print(json.dumps({
            "refused": refused,
            "stranger": sorted(vars(stranger)),
            "again": again, "np": m.np, "cal_smnr": hasattr(m, "cal_smnr"),
            "snr": m.cal_snr(5.0, 0.0),
        }))
    """)
    assert last_json(process) == {
        "refused": ["RuntimeError",
                    "Module 'snr_lib' has already been imported. Re-initialisation is not supported."],
        "stranger": ["__doc__", "__loader__", "__name__", "__package__", "__spec__"],
        "again": 0, "np": "rebound", "cal_smnr": False,
        "snr": 300.0,
    }


@pytest.mark.parametrize("lock", [
    "shared",
    pytest.param("own", marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="interpreters have their "
                                                 "own lock from 3.12 on")),
])
def test_a_second_interpreter_cannot_import_the_module(tmp_path, lock):
    out = tmp_path / "result.json"
    # Before 3.12 every interpreter shares the main one's lock.
    create = "interpreters.create()" if sys.version_info < (3, 12) else \
        f"interpreters.create(isolated={lock == 'own'})"
    process = run_python(f"""
        import json, sys
        import _xxsubinterpreters as interpreters
        import calvora.snr_lib as m

        code = '''
        import json, os
        try:
            import calvora.snr_lib
            result = None
        except BaseException as error:
            result = [type(error).__name__, str(error)]
        with open(os.environ["RESULT_FILE"], "w") as f:
            json.dump(result, f)
        '''
        interpreter = {create}
        interpreters.run_string(interpreter, code)
        interpreters.destroy(interpreter)
        print(json.dumps({{"snr": m.cal_snr(2.0, 1.0), "same": sys.modules["calvora.snr_lib"] is m}}))
    """, env={"RESULT_FILE": str(out)})
    assert last_json(process) == {"snr": 3.0102999210357666, "same": True}
    error, message = json.loads(out.read_text())
    assert error == "ImportError"
    if lock == "shared":
        # The create step refuses every interpreter but the first.
        assert message == "Interpreter change detected - this module can only be loaded into one interpreter per " \
                          "process."
    else:
        # The import system turns it away before any of the module's code runs.
        assert "subinterpreters" in message


@pytest.mark.parametrize("multiarray, hide", [
    (GOOD_ARRAY_API, "numpy"),
    ("", None),
    ("_ARRAY_API = 5", None),
    (array_api_source(0x2000000, 1, 0xE), None),
    (array_api_source(0x1000008, 1, 0xE), None),
    (array_api_source(0x1000009, 1, 0xD), None),
    (array_api_source(0x1000009, 2, 0xE), None),
    (array_api_source(0x1000009, 0, 0xE), None),
], ids=["numpy missing", "no _ARRAY_API", "not a capsule", "ABI of numpy 2", "older ABI", "feature 0xD",
        "big-endian", "unknown byte order"])
def test_numpy_interface_check_rejects(tmp_path, multiarray, hide):
    write_standin_numpy(tmp_path, multiarray)
    process = run_python(IMPORT_WITH_STANDINS, env={"STANDIN_ROOT": str(tmp_path), "HIDE": hide or ""})
    name, is_import_error, message = last_json(process)["error"]
    assert is_import_error and message.startswith(NUMPY_CHECK_FAILED), (name, message)


@pytest.mark.parametrize("feature", [0xE, 0x11])
def test_numpy_interface_check_accepts_a_matching_table(tmp_path, feature):
    write_standin_numpy(tmp_path, array_api_source(0x1000009, 1, feature), "def log10(value):\n    return 0.5\n")
    (tmp_path / "pandas").mkdir()
    (tmp_path / "pandas" / "__init__.py").write_text("")
    process = run_python(IMPORT_WITH_STANDINS, env={"STANDIN_ROOT": str(tmp_path)})
    report = last_json(process)
    assert report["error"] is None
    assert report["names"] == NAMESPACE_AFTER_IMPORT_ATTRIBUTES
    assert report["np"] == str(tmp_path / "numpy" / "__init__.py")
    assert report["pd"] == str(tmp_path / "pandas" / "__init__.py")
    assert report["bindings"] == [True, True, True]
    assert report["snr"] == 5.0  # the stand-in's log10


@pytest.mark.parametrize("cause", ["numpy check", "pandas import"])
def test_a_failed_start_up_is_retried_by_the_next_import(tmp_path, cause):
    write_standin_numpy(tmp_path, array_api_source(0x2000000, 1, 0xE))
    process = run_python("""
        import builtins, itertools, json, os, sys
        root, cause = os.environ["STANDIN_ROOT"], os.environ["CAUSE"]
        if cause == "numpy check":
            sys.path.insert(0, root)
        else:
            sys.modules["pandas"] = None
        try:
            import calvora.snr_lib
            first = None
        except ImportError as error:
            first = str(error)
        if cause == "numpy check":
            sys.path.remove(root)
            for name in [n for n in sys.modules if n == "numpy" or n.startswith("numpy.")]:
                del sys.modules[name]
        else:
            del sys.modules["pandas"]
        import calvora.snr_lib as m
        import numpy, pandas
        ns = vars(m)
        print(json.dumps({
            "first": first,
            "names": [n for n in ns if not n.startswith("__") or n in ("__builtins__", "__test__")],
            "bindings": [ns["__builtins__"] is builtins, m.np is numpy, m.pd is pandas,
                         m.product is itertools.product, m.__test__ == {}, numpy.__file__.startswith(root)],
            "snr": m.cal_snr(2.0, 1.0),
            "stats": m.get_vector_stats(numpy.array([1, 2, 3], numpy.float32), {}, "k"),
        }))
    """, env={"STANDIN_ROOT": str(tmp_path), "CAUSE": cause})
    report = last_json(process)
    if cause == "numpy check":
        assert report["first"].startswith(NUMPY_CHECK_FAILED)
    else:
        assert "pandas" in report["first"]
    assert report["names"] == NAMESPACE_AFTER_IMPORT_ATTRIBUTES
    assert report["bindings"] == [True, True, True, True, True, False]
    assert report["snr"] == 3.0102999210357666
    assert report["stats"] == [0.6666666865348816, 2.0, 4.666666507720947]


# ---- the shared library -------------------------------------------------------------

def test_library_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", snr_lib.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_snr_lib"]
