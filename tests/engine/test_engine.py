"""The comparison engine: calvora.layer_snr against snr_lib's own path, bit
for bit, over lengths, values, dtypes, layouts, record layouts and thread
counts; its fallbacks, its errors, its threads and the interpreter lock."""

import errno
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import calvora
from calvora import engine, snr_lib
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


# ---- long double and bfloat16, converted by the kernels ------------------------------------------

def measure(reference, second, layout, threads=4, on_numpy_path=None):
    """engine.run of one layer: its rows, or its LayerFailure."""
    [rows] = engine.run([engine.Comparison(reference, second, layout)], threads=threads,
                        on_numpy_path=on_numpy_path, variance_snr=False)
    return rows if isinstance(rows, engine.LayerFailure) else [row[:10] for row in rows]


class NativeSource:
    """A source given as the tuple the engine reads, with the float32 values that
    numpy's path measures: element types that numpy has no dtype for
    (bfloat16), or that the front end converts before the engine sees them
    (long double)."""

    def __init__(self, described, float32_values):
        self.value, self.float32_values = described, float32_values

    def spec(self):
        return self.value

    def load(self):
        return self.float32_values


def bfloat16_bits(values):
    """float32 values cut to bfloat16: their high 16 bits."""
    return (np.asarray(values, np.float32).view(np.uint32) >> 16).astype(np.uint16)


