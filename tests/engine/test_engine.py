"""The comparison engine: calvora.layer_snr against snr_lib's own path, bit
for bit, over lengths, values, dtypes, layouts, record layouts and thread
counts; its fallbacks, its errors, its threads and the interpreter lock."""

import os
import threading
import time
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import calvora
from calvora import snr_lib
from calvora.engine import LayerFailure, layer_snr
from conftest import outcome, run_python, same_bits, same_outcome


# ---- what the engine must equal ------------------------------------------------------

def as_float32(array):
    return np.asarray(array, dtype=np.float32)


def expected_layer(reference, output):
    r = as_float32(reference).reshape(-1)
    o = as_float32(output).reshape(-1)
    return snr_lib.cal_snr_parameters(r, np.subtract(o, r, dtype=np.float32), {}, "s", "e")


def expected_channels(reference, output, channels):
    r = as_float32(reference).reshape(-1)
    o = as_float32(output).reshape(-1)
    return snr_lib.cal_snr_parameters_per_channel(r, np.subtract(o, r, dtype=np.float32), {}, ("s",), ("e",),
                                                  channels)


def expected_axis(reference, output, axis):
    rows = []
    for channel in range(np.shape(reference)[axis]):
        r = np.ascontiguousarray(np.take(as_float32(reference), channel, axis=axis)).ravel()
        o = np.ascontiguousarray(np.take(as_float32(output), channel, axis=axis)).ravel()
        rows.append((channel,) + snr_lib.cal_snr_parameters(r, np.subtract(o, r, dtype=np.float32), {}, "s", "e"))
    return rows


def noisy_pair(rng, shape, noise=1e-2, offset=0.0):
    reference = (rng.standard_normal(shape) + offset).astype(np.float32)
    output = (reference + noise * rng.standard_normal(shape)).astype(np.float32)
    return reference, output


# ---- whole layers ----------------------------------------------------------------------

LENGTHS = [0, 1, 7, 8, 127, 128, 129, 8191, 8192, 8193, 65537, 3_000_017]


@pytest.mark.parametrize("n", LENGTHS)
def test_a_whole_layer_equals_snr_lib_for_every_length(n):
    reference, output = noisy_pair(np.random.default_rng(n), n)
    assert same_bits(layer_snr(reference, output), expected_layer(reference, output))


@pytest.mark.parametrize("threads", range(1, 9))
def test_every_thread_count_gives_the_same_bits(threads):
    reference, output = noisy_pair(np.random.default_rng(99), 2_000_003, offset=0.5)
    assert same_bits(layer_snr(reference, output, threads=threads), expected_layer(reference, output))


