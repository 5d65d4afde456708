"""An ONNX model as the comparisons read it: its graph (initializers in
external files left there), where it came from, its tensors in graph order,
who produces and who reads each tensor, and its constants.

An initializer's external data must lie inside the model's folder: a
location that is absolute, climbs out of it or leads out through a link is
refused when the model is loaded, before anything reads or links it (a
hostile model would otherwise have files read, or links made, wherever its
locations point)."""

import os

from calvora.common import extra_hint, first_line


# Operators whose outputs change from run to run though no input feeds them.
_NOT_CONSTANT = {"RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike", "Multinomial", "Bernoulli"}


def _components(nodes, shared, producer):
    """The indices of `nodes` in sets joined by the tensors they compute
    (those in `shared` excepted, and the nodes that compute only them
    left out), each set in graph order; `producer` gives the index of the
    node that computes a tensor."""
    parent = list(range(len(nodes)))

    def root(index):
        while parent[index] != index:
            parent[index] = parent[parent[index]]
            index = parent[index]
        return index

    members = [index for index, node in enumerate(nodes) if any(output and output not in shared
                                                                  for output in node.output)]
    for index in members:
        for name in nodes[index].input:
            if name in producer and name not in shared:
                parent[root(index)] = root(producer[name])
    components = {}
    for index in members:
        components.setdefault(root(index), []).append(index)
    return list(components.values())


def external_locations(tensor):
    """The location of an initializer's external data ([] if it has none)."""
    return [entry.value for entry in tensor.external_data if entry.key == "location"]


def _has_subgraph(node):
    # A subgraph may read any tensor of the graph without naming it an input.
    return any(attribute.g.node or attribute.graphs for attribute in node.attribute)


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


def graph_names(graph):
    """Every name that `graph` (its subgraphs included) uses: of values,
    initializers and nodes. ONNX names are unique across a model's nested
    graphs, so a name added anywhere must be none of these."""
    onnx, _ = onnx_modules()
    names = set()
    graphs = [graph]
    while graphs:
        graph = graphs.pop()
        names.update(value.name for value in list(graph.input) + list(graph.output) + list(graph.value_info))
        names.update(tensor.name for tensor in graph.initializer)
        names.update(tensor.values.name for tensor in graph.sparse_initializer)
        for node in graph.node:
            names.update(node.input)
            names.update(node.output)
            names.add(node.name)
            for attribute in node.attribute:
                if attribute.type == onnx.AttributeProto.GRAPH:
                    graphs.append(attribute.g)
                elif attribute.type == onnx.AttributeProto.GRAPHS:
                    graphs.extend(attribute.graphs)
    return names


class FreshNames:
    """Names that none of `taken` is, handed out one by one (`wanted`, else
    `wanted_2`, `wanted_3`, ...): what a rewriting adds never takes a name
    that the graph, or an earlier addition, holds."""

    def __init__(self, taken):
        self.taken = set(taken)

    def fresh(self, wanted):
        name, count = wanted, 1
        while name in self.taken:
            count += 1
            name = f"{wanted}_{count}"
        self.taken.add(name)
        return name


