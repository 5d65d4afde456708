"""The quantisation points of a quantised model: a QuantizeLinear whose
output a DequantizeLinear reads (an activation point), or a DequantizeLinear
of the quantised form of a float initializer (a weight point); each named by
its quantiser's node, since one tensor may have several, with the range its
integers can represent."""

import numpy as np

from calvora.onnx import matching
from calvora.onnx.model import onnx_modules

# ONNX's integer element types (TensorProto's names): bits and signedness.
# 2-bit types are listed for the onnx versions that define them.
_INTEGER_TYPES = {"UINT2": (2, False), "INT2": (2, True), "UINT4": (4, False), "INT4": (4, True),
                  "UINT8": (8, False), "INT8": (8, True), "UINT16": (16, False), "INT16": (16, True),
                  "UINT32": (32, False), "INT32": (32, True)}
# Activations that a QDQ quantiser folds into the quantiser before them,
# whose range then clips as they did.
_FOLDABLE = ("Relu", "Clip")


class Point:
    """A quantisation point of the quantised model: the tensor it
    quantises, its kind, the operator of that tensor, its quantiser's node
    (`node`: the QuantizeLinear of an activation, the DequantizeLinear of a
    weight) and the DequantizeLinear nodes that read an activation point.
    `name` tells it from the other points (set by points_of); `low` and
    `high` are its representable range, or `problem` says why it has none
    and cannot be measured; `folded` is the float model's Relu or Clip that
    the quantiser folded into the point."""

    def __init__(self, tensor, kind, op, node, quantisation, readers=(), zero_type="UINT8"):
        self.tensor, self.kind, self.op, self.node = tensor, kind, op, node
        self.quantisation = quantisation
        self.readers = list(readers)
        self.name = node.name or node.output[0]
        self.folded = None
        self.low = self.high = None
        self.problem = None
        if kind == "activation" and quantisation.per_axis:
            self.problem = "an activation quantised per axis cannot be bypassed by a Clip"
        else:
            try:
                self.low, self.high = representable_range(quantisation, zero_type)
            except ValueError as error:
                self.problem = str(error)

    def identity(self):
        """What names the point in a report row."""
        return {"tensor": self.tensor, "kind": self.kind, "op": self.op, "point": self.name}


def representable_range(quantisation, zero_type):
    """[(qmin - zero point) * scale, (qmax - zero point) * scale] in float32,
    qmin and qmax those of the zero point's ONNX element type `zero_type`
    (TensorProto's name); ValueError for a type without an integer range."""
    if zero_type is None:
        raise ValueError("its zero point is not a constant of the model, so its range is not known")
    if zero_type not in _INTEGER_TYPES:
        if zero_type.startswith(("FLOAT8", "FLOAT4")):
            raise ValueError(f"its zero point is {zero_type}, a floating-point quantiser without an integer range "
                             "to clip to: float8 and float4 points are not measured")
        raise ValueError(f"its zero point is {zero_type}, not an integer type of ONNX's quantisers")
    bits, signed = _INTEGER_TYPES[zero_type]
    qmin, qmax = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    # In int64 the differences are exact; in float64 too (|q - zp| < 2^33),
    # so converting them rounds once, to float32, as DequantizeLinear does.
    zero = np.asarray(quantisation.zero_point).astype(np.int64)
    low = np.multiply((qmin - zero).astype(np.float64).astype(np.float32), quantisation.scale, dtype=np.float32)
    high = np.multiply((qmax - zero).astype(np.float64).astype(np.float32), quantisation.scale, dtype=np.float32)
    return low, high


def zero_point_type(model, node, stored=None):
    """The ONNX element type (TensorProto's name) of the integers of a
    QuantizeLinear or DequantizeLinear node: its zero point's; without one,
    a QuantizeLinear's output_dtype (uint8 by default), a
    DequantizeLinear's input's (`stored`, the initializer it reads).
    None for a zero point that is not a constant of the model."""
    onnx, _ = onnx_modules()
    names = onnx.TensorProto.DataType.Name
    inputs = list(node.input) + ["", ""]
    zero_point = inputs[2]
    if zero_point:
        if zero_point in model.initializers:
            return names(model.initializers[zero_point].data_type)
        producer = model.producers.get(zero_point)
        if producer is not None and producer.op_type == "Constant":
            for attribute in producer.attribute:
                if attribute.name == "value":
                    return names(attribute.t.data_type)
        return None
    if stored is not None and stored in model.initializers:
        return names(model.initializers[stored].data_type)
    for attribute in node.attribute:
        if attribute.name == "output_dtype" and attribute.i:
            return names(attribute.i)
    return "UINT8"


def points_of(float_model, quant):
    """The activation points in graph order, then the weight points, each
    with a name of its own."""
    ops = dict(quant.tensors())
    found = []
    for tensor, output, quantisation in matching.quantisation_pairs(quant):
        readers = [reader for reader in quant.consumers[output] if reader.op_type == "DequantizeLinear"]
        node = quant.producers[output]
        point = Point(tensor, "activation", ops.get(tensor, "input"), node, quantisation, readers,
                      zero_point_type(quant, node))
        point.folded = folded_activation(float_model, quant, point)
        found.append(point)
    for weight in matching.quantised_weights(float_model, quant):
        reader = matching.dequantize_linear_reader(quant, weight.stored)
        if reader is not None:
            found.append(Point(weight.name, "weight", weight.op, reader, weight.quantisation,
                               zero_type=zero_point_type(quant, reader, weight.stored)))
    _distinct_names(found)
    return found


def _distinct_names(points):
    """Node names may repeat or be empty: a repeated one gives way to the
    node's output, which a graph holds once."""
    counts = {}
    for point in points:
        counts[point.name] = counts.get(point.name, 0) + 1
    taken = set()
    for point in points:
        if counts[point.name] > 1:
            point.name = point.node.output[0]
        name, index = point.name, 1
        while name in taken:
            index += 1
            name = f"{point.name}#{index}"
        point.name = name
        taken.add(name)


def folded_activation(float_model, quant, point):
    """"Relu" or "Clip" when the float model computes the point's tensor by
    that activation and the quantised model computes it without: the QDQ
    quantiser folded the activation into this point's quantiser (giving the
    producer before it the activation's output name), whose range then
    clips as the activation did. None otherwise."""
    producer = float_model.producers.get(point.tensor)
    if point.kind != "activation" or producer is None or producer.op_type not in _FOLDABLE:
        return None
    own = quant.producers.get(point.tensor)
    return None if own is None or own.op_type == producer.op_type else producer.op_type
