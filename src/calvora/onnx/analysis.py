"""Which layers to keep in higher precision: the output SNR of the quantised
model with one quantisation point at a time bypassed.

An activation point is a QuantizeLinear whose output a DequantizeLinear
reads; bypassing it puts, for every reader of the DequantizeLinear's
output, a Clip of the QuantizeLinear's input to the point's representable
range in its place: the rounding goes, the saturation stays (a quantiser
drops a Relu whose effect its range already has, so a plain pass-through
would change what the model computes). A weight point is a
DequantizeLinear that reads the quantised form of a float initializer W;
bypassing it gives its readers the float model's W.

Every run is a plain session with ONNX Runtime's default graph
optimisations, on one intra-op thread so that any number of parallel runs
gives the same bits. The figure of a run is the record of the float
model's graph outputs (signal) against the run's outputs less the float
ones (error, float32): for each sample in order, every graph output in the
float model's output order, flattened. The weights are given to every
session from one shared copy, never serialised with each point's graph.
"""

import concurrent.futures

import numpy as np

from calvora import engine
from calvora.common import first_line
from calvora.engine import ArraySource, Comparison, Layout, LayerFailure
from calvora.onnx import matching, sessions
from calvora.onnx.model import Model, ModelError, onnx_modules
from calvora.onnx.samples import InputSpec, as_samples, check_sample
from calvora.report import SENSITIVITY_FIELDS, frame, largest_first

_RANGES = {np.dtype(t): (np.iinfo(t).min, np.iinfo(t).max) for t in (np.uint8, np.int8, np.uint16, np.int16, np.int32)}
# A placeholder location for initializers that every session is given from memory.
_SHARED = "calvora-shared-initializer"
# Initializers of at least this many bytes are shared from memory; smaller
# ones stay in each point's graph, for ONNX Runtime reads some of them
# (Split sizes, Reshape shapes, Slice bounds, Resize scales) while it builds
# a session, and cannot read those given from memory. Weights are far
# larger; 1 KiB is onnx's own threshold for external data.
SHARED_BYTES = 1024


class Point:
    """A quantisation point of the quantised model."""

    def __init__(self, tensor, kind, op, node, quantisation, readers=()):
        self.tensor, self.kind, self.op, self.node = tensor, kind, op, node
        self.quantisation = quantisation
        self.readers = list(readers)  # the DequantizeLinear nodes that read an activation point
        self.low, self.high = representable_range(quantisation)

    @property
    def key(self):
        return (self.kind, self.tensor)


def representable_range(quantisation):
    """[(qmin - zero point) * scale, (qmax - zero point) * scale] in float32,
    qmin and qmax those of the zero point's integer type."""
    zero_point = quantisation.zero_point
    dtype = zero_point.dtype if zero_point.dtype in _RANGES else np.dtype(np.uint8)
    qmin, qmax = _RANGES[dtype]
    zero = zero_point.astype(np.int64)
    low = np.multiply((qmin - zero).astype(np.float32), quantisation.scale, dtype=np.float32)
    high = np.multiply((qmax - zero).astype(np.float32), quantisation.scale, dtype=np.float32)
    return low, high


def points_of(float_model, quant):
    """The activation points in graph order, then the weight points."""
    ops = dict(quant.tensors())
    found = []
    for tensor, output, quantisation in matching.quantisation_pairs(quant):
        readers = [reader for reader in quant.consumers[output] if reader.op_type == "DequantizeLinear"]
        found.append(Point(tensor, "activation", ops.get(tensor, "input"), quant.producers[output], quantisation,
                           readers))
    for weight in matching.quantised_weights(float_model, quant):
        reader = matching.dequantize_linear_reader(quant, weight.stored)
        if reader is not None:
            found.append(Point(weight.name, "weight", weight.op, reader, weight.quantisation))
    return found


# ---- sessions that share the weights -------------------------------------------------------

