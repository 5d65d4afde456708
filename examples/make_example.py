"""Layer dumps of a tiny network and of its 8-bit simulation.

Writes OUT/float/<layer>.npy (the float run) and OUT/int8/<layer>.npy (the
same network with weights and activations quantised to 8 bits, symmetric
per tensor, as an integer accelerator would run it), plus one layer as a
one-column text file in each, so that

    calvora-snr compare OUT/float OUT/int8 --plot OUT/snr.png

shows which layers lost the most. Everything is generated from a fixed seed:
running the script twice gives the same files.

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


def main(out):
    rng = np.random.default_rng(20261222)
    weights, biases = network(rng)
    x = rng.standard_normal((BATCH, WIDTHS[0])).astype(np.float32)
    write(os.path.join(out, "float"), run(x, weights, biases, quantised=False))
    write(os.path.join(out, "int8"), run(x, weights, biases, quantised=True))
    # A layer that only the float run dumped: the report lists it.
    np.save(os.path.join(out, "float", "debug_input.npy"), x)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "output"))