def widened_bfloat16(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def stored(tmp_path, name, array, offset=3):
    """`array`'s bytes in a file from byte `offset` on: (path, offset)."""
    path = tmp_path / name
    path.write_bytes(b"x" * offset + np.ascontiguousarray(array).tobytes())
    return str(path), offset


def native_pair(tmp_path, element, where, values):
    """The reference and output `values` (float32 pairs) as sources of
    `element` ("<f16", ">f16", "<bfloat16", ">bfloat16") in memory or in a
    file, and the float32 arrays that numpy's cast gives of them."""
    sources, widened = [], []
    for name, value in zip("ro", values):
        if element.endswith("bfloat16"):
            bits = bfloat16_bits(value)
            as_float32 = widened_bfloat16(bits)
            stored_bits = bits.astype(bits.dtype.newbyteorder(element[0]))
        else:  # long doubles with bits beyond a double's, so that their rounding shows
            stored_bits = (value.astype(np.longdouble) * (1 + np.longdouble(2) ** -40)).astype(element)
            as_float32 = stored_bits.astype(np.float32)
        if where == "memory":
            described = ("memory", stored_bits, element)
        else:
            path, offset = stored(tmp_path, name + ".dump", stored_bits)
            described = ("file", path, offset, element, value.shape, False, None)
        sources.append(NativeSource(described, as_float32))
        widened.append(as_float32)
    return sources, widened


@pytest.mark.parametrize("element, where", [
    ("<f16", "memory"), ("<f16", "file"), (">f16", "file"),
    ("<bfloat16", "memory"), ("<bfloat16", "file"), (">bfloat16", "file"),
])
@pytest.mark.parametrize("axis", [None, 1, 2])
def test_long_double_and_bfloat16_equal_snr_lib_of_numpys_float32(tmp_path, element, where, axis):
    values = noisy_pair(np.random.default_rng(len(element)), (7, 5, 3001), offset=0.5)
    (reference, output), (r, o) = native_pair(tmp_path, element, where, values)
    layout = engine.Layout.of(r.shape, axis=axis)
    want = [expected_layer(r, o)] if axis is None else [row[1:] for row in expected_axis(r, o, axis)]
    assert same_bits(measure(reference, output, layout), want)


@pytest.mark.parametrize("element", ["<f16", "<bfloat16"])
def test_a_long_double_or_bfloat16_nan_goes_to_numpys_path(tmp_path, element):
    reference, output = noisy_pair(np.random.default_rng(2), (4, 999))
    output[2, 5] = np.nan
    (reference, output), (r, o) = native_pair(tmp_path, element, "file", (reference, output))
    loaded = []
    rows = measure(reference, output, engine.Layout.of(r.shape, axis=0),
                   on_numpy_path=lambda index, *arrays: loaded.append(index))
    assert loaded == [0]
    assert same_bits(rows, [row[1:] for row in expected_axis(r, o, 0)])


def test_a_long_double_that_underflows_goes_to_numpys_path_only_where_underflow_counts():
    # The x87 unit converts long doubles: its flags, not MXCSR's, say that
    # 1e-4000 became 0.0 (numpy's strict error state then warns or raises).
    reference = np.linspace(1, 2, 1001, dtype=np.longdouble)
    reference[7] = np.longdouble("1e-4000")
    output = reference + np.longdouble(0.01)
    loaded = []
    sources = engine.ArraySource(reference), engine.ArraySource(output)
    layout = engine.Layout.whole(reference.size)
    note = lambda index, *arrays: loaded.append(index)  # noqa: E731
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        default = measure(*sources, layout, on_numpy_path=note)
        with np.errstate(under="warn"):
            strict = measure(*sources, layout, on_numpy_path=note)
    assert loaded == [0]  # the strict run only
    assert same_bits(default, [expected_layer(reference, output)])
    assert same_bits(strict, default)


def test_long_doubles_round_as_numpys_cast_under_the_callers_rounding_mode():
    process = run_python("""
        import ctypes, json
        import numpy as np
        from calvora import engine, snr_lib
        libm = ctypes.CDLL("libm.so.6")
        rng = np.random.default_rng(3)
        r = rng.standard_normal(100_003).astype(np.longdouble) * (1 + np.longdouble(2) ** -40)
        o = r + np.longdouble(1e-2) * rng.standard_normal(r.size).astype(np.longdouble)
        def expected():
            r32, o32 = r.astype(np.float32), o.astype(np.float32)
            return list(snr_lib.cal_snr_parameters(r32, np.subtract(o32, r32, dtype=np.float32), {}, "s", "e"))
        nearest = expected()
        assert libm.fesetround(0x800) == 0  # FE_UPWARD: for the SSE unit and the x87 unit
        comparison = engine.Comparison(engine.ArraySource(r), engine.ArraySource(o), engine.Layout.whole(r.size))
        [rows] = engine.run([comparison], threads=4, variance_snr=False)
        print(json.dumps({"engine": list(rows[0][:10]), "upward": expected(), "nearest": nearest}))
    """)
    result = json_line(process)
    assert result["upward"] != result["nearest"]
    assert result["engine"] == result["upward"]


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


def test_a_mapped_file_that_shrinks_is_an_error_whenever_faulthandler_was_enabled():
    # faulthandler takes SIGBUS over when it is enabled (and puts back what
    # it replaced once it has printed its report): the guard must see the
    # fault first all the same, and print nothing; a fault outside the
    # engine still gets faulthandler's report, once, and ends the process.
    code = """
        import faulthandler, os, sys, tempfile
        import numpy as np
        if sys.argv[1] == "after the import":
            import calvora.engine
            faulthandler.enable()
        from calvora.engine import LayerFailure, layer_snr
        path = os.path.join(tempfile.mkdtemp(), "values.f32")
        np.arange(1 << 20, dtype=np.float32).tofile(path)
        mapped = np.memmap(path, dtype=np.float32, mode="r")
        os.truncate(path, 4096)
        for threads in (1, 4, 1):
            try:
                layer_snr(mapped, mapped, threads=threads)
            except LayerFailure as failure:
                print(failure, flush=True)
        if sys.argv[2] == "then outside":
            print(float(mapped[-1]))
    """
    for order, flags in (("before the import", ["-X", "faulthandler"]), ("after the import", [])):
        process = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code), order, "inside only"],
                                 capture_output=True, text=True, timeout=300)
        assert process.returncode == 0, (order, process.stderr)
        assert process.stdout.splitlines() == ["a file shrank while it was being read (bus error)"] * 3, order
        assert process.stderr == "", order
        process = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code), order, "then outside"],
                                 capture_output=True, text=True, timeout=300)
        # Under the sanitizers, their handler (chained after faulthandler's) aborts.
        ended_by = signal.SIGABRT if "asan" in os.environ.get("LD_PRELOAD", "") else signal.SIGBUS
        assert process.returncode == -ended_by, (order, process.stderr)
        assert process.stderr.count("Fatal Python error: Bus error") == 1, (order, process.stderr)


class Described:
    """A source given by the tuple the engine reads alone, as a reader of a
    hostile dump may make it; never loaded, since the engine refuses it."""

    def __init__(self, *described):
        self.value = described

    def spec(self):
        return self.value

    def load(self):
        raise AssertionError("a refused layer was loaded")


def in_memory(dtype, n=8):
    array = np.zeros(n, dtype)
    return Described("memory", array, array.dtype.str)


def in_file(path, shape, dtype="<f4", offset=128):
    return Described("file", str(path), offset, dtype, shape, False, None)


