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

With local values, each row also has the figures of T's local value: what
the quantised model computes for T when every activation quantiser reads
the float model's value of its input (see calvora.onnx.local), against the
same float values. A third capture runs the rewired model, fed each
sample's float values as the float model's run gives them; its values are
those of the same kernels as the quantised model's own (by default, those
that deploy), and its graph outputs are checked as every capture's are.
It runs in parts side by side: a quantiser of the rewired model reads the
float values, not what the operators before it compute, so the graph falls
apart into pieces of a few operators that share no computed tensor.

The records are made in two passes over the samples through the engine's
stream (see calvora.onnx.records): the same bits as the concatenated
values measured in memory, while memory stays a few samples' values (see
calvora.onnx.runs).

    rows = calvora.onnx.compare_models("model.onnx", "model.qdq.onnx", samples)
    values = calvora.onnx.capture("model.onnx", samples)
"""

import warnings

import numpy as np

from calvora import engine
from calvora.common import ComparisonNote, note_nowhere, plural
from calvora.onnx import matching, sessions
from calvora.onnx.local import local_model
from calvora.onnx.model import Model, ModelError
from calvora.onnx.records import Tensor, float32, measure, records
from calvora.onnx.runs import SAMPLES_AT_ONCE, Capture, FedCapture, PartedCapture, Pipeline
from calvora.onnx.samples import as_samples
from calvora.report import LOCAL_FIELDS, RANKED_BY, REPORT_FIELDS, error_row, frame, sort_worst_first

_LISTED = 20  # names a note lists before it only counts
_LOCAL_PARTS = 3  # the most parts of the rewired model run side by side: four measured no faster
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


def _loaded(model):
    return model if isinstance(model, Model) else Model(model)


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
        wanted = sessions.deployed_tensors(model)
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


def _pairs(float_model, quant_model, mapping, note):
    """The tensors to compare, the constants left out, and the matching."""
    matched, unmatched = matching.match(float_model, quant_model, mapping)
    if not matched:
        raise ModelError("the two models share no tensor")
    if unmatched:
        note(f"{plural(len(unmatched), 'tensor')} of the float model with no counterpart in the quantised model, "
             f"not compared: {_listing(unmatched)}")
    constants = float_model.constants()
    ops = dict(float_model.tensors())
    tensors = [Tensor(name, ops[name], matched[name]) for name, _ in float_model.tensors()
               if name in matched and name not in constants]
    return tensors, [name for name, _ in float_model.tensors() if name in matched and name in constants], matched


def _float_valued(tensors, reference, constants, note, fed=()):
    """The tensors whose float values the float model computes; the
    constants and the integer and boolean tensors named in one note. The
    float capture keeps exposing `fed` (what the local run is fed)."""
    integers = [t.name for t in tensors if t.name in reference.types and reference.types[t.name] not in _FLOAT_TYPES]
    if constants or integers:
        parts = [f"{plural(len(constants), 'constant')} ({_listing(constants)})" if constants else None,
                 f"{plural(len(integers), 'integer or boolean tensor')} ({_listing(integers)})" if integers else None]
        note(f"{plural(len(constants) + len(integers), 'tensor')} of the float model that hold no floating-point "
             f"values computed from the inputs, not compared: {', '.join(part for part in parts if part)}")
    left_out = set(integers)
    still_fed = set(fed)
    reference.keep_only([name for name in reference.names if name not in left_out or name in still_fed])
    return [t for t in tensors if t.name not in left_out]


def _capturable(tensors, reference, output, note):
    captured_reference, captured_output = set(reference.names), set(output.names)
    left_out = [t for t in tensors if t.name not in captured_reference or t.source.name not in captured_output]
    fused = [t.name for t in left_out if t.name in captured_reference and t.source.name in output.fused_away]
    fused_names = set(fused)
    changing = [t.name for t in left_out if t.name not in fused_names]
    if fused:
        note(f"{plural(len(fused), 'tensor')} that ONNX Runtime's optimisations fuse away, not compared (exposing "
             f"them changes what the model computes; --no-optimize compares them): {_listing(fused)}")
    if changing:
        note(f"{plural(len(changing), 'tensor')} that would change what a model computes if exposed (ONNX "
             f"Runtime transforms the graph around them), not compared: {_listing(changing)}")
    left_out = {t.name for t in left_out}
    return [t for t in tensors if t.name not in left_out]


def _error_rows(tensors):
    return [error_row(t.error, tensor=t.name, op=t.op) for t in tensors if t.error is not None]


def _ordered(rows, tensors, sort):
    position = {tensor.name: i for i, tensor in enumerate(tensors)}
    rows.sort(key=lambda row: position[row["tensor"]])
    if sort in RANKED_BY:
        return sort_worst_first(rows, key="tensor", field=RANKED_BY[sort])
    return rows


def _measured(tensors, captures, samples, axis, per_sample, threads, local=False):
    """The rows and per-sample rows of `tensors`, numpy's warnings kept quiet."""
    pipeline = Pipeline(captures, samples, engine.thread_count(threads))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return records(tensors, pipeline, len(samples), axis, per_sample, local)