class SharedModel:
    """The quantised model's graph without its initializers' values, which
    every session gets from one copy in memory; the float weights that
    weight points need are added the same way."""

    def __init__(self, quant, float_model, points):
        onnx, ort = onnx_modules()
        self.quant = quant
        self.graph = onnx.ModelProto()
        self.graph.CopyFrom(quant.proto)
        self.values = {}
        for tensor in self.graph.graph.initializer:
            value = quant.array(tensor.name)
            if value.nbytes >= SHARED_BYTES:
                self.values[tensor.name] = ort.OrtValue.ortvalue_from_numpy(np.require(value, requirements="C"))
                _make_shared(tensor)
        self.float_weights = {}
        for point in points:
            if point.kind == "weight":
                value = np.require(float_model.array(point.tensor), requirements="C")
                self.float_weights[point.node.output[0]] = value
                if value.nbytes >= SHARED_BYTES:
                    self.values[point.node.output[0]] = ort.OrtValue.ortvalue_from_numpy(value)

    def session(self, bypassed=()):
        """A session of the quantised model with `bypassed` points bypassed."""
        _, ort = onnx_modules()
        model = bypass(self.graph, bypassed, self.float_weights)
        # ONNX Runtime drops initializers that nothing reads before it takes
        # those given from memory: give only the ones still read.
        read = {name for node in model.graph.node for name in node.input}
        unread = [t for t in model.graph.initializer if t.name not in read]
        for tensor in unread:
            model.graph.initializer.remove(tensor)
        names = [t.name for t in model.graph.initializer if _is_shared(t)]
        options = _single_thread_options()
        options.add_external_initializers(names, [self.values[name] for name in names])
        try:
            return ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
        except Exception as error:  # onnxruntime's own exception types
            raise ModelError(f"{self.quant.name}: ONNX Runtime refuses the model ({first_line(error)})") from None


def _make_shared(tensor):
    onnx, _ = onnx_modules()
    for field in ("raw_data", "float_data", "int32_data", "int64_data", "double_data", "uint64_data", "string_data"):
        tensor.ClearField(field)
    tensor.data_location = onnx.TensorProto.EXTERNAL
    del tensor.external_data[:]
    entry = tensor.external_data.add()
    entry.key, entry.value = "location", _SHARED


def _is_shared(tensor):
    return any(entry.key == "location" and entry.value == _SHARED for entry in tensor.external_data)


def bypass(graph, points, float_weights):
    """A copy of `graph` with `points` bypassed."""
    onnx, _ = onnx_modules()
    from onnx import helper, numpy_helper
    model = onnx.ModelProto()
    model.CopyFrom(graph)
    nodes = list(model.graph.node)
    # Output names are unique in a graph: one look-up of each node by its
    # outputs, and of each tensor's readers, serves every point.
    producers, readers_of = {}, {}
    for node in nodes:
        for output in node.output:
            producers.setdefault(output, node)
        for name in dict.fromkeys(node.input):
            readers_of.setdefault(name, []).append(node)
    removed, added = set(), []
    for point in points:
        if point.kind == "weight":
            removed.add(id(_same_node(producers, point.node)))
            output = point.node.output[0]
            value = float_weights[output]
            if value.nbytes >= SHARED_BYTES:
                tensor = helper.make_tensor(output, helper.np_dtype_to_tensor_dtype(value.dtype), value.shape, vals=[])
                _make_shared(tensor)
            else:
                tensor = numpy_helper.from_array(value, output)
            model.graph.initializer.append(tensor)
            continue
        if point.quantisation.per_axis:
            raise ModelError(f"{point.tensor}: an activation quantised per axis cannot be bypassed by a Clip")
        low_name, high_name = f"{point.tensor}__calvora_low", f"{point.tensor}__calvora_high"
        low, high = point.low, point.high
        model.graph.initializer.extend([numpy_helper.from_array(np.float32(low).reshape(()), low_name),
                                        numpy_helper.from_array(np.float32(high).reshape(()), high_name)])
        readers = [_same_node(producers, reader) for reader in point.readers]
        for reader in readers:
            removed.add(id(reader))
            added.append((reader, helper.make_node("Clip", [point.tensor, low_name, high_name], [reader.output[0]],
                                                   name=f"{reader.name or point.tensor}__calvora_bypass")))
        quantiser = _same_node(producers, point.node)
        if all(id(n) in removed for n in readers_of.get(point.node.output[0], ())):
            removed.add(id(quantiser))
    replacement = {id(reader): clip for reader, clip in added}
    kept = []
    for node in nodes:
        if id(node) in replacement:
            kept.append(replacement[id(node)])
        elif id(node) not in removed:
            kept.append(node)
    del model.graph.node[:]
    model.graph.node.extend(kept)
    return model


