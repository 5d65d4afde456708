"""Comparing ONNX models layer by layer: every tensor of a float model
against the same tensor of its quantised form, both run in ONNX Runtime on
the same samples.

The row of tensor T is the record of the float values (the signal) against
the quantised values less the float ones (the error, in float32), over all
samples: each side's values of all samples concatenated in sample order
(along the first axis), then flattened, or cut per channel along an axis.
The quantised model's value of T is what its consumers read (see
calvora.onnx.matching).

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
from calvora.onnx.samples import InputSpec, as_samples, check_sample
from calvora.report import error_row, frame, record_rows, sort_worst_first

_LISTED = 20  # names a note lists before it only counts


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


def _stacked(parts):
    """Samples concatenated along their first axis (a scalar per sample
    becomes one value each)."""
    parts = [np.atleast_1d(part) for part in parts]
    return parts[0] if len(parts) == 1 else np.concatenate(parts, axis=0)


def _layout(shape, axis):
    """Per channel along `axis` for a tensor with at least axis + 1
    dimensions, else the whole tensor."""
    if axis is not None and len(shape) > axis >= -len(shape) and shape[axis] > 0:
        return Layout.of(shape, axis=axis), False
    return Layout.whole(math.prod(shape)), True


# ---- running the models ---------------------------------------------------------------

class _Session:
    """A capture session of one model and the feeds of the samples; its
    graph outputs are checked against a plain session's on the first
    sample, and `left_out` names the tensors whose exposure would change
    them."""

    def __init__(self, model, names, optimize, samples):
        self.model = model
        names = list(dict.fromkeys(names))  # left_out names each tensor once
        plain = sessions.plain_session(model, optimize)
        self.inputs = InputSpec.of_session(plain)
        self.samples = samples
        self.feeds = [check_sample(sample, self.inputs, index) for index, sample in enumerate(samples)]
        self.session, self.names = sessions.faithful_capture_session(model, names, optimize, self.feeds[0], plain)
        exposed = set(self.names)
        self.left_out = [name for name in names if name not in exposed]

    def run(self, index):
        """{name: value} of the exposed tensors for sample `index`."""
        values = sessions.run(self.session, self.feeds[index], self.names)
        return dict(zip(self.names, values))


def _surviving(model, optimize):
    return sessions.surviving_tensors(model) if optimize else None


def capture(model, samples, *, optimize=True):
    """The float32 values of every tensor of `model` (a path or an
    onnx.ModelProto) that ONNX Runtime computes, by name: the samples
    concatenated along the first axis. With `optimize`, only the tensors
    that survive a plain session's graph optimisations."""
    model = model if isinstance(model, Model) else Model(model)
    samples = as_samples(samples)
    kept = _surviving(model, optimize)
    names = [name for name, _ in model.tensors() if kept is None or name in kept]
    session = _Session(model, names, optimize, samples)
    if session.left_out:
        warnings.warn(f"not captured, since exposing them changes what the model computes: "
                      f"{_listing(session.left_out)}", RuntimeWarning, stacklevel=2)
    parts = {name: [] for name in session.names}
    for index in range(len(samples)):
        for name, value in session.run(index).items():
            if np.asarray(value).dtype.kind in "biuf":
                parts[name].append(_float32(value))
    return {name: _stacked(values) for name, values in parts.items() if values}


class _Tensor:
    """One tensor being compared: its name, operator and values."""

    __slots__ = ("name", "op", "source", "reference", "output", "shape", "error")

    def __init__(self, name, op, source):
        self.name, self.op, self.source = name, op, source
        self.reference, self.output = [], []
        self.shape = None
        self.error = None


def _pairs(float_model, quant_model, mapping, optimize, note):
    matched, unmatched = matching.match(float_model, quant_model, mapping)
    if not matched:
        raise ModelError("the two models share no tensor")
    lost = []
    if optimize:
        float_kept, quant_kept = sessions.surviving_tensors(float_model), sessions.surviving_tensors(quant_model)
        for name in list(matched):
            kept = [source for source in matched[name].candidates() if source.name in quant_kept]
            if name not in float_kept or not kept:
                lost.append(name)
                del matched[name]
            else:
                matched[name] = kept[0]
    if unmatched:
        note(f"{plural(len(unmatched), 'tensor')} of the float model with no counterpart in the quantised model, "
             f"not compared: {_listing(unmatched)}")
    if lost:
        note(f"{plural(len(lost), 'tensor')} fused away by ONNX Runtime's graph optimisations, not compared "
             f"(--no-optimize keeps them): {_listing(lost)}")
    ops = dict(float_model.tensors())
    return [_Tensor(name, ops[name], matched[name]) for name, _ in float_model.tensors() if name in matched]