# ---- local values ------------------------------------------------------------------------------

# Where ONNX Runtime says that a fused kernel takes no scale per axis.
_PER_AXIS_REFUSAL = "must be a scalar"


def _local_parts(threads):
    """How many parts of the rewired model run side by side on a sample: as
    many as leave room for the samples run at once and their other
    captures. The parts are also built in less time than the whole graph,
    which ONNX Runtime's optimisations take longer over than over its parts
    together (0.10 to 0.15 s against 0.22 to 0.35 s on PP-OCRv4 det QDQ)."""
    return max(1, min(_LOCAL_PARTS, threads // SAMPLES_AT_ONCE - 1))


def _local_capture(rewired, quant_model, reference, tensors, optimize, first, beside, threads):
    """The capture of the rewired model's local values of `tensors`, fed
    from the float capture (the pipeline's first) on each sample: of its
    parts side by side (see _local_parts)."""
    captured = set(reference.names)
    missing = [name for name in rewired.float_tensors() if name not in captured]
    if missing:
        raise ModelError(f"the local values need the float model's {_listing(missing)}, which would change what "
                         f"it computes if exposed")
    model = quant_model.rewritten(rewired.proto)
    names = [rewired.sources[t.name].name for t in tensors]
    first_feed = rewired.feed(first, reference.first)
    fed, fed_inputs = rewired.float_tensors(), [feed.input for feed in rewired.feeds]
    sizes = {name: np.asarray(value).nbytes for name, value in first_feed.items()}
    parts = []
    try:
        # Each part's check goes on while the next is built.
        for proto, part_names in model.parts(names, _local_parts(threads), lambda name: sizes[name]):
            part = model if proto is model.proto else quant_model.rewritten(proto)
            parts.append(FedCapture(part, part_names, optimize, first_feed, 0, rewired.feed, fed, fed_inputs, beside,
                                    finish=False))
        if len(parts) == 1:
            parts[0].finish()
            return parts[0]
        return PartedCapture(parts)
    except BaseException as error:
        for part in parts:  # their checks' runs beside end first
            part.wait()
        if isinstance(error, ModelError) and optimize and _PER_AXIS_REFUSAL in str(error):
            raise ModelError(f"{error}: ONNX Runtime's fused kernels take no activation quantised per axis; "
                             f"--no-optimize runs the model unfused") from None
        raise


def _with_local_sides(tensors, rewired, capture, note):
    """Gives each tensor its local side (the pipeline's third capture);
    those whose local value cannot be exposed are named in a note."""
    exposed = set(capture.names)
    left_out = []
    for tensor in tensors:
        source = rewired.sources[tensor.name]
        if source.name in exposed:
            tensor.add_side(2, source)
        else:
            left_out.append(tensor.name)
    if left_out:
        note(f"{plural(len(left_out), 'tensor')} whose local value ONNX Runtime's optimisations fuse away or "
             f"would change what the rewired model computes if exposed, without local figures: {_listing(left_out)}")


def _local_notes(rewired, tensors, note):
    """What the local figures do not say: integer activations that keep
    their quantised values, and tensors whose local value failed."""
    if rewired.unfed:
        note(f"{plural(len(rewired.unfed), 'integer activation')} of the quantised model with no counterpart in the "
             f"float model keep their quantised values in the local run, so the local figures after them carry "
             f"the error from before them: {_listing(rewired.unfed)}")
    if rewired.unrewired:
        note(f"the subgraphs of {_listing(rewired.unrewired)} read the quantised model's own integer activations "
             f"(subgraphs are not rewired), so the local figures of what they compute carry the error from before "
             f"them")
    for tensor in tensors:
        if tensor.error is None and len(tensor.sides) > 1 and tensor.sides[1].error is not None:
            note(f"{tensor.name}: no local figures: {tensor.sides[1].error}")


def _beside(threads):
    """Where the checks of the captures run beside the sessions being built:
    on up to `threads` - 1 threads (the caller's is the other), none with one."""
    return sessions.Beside(threads - 1) if threads > 1 else None


def _check_sort(sort, local):
    if sort == "local" and not local:
        raise ValueError("sort='local' ranks by the local figures, which only local=True gives")


def compare_rows(float_model, quant_model, samples, *, axis=None, optimize=True, stream=False, per_sample=False,
                 mapping=None, sort="graph", threads=None, local=False, note=note_nowhere):
    """The report rows of a model comparison (see compare_models)."""
    _check_sort(sort, local)
    threads = engine.thread_count(threads)
    float_model, quant_model = _loaded(float_model), _loaded(quant_model)
    samples = as_samples(samples)
    note, flush = _deferred(note)
    tensors, constants, matched = _pairs(float_model, quant_model, mapping, note)
    rewired = local_model(float_model, quant_model, matched, mapping) if local else None
    fed = rewired.float_tensors() if local else []
    # The float model's own values: every tensor exists without optimisations.
    first = samples[0]
    # Its check runs while the quantised model's sessions are built.
    beside = _beside(threads)
    reference = Capture(float_model, [t.name for t in tensors] + fed, False, first, beside, finish=False)
    try:
        tensors = _float_valued(tensors, reference, constants, note, fed)
        output = Capture(quant_model, [t.source.name for t in tensors], optimize, first, beside)
    finally:
        reference.wait()
    reference.finish()
    tensors = _capturable(tensors, reference, output, note)
    captures = [reference, output]
    if local:
        captures.append(_local_capture(rewired, quant_model, reference, tensors, optimize, first, beside, threads))
        _with_local_sides(tensors, rewired, captures[2], note)
    del first
    measured, per_sample_rows = _measured(tensors, captures, samples, axis, per_sample, threads, local)
    rows = _ordered(measured + _error_rows(tensors), tensors, sort)
    if local:
        _local_notes(rewired, tensors, note)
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
    tensors = [Tensor(name, ops.get(name, "input"), matching.Source(output, quantisation), sides=(0, 0))
               for name, output, quantisation in pairs]
    threads = engine.thread_count(threads)
    run = Capture(model, [t.name for t in tensors] + [t.source.name for t in tensors], False, samples[0],
                  _beside(threads))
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
        reference, output = weight.values(float_model, quant_model)
        reference = float32(reference)
        tensor = Tensor(weight.name, weight.op, None)
        tensors.append(tensor)
        if reference.shape != output.shape:
            tensor.error = f"stored with shape {output.shape}, not {reference.shape}"
            continue
        channel_axis = weight.quantisation.axis if axis is not None and weight.quantisation.per_axis else None
        items.append((tensor, reference, output, channel_axis, {}))
    return _ordered(measure(items, threads, quiet=True) + _error_rows(tensors), tensors, sort)


def compare_models(float_model, quant_model, samples, *, axis=None, optimize=True, stream=False, per_sample=False,
                   mapping=None, sort="graph", threads=None, local=False):
    """Every tensor of a float model against the same tensor of its
    quantised form, as a pandas DataFrame (one column per field, in the
    command line's order: tensor, op, channel, sample, the ten record
    fields, snr_var). Models are paths or onnx.ModelProto objects; samples
    a dict of arrays by input name, or a list of them. Notes (tensors not
    compared) come as calvora.common.ComparisonNote warnings. `stream` is
    accepted as before and changes nothing: every comparison keeps only
    running sums. `threads`: the most samples run at once (all cores by
    default); the figures do not depend on it. With `local`, three more
    columns: local_snr, local_snr_var and local_snr_with_mean, the figures
    of each tensor's local value (what the quantised model computes for it
    when every activation quantiser reads the float model's value of its
    input) against the same float values, NaN where a tensor has none;
    `sort="local"` ranks by local_snr_var, worst first."""
    def note(message):
        warnings.warn(message, ComparisonNote, stacklevel=3)

    rows = compare_rows(float_model, quant_model, samples, axis=axis, optimize=optimize, stream=stream,
                        per_sample=per_sample, mapping=mapping, sort=sort, threads=threads, local=local, note=note)
    return frame(rows, fields=REPORT_FIELDS + LOCAL_FIELDS if local else REPORT_FIELDS)