def _same_node(producers, node):
    """The node of a copied graph (`producers`: its nodes by output name)
    that is `node` of the original."""
    candidate = producers.get(node.output[0]) if node.output else None
    if candidate is not None and candidate.op_type == node.op_type and list(candidate.input) == list(node.input) \
            and list(candidate.output) == list(node.output):
        return candidate
    raise ModelError(f"a node producing {list(node.output)} is not in the graph")


# ---- the figures --------------------------------------------------------------------------------

def _outputs(session, feeds, names):
    runs = []
    for feed in feeds:
        values = dict(zip([o.name for o in session.get_outputs()], sessions.run(session, feed)))
        missing = [name for name in names if name not in values]
        if missing:
            raise ModelError(f"the quantised model has no graph output {missing[0]}")
        runs.append([np.asarray(values[name], dtype=np.float32).reshape(-1) for name in names])
    return np.concatenate([part for run in runs for part in run])


def output_record(reference, output):
    """The record of the float outputs against a run's, through the engine."""
    [outcome] = engine.run([Comparison(ArraySource(reference), ArraySource(output), Layout.whole(reference.size))],
                           threads=1, quiet=True)
    if isinstance(outcome, LayerFailure):
        raise ModelError(str(outcome))
    return outcome[0]


def _outside(values, point):
    """How many values fall outside the point's representable range."""
    low, high = point.low, point.high
    if point.quantisation.per_axis:
        shape = [1] * values.ndim
        shape[point.quantisation.axis % values.ndim] = -1
        low, high = low.reshape(shape), high.reshape(shape)
    return int(np.count_nonzero((values < low) | (values > high)))


def clipped_fractions(quant, points, feeds, float_weights):
    """For each activation point, the fraction of the values its
    QuantizeLinear receives in the fully quantised run (over all samples'
    `feeds`) that fall outside its range; for a weight point, of the float
    weight's (`float_weights`, by the output of the point's
    DequantizeLinear, as SharedModel holds them)."""
    activations = [point for point in points if point.kind == "activation"]
    fractions = {}
    if activations:
        names = list(dict.fromkeys(point.tensor for point in activations))
        session = sessions.capture_session(quant, names, optimize=False)
        counts = {point.key: [0, 0] for point in activations}
        for feed in feeds:
            values = dict(zip(names, sessions.run(session, feed, names)))
            for point in activations:
                value = np.asarray(values[point.tensor], dtype=np.float32)
                counts[point.key][0] += _outside(value, point)
                counts[point.key][1] += value.size
        fractions.update({key: outside / total if total else 0.0 for key, (outside, total) in counts.items()})
    for point in points:
        if point.kind == "weight":
            weight = np.asarray(float_weights[point.node.output[0]], np.float32)
            fractions[point.key] = _outside(weight, point) / weight.size if weight.size else 0.0
    return fractions


# ---- the analysis -----------------------------------------------------------------------------------

class Sensitivity:
    """The baseline (the fully quantised model's figure), one row per point
    sorted by gain, and with the cumulative analysis its steps and the
    points to keep in float."""

    def __init__(self, baseline, rows, steps=None, keep=None, exclusions=None):
        self.baseline, self.rows, self.steps, self.keep, self.exclusions = baseline, rows, steps, keep, exclusions

    def kept_names(self):
        """The tensors of the points to keep in float, or None without a target reached."""
        return None if self.keep is None else [point.tensor for point in self.keep]


def _figures(shared, points, feeds, reference, names):
    session = shared.session(points)
    return output_record(reference, _outputs(session, feeds, names))


def _parallel(jobs, function, items, progress):
    if jobs <= 1:
        results = []
        for item in items:
            results.append(function(item))
            progress(1)
        return results
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(function, item) for item in items]
        results = []
        for future in futures:
            results.append(future.result())
            progress(1)
        return results


def exclusions_of(float_model, points):
    """The node names that quantize_static's nodes_to_exclude takes to keep
    these points in float: the float model's nodes that read the kept
    activations or weights; the unnamed ones are counted apart."""
    names, unnamed = [], 0
    for point in points:
        for node in float_model.consumers.get(point.tensor, ()):
            if node.name:
                names.append(node.name)
            else:
                unnamed += 1
    return list(dict.fromkeys(names)), unnamed


