"""Which layers to keep in higher precision: the output SNR of the quantised
model with one quantisation point at a time bypassed.

An activation point is a QuantizeLinear whose output a DequantizeLinear
reads; bypassing it puts, for every reader of the DequantizeLinear's
output, a Clip of the QuantizeLinear's input to the point's representable
range in its place: the rounding goes, the saturation stays (a quantiser
drops a Relu whose effect its range already has, so a plain pass-through
would change what the model computes). A weight point is a
DequantizeLinear that reads the quantised form of a float initializer W;
bypassing it gives its readers the float model's W. A point is named by
its quantiser's node (`point`), since one tensor may have several.

Every run is a plain session with ONNX Runtime's default graph
optimisations, on one intra-op thread, so that the figures are the same
bits however many runs go at once. The figure of a run is the record of
the float model's graph outputs (signal) against the run's outputs less
the float ones (error, float32): for each sample in order, every graph
output in the float model's output order, flattened. The weights are given
to every session from one copy in memory, never serialised with each
point's graph.

The runs go in worker processes, not threads: ONNX Runtime holds Python's
global lock while it builds a session, which is most of a run's time. Each
worker loads both models and the weights once, and runs the points it is
handed. A run that crashes ONNX Runtime costs only itself (see
calvora.onnx.workers): it is measured again without the NHWC transformer
where that is sound, and said so in a note.
"""

import time
import warnings

import numpy as np

from calvora import engine
from calvora.common import ComparisonNote, plural
from calvora.onnx import sessions
from calvora.onnx.bypass import Runs, graph_outputs
from calvora.onnx.model import Model, ModelError, onnx_modules
from calvora.onnx.points import points_of
from calvora.onnx.samples import InputSpec, as_samples, check_sample
from calvora.onnx.workers import Runner, available_memory, worker_bytes, workers_for
from calvora.report import SENSITIVITY_FIELDS, error_row, frame, ranked_points


# ---- the clipped fractions ----------------------------------------------------------------------

def _outside(values, point):
    """How many values fall below and above the point's representable range."""
    low, high = point.low, point.high
    if point.quantisation.per_axis:
        shape = [1] * values.ndim
        shape[point.quantisation.axis % values.ndim] = -1
        low, high = low.reshape(shape), high.reshape(shape)
    return int(np.count_nonzero(values < low)), int(np.count_nonzero(values > high))


def clipped_fractions(quant, points, feeds, float_weights):
    """For each point with a range (by its name), the fractions of the
    values that fall outside it, below it and above it: for an activation point, of the
    values its QuantizeLinear receives in the fully quantised run, without
    graph optimisations (where that input exists) and on one thread, over
    all samples' `feeds`; for a weight point, of the float weight's
    (`float_weights`, by the output of the point's DequantizeLinear, as
    SharedModel holds them)."""
    onnx, _ = onnx_modules()
    measured = [point for point in points if point.low is not None]
    activations = [point for point in measured if point.kind == "activation"]
    counts = {point.name: [0, 0, 0] for point in measured}
    if activations:
        names = list(dict.fromkeys(point.tensor for point in activations))
        proto = onnx.ModelProto()
        proto.CopyFrom(quant.proto)
        outputs = set(quant.outputs)
        proto.graph.output.extend(onnx.ValueInfoProto(name=name) for name in names if name not in outputs)
        session = sessions.new_session(quant, proto, sessions.session_options(False))
        for feed in feeds:
            values = dict(zip(names, sessions.run(session, feed, names)))
            for point in activations:
                _count(counts[point.name], np.asarray(values[point.tensor], dtype=np.float32), point)
    for point in measured:
        if point.kind == "weight":
            _count(counts[point.name], np.asarray(float_weights[point.node.output[0]], np.float32), point)
    return {name: ((below + above) / total, below / total, above / total) if total else (0.0, 0.0, 0.0)
            for name, (below, above, total) in counts.items()}


def _count(counts, values, point):
    below, above = _outside(values, point)
    counts[0] += below
    counts[1] += above
    counts[2] += values.size


# ---- the analysis -----------------------------------------------------------------------------------