class Model:
    """An ONNX model: its graph (initializers in external files left
    there), where it came from, and its tensors in graph order."""

    def __init__(self, source, name=None, folder=None):
        onnx, _ = onnx_modules()
        self.path = None
        # Where the external data of a graph given as a proto lies (a graph
        # made from a model loaded from a file: see rewritten).
        self.folder = None if folder is None else os.path.abspath(folder)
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
        for tensor in graph.initializer:
            for location in external_locations(tensor):
                self._check_location(tensor.name, location)

    def _check_location(self, tensor, location):
        """ModelError unless `location` names a file inside the model's folder."""
        where = f"{self.name}: initializer {tensor} has its data at {location!r}"
        if os.path.isabs(location):
            raise ModelError(f"{where}, an absolute path: external data must lie in the model's folder")
        parts = os.path.normpath(location).split(os.sep)
        if parts[0] == os.pardir or not location.strip():
            raise ModelError(f"{where}, outside the model's folder")
        if self.directory is not None:
            folder = os.path.realpath(self.directory)
            if os.path.commonpath([folder, os.path.realpath(os.path.join(folder, location))]) != folder:
                raise ModelError(f"{where}, which a link leads outside the model's folder")

    def rewritten(self, proto):
        """A model of `proto`, a graph made from this one's: its name, and
        its external data read from this model's folder. Sessions run it
        from its own graph, never from this model's file."""
        return Model(proto, name=self.name, folder=self.directory)

    def serialized(self):
        """The model's bytes: its file's, as loaded, or its proto serialised."""
        if self.path is None:
            return self.proto.SerializeToString()
        try:
            with open(self.path, "rb") as handle:
                return handle.read()
        except OSError as error:
            raise ModelError(f"{self.path}: cannot be read ({error.strerror or error})") from None

    @property
    def directory(self):
        return os.path.dirname(os.path.abspath(self.path)) if self.path else self.folder

    @property
    def has_external_data(self):
        onnx, _ = onnx_modules()
        return any(tensor.data_location == onnx.TensorProto.EXTERNAL for tensor in self.proto.graph.initializer)

    def external_locations(self):
        """Every external data file of the initializers, as its location
        (relative to the model's folder, checked to lie inside it)."""
        return list(dict.fromkeys(location for tensor in self.proto.graph.initializer
                                  for location in external_locations(tensor)))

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

    def output_graph(self):
        """The graph with only the nodes that its outputs are computed from
        (every input kept, so that it is fed as the model is): the proto
        itself when that is every node, or when a subgraph may read what no
        input names."""
        onnx, _ = onnx_modules()
        graph = self.proto.graph
        if any(_has_subgraph(node) for node in graph.node):
            return self.proto
        needed = set(self.outputs)
        waiting = list(needed)
        while waiting:
            node = self.producers.get(waiting.pop())
            if node is None:  # an input or an initializer
                continue
            fresh = [name for name in node.input if name and name not in needed]
            needed.update(fresh)
            waiting.extend(fresh)
        # A node is needed when one of its outputs is.
        nodes = [node for node in graph.node if any(output in needed for output in node.output)]
        if len(nodes) == len(graph.node):
            return self.proto
        proto = onnx.ModelProto()
        proto.CopyFrom(self.proto)
        part = proto.graph
        initializers = [tensor for tensor in graph.initializer if tensor.name in needed]
        values = [value for value in graph.value_info if value.name in needed]
        for field, chosen in ((part.node, nodes), (part.initializer, initializers), (part.value_info, values)):
            del field[:]
            field.extend(chosen)
        return proto

    def parts(self, names, count, weight):
        """The graph cut into at most `count` parts that share no computed
        tensor, each a graph of its own: [(proto, the `names` it computes)].
        A part's outputs are the model's outputs it computes, or if none,
        its `names`. The parts are sets of the graph's components (nodes
        joined by the tensors they compute; the constants that several
        read are computed in each), balanced by `weight(input name)`
        summed over the inputs each reads. A graph of one component, or
        with a subgraph (which may read what no input names), is one part:
        the proto itself."""
        onnx, _ = onnx_modules()
        graph = self.proto.graph
        if count < 2 or any(_has_subgraph(node) for node in graph.node):
            return [(self.proto, list(names))]
        shared = self.constants() - set(names) - set(self.outputs)
        wanted = set(names) | set(self.outputs)
        producer = {output: index for index, node in enumerate(graph.node) for output in node.output if output}
        # A component that computes nothing wanted would be a part with no output.
        components = [component for component in _components(graph.node, shared, producer)
                      if any(output in wanted for index in component for output in graph.node[index].output)]
        if len(components) < 2:
            return [(self.proto, list(names))]
        inputs = set(self.inputs)
        loaded = [(1 + sum(weight(name) for index in component for name in graph.node[index].input
                           if name in inputs), component) for component in components]
        chosen, loads = [[] for _ in range(min(count, len(components)))], [0] * min(count, len(components))
        # Heaviest first, each to the part that has the least so far.
        for load, component in sorted(loaded, key=lambda entry: entry[0], reverse=True):
            lightest = loads.index(min(loads))
            chosen[lightest].extend(component)
            loads[lightest] += load
        header = onnx.ModelProto()
        header.CopyFrom(self.proto)
        header.ClearField("graph")
        # A name no node computes (an input, an initializer) goes with the first part.
        return [self._part(header, sorted(indices), names, producer, take_uncomputed=number == 0)
                for number, indices in enumerate(chosen)]

    def _part(self, header, indices, names, producer, take_uncomputed):
        onnx, _ = onnx_modules()
        graph = self.proto.graph
        needed, waiting = set(indices), [name for index in indices for name in graph.node[index].input]
        while waiting:  # the shared constants that the part reads, and what they are made of
            index = producer.get(waiting.pop())
            if index is not None and index not in needed:
                needed.add(index)
                waiting.extend(graph.node[index].input)
        nodes = [graph.node[index] for index in sorted(needed)]
        computed = {output for node in nodes for output in node.output if output}
        mine = [name for name in names if name in computed or take_uncomputed and name not in producer]
        outputs = [value for value in graph.output if value.name in computed or
                   take_uncomputed and value.name not in producer]
        read = {name for node in nodes for name in node.input} | set(mine) | {value.name for value in outputs}
        proto = onnx.ModelProto()
        proto.CopyFrom(header)
        part = proto.graph
        part.name = graph.name
        part.node.extend(nodes)
        part.input.extend(value for value in graph.input if value.name in read)
        part.initializer.extend(tensor for tensor in graph.initializer if tensor.name in read)
        part.sparse_initializer.extend(tensor for tensor in graph.sparse_initializer if tensor.values.name in read)
        described = read | computed
        part.value_info.extend(value for value in graph.value_info if value.name in described)
        part.output.extend(outputs or [onnx.ValueInfoProto(name=name) for name in mine])
        return proto, mine

    def constants(self):
        """The tensors that the graph computes from no input: Constant
        outputs, and whatever only they and initializers feed (a shape
        worked out from a constant, say)."""
        constant = set(self.initializers)
        for node in self.proto.graph.node:
            inputs = [name for name in node.input if name]
            if node.op_type in _NOT_CONSTANT or any(name not in constant for name in inputs) or \
                    (not inputs and node.op_type != "Constant") or _has_subgraph(node):
                continue
            constant.update(output for output in node.output if output)
        return constant - set(self.initializers)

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