def _capturable(tensors, reference_session, output_session, note):
    captured_reference, captured_output = set(reference_session.names), set(output_session.names)
    left_out = [t.name for t in tensors if t.name not in captured_reference or t.source.name not in captured_output]
    if left_out:
        note(f"{plural(len(left_out), 'tensor')} that would change what a model computes if exposed (ONNX "
             f"Runtime transforms the graph around them), not compared: {_listing(left_out)}")
    left_out = set(left_out)
    return [t for t in tensors if t.name not in left_out]


def _run_samples(tensors, reference_session, output_session, each_sample):
    """Runs both sessions on every sample; `each_sample(index, tensor,
    reference, output)` gets each tensor's float32 values (the reference
    session's value of its name, the output session's of its source), which
    are then dropped."""
    for index in range(len(reference_session.samples)):
        reference_values = reference_session.run(index)
        output_values = reference_values if output_session is reference_session else output_session.run(index)
        for tensor in tensors:
            if tensor.error is not None:
                continue
            reference = _float32(reference_values[tensor.name])
            output = tensor.source.value(output_values[tensor.source.name])
            if reference.shape != output.shape:
                tensor.error = f"the two models give shapes {reference.shape} and {output.shape}"
                continue
            if tensor.shape is None:
                tensor.shape = reference.shape
            each_sample(index, tensor, reference, output)
        del reference_values, output_values


# ---- records -------------------------------------------------------------------------------

def _rows(tensor, records, whole, **extra):
    return record_rows(records, whole, tensor=tensor.name, op=tensor.op, **extra)


def _measure(items, threads):
    """[(tensor, reference array, output array, axis, extra fields)] ->
    rows, through the engine, numpy's warnings kept quiet."""
    comparisons, layouts = [], []
    for tensor, reference, output, axis, extra in items:
        layout, whole = _layout(reference.shape, axis)
        comparisons.append(Comparison(ArraySource(reference), ArraySource(output), layout))
        layouts.append(whole)
    outcomes = engine.run(comparisons, threads, quiet=True)
    rows = []
    for (tensor, _, _, _, extra), whole, outcome in zip(items, layouts, outcomes):
        if isinstance(outcome, LayerFailure):
            rows.append(error_row(str(outcome), tensor=tensor.name, op=tensor.op, **extra))
        else:
            rows.extend(_rows(tensor, outcome, whole, **extra))
    return rows


def _keep(index, tensor, reference, output):
    tensor.reference.append(reference)
    tensor.output.append(output)


def _records_in_memory(tensors, axis, per_sample, threads, run):
    run(_keep)
    items, sample_items = [], []
    for tensor in tensors:
        if tensor.error is not None or not tensor.reference:
            continue
        if per_sample:
            sample_items += [(tensor, r, o, axis, {"sample": i}) for i, (r, o) in
                             enumerate(zip(tensor.reference, tensor.output))]
        reference, output = _stacked(tensor.reference), _stacked(tensor.output)
        if not per_sample:
            tensor.reference = tensor.output = None  # the stacked copies are enough now
        items.append((tensor, reference, output, axis, {}))
    rows = _measure(items, threads)
    items.clear()
    return rows, _measure(sample_items, threads) if per_sample else []


def _pieces(values, axis):
    """A sample's values as the rows the stream expects: (1, n) for a whole
    tensor, (channels, n) per channel along `axis`."""
    layout, whole = _layout(values.shape, axis)
    if whole:
        return np.ascontiguousarray(values.reshape(1, -1))
    if axis % values.ndim == 0:
        raise ModelError("--stream cannot cut channels along axis 0, which runs across the samples")
    return np.ascontiguousarray(np.moveaxis(values, axis, 0).reshape(values.shape[axis], -1))


def _records_streamed(tensors, axis, per_sample, threads, run):
    """Two runs of every sample, keeping only running sums (and the part of
    a summation chunk that a sample did not fill): the same bits as the
    values kept in memory. A third run, for the tensors whose figures
    numpy's own calls must give, keeps only their values. The per-sample
    rows, made in the first run, come out as kept in memory: tensor by
    tensor, none for a tensor that a later sample gives an error."""
    streams, sample_rows = {}, {}
    first_pass = True

    def feed(index, tensor, reference, output):
        pieces = _pieces(reference, axis), _pieces(output, axis)
        if tensor.name not in streams:
            streams[tensor.name] = engine.stream(pieces[0].shape[0])
        streams[tensor.name].feed(*pieces)
        if per_sample and first_pass:
            sample_rows.setdefault(tensor.name, []).extend(
                _measure([(tensor, reference, output, axis, {"sample": index})], threads))

    run(feed)
    for stream in streams.values():
        stream.end_pass()
    first_pass = False
    run(feed)
    results = {}
    failed = {tensor.name for tensor in tensors if tensor.error is not None}
    for name, stream in streams.items():
        if name in failed:  # a later sample gave an error: its second pass fell short, its figures go
            continue
        stream.end_pass()
        results[name] = stream.result()
    streams.clear()
    again = {tensor.name for tensor in tensors if any(row is None for row in results.get(tensor.name, ()))}
    recounted = {}
    if again:
        subset = [tensor for tensor in tensors if tensor.name in again]
        only_again = lambda keep: run(lambda i, t, r, o: keep(i, t, r, o) if t.name in again else None)  # noqa: E731
        for row in _records_in_memory(subset, axis, False, threads, only_again)[0]:
            recounted.setdefault(row["tensor"], []).append(row)
    rows = []
    for tensor in tensors:
        if tensor.name in recounted:
            rows.extend(recounted[tensor.name])
        elif tensor.name in results and tensor.error is None:
            rows.extend(_rows(tensor, engine.complete_rows(results[tensor.name]), _layout(tensor.shape, axis)[1]))
    return rows, [row for tensor in tensors if tensor.error is None for row in sample_rows.get(tensor.name, ())]


