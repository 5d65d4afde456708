"""Which tensor of a quantised model holds the value of each tensor of the
float model, and how to read it as float32: what its consumers read.

In ONNX Runtime's QDQ naming a quantised tensor T is the QuantizeLinear
output T_QuantizeLinear_Output, dequantized by the DequantizeLinear that
gives T_DequantizeLinear_Output; in its QOperator models (QLinearConv,
QLinearMatMul, QLinearAdd, ...) the quantised output is T_quantized, with
the producing node's output scale and zero point (Tquantized for the
outputs of a Split, which its quantiser names without the underscore).
Anything else is matched by name, or by a mapping the user gives.
"""

import numpy as np

from calvora.onnx.model import ModelError

# Where the output scale and zero point are among a QOperator node's inputs.
_OUTPUT_QUANTISATION = {
    "QuantizeLinear": (1, 2),
    "QLinearConv": (6, 7), "QLinearMatMul": (6, 7), "QLinearAdd": (6, 7), "QLinearMul": (6, 7),
    "QLinearSigmoid": (3, 4), "QLinearLeakyRelu": (3, 4), "QLinearAveragePool": (3, 4),
    "QLinearGlobalAveragePool": (3, 4), "QLinearSoftmax": (3, 4), "QLinearReduceMean": (3, 4),
    "QLinearConcat": (0, 1), "QGemm": (6, 7),
}
# Operators that move quantised values without changing them: their output
# has the quantisation of their first input.
_PASS_THROUGH = {"MaxPool", "Reshape", "Transpose", "Flatten", "Squeeze", "Unsqueeze", "Slice", "Gather",
                 "Split", "Identity", "Resize", "DepthToSpace", "SpaceToDepth", "Pad"}
# Activations that a quantiser folds into the node before them (its range
# already clamps), so that the quantised output is the activation's value.
_FOLDED_ACTIVATIONS = {"Relu", "Clip"}
# Where the quantised weight and its scale and zero point are among a
# QOperator node's inputs.
_WEIGHT_QUANTISATION = {"QLinearConv": (3, 4, 5, 0), "QLinearMatMul": (3, 4, 5, 1), "QLinearAdd": (3, 4, 5, None),
                        "QLinearMul": (3, 4, 5, None), "QGemm": (3, 4, 5, 1)}
# The integer kernels of a dynamically quantised model (ONNX Runtime's
# quantize_dynamic): where each reads its quantised weight and the weight's
# zero point, and the axis of a scale per channel (-1, the last). The
# weight's scale is no input of theirs (a Mul applies it to their output,
# with the activation's): it is the initializer W_scale.
_DYNAMIC_WEIGHT_QUANTISATION = {"ConvInteger": (1, 3, 0), "MatMulInteger": (1, 3, -1)}
# A DynamicQuantizeLSTM's quantised weights (W, R) and where their scales
# and zero points are among its inputs.
_LSTM_WEIGHT_QUANTISATION = {1: (8, 9), 2: (10, 11)}


class Quantisation:
    """How integers read as values: (q - zero_point) * scale in float32,
    per tensor or per slice along `axis`."""

    def __init__(self, scale, zero_point, axis=None):
        self.scale = np.asarray(scale, dtype=np.float32)
        self.zero_point = np.zeros((), np.int64) if zero_point is None else np.asarray(zero_point)
        self.axis = axis if self.scale.ndim == 1 and self.scale.size > 1 else None
        # Zero points that float32 holds exactly, with room for any 16-bit code's difference.
        self._exact_in_float32 = self.zero_point.dtype.kind in "iu" and \
            (self.zero_point.size == 0 or int(np.abs(self.zero_point.astype(np.int64)).max()) < 1 << 16)
        # What code_reading hands out, worked out once: it is asked for every
        # tensor of every sample.
        self._reading = None
        if self._exact_in_float32 and self.scale.size == 1 and self.zero_point.size <= 1:
            zero_point = int(self.zero_point.reshape(-1)[0]) if self.zero_point.size else 0
            self._reading = float(zero_point), float(self.scale.reshape(-1)[0])
        self._reading_dimensions = max(self.scale.ndim, self.zero_point.ndim)

    def dequantize(self, values):
        """As DequantizeLinear computes it: the difference in integers,
        converted to float32, times the scale in float32."""
        values = np.asarray(values)
        scale, zero_point = self.scale, self.zero_point
        if self.axis is not None:
            shape = [1] * values.ndim
            shape[self.axis % values.ndim] = -1
            scale, zero_point = scale.reshape(shape), zero_point.reshape(shape)
        if values.dtype.kind in "iu" and values.dtype.itemsize <= 2 and self._exact_in_float32 and \
                _broadcasts_to(values.shape, scale.shape, zero_point.shape):
            # Codes of up to 16 bits and these zero points are exact in
            # float32, and so is their difference (below 2**17): the same
            # bits as the difference in integers, in half the time.
            result = values.astype(np.float32)
            result -= zero_point.astype(np.float32)
            result *= scale
            return result
        return np.multiply((values.astype(np.int64) - zero_point.astype(np.int64)).astype(np.float32), scale,
                           dtype=np.float32)

    def code_reading(self, values):
        """(zero point, scale) as Python floats when `values` are integer
        codes of up to 16 bits that one scale and zero point read, so that
        dequantize's float32 arithmetic ((code - zero point) * scale, the
        difference exact) can be done by whoever reads the codes; else None."""
        if self._reading is None or values.dtype.kind not in "iu" or values.dtype.itemsize > 2 or \
                self._reading_dimensions > values.ndim:
            return None
        return self._reading

    @property
    def per_axis(self):
        return self.axis is not None