class Exclusions:
    """What keeps the kept points in float in quantize_static: the float
    model's nodes to name in its nodes_to_exclude (`names`), and the kept
    points it cannot keep so, by name: those whose tensor no node of the
    float model reads (`unread`), those whose readers have no name
    (`unnamed`)."""

    def __init__(self, names, unread, unnamed):
        self.names, self.unread, self.unnamed = names, unread, unnamed


class Sensitivity:
    """The baseline (the fully quantised model's figure), one row per point
    sorted by gain (the points that could not be measured last, each an
    error row), and with the cumulative analysis its steps and the points
    to keep in float."""

    def __init__(self, baseline, rows, steps=None, keep=None, exclusions=None):
        self.baseline, self.rows, self.steps, self.keep, self.exclusions = baseline, rows, steps, keep, exclusions

    def kept_names(self):
        """The tensors of the points to keep in float, or None without a target reached."""
        return None if self.keep is None else list(dict.fromkeys(point.tensor for point in self.keep))

    def failed(self):
        """The rows of the points that could not be measured."""
        return [row for row in self.rows if "error" in row]


def exclusions_of(float_model, quant, points):
    """The node names that quantize_static's nodes_to_exclude takes to keep
    these points in float: the float model's nodes that read the kept
    activations or weights (of two points on one tensor, the readers of the
    point's own DequantizeLinear); the points left out say why."""
    names, unread, unnamed = [], [], []
    for point in points:
        readers = float_model.consumers.get(point.tensor, ())
        if not readers:
            unread.append(point.name)
            continue
        dequantized = [node.output[0] for node in point.readers] if point.kind == "activation" else \
            [point.node.output[0]]
        own = {node.name for output in dequantized for node in quant.consumers.get(output, ()) if node.name}
        readers = [node for node in readers if node.name in own] or readers
        if any(not node.name for node in readers):
            unnamed.append(point.name)
        names += [node.name for node in readers if node.name]
    return Exclusions(list(dict.fromkeys(names)), unread, unnamed)


def _row(point, record, baseline, fractions):
    outside, below, above = fractions[point.name]
    return dict(point.identity(), output_snr=record[0], gain=record[0] - baseline[0], output_snr_with_mean=record[9],
                clipped=outside, clipped_low=below, clipped_high=above, folded=point.folded)


def analyse(float_model, quant_model, samples, *, cumulative=False, target=None, threads=None, progress=None,
            note=None):
    """The sensitivity of every quantisation point (see the module's doc)."""
    float_model = float_model if isinstance(float_model, Model) else Model(float_model)
    quant = quant_model if isinstance(quant_model, Model) else Model(quant_model)
    note = note or (lambda message: None)
    points = points_of(float_model, quant)
    if not points:
        raise ModelError(f"{quant.name}: has no quantisation point (QuantizeLinear read by a DequantizeLinear, or "
                         "DequantizeLinear of a quantised weight)")
    runs = Runs(float_model, quant, *_float_outputs(float_model, as_samples(samples)), points)
    started = time.perf_counter()
    baseline = runs.record([])
    seconds = time.perf_counter() - started
    measurable = [index for index, point in enumerate(points) if point.problem is None]
    stepwise = cumulative or target is not None
    advance = _counter(progress, len(measurable) * (2 if stepwise else 1))
    jobs = workers_for(threads or engine.default_threads(), len(measurable) * (1 + stepwise), seconds,
                       worker_bytes(runs, float_model, quant), available_memory())
    runner = Runner(runs, float_model, quant, jobs)
    try:
        rows = _ranking(runner, runs, quant, measurable, baseline, advance)
        result = Sensitivity({"snr": baseline[0], "snr_with_mean": baseline[9], "snr_var": baseline[10]}, rows)
        if stepwise:
            by_name = {point.name: index for index, point in enumerate(points)}
            ranked = [by_name[row["point"]] for row in rows if "error" not in row]
            advance(len(measurable) - len(ranked))  # points that failed alone take no step
            result.steps, result.keep = _reaching(_cumulative(runner, points, ranked, advance), points, ranked,
                                                  target)
            if result.keep is not None:
                result.exclusions = exclusions_of(float_model, quant, result.keep)
    finally:
        runner.close()
    if runner.without_nhwc:
        note(_without_nhwc_note(runner.without_nhwc, points))
    failed = result.failed()
    if failed:
        note(f"{plural(len(failed), 'point')} could not be measured (their rows say why), the first "
             f"{failed[0]['point']}: {failed[0]['error']}")
    return result