@pytest.mark.parametrize("make, layout, message", [
    # an empty array's header may give any extent: 10**13 channels of nothing
    (lambda p: in_file(p, (0, 10 ** 13)), (0, 10 ** 13, 1),
     "^10000000000000 records \\(channels\\): more than the 4194304 that a layer may have$"),
    (lambda p: in_memory("float32", (1 << 22) + 1), (1, (1 << 22) + 1, 1), "^4194305 records"),
    (lambda p: in_file(p, (1 << 40, 1 << 40)), (1, 1, 1), ": an array of more bytes than any file holds$"),
    (lambda p: in_file(p, (-4, 2)), (1, 1, 8), ": a negative extent$"),
    (lambda p: in_file(p, (8,), offset=-8), (1, 1, 8), ": a negative offset$"),
    (lambda p: in_file(p, (8,), dtype="<c8"), (1, 1, 8), ": unsupported element type <c8$"),
    (lambda p: in_memory("complex64"), (1, 1, 8), "^unsupported element type <c8$"),
    (lambda p: in_memory("object"), (1, 1, 8), "^unsupported element type \\|O$"),
    (lambda p: in_memory("datetime64[ns]"), (1, 1, 8), "^unsupported element type <M8\\[ns\\]$"),
    (lambda p: in_memory("V2"), (1, 1, 8), "^unsupported element type \\|V2$"),
    (lambda p: in_memory("float32"), (1, 3, 3), "^the arrays and the layout of their records disagree in size$"),
    (lambda p: in_memory("float32"), (1 << 62, 1 << 62, 1), "disagree in size$"),
])
def test_what_the_engine_cannot_read_is_that_layers_error_and_the_others_are_measured(tmp_path, make, layout,
                                                                                       message):
    path = tmp_path / "hostile.npy"
    path.write_bytes(b"\x93NUMPY" + bytes(122))
    bad = make(path)
    reference, output = noisy_pair(np.random.default_rng(0), 1000)
    good = engine.Comparison(engine.ArraySource(reference), engine.ArraySource(output), engine.Layout.whole(1000))
    outcomes = engine.run([good, engine.Comparison(bad, bad, engine.Layout(*layout)), good], threads=4,
                          variance_snr=False)
    assert isinstance(outcomes[1], LayerFailure)
    assert re.search(message, str(outcomes[1])), str(outcomes[1])
    assert same_bits([outcomes[0][0][:10], outcomes[2][0][:10]], [expected_layer(reference, output)] * 2)


def test_an_error_naming_a_path_that_is_not_utf8_gives_the_path_back(tmp_path):
    name = os.fsdecode(b"caf\xe9.npy")  # a surrogate escape
    missing = str(tmp_path / name)
    source = in_file(missing, (8,))
    [failure] = engine.run([engine.Comparison(source, source, engine.Layout.whole(8))])
    assert str(failure).startswith(missing + ": cannot be opened (No such file")


def test_a_named_pipe_in_place_of_a_dump_is_refused_without_waiting_for_a_writer(tmp_path):
    from calvora import _engine
    pipe = tmp_path / "swapped.npy"
    os.mkfifo(pipe)
    finished = {}

    def read():
        finished["heads"] = _engine.read_npy_headers([str(pipe), str(tmp_path)], 1)
        source = in_file(pipe, (8,), offset=0)
        finished["layer"] = engine.run([engine.Comparison(source, source, engine.Layout.whole(8))])

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(timeout=30)
    if reader.is_alive():  # blocked in open(): a writer lets it go
        os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail("opening a named pipe waited for a writer")
    assert finished["heads"] == [(None, errno.ESPIPE), (None, errno.EISDIR)]
    [failure] = finished["layer"]
    assert str(failure) == f"{pipe}: not a regular file (a named pipe, a socket or a device), not read"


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


# ---- a stream fed in pieces ----------------------------------------------------------------

# Piece lengths about numpy's pairwise blocks (8 and 128) and chunks (a
# bufsize of 16, 128 or 8192): a piece ends inside a block, on its edge,
# or spans several chunks.
PIECE_LENGTHS = [0, 1, 7, 8, 9, 127, 128, 129, 1000, 4104, 8191, 8192, 8193, 20_000]


@st.composite
def pieces_of_records(draw):
    records = draw(st.integers(0, 3))
    lengths = draw(st.lists(st.sampled_from(PIECE_LENGTHS), min_size=1, max_size=5))
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    scale = draw(st.sampled_from([1e-3, 1.0, 100.0]))
    pieces = [noisy_pair(rng, (records, n), offset=scale) for n in lengths]
    return pieces, draw(st.sampled_from([16, 128, 8192])), draw(st.booleans())


def streamed_rows(pieces, length=None):
    stream = engine.stream(len(pieces[0][0]), length=length)
    for _ in range(2):
        for reference, output in pieces:
            stream.feed(reference, output)
        stream.end_pass()
    return stream.result()


