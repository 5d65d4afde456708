"""The local value of every tensor of a quantised model: what the model
computes for it when every activation quantiser reads the float model's
value of its input. The error of a local value against the float tensor is
what the operators since the last quantisers add (the rounding of their
inputs, their weights, their arithmetic and the tensor's own quantiser),
with nothing carried from upstream.

One rewired graph gives every tensor's local value at once. Each integer
activation tensor A that a node reads (the output of an activation
QuantizeLinear in a QDQ model, read by its DequantizeLinear; a QOperator
node's quantised output, or what an operator that moves integers makes of
one) is read instead from a new QuantizeLinear with A's own scale, zero
point and attributes, whose input is a new graph input: the float model's
value of A's counterpart, fed per sample. The node that produces A stays
where it is, on the rewired tensors before it, so A itself is the local
value of its tensor. Keeping the producing quantiser (rather than
replacing it) keeps every kernel that ONNX Runtime fuses: DequantizeLinear
-> Conv -> QuantizeLinear is still that pattern, its output now read only
where it is exposed. The rewired graph keeps only what its graph outputs
and the local values need: expose those (`sources`), nothing else.

A dynamically quantised model (ONNX Runtime's quantize_dynamic) has no
scale to copy: each DynamicQuantizeLinear finds its scale and zero point
from what it reads, when it runs, and so does a DynamicQuantizeLSTM for
its input sequence. Their float input is read instead from a new graph
input, the float model's value of that input's counterpart, so that the
quantiser itself rounds the float value.

Two reads stay as they are: that of an integer tensor quantised straight
from a graph input (both models are fed the same sample, so the float value
is that input), and that of a DequantizeLinear whose output no node reads
(a graph output's: nothing after it has a local value to take).

    local = local_model(float_model, quant)       # Model objects
    session = sessions.new_session(quant, local.proto, options)
    values = session.run(names, local.feed(sample, float_values))
"""

import numpy as np

from calvora.onnx import matching
from calvora.onnx.model import FreshNames, graph_names, onnx_modules

# The added names end so, with a counter where the model has the name already.
_FLOAT_INPUT, _LOCAL_QUANTISER = "__calvora_float", "__calvora_local"

# The operators (op type, domain) that quantise their first input, a float
# tensor, by a scale and zero point found from it as they run; and whether
# their first output is that quantised value (else the quantiser is inside).
_DYNAMIC_QUANTISERS = {("DynamicQuantizeLinear", ""): True, ("DynamicQuantizeLinear", "ai.onnx"): True,
                       ("DynamicQuantizeLSTM", "com.microsoft"): False}


class Feed:
    """A graph input of the rewired model, the float model's tensor whose
    value it takes, and the dtype it takes it in."""

    __slots__ = ("input", "tensor", "dtype")

    def __init__(self, input, tensor, dtype):
        self.input, self.tensor, self.dtype = input, tensor, dtype

    def __repr__(self):
        return f"Feed({self.input!r}, {self.tensor!r}, {np.dtype(self.dtype).name})"


class LocalModel:
    """The rewired quantised model (`proto`, an onnx.ModelProto to run as
    the quantised model's graph), the graph inputs it adds (`feeds`, in
    graph order), where the local value of each matched float tensor is
    (`sources`: {float tensor: matching.Source}), which integer tensors
    its quantisers now read from which float tensor (`rewired`: {integer
    tensor: float tensor}; for a quantiser inside an operator, the float
    tensor it quantises in place of the integer one), the integer
    activations that keep their quantised value because the float model
    has no counterpart for them
    (`unfed`, in graph order: the local values after them carry the error
    from before them), and the nodes whose subgraphs (an If's branches, a
    Loop's body) read rewired integer activations as they were, since
    subgraphs are not rewired (`unrewired`, by name or else op type)."""

    def __init__(self, proto, feeds, sources, rewired, unfed, unrewired=()):
        self.proto, self.feeds, self.sources, self.rewired, self.unfed = proto, feeds, sources, rewired, unfed
        self.unrewired = list(unrewired)

    def float_tensors(self):
        """The float model's tensors that the feeds take, each once, in graph order."""
        return list(dict.fromkeys(feed.tensor for feed in self.feeds))

    def feed(self, sample, float_values):
        """The rewired model's feed for one sample: the sample's own inputs
        and, for every added input, `float_values[tensor]` (the float
        model's value on that sample)."""
        feed = dict(sample)
        for entry in self.feeds:
            feed[entry.input] = np.asarray(float_values[entry.tensor], dtype=entry.dtype)
        return feed


