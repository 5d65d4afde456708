"""Comparing dumps through the engine: one pair of files, or every layer
that two runs (folders or archives) both hold.

The result is a list of report rows: dicts with `layer` (runs only),
`channel` (per-channel rows only), the ten record fields and `snr_var`; a
layer that cannot be compared is one row with `layer` and `error` (one line
of text) instead, and the others are compared all the same.
"""

import fnmatch
import math
import warnings

import numpy as np

from calvora import engine
from calvora.common import ComparisonNote, note_nowhere
from calvora.dumps.files import NotAFile, UnreadableLayer
from calvora.dumps.folders import read_run
from calvora.dumps.formats import read_layer
from calvora.dumps.npy import read_npy_files
from calvora.engine import ArraySource, Comparison, Layout, LayerFailure, kernels_read, numeric_array
from calvora.report import error_row, frame, one_line, record_rows, sort_worst_first

# In-memory layers (text, .pb, .safetensors, compressed .npz members) are
# read a group at a time, at most about this many bytes of them at once.
_MEMORY_WINDOW = 256 << 20


# A layer of no values is cut into at most this many channels (of NaN).
_EMPTY_CHANNELS = 1 << 16


class CompareError(Exception):
    """A mistake in the inputs of a comparison: reported in one line."""


class Options:
    """What a comparison is asked for (see the command line's options)."""

    def __init__(self, channels=None, axis=None, match=(), raw_dtype="float32", threads=None):
        self.channels, self.axis, self.match = channels, axis, tuple(match or ())
        self.raw_dtype, self.threads = raw_dtype, threads


# ---- records ---------------------------------------------------------------------------------

def layout_of(shape, options, note=note_nowhere, name=None):
    """The records of a layer of `shape`, and whether it is measured whole:
    whole, N consecutive blocks, or one per index along an axis. In a run,
    a layer with fewer dimensions than the axis gets its whole-layer row
    (and a note)."""
    size = math.prod(shape)
    channels, axis = options.channels, options.axis
    if channels is not None and (channels <= 0 or size % channels):
        raise UnreadableLayer(f"{channels} channels do not divide the {size} values")
    if axis is not None:
        if not -len(shape) <= axis < len(shape):
            if name is None:
                raise UnreadableLayer(f"axis {axis} is out of range for an array of {len(shape)} dimensions")
            note(f"{name}: has {len(shape)} dimension{'s' if len(shape) != 1 else ''}, no axis {axis}: "
                 "compared as a whole")
            return Layout.whole(size), True
        if shape[axis] == 0:
            raise UnreadableLayer(f"axis {axis} has no channels")
        if shape[axis] > max(size, _EMPTY_CHANNELS):
            # Only a layer of no values can have more channels than values:
            # a row of NaN for each would be no report.
            raise UnreadableLayer(f"axis {axis} has {shape[axis]} channels and the layer holds no values")
    return Layout.of(shape, channels, axis), channels is None and axis is None


# ---- the non-finite note ------------------------------------------------------------------------

def _non_finite(array):
    values = np.asarray(array)
    if values.dtype.kind != "f":
        return ""
    nan, inf = int(np.count_nonzero(np.isnan(values))), int(np.count_nonzero(np.isinf(values)))
    parts = ([f"{nan} NaN"] if nan else []) + ([f"{inf} inf"] if inf else [])
    return ", ".join(parts)


def non_finite_note(name, reference, second, error_given):
    """`name: output holds 12 NaN, 3 inf`, or None when both are finite."""
    labels = ("signal", "error") if error_given else ("reference", "output")
    parts = [f"{label} holds {counts}" for label, counts in zip(labels, (_non_finite(reference), _non_finite(second)))
             if counts]
    return f"{name}: {'; '.join(parts)}" if parts else None


# ---- running comparisons ----------------------------------------------------------------------------

class _Layer:
    """A layer on its way through a comparison."""

    __slots__ = ("name", "reference", "second", "comparison", "error", "whole", "rows", "skipped")

    def __init__(self, name):
        self.name = name
        self.reference = self.second = self.comparison = self.error = None
        self.whole = True
        self.rows = None
        self.skipped = False  # no file to read after all: no row, a note


