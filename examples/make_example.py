"""The bundled example: a tiny ONNX model and its quantised form, and the
layer dumps of a tiny network and of its 8-bit simulation.

Writes
- OUT/model.onnx, a float model (three convolutions, activations and a
  matrix product), OUT/model.qdq.onnx, the same quantised by ONNX Runtime's
  static QDQ quantiser on random calibration data, and OUT/samples/*.npz,
  the inputs to run them on (when onnx and onnxruntime are installed), so that

    calvora-snr onnx OUT/model.onnx OUT/model.qdq.onnx --inputs OUT/samples

  shows where the quantised model's error starts to grow;
- OUT/float/<layer>.npy (the float run of a small network) and
  OUT/int8/<layer>.npy (the same network with weights and activations
  quantised to 8 bits, symmetric per tensor, as an integer accelerator would
  run it), plus one layer as a one-column text file in each, so that

    calvora-snr compare OUT/float OUT/int8

  shows which layers lost the most.

Everything is generated from fixed seeds: running the script twice gives the
same files.

    python examples/make_example.py [OUT]      (default: examples/output)
"""

import os
import sys

import numpy as np

BATCH = 256
WIDTHS = [32, 64, 64, 48, 10]  # input, then three hidden layers, then the logits


def quantise(x, bits=8):
    """Symmetric per-tensor fake quantisation: round to the int8 grid and back."""
    levels = 2 ** (bits - 1) - 1
    scale = float(np.max(np.abs(x))) / levels or 1.0
    return (np.clip(np.round(x / scale), -levels, levels) * scale).astype(np.float32)


def network(rng):
    weights, biases = [], []
    for fan_in, fan_out in zip(WIDTHS, WIDTHS[1:]):
        weights.append((rng.standard_normal((fan_in, fan_out)) * np.sqrt(2.0 / fan_in)).astype(np.float32))
        biases.append((rng.standard_normal(fan_out) * 0.1).astype(np.float32))
    # One layer with a weight far larger than the rest: per-tensor 8 bits
    # then lose most of that layer's resolution, which the report shows.
    weights[2][0, 0] = 12.0
    return weights, biases


def run(x, weights, biases, quantised):
    """The dumped outputs of every layer, by name, in order."""
    q = quantise if quantised else (lambda a: a)
    outputs = {}
    h = q(x)
    for i, (w, b) in enumerate(zip(weights, biases), start=1):
        h = q(h @ q(w) + b)
        outputs[f"fc{i}"] = h
        if i < len(weights):
            h = np.maximum(h, 0).astype(np.float32)
            outputs[f"relu{i}"] = h
    logits = h - h.max(axis=1, keepdims=True)
    outputs["softmax"] = q((np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)).astype(np.float32))
    return outputs


def write(folder, outputs):
    os.makedirs(folder, exist_ok=True)
    for name, values in outputs.items():
        if name == "softmax":
            np.savetxt(os.path.join(folder, name + ".txt"), values.reshape(-1), fmt="%.9g")
        else:
            np.save(os.path.join(folder, name + ".npy"), values)


def onnx_example(out, rng):
    """A float ONNX model, its QDQ quantisation, and samples to run them on."""
    try:
        import onnx
        from onnx import TensorProto, helper, numpy_helper
        from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static
    except ImportError:
        print("onnx and onnxruntime are not installed: no ONNX example (pip install '.[onnx]')", file=sys.stderr)
        return

    def weight(name, shape, fan_in):
        values = rng.standard_normal(shape) * np.sqrt(2.0 / fan_in)
        return numpy_helper.from_array(values.astype(np.float32), name)

    shape = [1, 3, 16, 16]
    nodes = [
        helper.make_node("Conv", ["input", "conv1.w", "conv1.b"], ["conv1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv1"], ["relu1"]),
        helper.make_node("Conv", ["relu1", "conv2.w", "conv2.b"], ["conv2"], pads=[1, 1, 1, 1], strides=[2, 2]),
        helper.make_node("Relu", ["conv2"], ["relu2"]),
        helper.make_node("Conv", ["relu2", "conv3.w", "conv3.b"], ["conv3"], pads=[1, 1, 1, 1]),
        helper.make_node("Sigmoid", ["conv3"], ["sigmoid3"]),
        helper.make_node("GlobalAveragePool", ["sigmoid3"], ["pool"]),
        helper.make_node("Flatten", ["pool"], ["flat"]),
        helper.make_node("MatMul", ["flat", "fc.w"], ["fc"]),
        helper.make_node("Add", ["fc", "fc.b"], ["logits"]),
    ]
    initializers = [
        weight("conv1.w", (16, 3, 3, 3), 27), weight("conv1.b", (16,), 16),
        weight("conv2.w", (32, 16, 3, 3), 144), weight("conv2.b", (32,), 32),
        weight("conv3.w", (32, 32, 3, 3), 288), weight("conv3.b", (32,), 32),
        weight("fc.w", (32, 10), 32), weight("fc.b", (10,), 10),
    ]
    graph = helper.make_graph(nodes, "example", [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 10])], initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "model.onnx"))

    class Calibration(CalibrationDataReader):
        def __init__(self):
            self.samples = iter([{"input": rng.standard_normal(shape).astype(np.float32)} for _ in range(16)])

        def get_next(self):
            return next(self.samples, None)

    import logging
    logging.getLogger().setLevel(logging.ERROR)  # the quantiser's advice on pre-processing
    quantize_static(os.path.join(out, "model.onnx"), os.path.join(out, "model.qdq.onnx"), Calibration(),
                    quant_format=QuantFormat.QDQ, per_channel=True, activation_type=QuantType.QUInt8,
                    weight_type=QuantType.QInt8)
    os.makedirs(os.path.join(out, "samples"), exist_ok=True)
    for i in range(4):
        np.savez(os.path.join(out, "samples", f"sample{i}.npz"), input=rng.standard_normal(shape).astype(np.float32))


def main(out):
    rng = np.random.default_rng(20261222)
    weights, biases = network(rng)
    x = rng.standard_normal((BATCH, WIDTHS[0])).astype(np.float32)
    write(os.path.join(out, "float"), run(x, weights, biases, quantised=False))
    write(os.path.join(out, "int8"), run(x, weights, biases, quantised=True))
    # A layer that only the float run dumped: the report lists it.
    np.save(os.path.join(out, "float", "debug_input.npy"), x)
    onnx_example(out, np.random.default_rng(20261223))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "output"))
