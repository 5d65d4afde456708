"""Comparing ONNX models layer by layer: every tensor of a float model
against the same tensor of its quantised form, both run in ONNX Runtime on
the same samples.

The row of tensor T is the record of the float values (the signal) against
the quantised values less the float ones (the error, in float32), over all
samples: each sample's values flattened in C order (or cut per channel
along an axis), then concatenated in sample order. The quantised model's
value of T is what its consumers read (see calvora.onnx.matching): by
default, what the quantised model computes as it deploys (under ONNX
Runtime's default optimisations, its integer tensors exposed where the
fused kernels pass them on), against the float model's own values (from a
run without optimisations, where every tensor exists).

The records are made in two passes over the samples through the engine's
stream (sums and means, then deviations from the means), in numpy's
summation order across the concatenation, so that they are the same bits
as the concatenated values measured in memory; memory stays a few
samples' values (see calvora.onnx.runs).

    rows = calvora.onnx.compare_models("model.onnx", "model.qdq.onnx", samples)
    values = calvora.onnx.capture("model.onnx", samples)
"""

import math
import warnings

import numpy as np

from calvora import engine
from calvora.common import ComparisonNote, note_nowhere, plural
from calvora.engine import ArraySource, Comparison, Layout, LayerFailure
from calvora.onnx import matching, sessions
from calvora.onnx.model import Model, ModelError
from calvora.onnx.runs import Capture, Pipeline
from calvora.onnx.samples import as_samples
from calvora.report import error_row, frame, record_rows, sort_worst_first

_LISTED = 20  # names a note lists before it only counts
# ONNX Runtime's names of the floating-point element types.
_FLOAT_TYPES = {"tensor(float)", "tensor(double)", "tensor(float16)"}


def _deferred(note):
    """Notes held back until the rows are made: a run that fails says only
    why it failed."""
    held = []
    return held.append, lambda: [note(message) for message in held]


def _listing(names):
    shown = ", ".join(names[:_LISTED])
    return shown + (f", and {len(names) - _LISTED} more" if len(names) > _LISTED else "")


def _float32(values):
    return np.asarray(values, dtype=np.float32)


def _loaded(model):
    return model if isinstance(model, Model) else Model(model)


def _layout(shape, axis):
    """Per channel along `axis` for a tensor with at least axis + 1
    dimensions, else the whole tensor."""
    if axis is not None and len(shape) > axis >= -len(shape) and shape[axis] > 0:
        return Layout.of(shape, axis=axis), False
    return Layout.whole(math.prod(shape)), True


def _cut(shape, axis):
    """How one sample's values of `shape` split into records: ("whole", 1);
    ("channels", C), C channels along `axis`, each channel's pieces of all
    samples one record; or ("rows", n) when `axis` is the first, along
    which the samples are concatenated: each of the sample's n rows is a
    record of its own."""
    shape = shape or (1,)  # a scalar per sample is one value, in a row of its own
    if axis is None or not len(shape) > axis >= -len(shape):
        return "whole", 1
    if axis % len(shape) == 0:
        return "rows", shape[0]
    return ("channels", shape[axis]) if shape[axis] > 0 else ("whole", 1)


def _pieces(values, cut, axis):
    """A sample's values as the rows the stream takes: (1, n) for a whole
    tensor, (channels, n) per channel."""
    if cut == "whole":
        return np.ascontiguousarray(values.reshape(1, -1))
    return np.ascontiguousarray(np.moveaxis(values, axis, 0).reshape(values.shape[axis], -1))


def _stacked(parts):
    """The samples' values concatenated along their first axis (a scalar
    per sample becomes one value each); flattened first when they differ in
    shape beyond it."""
    parts = [np.atleast_1d(part) for part in parts]
    if len(parts) == 1:
        return parts[0]
    if any(part.shape[1:] != parts[0].shape[1:] for part in parts):
        return np.concatenate([part.reshape(-1) for part in parts])
    return np.concatenate(parts, axis=0)


# ---- what is compared -------------------------------------------------------------------------

