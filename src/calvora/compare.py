"""Comparing dumps through the engine: one pair of files, or every layer
that two folders both hold. The result is a list of report rows: dicts with
`layer` (folders only), `channel` (per-channel rows only) and the ten
record fields."""

import math
import os

from calvora import engine
from calvora.engine import RECORD_FIELDS, Comparison, Layout, LayerFailure
from calvora.sources import UnreadableLayer, read_layer, read_npy_files


class CompareError(Exception):
    """A mistake in the inputs of a comparison: reported in one line."""


def layout_of(shape, channels, axis):
    """The records of a layer of `shape`: whole, N consecutive blocks, or
    one per index along an axis."""
    size = math.prod(shape)
    if channels is not None and (channels <= 0 or size % channels):
        raise CompareError(f"{channels} channels do not divide the {size} values")
    if axis is not None:
        if not -len(shape) <= axis < len(shape):
            raise CompareError(f"axis {axis} is out of range for an array of {len(shape)} dimensions")
        if shape[axis] == 0:
            raise CompareError(f"axis {axis} has no channels")
    return Layout.of(shape, channels, axis)


def _rows(records, channels, axis, **identity):
    if channels is None and axis is None:
        return [dict(identity, **dict(zip(RECORD_FIELDS, records[0])))]
    return [dict(identity, channel=index, **dict(zip(RECORD_FIELDS, record))) for index, record in enumerate(records)]


def _records(outcome, name):
    if isinstance(outcome, LayerFailure):
        raise CompareError(f"{name}: {outcome}" if name else str(outcome))
    return outcome


def _read(path):
    try:
        return read_layer(path)
    except UnreadableLayer as error:
        raise CompareError(str(error)) from None


def _read_all(paths, threads):
    """The sources of many layer dumps: .npy headers are read on several threads."""
    npy = [path for path in paths if path.endswith(".npy")]
    arrays = dict(zip(npy, read_npy_files(npy, threads or engine.default_threads())))
    sources = []
    for path in paths:
        source = arrays[path] if path in arrays else _read(path)
        if isinstance(source, UnreadableLayer):
            raise CompareError(str(source))
        sources.append(source)
    return sources


def compare_pair(sig_path, second_path, as_output=False, channels=None, axis=None, threads=None):
    """The rows of a signal and its error, or with `as_output` of a
    reference and the compared output (the error being output - reference)."""
    sig, second = _read(sig_path), _read(second_path)
    if as_output or axis is not None:
        if sig.shape != second.shape:
            raise CompareError(f"the two files differ in shape: {sig.shape} and {second.shape}")
    elif math.prod(sig.shape) != math.prod(second.shape):
        raise CompareError(f"the signal has {math.prod(sig.shape)} values and the error {math.prod(second.shape)}")
    layout = layout_of(sig.shape, channels, axis)
    [outcome] = engine.run([Comparison(sig, second, layout, error_given=not as_output)], threads)
    return _rows(_records(outcome, None), channels, axis)


def common_layers(ref_dir, test_dir, note):
    """The file names both folders hold, in order; `note` hears of the rest."""
    for folder in (ref_dir, test_dir):
        if not os.path.isdir(folder):
            raise CompareError(f"{folder}: no such folder")
    ref_files, test_files = set(_files(ref_dir)), set(_files(test_dir))
    for folder, only in ((ref_dir, ref_files - test_files), (test_dir, test_files - ref_files)):
        if only:
            note(f"only in {folder}, not compared: {', '.join(sorted(only))}")
    common = sorted(ref_files & test_files)
    if not common:
        raise CompareError(f"{ref_dir} and {test_dir} have no file in common")
    return common


def _files(folder):
    with os.scandir(folder) as entries:
        return [entry.name for entry in entries if entry.is_file()]


def compare_folders(ref_dir, test_dir, channels=None, axis=None, threads=None, note=None, progress=None):
    """One row per layer (or channel) that both folders hold, worst first:
    the error of a layer is the test output less the reference, in float32.
    `progress(layers done, bytes read, layers, bytes)` is called now and then."""
    names = common_layers(ref_dir, test_dir, note or (lambda message: None))
    sources = _read_all([os.path.join(folder, name) for folder in (ref_dir, test_dir) for name in names], threads)
    comparisons = []
    for name, reference, output in zip(names, sources[:len(names)], sources[len(names):]):
        if reference.shape != output.shape:
            raise CompareError(f"{name}: the two files differ in shape: {reference.shape} and {output.shape}")
        comparisons.append(Comparison(reference, output, layout_of(reference.shape, channels, axis)))
    total = sum(c.reference.nbytes + c.second.nbytes for c in comparisons)
    report_progress = None if progress is None else (lambda done, read: progress(done, read, len(comparisons), total))
    outcomes = engine.run(comparisons, threads, report_progress)
    layers = [_rows(_records(outcome, name), channels, axis, layer=os.path.splitext(name)[0])
              for name, outcome in zip(names, outcomes)]
    # Worst layer first: by the lowest snr among its rows; a layer of empty
    # vectors (NaN) last.
    layers.sort(key=lambda rows: _worst_first(min((row["snr"] for row in rows), key=_worst_first)))
    return [row for rows in layers for row in rows]


def _worst_first(snr):
    return (math.isnan(snr), snr)