def _prepare(layer, options, error_given, note):
    """The layer's comparison, once both sources are read; its error if not."""
    if layer.error is not None:
        return
    reference, second = layer.reference, layer.second
    try:
        if reference.shape != second.shape and (not error_given or options.axis is not None):
            raise UnreadableLayer(f"the two files differ in shape: {reference.shape} and {second.shape}")
        if error_given and math.prod(reference.shape) != math.prod(second.shape):
            raise UnreadableLayer(f"the signal has {math.prod(reference.shape)} values and the error "
                                  f"{math.prod(second.shape)}")
        layout, layer.whole = layout_of(reference.shape, options, note, layer.name)
    except UnreadableLayer as error:
        layer.error = str(error)
        return
    layer.comparison = Comparison(reference, second, layout, error_given)


def _in_memory(source):
    return not hasattr(source, "offset")


def _run_group(group, options, note, progress):
    """Runs the prepared layers of `group` on the engine and fills in their rows."""
    runnable = [layer for layer in group if layer.comparison is not None]
    if not runnable:
        return

    def loaded(index, reference, second):
        layer = runnable[index]
        message = non_finite_note(layer.name, reference, second, layer.comparison.error_given)
        if message:
            note(message)

    # What numpy would warn about here, the non-finite note says.
    outcomes = engine.run([layer.comparison for layer in runnable], options.threads, progress, loaded, quiet=True)
    for layer, outcome in zip(runnable, outcomes):
        if isinstance(outcome, LayerFailure):
            layer.error = str(outcome)
        else:
            layer.rows = outcome
        layer.comparison = layer.reference = layer.second = None  # release in-memory arrays


class _Progress:
    """Adds up the engine's progress over the groups of a comparison."""

    def __init__(self, report, layers, total_bytes):
        self.report, self.layers, self.total_bytes = report, layers, total_bytes
        self.done_layers = self.done_bytes = 0

    def group(self):
        base_layers, base_bytes = self.done_layers, self.done_bytes

        def update(layers, read):
            self.done_layers, self.done_bytes = base_layers + layers, base_bytes + read
            self.report(self.done_layers, self.done_bytes, self.layers, self.total_bytes)

        return update


def _read_source(found, entry, options):
    """The source of one side of a layer (`found` when its .npy header was
    read already), or the UnreadableLayer that says why it has none."""
    try:
        source = found if found is not None else entry.read(options.raw_dtype)
        return source if isinstance(source, UnreadableLayer) else _kernel_readable(source)
    except UnreadableLayer as error:
        return error


def _kernel_readable(source):
    """`source`, or its values converted to float32 in memory where the
    kernels cannot read its element type (long double, say) as it lies."""
    if kernels_read(source.dtype):
        return source
    return ArraySource(numeric_array(source.load(), "the layer"))


def _compare_layers(layers, entries, options, error_given, note, progress):
    """Reads, prepares and runs the layers in order, in groups that hold at
    most about _MEMORY_WINDOW bytes of arrays read into memory; the .npy
    headers of all of them first, on several threads."""
    npy = [(index, side, entry) for index, pair in enumerate(entries) for side, entry in enumerate(pair)
           if entry is not None and entry.is_npy and layers[index].error is None]
    found = read_npy_files([entry.path for _, _, entry in npy], options.threads or engine.default_threads())
    npy_sources = {(index, side): source for (index, side, _), source in zip(npy, found)}
    total = sum(entry.size for pair in entries for entry in pair if entry is not None) + \
        sum(source.nbytes for source in found if not isinstance(source, UnreadableLayer))
    tracker = _Progress(progress or (lambda *args: None), len(layers), total)
    group, in_memory = [], 0
    for index, (layer, pair) in enumerate(zip(layers, entries)):
        for side, entry in enumerate(pair):
            if layer.error is not None:
                break
            source = _read_source(npy_sources.get((index, side)), entry, options)
            if isinstance(source, NotAFile):
                # Put there since the walk, which skips what is no file.
                note(f"skipped, never read: {layer.name} ({source.kind})")
                layer.skipped = True
            if isinstance(source, UnreadableLayer):
                layer.error = str(source)
                break
            if _in_memory(source):
                in_memory += source.nbytes
            if side == 0:
                layer.reference = source
            else:
                layer.second = source
        _prepare(layer, options, error_given, note)
        group.append(layer)
        if in_memory >= _MEMORY_WINDOW:
            _run_group(group, options, note, tracker.group())
            group, in_memory = [], 0
    _run_group(group, options, note, tracker.group())