def capture(model, samples, *, optimize=True):
    """The float32 values of every tensor of `model` (a path or an
    onnx.ModelProto) that ONNX Runtime computes, by name: the samples
    concatenated along the first axis (where they differ in shape beyond
    it, each sample flattened, then concatenated: the values that the rows
    measure). With `optimize`, as a plain session deploys the model: the
    tensors that survive its graph optimisations, and the integer tensors
    of a quantised model (its quantised activations, as integers)."""
    model = _loaded(model)
    samples = as_samples(samples)
    if optimize:
        wanted = sessions.surviving_tensors(model) | set(matching.quantised_activations(model))
        names = [name for name, _ in model.tensors() if name in wanted]
    else:
        names = [name for name, _ in model.tensors()]
    run = Capture(model, names, optimize, samples[0])
    if run.left_out:
        warnings.warn(f"not captured, since exposing them changes what the model computes: "
                      f"{_listing(run.left_out)}", RuntimeWarning, stacklevel=2)
    parts = {name: [] for name in run.names}
    for index in range(len(samples)):
        values = run.take_first() if index == 0 else run.run(samples[index], index)
        for name, value in values.items():
            if np.asarray(value).dtype.kind in "biuf":
                # A copy: the value may lie in the sample's memory, which goes with `values`.
                parts[name].append(np.array(value, dtype=np.float32))
    return {name: _stacked(values) for name, values in parts.items() if values}


class _Tensor:
    """One tensor being compared: its name, operator, where each side's
    values come from ((capture index, name), the output through `source`),
    and what the samples have made of it so far."""

    __slots__ = ("name", "op", "source", "reference_at", "output_at", "error", "cut", "records", "shape",
                 "stream", "rows", "sample_rows", "kept")

    def __init__(self, name, op, source, sides=(0, 1)):
        self.name, self.op, self.source = name, op, source
        self.reference_at = (sides[0], name)
        self.output_at = (sides[1], source.name) if source is not None else None
        self.error = None
        self.cut = self.records = self.shape = self.stream = None
        self.rows, self.sample_rows, self.kept = [], [], []

    def reads(self):
        return [self.reference_at, self.output_at]

    def values(self, values):
        """The float32 reference and the output as the quantised model gives
        it (integers, maybe) in one sample's `values`, or a reason why they
        cannot be compared."""
        reference = values[self.reference_at[0]][self.reference_at[1]]
        output = np.asarray(values[self.output_at[0]][self.output_at[1]])
        if self.source.quantisation is None and output.dtype.kind in "biu":
            return f"the quantised model's {self.source.name} holds {output.dtype} values, with no scale and " \
                   f"zero point to read them by"
        return _float32(reference), output

    def floats(self, output):
        """The output as float32 (dequantized)."""
        return self.source.value(output)

    def feed(self, reference, output, axis):
        """Feeds a sample's values to the stream."""
        self.stream.feed(_pieces(reference, self.cut, axis), _pieces(self.floats(output), self.cut, axis))

    def take(self, reference, output, axis):
        """Checks a sample's shapes against the samples before; the reason
        they cannot be compared, or None."""
        if reference.shape != output.shape:
            return f"the two models give shapes {reference.shape} and {output.shape}"
        cut, records = _cut(reference.shape, axis)
        if self.cut is None:
            self.cut, self.records, self.shape = cut, records, reference.shape
        elif cut != self.cut:
            return f"its samples have shapes {self.shape} and {reference.shape}, which axis {axis} cuts differently"
        elif cut == "channels" and records != self.records:
            return f"its samples have {self.records} and {records} channels along axis {axis}"
        return None

    def fail(self, reason):
        self.error = reason
        self.stream, self.rows, self.sample_rows, self.kept = None, [], [], []


