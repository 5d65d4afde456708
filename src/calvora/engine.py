"""The comparison engine's front end: SNR records of whole layers, computed
from a reference and an output (or an error) directly, on several threads,
bit for bit what :mod:`calvora.snr_lib` gives for the reference and the
difference.

The native module :mod:`calvora._engine` reads every array once per pass,
converting it to float32 a chunk at a time, and adds the chunks' sums in
numpy's order whatever the number of threads. Whatever it cannot decide
exactly (a value that is NaN or infinite, a floating-point exception, a
figure whose logarithm would make numpy warn) it hands back, and the
record comes from snr_lib's own path here.
"""

import math
import os
import warnings

import numpy as np

from calvora import _engine

RECORD_FIELDS = (
    "snr", "emnr", "smnr", "sig_square_avg", "err_square_avg",
    "sig_variance", "err_variance", "sig_avg", "err_avg", "snr_with_mean",
)
# The fields of a report row: the record, then cal_snr(sig_variance, err_variance).
REPORT_FIELDS = RECORD_FIELDS + ("snr_var",)

# numpy's error state as it starts; any other makes underflow count too.
DEFAULT_ERROR_STATE = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}

# How long a wait runs in C before Python gets to run (Ctrl-C, progress).
_WAIT_SLICE = 0.05