def local_model(float_model, quant, matched=None, mapping=None):
    """The quantised Model `quant` rewired to compute local values (see the
    module's doc), for the float Model `float_model`; `matched` is the
    matching of the two ({float tensor: matching.Source}, matching.match's
    unless given), `mapping` the user's {float name: quantised name} that
    made it (the float tensors it names are found only through it)."""
    onnx, _ = onnx_modules()
    if matched is None:
        matched = matching.match(float_model, quant, mapping)[0]
    proto = onnx.ModelProto()
    proto.CopyFrom(quant.proto)
    rewiring = _Rewiring(float_model, quant, matched, mapping, proto)
    kept = []
    for original, node in zip(quant.proto.graph.node, proto.graph.node):
        for index, name in enumerate(original.input):
            replacement = rewiring.replacement(name, original, index)
            if replacement is not None:
                node.input[index] = replacement
        kept.extend(rewiring.take_added())  # before their first reader: their scales may be Constant outputs
        kept.append(node)
    sources = {name: rewiring.local_source(source) for name, source in matched.items()}
    del proto.graph.node[:]
    proto.graph.node.extend(_live(kept, [value.name for value in proto.graph.output] +
                                  [source.name for source in sources.values()]))
    unrewired = [node.name or node.op_type for node in quant.proto.graph.node
                 if _reads(node, inner_only=True) & set(rewiring.rewired)]
    return LocalModel(proto, rewiring.feeds, sources, rewiring.rewired, rewiring.unfed, unrewired)


def _live(nodes, wanted):
    """The nodes that compute `wanted`, in their order. The quantisers
    whose readers now read the float-fed ones are left with no reader, and
    ONNX Runtime does not drop them before it fuses: a second quantiser of
    a Conv's output (a DedicatedQDQPair) would stop the Conv's fusion."""
    needed = set(wanted)
    live = []
    for node in reversed(nodes):
        if any(output in needed for output in node.output):
            live.append(node)
            needed.update(_reads(node))
    return live[::-1]


def _reads(node, inner_only=False):
    """The names a node reads, those that the graphs of its attributes (an
    If's branches, a Loop's body) read from the enclosing graph included
    (with `inner_only`, only those)."""
    onnx, _ = onnx_modules()
    names = set() if inner_only else set(node.input)
    for attribute in node.attribute:
        graphs = [attribute.g] if attribute.type == onnx.AttributeProto.GRAPH else \
            list(attribute.graphs) if attribute.type == onnx.AttributeProto.GRAPHS else []
        for graph in graphs:
            for inner in graph.node:
                names.update(_reads(inner))
    return names


class _Rewiring:
    """The decisions for one model: which reads change, the quantisers and
    graph inputs that they read instead, under names the model has not."""

    def __init__(self, float_model, quant, matched, mapping, proto):
        self.float_model, self.quant, self.proto = float_model, quant, proto
        self.names = FreshNames(graph_names(quant.proto.graph))
        self.counterparts = _Counterparts(float_model, quant, matched, mapping)
        self.quantisers = {}  # integer tensor -> the added quantiser's output, or None if it stays
        self.inputs = {}  # float tensor -> the added graph input
        self.rewired_reads = set()  # (id of the original reader, integer tensor)
        self.feeds, self.rewired, self.unfed = [], {}, []
        self.added = []
        self.shapes = _Shapes(float_model)

    def replacement(self, name, reader, index):
        """What `reader` (a node of the original graph) reads in place of
        `name`, its input at `index`, or None where it reads `name` still."""
        if not name or _only_graph_output(self.quant, reader):
            return None
        gives_codes = _DYNAMIC_QUANTISERS.get((reader.op_type, reader.domain))
        if index == 0 and gives_codes is not None:
            return self._dynamic_input(name, reader.output[0] if gives_codes else name)
        if name not in self.quantisers:
            self.quantisers[name] = self._quantiser(name)
        replacement = self.quantisers[name]
        if replacement is not None:
            self.rewired_reads.add((id(reader), name))
        return replacement

    def take_added(self):
        added, self.added = self.added, []
        return added

    def _quantiser(self, name):
        quant = self.quant
        if name in quant.initializers or quant.constant(name) is not None:
            return None
        found = matching.quantising_node(quant, name)
        if found is None:
            return None  # not an integer activation
        node, scale, zero_point = found
        producer = quant.producers[name]
        if producer.op_type == "QuantizeLinear" and producer.input[0] in quant.inputs:
            return None  # quantised from the sample itself: its local value is its own
        counterpart = self.counterparts.of(name)
        if counterpart is None:
            self.unfed.append(name)
            return None
        onnx, _ = onnx_modules()
        inputs = [self._graph_input(counterpart, scale), scale] + ([zero_point] if zero_point else [])
        output = self.names.fresh(name + _LOCAL_QUANTISER)
        quantiser = onnx.helper.make_node("QuantizeLinear", inputs, [output], name=self.names.fresh(output))
        if node.op_type == "QuantizeLinear":
            # The same integers: axis, saturate, block_size, output_dtype, and
            # the domain (ONNX Runtime's own quantiser for 16-bit integers).
            quantiser.attribute.extend(node.attribute)
            quantiser.domain = node.domain
        self.added.append(quantiser)
        self.rewired[name] = counterpart
        return output

    def _dynamic_input(self, name, quantised):
        """The graph input that a dynamic quantiser reads in place of its
        float input `name`, or None where it reads `name` still: the
        sample's own input, a constant, or a tensor with no counterpart.
        `quantised` names what it quantises (its integer output, or `name`
        for a quantiser inside an operator) in `rewired` and `unfed`."""
        quant = self.quant
        if name in quant.inputs or name in quant.initializers or quant.constant(name) is not None:
            return None
        counterpart = self.counterparts.of_float(name)
        if counterpart is None:
            self.unfed.append(quantised)
            return None
        self.rewired[quantised] = counterpart
        return self._graph_input(counterpart, None)

    def _graph_input(self, tensor, scale):
        if tensor in self.inputs:
            return self.inputs[tensor]
        onnx, _ = onnx_modules()
        name = self.names.fresh(tensor + _FLOAT_INPUT)
        # QuantizeLinear takes its input in its scale's type (a dynamic
        # quantiser, float32).
        scale_tensor = self.quant.initializers.get(scale) if scale else None
        element = scale_tensor.data_type if scale_tensor is not None else onnx.TensorProto.FLOAT
        self.proto.graph.input.append(onnx.helper.make_tensor_value_info(name, element, self.shapes.of(tensor)))
        self.inputs[tensor] = name
        self.feeds.append(Feed(name, tensor, onnx.helper.tensor_dtype_to_np_dtype(element)))
        return name

    def local_source(self, source):
        """Where the rewired model holds the local value of a matched
        tensor whose value the quantised model holds in `source`: the same
        tensor, except that a DequantizeLinear output now dequantizes the
        float value, so its own input is read (with its scale and zero
        point) in its place."""
        producer = self.quant.producers.get(source.name)
        if producer is not None and producer.op_type == "DequantizeLinear" and \
                (id(producer), producer.input[0]) in self.rewired_reads:
            return matching.Source(producer.input[0], _dequantization(self.quant, producer))
        return matching.Source(source.name, source.quantisation)