def _pairs(float_model, quant_model, mapping, note):
    """The tensors to compare, and the constants left out."""
    matched, unmatched = matching.match(float_model, quant_model, mapping)
    if not matched:
        raise ModelError("the two models share no tensor")
    if unmatched:
        note(f"{plural(len(unmatched), 'tensor')} of the float model with no counterpart in the quantised model, "
             f"not compared: {_listing(unmatched)}")
    constants = float_model.constants()
    ops = dict(float_model.tensors())
    tensors = [_Tensor(name, ops[name], matched[name]) for name, _ in float_model.tensors()
               if name in matched and name not in constants]
    return tensors, [name for name, _ in float_model.tensors() if name in matched and name in constants]


def _float_valued(tensors, reference, constants, note):
    """The tensors whose float values the float model computes; the
    constants and the integer and boolean tensors named in one note."""
    integers = [t.name for t in tensors if t.name in reference.types and reference.types[t.name] not in _FLOAT_TYPES]
    if constants or integers:
        parts = [f"{plural(len(constants), 'constant')} ({_listing(constants)})" if constants else None,
                 f"{plural(len(integers), 'integer or boolean tensor')} ({_listing(integers)})" if integers else None]
        note(f"{plural(len(constants) + len(integers), 'tensor')} of the float model that hold no floating-point "
             f"values computed from the inputs, not compared: {', '.join(part for part in parts if part)}")
    left_out = set(integers)
    reference.keep_only([name for name in reference.names if name not in left_out])
    return [t for t in tensors if t.name not in left_out]


def _capturable(tensors, reference, output, note):
    captured_reference, captured_output = set(reference.names), set(output.names)
    left_out = [t.name for t in tensors if t.name not in captured_reference or t.source.name not in captured_output]
    if left_out:
        note(f"{plural(len(left_out), 'tensor')} that would change what a model computes if exposed (ONNX "
             f"Runtime transforms the graph around them), not compared: {_listing(left_out)}")
    left_out = set(left_out)
    return [t for t in tensors if t.name not in left_out]


# ---- records -------------------------------------------------------------------------------

def _rows(tensor, records, whole, **extra):
    return record_rows(records, whole, tensor=tensor.name, op=tensor.op, **extra)


def _measure(items, threads, quiet=False):
    """[(tensor, reference array, output array, axis, extra fields)] ->
    rows, through the engine; with `quiet`, numpy's warnings kept quiet
    (else as the caller filters them: no thread but the caller's may
    change the filters)."""
    comparisons, layouts = [], []
    for tensor, reference, output, axis, extra in items:
        layout, whole = _layout(reference.shape, axis)
        comparisons.append(Comparison(ArraySource(reference), ArraySource(output), layout))
        layouts.append(whole)
    outcomes = engine.run(comparisons, threads, quiet=quiet)
    rows = []
    for (tensor, _, _, _, extra), whole, outcome in zip(items, layouts, outcomes):
        if isinstance(outcome, LayerFailure):
            rows.append(error_row(str(outcome), tensor=tensor.name, op=tensor.op, **extra))
        else:
            rows.extend(_rows(tensor, outcome, whole, **extra))
    return rows


def _sample_records(reference, output):
    """The records of a sample's rows along the first axis (its own, whole
    within the sample), or a LayerFailure."""
    reference, output = np.atleast_1d(reference), np.atleast_1d(output)
    layout = Layout.of(reference.shape, axis=0)
    [outcome] = engine.run([Comparison(ArraySource(reference), ArraySource(output), layout)], 1)
    return outcome


def _concatenated_records(tensor):
    """The records of a tensor's kept pieces, all samples concatenated in
    memory: for the records whose figures numpy's own calls must give."""
    reference = np.concatenate([r for r, _ in tensor.kept], axis=1)
    output = np.concatenate([o for _, o in tensor.kept], axis=1)
    tensor.kept = []
    layout = Layout.of(reference.shape, axis=0)
    [outcome] = engine.run([Comparison(ArraySource(reference), ArraySource(output), layout)], 1)
    return outcome