def _broadcasts_to(shape, *others):
    try:
        return np.broadcast_shapes(shape, *others) == shape
    except ValueError:
        return False


class Source:
    """The quantised model's value of a float tensor: tensor `name`, read
    as float32 or dequantized; `alternatives` hold the same values (the
    DequantizeLinear output of an integer tensor), for where graph
    optimisations keep them and not `name`."""

    def __init__(self, name, quantisation=None, alternatives=()):
        self.name, self.quantisation, self.alternatives = name, quantisation, list(alternatives)

    def candidates(self):
        return [self] + self.alternatives

    def value(self, array):
        if self.quantisation is not None and np.asarray(array).dtype.kind in "iu":
            return self.quantisation.dequantize(array)
        return np.asarray(array, dtype=np.float32)


def _axis_of(node, default=1):
    for attribute in node.attribute:
        if attribute.name == "axis":
            return attribute.i
    return default


def quantising_node(model, name, depth=0):
    """The node whose output scale and zero point say how the integer tensor
    `name` reads (its producer, or through operators that only move values
    the producer of what they move), with the names of those two inputs
    (the zero point's empty where the node has none); None for a tensor
    that no such node gives."""
    node = model.producers.get(name)
    if node is None or depth > 32:
        return None
    if node.op_type in _OUTPUT_QUANTISATION:
        scale_at, zero_at = _OUTPUT_QUANTISATION[node.op_type]
        inputs = list(node.input) + [""] * 16
        return node, inputs[scale_at], inputs[zero_at]
    if node.op_type in _PASS_THROUGH and node.input:
        return quantising_node(model, node.input[0], depth + 1)
    return None


def output_quantisation(model, name):
    """The scale and zero point of the integer tensor `name`, from the node
    that produces it (through operators that only move values); None when
    they are not constants of the model."""
    found = quantising_node(model, name)
    if found is None:
        return None
    node, scale_name, zero_name = found
    scale = model.constant(scale_name) if scale_name else None
    if scale is None:
        return None
    zero_point = model.constant(zero_name) if zero_name else None
    axis = _axis_of(node) if node.op_type == "QuantizeLinear" else None
    return Quantisation(scale, zero_point, axis)


def dequantize_linear_reader(model, name):
    """The DequantizeLinear node that reads `name`, if any."""
    return next((node for node in model.consumers.get(name, ()) if node.op_type == "DequantizeLinear"), None)


# How ONNX Runtime's quantiser names a quantised tensor after the float one
# (its QOperator Split names its outputs `Xquantized`, with no underscore).
_QUANTISED_SUFFIXES = ("_QuantizeLinear_Output", "_quantized", "quantized")


def float_name_of(name):
    """The float tensor's name that ONNX Runtime's naming of the quantised
    tensor `name` gives, or None for a name that is not of that form."""
    for suffix in _QUANTISED_SUFFIXES:
        if name.endswith(suffix) and len(name) > len(suffix):
            return name[:-len(suffix)]
    return None


def _integer_source(quant, name):
    """The quantised tensor `name` dequantized, with the output of the
    DequantizeLinear that reads it as the alternative."""
    quantisation = output_quantisation(quant, name)
    if quantisation is None:
        return None
    reader = dequantize_linear_reader(quant, name)
    return Source(name, quantisation, [Source(reader.output[0])] if reader is not None else [])


def _quantised_names(name):
    """The names of the quantised form of float tensor `name`."""
    return f"{name}_QuantizeLinear_Output", f"{name}_quantized", f"{name}quantized"


def source_of(quant, name):
    """The quantised model's value of float tensor `name`, or None."""
    for candidate in _quantised_names(name):
        if candidate in quant.producers:
            source = _integer_source(quant, candidate)
            if source is not None:
                return source
    for node in quant.consumers.get(name, ()):
        if node.op_type == "QuantizeLinear" and dequantize_linear_reader(quant, node.output[0]) is not None:
            source = _integer_source(quant, node.output[0])
            if source is not None:
                return source
    if name in quant.producers or name in quant.inputs:
        quantisation = output_quantisation(quant, name)
        return Source(name, quantisation)
    return None