def special_values(kind, n, rng):
    reference, output = noisy_pair(rng, n)
    if kind == "zeros":
        reference = output = np.zeros(n, np.float32)
    elif kind == "equal":
        output = reference.copy()
    elif kind == "tiny":  # both below the degenerate threshold
        reference, output = reference * np.float32(1e-24), output * np.float32(1e-24)
    elif kind == "constant":
        reference = np.full(n, 0.1, np.float32)
        output = np.full(n, 0.1001, np.float32)
    elif kind == "large offset":  # the float32 spread cancels
        reference, output = noisy_pair(rng, n, noise=0.1, offset=3000.0)
    elif kind == "nan":
        output[n // 3] = np.nan
    elif kind == "inf":
        reference[n // 2] = np.inf
    elif kind == "overflow":  # squares beyond float32
        reference[1] = 3e38
    elif kind == "subnormal":
        reference, output = reference * np.float32(1e-40), output * np.float32(1e-39)
    return reference, output


SPECIAL = ["zeros", "equal", "tiny", "constant", "large offset", "nan", "inf", "overflow", "subnormal"]


@pytest.mark.parametrize("kind", SPECIAL)
@pytest.mark.parametrize("n", [5, 129, 20_000])
def test_degenerate_and_non_finite_values_give_snr_libs_outcome(kind, n):
    reference, output = special_values(kind, n, np.random.default_rng(n))
    engine = outcome(lambda: layer_snr(reference, output, threads=3))
    direct = outcome(lambda: expected_layer(reference, output))
    assert same_outcome(engine, direct), (engine, direct)


@pytest.mark.parametrize("dtype", ["float16", "float64", "int8", "uint8", "int16", "int32", "int64", "uint64",
                                   "bool", ">f4", ">f8", ">i2", "<f2"])
def test_other_dtypes_are_converted_as_numpy_converts_them(dtype):
    rng = np.random.default_rng(len(dtype))
    reference = (rng.standard_normal(30_001) * 40).astype(dtype)
    output = (rng.standard_normal(30_001) * 40).astype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # uint64 of negative values squares beyond float32
        assert same_bits(layer_snr(reference, output), expected_layer(reference, output))


def test_python_sequences_and_mixed_dtypes():
    reference = [0.5, 1.25, -3.0, 2.0]
    output = np.array([1, 1, -3, 2], dtype=np.int8)
    assert same_bits(layer_snr(reference, output), expected_layer(np.array(reference), output))
    assert same_bits(layer_snr(np.float64(2.5), np.float32(2.0)), expected_layer(np.float64(2.5), np.float32(2.0)))


def layouts(array):
    """The same values in the layouts that a caller may hand in."""
    doubled = np.repeat(array, 2, axis=-1)
    return {
        "C": array,
        "Fortran": np.asfortranarray(array),
        "strided": doubled[..., ::2],
        "reversed": array[::-1].copy()[::-1],
        "transposed view": np.ascontiguousarray(array.T).T,
    }


@pytest.mark.parametrize("layout", ["C", "Fortran", "strided", "reversed", "transposed view"])
def test_the_memory_layout_changes_nothing(layout):
    reference, output = noisy_pair(np.random.default_rng(5), (9, 40, 31), offset=0.25)
    r, o = layouts(reference)[layout], layouts(output)[layout]
    assert np.array_equal(r, reference)
    assert same_bits(layer_snr(r, o), expected_layer(reference, output))
    assert same_bits(layer_snr(r, o, axis=1), expected_axis(reference, output, 1))
    assert same_bits(layer_snr(r, o, channels=9), expected_channels(reference, output, 9))


# ---- per channel ---------------------------------------------------------------------------

@pytest.mark.parametrize("channels", [1, 2, 3, 5, 16, 97, 4656, 13968])
def test_consecutive_channels_equal_the_per_channel_function(channels):
    reference, output = noisy_pair(np.random.default_rng(channels), 488_880, offset=1.0)
    assert same_bits(layer_snr(reference, output, channels=channels, threads=4),
                     expected_channels(reference, output, channels))


@pytest.mark.parametrize("shape, axis", [
    ((4, 8, 14, 14), 1),     # NCHW activations: long runs per channel
    ((4, 14, 14, 24), 3),    # NHWC: channels side by side
    ((4, 14, 14, 24), -1),
    ((3, 5, 7, 2), 2),       # short runs
    ((64, 3), 1),
    ((257,), 0),
    ((2, 0, 3), 2),          # channels of no values
    ((2, 0, 3), 1),          # no channels
    ((40, 33, 17), 0),
])
def test_channels_along_an_axis_equal_snr_lib_of_each_cut(shape, axis):
    reference, output = noisy_pair(np.random.default_rng(len(shape)), shape)
    assert same_bits(layer_snr(reference, output, axis=axis, threads=5), expected_axis(reference, output, axis))


def test_a_channel_holding_nan_is_left_to_numpy_and_the_others_are_not():
    reference, output = noisy_pair(np.random.default_rng(8), (6, 17, 50))
    output[3, 4, 7] = np.nan
    rows = layer_snr(reference, output, axis=1)
    assert same_bits(rows, expected_axis(reference, output, 1))
    assert [c for c, *record in rows if np.isnan(record[0])] == [4]


# ---- numpy's state ---------------------------------------------------------------------------

def test_a_changed_buffer_size_changes_the_chunks_as_it_does_for_numpy():
    reference, output = noisy_pair(np.random.default_rng(3), 100_003, offset=7.0)
    saved = np.getbufsize()
    try:
        np.setbufsize(4096)
        small_chunks = layer_snr(reference, output)
        assert same_bits(small_chunks, expected_layer(reference, output))
    finally:
        np.setbufsize(saved)
    assert same_bits(layer_snr(reference, output), expected_layer(reference, output))


def test_numpys_error_state_decides_as_it_does_for_snr_lib():
    reference = (np.random.default_rng(4).standard_normal(1000) * 1e-20).astype(np.float32)
    output = reference * np.float32(3)
    with np.errstate(under="raise"):
        engine = outcome(lambda: layer_snr(reference, output))
        direct = outcome(lambda: expected_layer(reference, output))
    assert engine[0][0] == "error" and engine[0][1] is FloatingPointError
    assert same_outcome(engine, direct)
    with np.errstate(all="raise"):
        zero_error = outcome(lambda: layer_snr(reference, reference))
        direct = outcome(lambda: expected_layer(reference, reference))
    assert same_outcome(zero_error, direct)


# ---- errors --------------------------------------------------------------------------------------

@pytest.mark.parametrize("reference, output, options, error, message", [
    (np.zeros(4), np.zeros(5), {}, ValueError, r"differ in shape: \(4,\) and \(5,\)"),
    (np.zeros((2, 3)), np.zeros((3, 2)), {}, ValueError, "differ in shape"),
    (np.zeros(4, complex), np.zeros(4, complex), {}, TypeError, "complex values"),
    (np.array(["a", "b"]), np.array(["a", "b"]), {}, TypeError, "not numbers"),
    (np.zeros(4, object), np.zeros(4, object), {}, TypeError, "not numbers"),
    (np.zeros(10), np.zeros(10), {"channels": 3}, ValueError, "3 channels do not divide the 10 values"),
    (np.zeros(10), np.zeros(10), {"channels": 0}, ValueError, "channels must be a positive integer"),
    (np.zeros(10), np.zeros(10), {"channels": 2.0}, ValueError, "channels must be a positive integer"),
    (np.zeros((2, 3)), np.zeros((2, 3)), {"axis": 2}, np.AxisError, "axis 2 is out of bounds"),
    (np.zeros(3), np.zeros(3), {"axis": "0"}, TypeError, "axis must be an integer"),
    (np.zeros(3), np.zeros(3), {"axis": 0, "channels": 3}, ValueError, "cannot be given together"),
    (np.zeros(3), np.zeros(3), {"threads": 0}, ValueError, "threads must be a positive integer"),
])
def test_bad_inputs_raise_a_clear_exception(reference, output, options, error, message):
    with pytest.raises(error, match=message):
        layer_snr(reference, output, **options)


def test_a_mapped_file_that_shrinks_is_an_error_not_a_crash(tmp_path):
    path = tmp_path / "values.f32"
    np.arange(1 << 20, dtype=np.float32).tofile(path)
    mapped = np.memmap(path, dtype=np.float32, mode="r")
    os.truncate(path, 4096)
    for threads in (1, 4):
        with pytest.raises(LayerFailure, match="shrank while it was being read"):
            layer_snr(mapped, mapped, threads=threads)


# ---- threads and the interpreter lock -------------------------------------------------------------

def test_several_python_threads_at_once_get_their_own_results():
    rng = np.random.default_rng(11)
    pairs = [noisy_pair(rng, n, offset=i) for i, n in enumerate([300_001, 8193, 1_000_000, 77, 500_000, 65536])]
    expected = [expected_layer(r, o) for r, o in pairs]
    results = [None] * len(pairs)

    def compare(i):
        for _ in range(5):
            results[i] = layer_snr(*pairs[i], threads=3)
            if not same_bits(results[i], expected[i]):
                return

    workers = [threading.Thread(target=compare, args=(i,)) for i in range(len(pairs))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(same_bits(got, want) for got, want in zip(results, expected))


def test_many_small_layers_on_many_threads_all_finish():
    """Layers of a few values each pass through their phases in a few
    microseconds, on whichever threads come first: every batch must end, with
    every layer counted once."""
    from calvora import engine
    rng = np.random.default_rng(13)
    pairs = [noisy_pair(rng, int(n)) for n in rng.integers(0, 300, 400)]
    comparisons = [engine.Comparison(engine.ArraySource(r), engine.ArraySource(o), engine.Layout.whole(r.size))
                   for r, o in pairs]
    expected = [expected_layer(r, o) for r, o in pairs]
    outcome = {}

    def compare():
        for _ in range(15):
            rows = engine.run(comparisons, threads=15, variance_snr=False)
            outcome["same"] = all(same_bits(got[0][:10], want) for got, want in zip(rows, expected))
            if not outcome["same"]:
                return

    worker = threading.Thread(target=compare, daemon=True)
    worker.start()
    worker.join(timeout=120)
    assert not worker.is_alive(), "a batch never ended"
    assert outcome["same"]


def test_the_interpreter_lock_is_released_while_the_kernels_run():
    reference, output = noisy_pair(np.random.default_rng(12), 20_000_000)
    ticks = 0
    running = True

    def count():
        nonlocal ticks
        while running:
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.01)
        before = ticks
        layer_snr(reference, output, threads=1)
        during = ticks - before
    finally:
        running = False
        counter.join()
    # Holding the lock, the call would let the counter run only at the
    # interpreter's switch interval, a few hundred times at most.
    assert during > 10_000


def test_the_portable_kernel_can_be_forced_and_gives_the_same_bits():
    code = """
        import json
        import numpy as np
        from calvora.engine import kernel, layer_snr
        rng = np.random.default_rng(0)
        r = rng.standard_normal((30, 17, 129)).astype(np.float32)
        o = (r + rng.standard_normal(r.shape) * 0.01).astype(np.float32)
        print(json.dumps({"kernel": kernel(), "layer": layer_snr(r, o), "axis": layer_snr(r, o, axis=2)}))
    """
    forced = run_python(code, env={"CALVORA_KERNEL": "baseline"})
    chosen = run_python(code, env={"CALVORA_KERNEL": ""})
    forced_result, chosen_result = (json_line(process) for process in (forced, chosen))
    assert forced_result.pop("kernel") == "baseline"
    assert chosen_result.pop("kernel") in ("avx2", "baseline")
    assert forced_result == chosen_result


def json_line(process):
    import json
    return json.loads(process.stdout.strip().splitlines()[-1])


def test_the_package_exports_layer_snr_lazily():
    process = run_python("""
        import sys, calvora
        loaded = "calvora._engine" in sys.modules or "numpy" in sys.modules
        from calvora import layer_snr
        print(loaded, layer_snr.__module__, "calvora.snr_lib" in sys.modules, "pandas" in sys.modules)
    """)
    assert process.stdout.split() == ["False", "calvora.engine", "False", "False"]
    assert calvora.layer_snr is layer_snr


# ---- a property over shapes, dtypes, layouts and thread counts ------------------------------------

DTYPES = ["float32", "float64", "float16", "int8", "uint8", "int32", ">f4", ">i4"]


@st.composite
def comparisons(draw):
    shape = tuple(draw(st.lists(st.integers(0, 9), min_size=1, max_size=4)))
    dtype = draw(st.sampled_from(DTYPES))
    seed = draw(st.integers(0, 2 ** 32 - 1))
    rng = np.random.default_rng(seed)
    scale = draw(st.sampled_from([1e-3, 1.0, 100.0]))
    reference = (rng.standard_normal(shape) * scale).astype(dtype)
    output = (rng.standard_normal(shape) * scale + np.asarray(reference, np.float64)).astype(dtype)
    layout = draw(st.sampled_from(["C", "Fortran", "strided"]))
    if layout == "Fortran":
        reference, output = np.asfortranarray(reference), np.asfortranarray(output)
    elif layout == "strided":
        reference, output = np.repeat(reference, 2, axis=-1)[..., ::2], np.repeat(output, 2, axis=-1)[..., ::2]
    size = int(np.prod(shape))
    mode = draw(st.sampled_from(["layer", "channels", "axis"]))
    options = {}
    if mode == "channels":
        options["channels"] = draw(st.sampled_from([d for d in range(1, 13) if size % d == 0]))
    elif mode == "axis":
        options["axis"] = draw(st.integers(-len(shape), len(shape) - 1))
    return reference, output, options, draw(st.integers(1, 8))


@settings(max_examples=300, deadline=None)
@given(comparisons())
def test_property_the_engine_equals_snr_lib(case):
    reference, output, options, threads = case
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = layer_snr(reference, output, threads=threads, **options)
        if "channels" in options:
            want = expected_channels(reference, output, options["channels"])
        elif "axis" in options:
            want = expected_axis(reference, output, options["axis"])
        else:
            want = expected_layer(reference, output)
    assert same_bits(got, want)