def _records(tensors, pipeline, count, axis, per_sample):
    """The rows of every tensor over the `count` samples, and the rows per
    sample: two passes of the samples through each tensor's stream (one
    for the tensors cut along the first axis, whose records lie whole in
    one sample). A third, for the tensors whose figures numpy's own calls
    must give (a NaN, an overflow), keeps only their values. The per-sample
    rows come tensor by tensor, none for a tensor that a later sample gives
    an error."""
    def consume(position, sample, tensor, values):
        if tensor.error is not None:
            return
        first_pass = position < count
        read = tensor.values(values)
        if isinstance(read, str):
            tensor.fail(read)
            return
        reference, output = read
        if first_pass:
            problem = tensor.take(reference, output, axis)
            if problem is not None:
                tensor.fail(problem)
                return
            if per_sample:
                tensor.sample_rows += _measure([(tensor, reference, tensor.floats(output), axis,
                                                 {"sample": sample})], 1)
        if tensor.cut == "rows":
            if first_pass:
                outcome = _sample_records(reference, tensor.floats(output))
                if isinstance(outcome, LayerFailure):
                    tensor.fail(str(outcome))
                else:
                    tensor.rows += outcome
            return
        if tensor.stream is None:
            tensor.stream = engine.stream(tensor.records)
        try:
            tensor.feed(reference, output, axis)
            if position % count == count - 1:
                tensor.stream.end_pass()
        except (RuntimeError, ValueError):
            # The second run of the samples gave other shapes than the first
            # (a model whose output sizes vary from run to run): no figures.
            tensor.fail("its values changed in shape between the two runs of the samples")

    def keep(position, sample, tensor, values):
        reference, output = tensor.values(values)
        # Copies: the values may lie in the sample's memory, which goes with them.
        tensor.kept.append((np.array(_pieces(reference, tensor.cut, axis)),
                            np.array(_pieces(tensor.floats(output), tensor.cut, axis))))

    pipeline.run(list(range(count)) * 2, tensors, _Tensor.reads, consume)
    results = {t.name: t.stream.result() for t in tensors if t.error is None and t.stream is not None}
    for tensor in tensors:
        tensor.stream = None
    again = [t for t in tensors if any(row is None for row in results.get(t.name, ()))]
    if again:
        pipeline.run(range(count), again, _Tensor.reads, keep)
        for tensor in again:
            outcome = _concatenated_records(tensor)
            if isinstance(outcome, LayerFailure):
                tensor.fail(str(outcome))
            else:
                results[tensor.name] = outcome
    rows = []
    for tensor in tensors:
        if tensor.error is not None:
            continue
        if tensor.cut == "rows" and tensor.rows:
            rows += _rows(tensor, tensor.rows, False)
        elif tensor.cut == "rows":  # no sample has a row: the record of no values, as of an empty tensor
            empty = np.zeros(0, np.float32)
            rows += _measure([(tensor, empty, empty, None, {})], 1)
        elif tensor.name in results:
            rows += _rows(tensor, engine.complete_rows(results[tensor.name]), tensor.cut == "whole")
    return rows, [row for tensor in tensors if tensor.error is None for row in tensor.sample_rows]


def _error_rows(tensors):
    return [error_row(t.error, tensor=t.name, op=t.op) for t in tensors if t.error is not None]


def _ordered(rows, tensors, sort):
    position = {tensor.name: i for i, tensor in enumerate(tensors)}
    rows.sort(key=lambda row: position[row["tensor"]])
    if sort == "snr":
        return sort_worst_first(rows, key="tensor")
    return rows


def _measured(tensors, captures, samples, axis, per_sample, threads):
    """The rows and per-sample rows of `tensors`, numpy's warnings kept quiet."""
    pipeline = Pipeline(captures, samples, engine.thread_count(threads))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return _records(tensors, pipeline, len(samples), axis, per_sample)