def analyse(float_model, quant_model, samples, *, cumulative=False, target=None, threads=None, progress=None,
            note=None):
    """The sensitivity of every quantisation point (see the module's doc)."""
    float_model = float_model if isinstance(float_model, Model) else Model(float_model)
    quant = quant_model if isinstance(quant_model, Model) else Model(quant_model)
    samples = as_samples(samples)
    note = note or (lambda message: None)
    points = points_of(float_model, quant)
    if not points:
        raise ModelError(f"{quant.name}: has no quantisation point (QuantizeLinear read by a DequantizeLinear, or "
                         "DequantizeLinear of a quantised weight)")
    float_session = _single_threaded(float_model)
    inputs = InputSpec.of_session(float_session)
    feeds = [check_sample(sample, inputs, index) for index, sample in enumerate(samples)]
    names = [output.name for output in float_session.get_outputs()]
    reference = _outputs(float_session, feeds, names)
    shared = SharedModel(quant, float_model, points)
    baseline = _figures(shared, [], feeds, reference, names)
    jobs = threads or engine.default_threads()
    total = len(points) + (len(points) if cumulative or target is not None else 0)
    advance = _counter(progress, total)
    figures = _parallel(jobs, lambda point: _figures(shared, [point], feeds, reference, names), points, advance)
    fractions = clipped_fractions(quant, points, feeds, shared.float_weights)
    rows = []
    for point, record in zip(points, figures):
        rows.append({"tensor": point.tensor, "kind": point.kind, "op": point.op, "output_snr": record[0],
                     "gain": record[0] - baseline[0], "output_snr_with_mean": record[9],
                     "clipped": fractions[point.key]})
    ranking = largest_first(list(zip(rows, points)), "gain", key=lambda pair: pair[0])
    rows = [row for row, _ in ranking]
    ranked = [point for _, point in ranking]
    result = Sensitivity({"snr": baseline[0], "snr_with_mean": baseline[9], "snr_var": baseline[10]}, rows)
    if cumulative or target is not None:
        result.steps, result.keep = _cumulative(shared, ranked, feeds, reference, names, jobs, target, advance)
        result.exclusions = exclusions_of(float_model, result.keep) if result.keep is not None else None
    return result


def _cumulative(shared, ranked, feeds, reference, names, jobs, target, advance):
    """The output SNR after bypassing the first 1, 2, ... points of the
    ranking; with a target, up to the first step that reaches it."""
    def step(count):
        record = _figures(shared, ranked[:count], feeds, reference, names)
        return {"step": count, "tensor": ranked[count - 1].tensor, "kind": ranked[count - 1].kind,
                "output_snr": record[0], "output_snr_with_mean": record[9]}

    steps = _parallel(jobs, step, range(1, len(ranked) + 1), advance)
    if target is None:
        return steps, None
    reached = next((s for s in steps if s["output_snr"] >= target), None)
    if reached is None:
        return steps, None
    return steps[:reached["step"]], ranked[:reached["step"]]


def _counter(progress, total):
    done = [0]

    def advance(count):
        done[0] += count
        if progress is not None:
            progress(done[0], total)

    return advance


def _single_thread_options():
    options = sessions.session_options(True)
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    return options


def _single_threaded(model):
    return sessions.new_session(model, model.proto, _single_thread_options())


def sensitivity(float_model, quant_model, samples, *, cumulative=False, target=None, threads=None):
    """The output SNR that bypassing each quantisation point gains (see the
    module's doc), as a pandas DataFrame sorted by gain; the fully
    quantised model's figures are in .attrs["baseline"], and with
    `cumulative` the steps in .attrs["cumulative"] (and with `target` the
    points to keep in .attrs["keep"])."""
    result = analyse(float_model, quant_model, samples, cumulative=cumulative, target=target, threads=threads)
    table = frame(result.rows, identity=(), fields=SENSITIVITY_FIELDS)
    table.attrs["baseline"] = result.baseline
    if result.steps is not None:
        table.attrs["cumulative"] = result.steps
    if result.keep is not None:
        table.attrs["keep"] = result.kept_names()
    return table