@settings(max_examples=200, deadline=None)
@given(pieces_of_records())
def test_property_a_stream_equals_the_engine_on_the_pieces_concatenated(case):
    # Told the length, the stream sums each chunk's pairwise tree as its
    # values arrive, keeping at most a block of them; not told, it keeps
    # what a piece left of a chunk. Either way each record is summed as
    # numpy sums the row of all its pieces.
    pieces, bufsize, told = case
    reference = np.concatenate([r for r, _ in pieces], axis=1)
    output = np.concatenate([o for _, o in pieces], axis=1)
    saved = np.getbufsize()
    np.setbufsize(bufsize)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            got = engine.complete_rows(streamed_rows(pieces, reference.shape[1] if told else None))
            want = layer_snr(reference, output, axis=0)
    finally:
        np.setbufsize(saved)
    assert same_bits([row[:10] for row in got], [row[1:] for row in want])


@pytest.mark.parametrize("told", [9, 11, 0])
def test_a_stream_told_a_wrong_length_leaves_every_row_to_numpy(told):
    # A tensor whose size varies from sample to sample: its sums would
    # follow other trees than the ones walked, so none is given.
    reference, output = noisy_pair(np.random.default_rng(1), (2, 10))
    assert streamed_rows([(reference, output)], told) == [None, None]


# ---- a stream fed integer codes --------------------------------------------------------

def _codes_pieces(rng, dtype, records, n, pieces):
    info = np.iinfo(dtype)
    codes = rng.integers(info.min, info.max, size=(records, n), endpoint=True).astype(dtype)
    reference = rng.standard_normal((records, n)).astype(np.float32)
    cuts = np.linspace(0, n, pieces + 1).astype(int)
    return [(np.ascontiguousarray(reference[:, a:b]), np.ascontiguousarray(codes[:, a:b]))
            for a, b in zip(cuts[:-1], cuts[1:])]


@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int16"])
@pytest.mark.parametrize("records, n, pieces, chunk", [
    (1, 0, 1, 8192), (1, 7, 2, 8192), (1, 200_003, 3, 8192), (1, 70_000, 5, 3), (3, 20_001, 2, 8192),
])
@pytest.mark.parametrize("scale", [0.0173, 3e38, 1e-44])  # rounded, overflowing, subnormal products
def test_codes_fed_to_a_stream_give_the_bits_of_their_values_dequantized_by_numpy(dtype, records, n, pieces, chunk,
                                                                                scale):
    # The stream dequantizes a chunk at a time what numpy would dequantize
    # whole: the same values, so the same sums and figures (None where
    # numpy's own calls must give them, for the overflowing scale).
    from calvora import _engine
    rng = np.random.default_rng(n + records)
    info = np.iinfo(dtype)
    zero_point, scale = float(rng.integers(info.min, info.max)), np.float32(scale)
    parts = _codes_pieces(rng, dtype, records, n, pieces)
    streams = [_engine.Stream(records, chunk, False, False) for _ in range(2)]
    with np.errstate(all="ignore"):
        for _ in range(2):
            for reference, codes in parts:
                values = (codes.astype(np.float32) - np.float32(zero_point)) * scale
                streams[0].feed(reference, values)
                streams[1].feed_codes(reference, codes, zero_point, float(scale))
            for stream in streams:
                stream.end_pass()
    assert same_bits(streams[1].result(), streams[0].result())


# ---- many streams fed at once ---------------------------------------------------------