def compare_rows(float_model, quant_model, samples, *, axis=None, optimize=True, stream=False, per_sample=False,
                 mapping=None, sort="graph", threads=None, note=note_nowhere):
    """The report rows of a model comparison (see compare_models)."""
    float_model, quant_model = _loaded(float_model), _loaded(quant_model)
    samples = as_samples(samples)
    note, flush = _deferred(note)
    tensors, constants = _pairs(float_model, quant_model, mapping, note)
    # The float model's own values: every tensor exists without optimisations.
    first = samples[0]
    reference = Capture(float_model, [t.name for t in tensors], False, first)
    tensors = _float_valued(tensors, reference, constants, note)
    output = Capture(quant_model, [t.source.name for t in tensors], optimize, first)
    del first
    tensors = _capturable(tensors, reference, output, note)
    measured, per_sample_rows = _measured(tensors, [reference, output], samples, axis, per_sample, threads)
    rows = _ordered(measured + _error_rows(tensors), tensors, sort)
    flush()
    return rows + per_sample_rows


def quantisation_noise_rows(model, samples, *, axis=None, per_sample=False, sort="graph", threads=None):
    """The noise of each quantise/dequantise pair of a QDQ model alone: for
    each QuantizeLinear whose output a DequantizeLinear reads, the record
    of its input T against the dequantized output less T. The model runs
    without graph optimisations, which would fuse T away."""
    model = _loaded(model)
    samples = as_samples(samples)
    pairs = matching.quantisation_pairs(model)
    if not pairs:
        raise ModelError(f"{model.name}: has no QuantizeLinear read by a DequantizeLinear")
    ops = dict(model.tensors())
    tensors = [_Tensor(name, ops.get(name, "input"), matching.Source(output, quantisation), sides=(0, 0))
               for name, output, quantisation in pairs]
    run = Capture(model, [t.name for t in tensors] + [t.source.name for t in tensors], False, samples[0])
    measured, per_sample_rows = _measured(tensors, [run], samples, axis, per_sample, threads)
    return _ordered(measured + _error_rows(tensors), tensors, sort) + per_sample_rows


def weight_rows(float_model, quant_model, *, axis=None, sort="graph", threads=None):
    """One row per weight of the float model that the quantised model
    stores quantised, against its value dequantized from the stored
    integers, in the graph order of the weights' readers (or worst first);
    with `axis`, a weight quantised per axis gets one row per channel along
    its quantisation axis."""
    float_model, quant_model = _loaded(float_model), _loaded(quant_model)
    weights = matching.quantised_weights(float_model, quant_model)
    if not weights:
        raise ModelError("the quantised model stores none of the float model's weights quantised")
    tensors, items = [], []
    for weight in weights:
        reference = _float32(float_model.array(weight.name))
        output = weight.quantisation.dequantize(quant_model.array(weight.stored))
        tensor = _Tensor(weight.name, weight.op, None)
        tensors.append(tensor)
        if reference.shape != output.shape:
            tensor.error = f"stored with shape {output.shape}, not {reference.shape}"
            continue
        channel_axis = weight.quantisation.axis if axis is not None and weight.quantisation.per_axis else None
        items.append((tensor, reference, output, channel_axis, {}))
    return _ordered(_measure(items, threads, quiet=True) + _error_rows(tensors), tensors, sort)


def compare_models(float_model, quant_model, samples, *, axis=None, optimize=True, stream=False, per_sample=False,
                   mapping=None, sort="graph", threads=None):
    """Every tensor of a float model against the same tensor of its
    quantised form, as a pandas DataFrame (one column per field, in the
    command line's order: tensor, op, channel, sample, the ten record
    fields, snr_var). Models are paths or onnx.ModelProto objects; samples
    a dict of arrays by input name, or a list of them. Notes (tensors not
    compared) come as calvora.common.ComparisonNote warnings. `stream` is
    accepted as before and changes nothing: every comparison keeps only
    running sums. `threads`: the most samples run at once (all cores by
    default); the figures do not depend on it."""
    def note(message):
        warnings.warn(message, ComparisonNote, stacklevel=3)

    return frame(compare_rows(float_model, quant_model, samples, axis=axis, optimize=optimize, stream=stream,
                               per_sample=per_sample, mapping=mapping, sort=sort, threads=threads, note=note))