def _error_rows(tensors):
    return [error_row(t.error, tensor=t.name, op=t.op) for t in tensors if t.error is not None]


def _ordered(rows, tensors, sort):
    position = {tensor.name: i for i, tensor in enumerate(tensors)}
    rows.sort(key=lambda row: position[row["tensor"]])
    if sort == "snr":
        return sort_worst_first(rows, key="tensor")
    return rows


def compare_rows(float_model, quant_model, samples, *, axis=None, optimize=True, stream=False, per_sample=False,
                 mapping=None, sort="graph", threads=None, note=note_nowhere):
    """The report rows of a model comparison (see compare_models)."""
    float_model = float_model if isinstance(float_model, Model) else Model(float_model)
    quant_model = quant_model if isinstance(quant_model, Model) else Model(quant_model)
    samples = as_samples(samples)
    note, flush = _deferred(note)
    tensors = _pairs(float_model, quant_model, mapping, optimize, note)
    reference_session = _Session(float_model, [t.name for t in tensors], optimize, samples)
    output_session = _Session(quant_model, [t.source.name for t in tensors], optimize, samples)
    tensors = _capturable(tensors, reference_session, output_session, note)

    def run(each_sample):
        _run_samples(tensors, reference_session, output_session, each_sample)

    measured, per_sample_rows = (_records_streamed if stream else _records_in_memory)(
        tensors, axis, per_sample, threads, run)
    rows = _ordered(measured + _error_rows(tensors), tensors, sort)
    flush()
    return rows + per_sample_rows


def quantisation_noise_rows(model, samples, *, axis=None, per_sample=False, sort="graph", threads=None):
    """The noise of each quantise/dequantise pair of a QDQ model alone: for
    each QuantizeLinear whose output a DequantizeLinear reads, the record
    of its input T against the dequantized output less T. The model runs
    without graph optimisations, which would fuse T away."""
    model = model if isinstance(model, Model) else Model(model)
    samples = as_samples(samples)
    pairs = matching.quantisation_pairs(model)
    if not pairs:
        raise ModelError(f"{model.name}: has no QuantizeLinear read by a DequantizeLinear")
    ops = dict(model.tensors())
    tensors = [_Tensor(name, ops.get(name, "input"), matching.Source(output, quantisation))
               for name, output, quantisation in pairs]
    session = _Session(model, [t.name for t in tensors] + [t.source.name for t in tensors], False, samples)

    def run(each_sample):
        _run_samples(tensors, session, session, each_sample)

    measured, per_sample_rows = _records_in_memory(tensors, axis, per_sample, threads, run)
    return _ordered(measured + _error_rows(tensors), tensors, sort) + per_sample_rows


def weight_rows(float_model, quant_model, *, axis=None, sort="graph", threads=None):
    """One row per weight of the float model that the quantised model
    stores quantised, against its value dequantized from the stored
    integers, in the graph order of the weights' readers (or worst first);
    with `axis`, a weight quantised per axis gets one row per channel along
    its quantisation axis."""
    float_model = float_model if isinstance(float_model, Model) else Model(float_model)
    quant_model = quant_model if isinstance(quant_model, Model) else Model(quant_model)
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
    return _ordered(_measure(items, threads) + _error_rows(tensors), tensors, sort)


def compare_models(float_model, quant_model, samples, *, axis=None, optimize=True, stream=False, per_sample=False,
                   mapping=None, sort="graph", threads=None):
    """Every tensor of a float model against the same tensor of its
    quantised form, as a pandas DataFrame (one column per field, in the
    command line's order: tensor, op, channel, sample, the ten record
    fields, snr_var). Models are paths or onnx.ModelProto objects; samples
    a dict of arrays by input name, or a list of them. Notes (tensors not
    compared) come as calvora.common.ComparisonNote warnings."""
    def note(message):
        warnings.warn(message, ComparisonNote, stacklevel=3)

    return frame(compare_rows(float_model, quant_model, samples, axis=axis, optimize=optimize, stream=stream,
                               per_sample=per_sample, mapping=mapping, sort=sort, threads=threads, note=note))