def _stream_cases(rng):
    """(records, float pieces or None, code pieces or None, zero point,
    scale) per stream: float values and 8- and 16-bit codes, one record or
    several, pieces short and long (together enough values that the call
    starts threads of its own), a subnormal scale among them."""
    cases = []
    for k, (records, n, dtype) in enumerate([(1, 300_001, None), (1, 700_000, "uint8"), (3, 90_001, "int8"),
                                             (1, 5, None), (2, 250_000, "int16"), (1, 0, "uint8")]):
        parts = 3
        if dtype is None:
            pairs = [noisy_pair(rng, (records, n // parts)) for _ in range(parts)]
            cases.append((records, pairs, None, 0.0, 0.0))
        else:
            zero_point = float(rng.integers(-3, 4))
            cases.append((records, None, _codes_pieces(rng, dtype, records, n, parts), zero_point,
                          1e-44 if k == 2 else 0.0173))
    return cases


def _fed_alone(case):
    records, pairs, codes, zero_point, scale = case
    stream = engine.stream(records)
    for _ in range(2):
        for reference, second in pairs or codes:
            if pairs:
                stream.feed(reference, second)
            else:
                stream.feed_codes(reference, second, zero_point, scale)
        stream.end_pass()
    return stream.result()


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_streams_fed_together_give_the_bits_of_each_stream_fed_alone(threads):
    # The feeds of one call run on several threads, each stream's pieces
    # still in order: the sums, and so the figures, are those of one thread.
    cases = _stream_cases(np.random.default_rng(5))
    streams = [engine.stream(records) for records, *_ in cases]
    with np.errstate(all="ignore"):
        for _ in range(2):
            for piece in range(3):
                feeds = []
                for stream, (_, pairs, codes, zero_point, scale) in zip(streams, cases):
                    if pairs:
                        feeds.append((stream, *pairs[piece]))
                    else:
                        feeds.append((stream, *codes[piece], zero_point, scale))
                assert engine.feed_streams(feeds, threads) == [None] * len(feeds)
            for stream in streams:
                stream.end_pass()
        alone = [_fed_alone(case) for case in cases]
    assert same_bits([stream.result() for stream in streams], alone)


def test_a_feed_refused_is_that_feeds_exception_and_the_others_run():
    # A feed is refused as the stream's own call would refuse it, and is not
    # run; every stream stays usable, the refused one included.
    reference = np.ones((1, 6), np.float32)
    good, short, codes, twice, ended = (engine.stream(1) for _ in range(5))
    for _ in range(2):
        ended.feed(reference, reference)
        ended.end_pass()
    outcomes = engine.feed_streams([
        (good, reference, reference),
        (short, reference, np.ones((1, 5), np.float32)),
        (codes, reference, np.zeros((1, 6), np.int32), 0.0, 1.0),
        (twice, reference, reference),
        (twice, reference, reference),
        (ended, reference, reference),
        (good,),
        ("not a stream", reference, reference),
    ], 4)
    assert outcomes[0] is None and outcomes[3] is None
    expected = [(ValueError, "differ in length"), (ValueError, "8- or 16-bit integers"),
                (ValueError, "fed once per call"), (RuntimeError, "both passes have ended"), (TypeError, ""),
                (TypeError, "")]
    for outcome, (kind, message) in zip(outcomes[1:3] + outcomes[4:], expected):
        assert type(outcome) is kind and message in str(outcome), outcome
    for stream in (good, short, twice):
        stream.feed(reference, reference)


def test_feeds_whose_list_is_emptied_while_they_are_taken_still_run_safely():
    # Taking a zero point may run Python code: here it empties the caller's
    # list, dropping the only other references to the streams and arrays.
    reference = np.arange(6, dtype=np.float32).reshape(1, 6)
    feeds = []

    class ZeroPoint:
        def __float__(self):
            feeds.clear()
            return 1.0

    streams = [engine.stream(1) for _ in range(3)]
    feeds += [(stream, reference.copy(), np.full((1, 6), 3, np.uint8), ZeroPoint(), 0.5) for stream in streams]
    del streams
    assert engine.feed_streams(feeds, 3) == [None] * 3 and feeds == []


def test_a_second_pass_fed_more_than_the_first_is_refused_in_a_call_of_many():
    reference = np.ones((1, 4), np.float32)
    stream = engine.stream(1)
    engine.feed_streams([(stream, reference, reference)], 2)
    stream.end_pass()
    longer = np.ones((1, 5), np.float32)
    [outcome] = engine.feed_streams([(stream, longer, longer)], 2)
    assert type(outcome) is RuntimeError and "more values than the first" in str(outcome)


@pytest.mark.parametrize("codes, message", [
    (np.zeros((1, 6), np.int32), "8- or 16-bit integers"),
    (np.zeros((1, 6), np.float32), "8- or 16-bit integers"),
    (np.zeros((2, 6), np.uint8), "8- or 16-bit integers"),
    (np.zeros((1, 5), np.uint8), "differ in length"),
])
def test_a_stream_refuses_codes_it_cannot_read_and_goes_on(codes, message):
    stream = engine.stream(1)
    reference = np.ones((1, 6), np.float32)
    with pytest.raises(ValueError, match=message):
        stream.feed_codes(reference, codes, 0.0, 1.0)
    stream.feed_codes(reference, np.full((1, 6), 3, np.uint8), 1.0, 0.5)
    stream.end_pass()
    stream.feed(reference, np.ones((1, 6), np.float32))
    stream.end_pass()
    alone = engine.stream(1)
    for _ in range(2):
        alone.feed(reference, np.ones((1, 6), np.float32))
        alone.end_pass()
    assert same_bits(stream.result(), alone.result())
