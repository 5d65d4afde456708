"""Running comparisons on the native engine: every layer's rows, in order,
with whatever the kernels hand back completed on snr_lib's own path."""

import math
import os
import warnings

import numpy as np

from calvora import _engine

# numpy's error state as it starts; any other makes underflow count too.
DEFAULT_ERROR_STATE = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}

# How long a wait runs in C before Python gets to run (Ctrl-C, progress).
_WAIT_SLICE = 0.05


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


def thread_count(threads):
    """`threads` checked (a positive integer), or all cores for None."""
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a positive integer, not {threads!r}")
    return int(threads)


def _numpy_settings():
    """The chunk of numpy's reductions and whether its error state is not
    the default one, as the kernels take them."""
    return np.getbufsize(), np.geterr() != DEFAULT_ERROR_STATE


def stream(records, error_given=False, length=None):
    """The records of arrays fed piece by piece (see calvora.onnx's
    --stream), under numpy's present settings as `run` reads them.
    `length`, where known, is the number of values of each record that
    the first pass will get: the stream then keeps at most one pairwise
    block of each record's values between pieces, not a whole chunk (a
    first pass of another length gives rows of None, left to numpy)."""
    return _engine.Stream(records, *_numpy_settings(), error_given, -1 if length is None else length)


def feed_streams(feeds, threads):
    """Feeds many streams at once, on up to `threads` threads with the
    interpreter lock released once for all: each feed (stream, reference,
    second) as ``stream.feed`` takes them, or (stream, reference, codes,
    zero_point, scale) as ``stream.feed_codes`` does, each stream at most
    once. Returns, per feed, None where it ran, else the exception that
    the stream's own call would have raised (that feed alone is not run)."""
    return _engine.feed_streams(feeds, threads)


def complete_rows(rows):
    """The engine's rows with the figures that need numpy's log10 call
    filled in by snr_lib from their statistics (rows that need numpy's
    statistics calls have no place here)."""
    return _Completion(None, True).records(rows)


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
    # A layer the engine refuses (an element type it cannot read, a layout
    # too large to hold) is that layer's failure, not the whole run's.
    refused = {}
    for index, comparison in enumerate(comparisons):
        try:
            batch.add(comparison.reference.spec(), comparison.second.spec(), comparison.error_given,
                      *comparison.layout)
        except (ValueError, TypeError, OverflowError, MemoryError) as error:
            refused[index] = LayerFailure(str(error) or type(error).__name__)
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
    added = 0  # the batch's own index of the layer
    for index, comparison in enumerate(comparisons):
        if index in refused:
            outcomes.append(refused[index])
            continue
        error, rows = batch.result(added)
        added += 1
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