def _only_graph_output(quant, reader):
    """Whether `reader` is a DequantizeLinear that only gives a graph output."""
    return reader.op_type == "DequantizeLinear" and not quant.consumers.get(reader.output[0])


def _dequantization(quant, node):
    inputs = list(node.input) + ["", ""]
    zero_point = quant.constant(inputs[2]) if inputs[2] else None
    axis = next((attribute.i for attribute in node.attribute if attribute.name == "axis"), 1)
    return matching.Quantisation(quant.constant(inputs[1]), zero_point, axis)


class _Counterparts:
    """The float model's tensor that holds the value of each integer
    activation tensor of the quantised model: first as the matching says
    (a float tensor whose value is that integer tensor, its
    DequantizeLinear's output, or the input of the QuantizeLinear that
    makes it), then by ONNX Runtime's naming (the QuantizeLinear's input,
    or the name without `_QuantizeLinear_Output`, `_quantized` or
    `quantized`) among the float tensors that the mapping does not name."""

    def __init__(self, float_model, quant, matched, mapping):
        self.quant = quant
        self.by_source = {}
        for name, source in matched.items():  # in the float model's graph order: the first one wins
            self.by_source.setdefault(source.name, name)
        mapped = set(mapping or ())
        self.named = {name for name, _ in float_model.tensors() if name not in mapped}

    def of_float(self, name):
        """The float model's tensor that holds the value of the quantised
        model's float tensor `name`: as the matching says, else by name."""
        if name in self.by_source:
            return self.by_source[name]
        return name if name in self.named else None

    def of(self, name):
        quant = self.quant
        producer = quant.producers[name]
        quantised_from = producer.input[0] if producer.op_type == "QuantizeLinear" else None
        readers = [node.output[0] for node in quant.consumers.get(name, ()) if node.op_type == "DequantizeLinear"]
        for candidate in [name] + readers + [quantised_from]:
            if candidate in self.by_source:
                return self.by_source[candidate]
        for candidate in (quantised_from, matching.float_name_of(name)):
            if candidate in self.named:
                return candidate
        return None


class _Shapes:
    """The float model's tensor shapes, as a graph input declares them:
    known sizes kept, symbolic ones left unnamed (a name of the float
    model's could mean another size in the quantised one); the rank is
    what ONNX Runtime's layout transformations need."""

    def __init__(self, float_model):
        self.float_model = float_model
        self.known = None
        self.inferred = False

    def of(self, name):
        if self.known is None:
            self.known = _value_shapes(self.float_model.proto.graph)
        if name not in self.known and not self.inferred:
            self.inferred = True
            self.known.update({key: value for key, value in self._inferred().items() if key not in self.known})
        return self.known.get(name)

    def _inferred(self):
        onnx, _ = onnx_modules()
        try:
            return _value_shapes(onnx.shape_inference.infer_shapes(self.float_model.proto).graph)
        except Exception:  # onnx's inference errors have no common base; the shape is only a hint
            return {}


def _value_shapes(graph):
    shapes = {}
    for value in list(graph.input) + list(graph.value_info) + list(graph.output):
        kind = value.type.WhichOneof("value")
        if kind == "tensor_type" and value.type.tensor_type.HasField("shape"):
            shapes[value.name] = [dim.dim_value if dim.HasField("dim_value") else None
                                  for dim in value.type.tensor_type.shape.dim]
    return shapes