def _applies_activation(quant, name, depth=0):
    """Whether a Relu or Clip reads `name` in the quantised model, directly
    or through dequantization and operators that only move values."""
    for node in quant.consumers.get(name, ()):
        if node.op_type in _FOLDED_ACTIVATIONS:
            return True
        if (node.op_type == "DequantizeLinear" or node.op_type in _PASS_THROUGH) and depth < 8 and \
                _applies_activation(quant, node.output[0], depth + 1):
            return True
    return False


def _folded_activation(float_model, quant, name, source):
    """The activation that a quantiser folded into `name`'s producer: the
    float model's Relu (or Clip) that alone reads `name`, when nothing in
    the quantised model applies it to the quantised output any more (a
    QLinearConv whose output range clamps as the Relu did)."""
    readers = float_model.consumers.get(name, ())
    if len(readers) != 1 or readers[0].op_type not in _FOLDED_ACTIVATIONS:
        return None
    return None if _applies_activation(quant, source.name) else readers[0].output[0]


def check_mapping(float_model, quant, mapping):
    """ModelError naming the first pair of `mapping` whose float name is no
    tensor of the float model, or whose quantised name is none of the
    quantised model."""
    float_tensors = {name for name, _ in float_model.tensors()}
    for float_name, quant_name in mapping.items():
        if float_name not in float_tensors:
            raise ModelError(f"the mapping pairs {float_name!r}, which is no tensor of the float model "
                             f"{float_model.name}")
        if quant_name not in quant.producers and quant_name not in quant.inputs:
            raise ModelError(f"the mapping pairs {float_name!r} with {quant_name!r}, which is no tensor of the "
                             f"quantised model {quant.name}")


def match(float_model, quant, mapping=None):
    """{float tensor: Source} for every tensor of the float model that the
    quantised model also has (a mapping, {float name: quantised name},
    adds or overrides pairs: ModelError for a name that is no tensor of its
    model), and the float tensors left unmatched, in graph order."""
    mapping = dict(mapping or {})
    check_mapping(float_model, quant, mapping)
    matched, unmatched = {}, []
    for name, _ in float_model.tensors():
        if name in mapping:
            matched[name] = source_of(quant, mapping[name]) or Source(mapping[name],
                                                                     output_quantisation(quant, mapping[name]))
            continue
        if name in matched:
            continue  # the activation of a folded pair, matched with it
        source = source_of(quant, name)
        if source is None:
            unmatched.append(name)
            continue
        activation = _folded_activation(float_model, quant, name, source) \
            if source.name in _quantised_names(name)[1:] else None
        if activation is None:
            matched[name] = source
            continue
        # QOperator: the quantised output holds the activation's value, not
        # the value before it.
        unmatched.append(name)
        if activation not in mapping and source_of(quant, activation) is None:
            matched[activation] = source
    unmatched += [name for name in mapping if name not in matched and name not in unmatched]
    return matched, unmatched


def quantised_activations(model):
    """The activations that a quantised model holds as integers, in graph
    order: the output of every QuantizeLinear of a tensor that the graph
    computes (not of a weight), the first output of every QOperator node,
    and the outputs of the operators that move their integers unchanged
    (MaxPool, Reshape, Split, ...)."""
    constant = set(model.initializers) | model.constants()
    found = {}
    for node in model.proto.graph.node:
        if node.op_type == "QuantizeLinear":
            if node.input and node.input[0] not in constant:
                found[node.output[0]] = node
        elif node.op_type in _OUTPUT_QUANTISATION:
            found[node.output[0]] = node
        elif node.op_type in _PASS_THROUGH and node.input and node.input[0] in found:
            found.update((output, node) for output in node.output if output)
    return list(found)


def quantisation_pairs(model):
    """Each QuantizeLinear whose output a DequantizeLinear reads: (the
    tensor it quantises, its integer output, its quantisation), in graph
    order."""
    pairs = []
    for node in model.proto.graph.node:
        if node.op_type != "QuantizeLinear" or dequantize_linear_reader(model, node.output[0]) is None:
            continue
        quantisation = output_quantisation(model, node.output[0])
        if quantisation is not None:
            pairs.append((node.input[0], node.output[0], quantisation))
    return pairs


class Weight:
    """A float initializer that the quantised model stores quantised: its
    name, its reader's type, the stored initializer's name, and how its
    integers read as values. `arrange(reference, integers)` gives the float
    weight and the stored integers as the quantisation reads them, where
    the two are laid out otherwise (an LSTM's, a transposed Gemm's)."""

    def __init__(self, name, op, stored, quantisation, arrange=None):
        self.name, self.op, self.stored, self.quantisation = name, op, stored, quantisation
        self.arrange = arrange

    def values(self, float_model, quant):
        """The float weight and the stored one dequantized, alike laid out."""
        reference, integers = float_model.array(self.name), quant.array(self.stored)
        if self.arrange is not None:
            reference, integers = self.arrange(reference, integers)
        return reference, self.quantisation.dequantize(integers)


