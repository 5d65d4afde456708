"""An ONNX model as the comparisons read it: its graph (initializers in
external files left there), where it came from, its tensors in graph order,
who produces and who reads each tensor, and its constants."""

import os

from calvora.common import extra_hint, first_line


class ModelError(Exception):
    """A model that cannot be loaded or run; the message says why, in one line."""


def onnx_modules():
    """onnx and onnxruntime, or ModelError saying what to install."""
    try:
        import onnx
        import onnxruntime
    except ImportError:
        raise ModelError(f"comparing ONNX models needs onnx and onnxruntime, which are not installed: "
                         f"{extra_hint('onnx')}") from None
    return onnx, onnxruntime


class Model:
    """An ONNX model: its graph (initializers in external files left
    there), where it came from, and its tensors in graph order."""

    def __init__(self, source, name=None):
        onnx, _ = onnx_modules()
        self.path = None
        if isinstance(source, onnx.ModelProto):
            self.proto = source
            self.name = name or source.graph.name or "model"
        else:
            self.path = os.fspath(source)
            self.name = name or self.path
            if not os.path.isfile(self.path):
                raise ModelError(f"{self.path}: no such file" if not os.path.exists(self.path) else
                                 f"{self.path}: not a file")
            try:
                self.proto = onnx.load(self.path, load_external_data=False)
            except Exception as error:  # protobuf's decode errors share no base with OSError
                raise ModelError(f"{self.path}: not an ONNX model ({first_line(error)})") from None
            if not self.proto.graph.node and not self.proto.graph.input:
                raise ModelError(f"{self.path}: not an ONNX model (it has no graph)")
        graph = self.proto.graph
        self.initializers = {tensor.name: tensor for tensor in graph.initializer}
        self.producers = {}
        self.consumers = {}
        for node in graph.node:
            for output in node.output:
                if output:
                    self.producers[output] = node
            for name in node.input:
                if name:
                    self.consumers.setdefault(name, []).append(node)
        self.inputs = [value.name for value in graph.input if value.name not in self.initializers]
        self.outputs = [value.name for value in graph.output]

    @property
    def directory(self):
        return os.path.dirname(os.path.abspath(self.path)) if self.path else None

    @property
    def has_external_data(self):
        onnx, _ = onnx_modules()
        return any(tensor.data_location == onnx.TensorProto.EXTERNAL for tensor in self.proto.graph.initializer)

    def tensors(self):
        """Every tensor the graph computes (inputs first, then each node's
        outputs), in graph order, with the producing operator's type."""
        found = [(name, "input") for name in self.inputs]
        seen = set(self.inputs)
        for node in self.proto.graph.node:
            for output in node.output:
                if output and output not in seen:
                    seen.add(output)
                    found.append((output, node.op_type))
        return found

    def array(self, name):
        """The value of an initializer, read from its external file if it has one."""
        from onnx import numpy_helper
        return numpy_helper.to_array(self.initializers[name], self.directory or "")

    def constant(self, name):
        """An initializer's value, or that of a Constant node's output; None otherwise."""
        if name in self.initializers:
            return self.array(name)
        node = self.producers.get(name)
        if node is not None and node.op_type == "Constant":
            from onnx import helper, numpy_helper
            for attribute in node.attribute:
                if attribute.name == "value":
                    return numpy_helper.to_array(helper.get_attribute_value(attribute))
        return None
