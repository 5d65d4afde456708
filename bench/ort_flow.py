"""ONNX Runtime's own debugging flow for a QDQ model, written as a user
writes it from onnxruntime.quantization.qdq_loss_debug: both models
augmented to output their intermediate tensors, run on the samples through a
CalibrationDataReader, the activations matched, and the error of each
computed (SQNR in dB: the float tensor against the quantised model's
dequantized one, `xmodel_err`, and the quantisation noise of the pair alone,
`qdq_err`).

    python bench/ort_flow.py FLOAT_MODEL QDQ_MODEL SAMPLES_DIR [--json FILE]

SAMPLES_DIR holds one .npz per sample (one array per model input, under the
input's name), read in name order. It prints a summary; --json writes every
tensor's two figures, for comparing them with calvora's. bench/onnx_bench.py
runs it against calvora-snr onnx.
"""

import argparse
import json
import math
import os
import statistics
import tempfile

import numpy as np
from onnxruntime.quantization import CalibrationDataReader
from onnxruntime.quantization.qdq_loss_debug import (collect_activations, compute_activation_error,
                                                     create_activation_matching,
                                                     modify_model_output_intermediate_tensors)


class NpzSamples(CalibrationDataReader):
    """The samples of a folder, one .npz each, in name order."""

    def __init__(self, folder):
        self.files = iter(sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".npz")))

    def get_next(self):
        path = next(self.files, None)
        if path is None:
            return None
        with np.load(path) as archive:
            return {key: archive[key] for key in archive.files}


def activation_errors(float_model, qdq_model, samples):
    with tempfile.TemporaryDirectory(prefix="ort-flow-") as folder:
        float_augmented = os.path.join(folder, "float_augmented.onnx")
        qdq_augmented = os.path.join(folder, "qdq_augmented.onnx")
        modify_model_output_intermediate_tensors(float_model, float_augmented)
        modify_model_output_intermediate_tensors(qdq_model, qdq_augmented)
        float_activations = collect_activations(float_augmented, NpzSamples(samples))
        qdq_activations = collect_activations(qdq_augmented, NpzSamples(samples))
    matched = create_activation_matching(qdq_activations, float_activations)
    return compute_activation_error(matched)


def summary(errors):
    cross = {name: e["xmodel_err"] for name, e in errors.items() if "xmodel_err" in e}
    print(f"{len(errors)} activations matched, {len(cross)} with a float counterpart")
    finite = [value for value in cross.values() if math.isfinite(value)]
    if finite:
        print(f"xmodel_err (dB): median {statistics.median(finite):.2f}, lowest {min(finite):.2f}")
    for name in sorted(cross, key=cross.get)[:5]:
        print(f"  {cross[name]:8.2f} dB  {name}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("float_model")
    parser.add_argument("qdq_model")
    parser.add_argument("samples", help="a folder of .npz samples")
    parser.add_argument("--json", metavar="FILE", help="write every tensor's figures to FILE")
    arguments = parser.parse_args()
    errors = activation_errors(arguments.float_model, arguments.qdq_model, arguments.samples)
    summary(errors)
    if arguments.json:
        with open(arguments.json, "w") as handle:
            json.dump(errors, handle, indent=1)


if __name__ == "__main__":
    main()
