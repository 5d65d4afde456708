"""Runs of the quantised model with quantisation points bypassed: the graph
of a run (bypass), the quantised model sharing its large weights with every
session (SharedModel), and the figure of a run against the float model's
outputs (Runs).

Bypassing an activation point puts, for every reader of its
DequantizeLinear's output, a Clip of the QuantizeLinear's input to the
point's representable range in its place: the rounding goes, the
saturation stays (a quantiser drops a Relu whose effect its range already
has, so a plain pass-through would change what the model computes).
Bypassing a weight point gives its readers the float model's W.
"""

import numpy as np

from calvora import engine
from calvora.common import first_line
from calvora.engine import ArraySource, Comparison, Layout, LayerFailure
from calvora.onnx import sessions
from calvora.onnx.model import FreshNames, ModelError, graph_names, onnx_modules
from calvora.onnx.points import points_of

# A placeholder location for initializers that every session is given from memory.
_SHARED = "calvora-shared-initializer"
# Initializers of at least this many bytes are shared from memory; smaller
# ones stay in each point's graph, for ONNX Runtime reads some of them
# (Split sizes, Reshape shapes, Slice bounds, Resize scales) while it builds
# a session, and cannot read those given from memory. Weights are far
# larger; 1 KiB is onnx's own threshold for external data.
SHARED_BYTES = 1024

# ONNX Runtime's optimiser that turns its integer convolutions and the
# operators around them to channels-last. ONNX Runtime 1.19 crashes in it
# on some bypassed graphs (the hard-swish Adds of PP-OCRv4's recogniser); a
# run without it is what such a point's figure can come from, where it
# changes no bit of the fully quantised model's outputs (see Runs).
NHWC_TRANSFORMER = "NhwcTransformer"


class SharedModel:
    """The quantised model's graph without its large initializers' values,
    which every session gets from one copy in memory; the float weights that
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

    def session(self, bypassed=(), nhwc=True):
        """A session of the quantised model with `bypassed` points bypassed
        (without ONNX Runtime's NHWC transformer unless `nhwc`)."""
        _, ort = onnx_modules()
        model = bypass(self.graph, bypassed, self.float_weights)
        # ONNX Runtime drops initializers that nothing reads before it takes
        # those given from memory: give only the ones still read.
        read = {name for node in model.graph.node for name in node.input}
        unread = [t for t in model.graph.initializer if t.name not in read]
        for tensor in unread:
            model.graph.initializer.remove(tensor)
        names = [t.name for t in model.graph.initializer if _is_shared(t)]
        options = sessions.session_options(True)
        options.add_external_initializers(names, [self.values[name] for name in names])
        disabled = {} if nhwc else {"disabled_optimizers": [NHWC_TRANSFORMER]}
        try:
            return ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"],
                                        **disabled)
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
    """A copy of `graph` with `points` bypassed. ModelError for a point that
    cannot be (its `problem`)."""
    onnx, _ = onnx_modules()
    from onnx import helper, numpy_helper
    model = onnx.ModelProto()
    model.CopyFrom(graph)
    nodes = list(model.graph.node)
    tensor_names, node_names = FreshNames(graph_names(model.graph)), FreshNames(node.name for node in nodes)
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
        if point.problem is not None:
            raise ModelError(f"{point.name}: {point.problem}")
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
        low_name = tensor_names.fresh(f"{point.name}__calvora_low")
        high_name = tensor_names.fresh(f"{point.name}__calvora_high")
        model.graph.initializer.extend([numpy_helper.from_array(np.float32(point.low).reshape(()), low_name),
                                        numpy_helper.from_array(np.float32(point.high).reshape(()), high_name)])
        readers = [_same_node(producers, reader) for reader in point.readers]
        for reader in readers:
            removed.add(id(reader))
            name = node_names.fresh(f"{reader.name or reader.output[0]}__calvora_bypass")
            added.append((reader, helper.make_node("Clip", [point.tensor, low_name, high_name], [reader.output[0]],
                                                   name=name)))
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


# ---- the figure of a run ---------------------------------------------------------------------

def graph_outputs(session, feeds, names):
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


class Runs:
    """Everything the runs of one analysis need, in one process: the
    quantised model sharing its weights, its points, the samples' feeds,
    the float model's outputs (the signal) and their names."""

    def __init__(self, float_model, quant, feeds, reference, names, points=None):
        self.points = points_of(float_model, quant) if points is None else points
        self.shared = SharedModel(quant, float_model, self.points)
        self.feeds, self.reference, self.names = feeds, reference, names

    def outputs(self, indices, nhwc=True):
        """The graph outputs (the error's source) of a run with the points at
        `indices` bypassed."""
        session = self.shared.session([self.points[i] for i in indices], nhwc)
        return graph_outputs(session, self.feeds, self.names)

    def record(self, indices, nhwc=True):
        """The record of a run with the points at `indices` bypassed."""
        return output_record(self.reference, self.outputs(indices, nhwc))

    def outcome(self, indices, nhwc=True):
        """(True, the record) or (False, why the run failed)."""
        try:
            return True, self.record(indices, nhwc)
        except ModelError as error:
            return False, str(error)

    def nhwc_changes_nothing(self):
        """Whether the fully quantised model's outputs are the same bits
        without ONNX Runtime's NHWC transformer (its integer kernels then
        compute in the same order whichever layout they take)."""
        try:
            with_it, without = self.outputs([]), self.outputs([], nhwc=False)
        except ModelError:
            return False
        return np.array_equal(with_it.view(np.uint32), without.view(np.uint32))
