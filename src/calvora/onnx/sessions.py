"""Running ONNX models in ONNX Runtime (CPU) with intermediate tensors
exposed as outputs, without changing what the models compute.

By default a model runs with the graph optimisations of a plain session,
and only the tensors that survive them (the optimised graph, which ONNX
Runtime writes when asked, says which) are exposed: exposing a tensor that
an optimisation would have fused away would stop that fusion and measure
another computation. Without optimisations every tensor is exposed.

A model given by path is loaded without its external data and run by path
(its weights are never serialised into one protobuf string, so models over
2 GB work).
"""

import os
import tempfile

from calvora.common import first_line
from calvora.onnx.model import ModelError, onnx_modules


def session_options(optimize):
    _, ort = onnx_modules()
    options = ort.SessionOptions()
    options.log_severity_level = 3  # no warnings of ONNX Runtime's own on stderr
    if not optimize:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return options


def new_session(model, proto, options):
    """A CPU session of `proto` (the model's graph, maybe with more outputs).
    A model with external data runs by path: from a folder that holds the
    modified graph and links to the original data files."""
    _, ort = onnx_modules()
    providers = ["CPUExecutionProvider"]
    try:
        if model.path is None or not model.has_external_data:
            if model.path is not None and proto is model.proto:
                return ort.InferenceSession(model.path, options, providers=providers)
            return ort.InferenceSession(proto.SerializeToString(), options, providers=providers)
        with tempfile.TemporaryDirectory(prefix="calvora-model-") as folder:
            _link_external_data(model, folder)
            path = os.path.join(folder, os.path.basename(model.path))
            with open(path, "wb") as handle:
                handle.write(proto.SerializeToString())
            # The session holds what it needs once it exists.
            return ort.InferenceSession(path, options, providers=providers)
    except ModelError:
        raise
    except Exception as error:  # onnxruntime's own exception types, and others of pybind11's
        raise ModelError(f"{model.name}: ONNX Runtime refuses the model ({first_line(error)})") from None


def _link_external_data(model, folder):
    for tensor in model.proto.graph.initializer:
        for entry in tensor.external_data:
            if entry.key != "location":
                continue
            target = os.path.join(folder, entry.value)
            if not os.path.exists(target):
                os.makedirs(os.path.dirname(target), exist_ok=True)
                os.symlink(os.path.join(model.directory, entry.value), target)


def plain_session(model, optimize=True):
    return new_session(model, model.proto, session_options(optimize))


def surviving_tensors(model):
    """The names of the tensors that ONNX Runtime's graph optimisations
    keep, read from the optimised graph that it writes."""
    onnx, _ = onnx_modules()
    options = session_options(True)
    with tempfile.TemporaryDirectory(prefix="calvora-optimised-") as folder:
        path = os.path.join(folder, "optimised.onnx")
        options.optimized_model_filepath = path
        if model.has_external_data:
            options.add_session_config_entry("session.optimized_model_external_initializers_file_name",
                                             "optimised.data")
        new_session(model, model.proto, options)
        optimised = onnx.load(path, load_external_data=False)
    kept = {value.name for value in optimised.graph.input}
    kept.update(output for node in optimised.graph.node for output in node.output)
    return kept


def capture_session(model, names, optimize=True):
    """A session whose outputs are the model's own, then `names`."""
    onnx, _ = onnx_modules()
    proto = onnx.ModelProto()
    proto.CopyFrom(model.proto)
    outputs = set(model.outputs)
    for name in names:
        if name not in outputs:
            proto.graph.output.append(onnx.ValueInfoProto(name=name))
            outputs.add(name)
    return new_session(model, proto, session_options(optimize))


def _same_outputs(got, expected):
    import numpy as np
    return all(np.asarray(a).dtype == np.asarray(b).dtype and np.array_equal(a, b, equal_nan=True)
               if np.asarray(a).dtype.kind == "f" else np.array_equal(a, b) for a, b in zip(got, expected))


def faithful_capture_session(model, names, optimize, feed, plain=None):
    """A capture session of `names` whose graph outputs are, on `feed`, bit
    for bit those of a plain session (`plain`, if one is built already),
    and the names it exposes; tensors whose exposure changes what the model
    computes (a later transformation that a graph output stops) are found
    by halving and left out."""
    expected = run(plain if plain is not None else plain_session(model, optimize), feed)
    count = len(expected)

    def faithful(subset):
        session = capture_session(model, subset, optimize)
        return session if _same_outputs(run(session, feed)[:count], expected) else None

    def halves(subset):
        # `subset` is known not to be faithful.
        if len(subset) <= 1:
            return []
        half = len(subset) // 2
        return keep(subset[:half]) + keep(subset[half:])

    def keep(subset):
        if not subset or faithful(subset) is not None:
            return list(subset)
        return halves(subset)

    names = list(dict.fromkeys(names))
    session = faithful(names)
    if session is not None:
        return session, names
    kept = halves(names)
    # Every half faithful gives back the whole set, known not to be.
    session = faithful(kept) if len(kept) < len(names) else None
    while session is None and kept:
        # Parts that are faithful alone may not be together: drop from the end.
        kept = kept[:-1]
        session = faithful(kept)
    return session if session is not None else capture_session(model, [], optimize), kept


def run(session, feed, names=None):
    """One run; ONNX Runtime's failure as a ModelError."""
    try:
        return session.run(names, feed)
    except Exception as error:  # onnxruntime's own exception types
        raise ModelError(f"ONNX Runtime cannot run the model on this sample ({first_line(error)})") from None
