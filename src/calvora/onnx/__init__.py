"""ONNX models compared layer by layer, in ONNX Runtime (the `onnx` extra).

- :mod:`.model`: a model's graph, tensors and constants (:class:`Model`);
- :mod:`.sessions`: runtime sessions, and the capture of intermediate
  tensors that never changes what a model computes;
- :mod:`.matching`: which quantised tensor holds each float tensor's value;
- :mod:`.samples`: the inputs the models run on;
- :mod:`.compare`: the comparisons (:func:`compare_models`, :func:`capture`,
  and the rows of the command line's modes);
- :mod:`.analysis`: the output SNR that bypassing each quantisation
  point gains (:func:`sensitivity`).

A model that cannot be loaded or run raises :class:`ModelError`; a sample
that does not fit, :class:`SampleError`.
"""

from calvora.onnx.compare import capture, compare_models, compare_rows, quantisation_noise_rows, weight_rows
from calvora.onnx.model import Model, ModelError
from calvora.onnx.samples import SampleError
from calvora.onnx.analysis import sensitivity

__all__ = ["Model", "ModelError", "SampleError", "capture", "compare_models", "compare_rows",
           "quantisation_noise_rows", "sensitivity", "weight_rows"]