# dtypes the kernels convert as they read; others are converted here first.
_READABLE = frozenset(np.dtype(name).str.lstrip("<>|=")
                      for name in ("bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                                   "uint64", "float16", "float32", "float64"))


def default_threads():
    """All the cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def kernel():
    """The instruction set of the kernels: 'avx2', or 'baseline' (the
    portable one, also forced by CALVORA_KERNEL=baseline)."""
    return _engine.kernel()


class Layout:
    """How a layer of ``outer * records * inner`` values splits into
    records: record c holds, for each o below ``outer``, the ``inner``
    consecutive values (in C order) that start at (o * records + c) * inner."""

    __slots__ = ("outer", "records", "inner")

    def __init__(self, outer, records, inner):
        self.outer, self.records, self.inner = outer, records, inner

    @classmethod
    def whole(cls, size):
        return cls(1, 1, size)

    @classmethod
    def of(cls, shape, channels=None, axis=None):
        """The layout of `layer_snr`'s options for an array of `shape`."""
        size = math.prod(shape)
        if channels is not None and axis is not None:
            raise ValueError("channels and axis cannot be given together")
        if channels is not None:
            if isinstance(channels, bool) or not isinstance(channels, (int, np.integer)) or channels <= 0:
                raise ValueError(f"channels must be a positive integer, not {channels!r}")
            if size % channels:
                raise ValueError(f"{channels} channels do not divide the {size} values")
            return cls(1, int(channels), size // int(channels))
        if axis is not None:
            if isinstance(axis, bool) or not isinstance(axis, (int, np.integer)):
                raise TypeError(f"axis must be an integer, not {axis!r}")
            axis = int(axis)
            if not -len(shape) <= axis < len(shape):
                raise np.AxisError(axis, len(shape))
            axis %= len(shape)
            return cls(math.prod(shape[:axis]), shape[axis], math.prod(shape[axis + 1:]))
        return cls.whole(size)

    def cut(self, array, record):
        """Record `record` of `array` as the float32 vector snr_lib measures."""
        flat = np.asarray(array).reshape(-1)
        part = flat.reshape(self.outer, self.records, self.inner)[:, record, :].reshape(-1)
        return np.ascontiguousarray(part, dtype=np.float32)

    def __iter__(self):
        return iter((self.outer, self.records, self.inner))


class ArraySource:
    """An array in memory, read where it lies."""

    def __init__(self, array):
        self.array = array

    @property
    def shape(self):
        return self.array.shape

    @property
    def dtype(self):
        return self.array.dtype

    @property
    def nbytes(self):
        return self.array.nbytes

    def spec(self):
        return ("memory", self.array, self.array.dtype.str)

    def load(self):
        return self.array


class Comparison:
    """One layer to compare: a reference, and the compared output (the error
    is output - reference in float32) or, with ``error_given``, the error."""

    __slots__ = ("reference", "second", "layout", "error_given")

    def __init__(self, reference, second, layout, error_given=False):
        self.reference, self.second, self.layout, self.error_given = reference, second, layout, error_given


def _numpy_settings():
    """The chunk of numpy's reductions and whether its error state is not
    the default one, as the kernels take them."""
    return np.getbufsize(), np.geterr() != DEFAULT_ERROR_STATE


def stream(records, error_given=False):
    """The records of arrays fed piece by piece (see calvora.onnx's
    --stream), under numpy's present settings as `run` reads them."""
    return _engine.Stream(records, *_numpy_settings(), error_given)


def complete_rows(rows):
    """The engine's rows with the figures that need numpy's log10 call
    filled in by snr_lib from their statistics (rows that need numpy's
    statistics calls have no place here)."""
    return _Completion(None, True).records(rows)


def note_nowhere(message):
    """The `note` of a caller that wants no notes."""


def record_rows(records, whole, **identity):
    """The report rows of a layer's rows of REPORT_FIELDS: one of a layer
    measured whole, else one per channel; each starts with `identity`."""
    if whole:
        return [dict(identity, **dict(zip(REPORT_FIELDS, records[0])))]
    return [dict(identity, channel=index, **dict(zip(REPORT_FIELDS, record))) for index, record in enumerate(records)]


class LayerFailure(Exception):
    """A layer that could not be compared; the message says why."""


def run(comparisons, threads=None, progress=None, on_numpy_path=None, variance_snr=True, quiet=False):
    """Compares every layer; returns, in order, each layer's list of rows or
    its LayerFailure. A row is the record (ten floats) followed by snr_var,
    ``cal_snr(sig_variance, err_variance)``. `progress`, if given, is called
    now and then with (layers done, bytes read); `on_numpy_path(index,
    reference, second)` when a layer's arrays were loaded for numpy's calls.
    Without `variance_snr`, snr_var is NaN where snr_lib's path made the
    record (its call of cal_snr would add warnings of its own). With
    `quiet`, the RuntimeWarnings of numpy's calls on snr_lib's path are not
    shown."""
    if not quiet:
        return _run(comparisons, threads, progress, on_numpy_path, variance_snr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return _run(comparisons, threads, progress, on_numpy_path, variance_snr)


def _run(comparisons, threads, progress, on_numpy_path, variance_snr):
    threads = default_threads() if threads is None else threads
    batch = _engine.Batch(threads, *_numpy_settings())
    for comparison in comparisons:
        batch.add(comparison.reference.spec(), comparison.second.spec(), comparison.error_given,
                  *comparison.layout)
    try:
        while not batch.wait(_WAIT_SLICE):
            if progress is not None:
                progress(*batch.progress())
    except BaseException:
        batch.cancel()
        raise
    if progress is not None:
        progress(*batch.progress())
    outcomes = []
    for index, comparison in enumerate(comparisons):
        error, rows = batch.result(index)
        if error is not None:
            outcomes.append(LayerFailure(error))
            continue
        if all(type(row) is tuple and len(row) == 11 for row in rows):
            outcomes.append(rows)  # every record done by the kernels
            continue
        completion = _Completion(comparison, variance_snr)
        outcomes.append(completion.records(rows))
        if completion.arrays is not None and on_numpy_path is not None:
            on_numpy_path(index, *completion.arrays)
    return outcomes


def _snr_lib():
    # Imported only when needed: it brings pandas with it.
    from calvora import snr_lib
    return snr_lib


_ONE = np.ones(1, dtype=np.float32)


class _Completion:
    """Fills in the records that the engine handed back to snr_lib's path."""

    def __init__(self, comparison, variance_snr):
        self.comparison = comparison
        self.variance_snr = variance_snr
        self.arrays = None

    def records(self, rows):
        return [row if isinstance(row, tuple) and len(row) == 11 else self._with_variance_snr(self._record(index, row))
                for index, row in enumerate(rows)]

    def _with_variance_snr(self, record):
        return record + (_snr_lib().cal_snr(record[5], record[6]) if self.variance_snr else math.nan,)

    def _record(self, index, row):
        snr_lib = _snr_lib()
        if row is not None:
            # The statistics are exact; only a figure needs numpy's log10
            # call, with its warnings: snr_lib takes them from the cache.
            sig, err = row
            return snr_lib.cal_snr_parameters(_ONE, _ONE, {"s": sig, "e": err}, "s", "e")
        reference, second = self._arrays()
        layout = self.comparison.layout
        sig = layout.cut(reference, index)
        second = layout.cut(second, index)
        err = second if self.comparison.error_given else np.subtract(second, sig, dtype=np.float32)
        return snr_lib.cal_snr_parameters(sig, err, {}, "s", "e")

    def _arrays(self):
        if self.arrays is None:
            self.arrays = (self.comparison.reference.load(), self.comparison.second.load())
        return self.arrays


def _numeric_array(value, name):
    array = np.asarray(value)
    if array.dtype.kind == "c":
        raise TypeError(f"{name} holds complex values ({array.dtype}), which are not supported")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} holds {array.dtype}, not numbers")
    if array.dtype.str.lstrip("<>|=") not in _READABLE:
        array = np.asarray(array, dtype=np.float32)  # long double, say: converted here, exactly as numpy does
    return array


def _thread_count(threads):
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a positive integer, not {threads!r}")
    return int(threads)


def layer_snr(reference, output, *, channels=None, axis=None, threads=None):
    """The SNR record of `output` against `reference`, the error being
    output - reference in float32.

    Without `channels` and `axis`: the ten figures of the whole layer, every
    bit what ``snr_lib.cal_snr_parameters(r, np.subtract(o, r,
    dtype=np.float32), {}, "s", "e")`` gives for the inputs flattened in C
    order and converted to float32. ``channels=N``: one row per block of N
    equal consecutive blocks, as ``cal_snr_parameters_per_channel``; ``axis=A``:
    one row per index along axis A, of the values ``np.take(..., c, axis=A)``
    selects, in C order. A row is the channel index, then its ten figures.
    `threads`: how many threads to use (all cores by default); the figures
    are the same for every count.
    """
    reference = _numeric_array(reference, "reference")
    output = _numeric_array(output, "output")
    if reference.shape != output.shape:
        raise ValueError(f"reference and output differ in shape: {reference.shape} and {output.shape}")
    layout = Layout.of(reference.shape, channels, axis)
    comparison = Comparison(ArraySource(reference), ArraySource(output), layout)
    [rows] = run([comparison], _thread_count(threads), variance_snr=False)
    if isinstance(rows, LayerFailure):
        raise rows
    if channels is None and axis is None:
        return rows[0][:10]
    return [(channel,) + row[:10] for channel, row in enumerate(rows)]