def _weight_readers(model, name):
    readers = model.consumers.get(name, ())
    return readers[0].op_type if readers else "initializer"


def quantised_weights(float_model, quant):
    """The float model's initializers that the quantised model stores
    quantised (W_quantized, read by a DequantizeLinear, by a QOperator node
    with its scale and zero point, or by an integer kernel of a dynamically
    quantised model), in graph order of their readers."""
    found = []
    order = {name: i for i, (name, _) in enumerate(_initializers_by_use(float_model))}
    for name in order:
        stored = f"{name}_quantized"
        if stored not in quant.initializers:
            continue
        for node in quant.consumers.get(stored, ()):
            how = _stored_quantisation(quant, node, name, stored, float_model.consumers.get(name, ()))
            if how is not None:
                found.append(Weight(name, _weight_readers(float_model, name), stored, *how))
                break
    return found


def _stored_quantisation(quant, node, name, stored, float_readers):
    """How `node` reads the weight `name` stored as `stored`: (its
    Quantisation, how the two are laid out for it or None); None if it
    does not say. `float_readers`, the float model's nodes that read it."""
    inputs = list(node.input) + ["", ""]
    at = inputs.index(stored)
    if node.op_type == "DequantizeLinear":
        scale = quant.constant(inputs[1])
        zero_point = quant.constant(inputs[2]) if inputs[2] else None
        return None if scale is None else (Quantisation(scale, zero_point, _axis_of(node)), None)
    if node.op_type in _WEIGHT_QUANTISATION:
        weight_at, scale_at, zero_at, axis = _WEIGHT_QUANTISATION[node.op_type]
        scale = quant.constant(inputs[scale_at]) if at == weight_at else None
        return None if scale is None else (Quantisation(scale, quant.constant(inputs[zero_at]), axis), None)
    if node.op_type in _DYNAMIC_WEIGHT_QUANTISATION:
        weight_at, zero_at, axis = _DYNAMIC_WEIGHT_QUANTISATION[node.op_type]
        scale = quant.constant(f"{name}_scale") if at == weight_at else None
        if scale is None:
            return None
        zero_point = quant.constant(inputs[zero_at])
        if node.op_type == "MatMulInteger" and _transposed_gemm_weight(float_readers, name):
            # quantize_dynamic makes such a Gemm a MatMul, its weight stored
            # transposed: read back, a scale per channel is one per row.
            return Quantisation(scale, zero_point, 0), lambda reference, integers: (reference, integers.T.copy())
        return Quantisation(scale, zero_point, axis % max(1, len(quant.initializers[stored].dims))), None
    if node.op_type == "DynamicQuantizeLSTM" and at in _LSTM_WEIGHT_QUANTISATION:
        scale_at, zero_at = _LSTM_WEIGHT_QUANTISATION[at]
        scale = quant.constant(inputs[scale_at])
        return None if scale is None else _lstm_quantisation(scale, quant.constant(inputs[zero_at]))
    return None


def _transposed_gemm_weight(readers, name):
    """Whether `name` is the second operand of a Gemm that transposes it."""
    return any(node.op_type == "Gemm" and list(node.input)[1:2] == [name] and
               any(attribute.name == "transB" and attribute.i for attribute in node.attribute) for node in readers)


def _lstm_quantisation(scale, zero_point):
    """How an LSTM weight ([directions, 4 x hidden, input]) reads, which its
    dynamic quantiser stores transposed ([directions, input, 4 x hidden])
    with a scale per direction, or per direction and gate row: then the two
    are read as rows of [directions x 4 x hidden, input], one scale a row."""
    scale = np.asarray(scale)
    by_row = scale.ndim == 2

    def arrange(reference, integers):
        if integers.ndim == 3:
            integers = np.ascontiguousarray(np.swapaxes(integers, 1, 2))
        if by_row and reference.ndim == 3 and integers.ndim == 3:
            return reference.reshape(-1, reference.shape[-1]), integers.reshape(-1, integers.shape[-1])
        return reference, integers

    if by_row:
        scale = scale.reshape(-1)
        zero_point = None if zero_point is None else np.asarray(zero_point).reshape(-1)
    return Quantisation(scale, zero_point, 0), arrange


def _initializers_by_use(model):
    seen, order = set(), []
    for node in model.proto.graph.node:
        for name in node.input:
            if name in model.initializers and name not in seen:
                seen.add(name)
                order.append((name, node.op_type))
    return order