def _without_nhwc_note(tasks, points):
    """What a note says of the runs measured without the NHWC transformer
    (`tasks`: their lists of points, a point's alone or a step's)."""
    first = min(tasks, key=lambda task: (len(task), task))
    which = f"point {points[first[0]].name}" if len(first) == 1 else f"step {len(first)}"
    return (f"{plural(len(tasks), 'run')} measured without ONNX Runtime's NHWC transformer, which crashes on the "
            f"graph with those points bypassed (without it the fully quantised model's outputs are the same bits), "
            f"the first {which}")


def _float_outputs(float_model, samples):
    """The samples' feeds as the float model takes them, its outputs on
    them (flattened, concatenated: the signal) and their names."""
    session = sessions.plain_session(float_model)
    inputs = InputSpec.of_session(session)
    feeds = [check_sample(sample, inputs, index) for index, sample in enumerate(samples)]
    names = [output.name for output in session.get_outputs()]
    return feeds, graph_outputs(session, feeds, names), names


def _ranking(runner, runs, quant, measurable, baseline, advance):
    """A row of each point, bypassed alone, ranked by gain; those that
    could not be measured last. The clipped fractions are counted here
    while the workers run."""
    points = runs.points
    pending = runner.start([[index] for index in measurable])
    fractions = clipped_fractions(quant, points, runs.feeds, runs.shared.float_weights)
    outcomes = dict(zip(measurable, runner.outcomes(pending, advance)))
    rows = []
    for index, point in enumerate(points):
        ok, value = outcomes.get(index, (False, point.problem))
        rows.append(_row(point, value, baseline, fractions) if ok else error_row(value, **point.identity()))
    return ranked_points(rows, "gain")


def _cumulative(runner, points, ranked, advance):
    """The output SNR after bypassing the first 1, 2, ... points of the
    ranking."""
    pending = runner.start([ranked[:count] for count in range(1, len(ranked) + 1)])
    steps = []
    for count, (ok, value) in enumerate(runner.outcomes(pending, advance), 1):
        point = points[ranked[count - 1]]
        identity = {"step": count, "tensor": point.tensor, "kind": point.kind, "point": point.name}
        steps.append(dict(identity, output_snr=value[0], output_snr_with_mean=value[9]) if ok else
                     error_row(value, **identity))
    return steps


def _reaching(steps, points, ranked, target):
    """The steps up to the first that reaches `target`, and the points it
    bypasses (None without a target, or when no step reaches it)."""
    if target is None:
        return steps, None
    reached = next((s for s in steps if "error" not in s and s["output_snr"] >= target), None)
    if reached is None:
        return steps, None
    return steps[:reached["step"]], [points[index] for index in ranked[:reached["step"]]]


def _counter(progress, total):
    done = [0]

    def advance(count):
        done[0] += count
        if progress is not None and count:
            progress(done[0], total)

    return advance


def sensitivity(float_model, quant_model, samples, *, cumulative=False, target=None, threads=None):
    """The output SNR that bypassing each quantisation point gains (see the
    module's doc), as a pandas DataFrame sorted by gain (the points that
    could not be measured last, with `error`); the fully quantised model's
    figures are in .attrs["baseline"], and with `cumulative` the steps in
    .attrs["cumulative"] (and with `target` the points to keep in
    .attrs["keep"]). What the analysis has to say besides (points that
    could not be measured) comes as calvora.common.ComparisonNote
    warnings. The runs go in worker processes, `threads` of them (default:
    all cores)."""
    result = analyse(float_model, quant_model, samples, cumulative=cumulative, target=target, threads=threads,
                     note=lambda message: warnings.warn(message, ComparisonNote, stacklevel=4))
    table = frame(result.rows, identity=(), fields=SENSITIVITY_FIELDS)
    table.attrs["baseline"] = result.baseline
    if result.steps is not None:
        table.attrs["cumulative"] = result.steps
    if result.keep is not None:
        table.attrs["keep"] = result.kept_names()
    return table