def _report_rows(layers):
    rows = []
    for layer in layers:
        if layer.skipped:
            continue
        if layer.error is not None:
            rows.append(error_row(one_line(layer.error), layer=layer.name))  # one line, whatever the names in it
        else:
            rows.extend(record_rows(layer.rows, layer.whole, layer=layer.name))
    return rows


def _on_one_line(note):
    """`note` hearing every message on one line, whatever the names in it
    (a member of an archive may be named with a line feed)."""
    return lambda message: note(one_line(message))


def compare_runs(ref, test, options=None, note=note_nowhere, progress=None, error_given=False):
    """Every layer that the two runs (two folders, or two archives) both
    hold, worst first. `note(message)` hears what was skipped or is worth
    knowing; `progress(layers done, bytes read, layers, bytes)` is called
    now and then."""
    options = options or Options()
    note = _on_one_line(note)
    try:
        ref_run, test_run = read_run(ref), read_run(test)
    except UnreadableLayer as error:
        raise CompareError(str(error)) from None
    for run in (ref_run, test_run):
        for message in run.notes:
            note(message)
    ref_names, test_names = ref_run.names(), test_run.names()
    for root, only in ((ref, ref_names - test_names), (test, test_names - ref_names)):
        if only:
            note(f"only in {root}, not compared: {', '.join(sorted(only))}")
    names = sorted(ref_names & test_names)
    if options.match:
        names = [name for name in names if any(fnmatch.fnmatchcase(name, pattern) for pattern in options.match)]
    if not names:
        raise CompareError(f"{ref} and {test} have no layer in common" +
                           (" that matches " + " or ".join(options.match) if options.match else ""))
    layers, entries = [], []
    for name in names:
        layer = _Layer(name)
        failure = ref_run.errors.get(name) or test_run.errors.get(name)
        if failure is not None:
            layer.error = str(failure)
        layers.append(layer)
        entries.append((ref_run.entries.get(name), test_run.entries.get(name)))
    _compare_layers(layers, entries, options, error_given, note, progress)
    return sort_worst_first(_report_rows(layers))


def compare_pair(sig_path, second_path, options=None, error_given=True, note=note_nowhere):
    """The rows of one signal and its error, or (without `error_given`) of
    one reference and the compared output, the error being output -
    reference in float32."""
    options = options or Options()
    try:
        sig, second = (_kernel_readable(read_layer(path, options.raw_dtype)) for path in (sig_path, second_path))
    except UnreadableLayer as error:
        raise CompareError(str(error)) from None
    layer = _Layer(None)
    layer.reference, layer.second = sig, second
    _prepare(layer, options, error_given, note)
    if layer.error is not None:
        raise CompareError(layer.error)
    _run_group([layer], options, note, None)
    if layer.error is not None:
        raise CompareError(layer.error)
    return record_rows(layer.rows, layer.whole)


def compare_folders(ref_dir, test_dir, *, channels=None, axis=None, match=(), raw_dtype="float32", threads=None):
    """Every layer that two runs (folders or archives) both hold, worst
    first, as a pandas DataFrame: columns `layer`, `channel` (per-channel
    rows only), the ten record fields, `snr_var` and `error` (the reason a
    layer could not be compared, None on the rows that were). Notes come as
    ComparisonNote warnings."""
    def note(message):
        warnings.warn(message, ComparisonNote, stacklevel=3)

    options = Options(channels=channels, axis=axis, match=match, raw_dtype=raw_dtype, threads=threads)
    rows = compare_runs(ref_dir, test_dir, options, note)
    return frame(rows, identity=("layer", "channel"), always=("layer", "error"))
