"""Which layers to keep in higher precision: the output SNR of the quantised
model with one quantisation point at a time bypassed.

An activation point is a QuantizeLinear whose output a DequantizeLinear
reads; bypassing it puts, for every reader of the DequantizeLinear's
output, a Clip of the QuantizeLinear's input to the point's representable
range in its place: the rounding goes, the saturation stays (a quantiser
drops a Relu whose effect its range already has, so a plain pass-through
would change what the model computes). A weight point is a
DequantizeLinear that reads the quantised form of a float initializer W;
bypassing it gives its readers the float model's W. A point is named by
its quantiser's node (`point`), since one tensor may have several.

Every run is a plain session with ONNX Runtime's default graph
optimisations, on one intra-op thread, so that the figures are the same
bits however many runs go at once. The figure of a run is the record of
the float model's graph outputs (signal) against the run's outputs less
the float ones (error, float32): for each sample in order, every graph
output in the float model's output order, flattened. The weights are given
to every session from one copy in memory, never serialised with each
point's graph.

The runs go in worker processes, not threads: ONNX Runtime holds Python's
global lock while it builds a session, which is most of a run's time. Each
worker loads both models and the weights once, and runs the points it is
handed.
"""

import os
import pickle
import queue
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

from calvora import engine
from calvora.common import ComparisonNote, first_line, plural
from calvora.engine import ArraySource, Comparison, Layout, LayerFailure
from calvora.onnx import matching, sessions
from calvora.onnx.model import Model, ModelError, onnx_modules
from calvora.onnx.samples import InputSpec, as_samples, check_sample
from calvora.report import SENSITIVITY_FIELDS, error_row, frame, ranked_points

# A placeholder location for initializers that every session is given from memory.
_SHARED = "calvora-shared-initializer"
# Initializers of at least this many bytes are shared from memory; smaller
# ones stay in each point's graph, for ONNX Runtime reads some of them
# (Split sizes, Reshape shapes, Slice bounds, Resize scales) while it builds
# a session, and cannot read those given from memory. Weights are far
# larger; 1 KiB is onnx's own threshold for external data.
SHARED_BYTES = 1024

# A worker process is worth starting for this much work, in seconds of
# runs: its start (an interpreter that imports onnxruntime) takes about one.
WORKER_SECONDS = 1.0

# What a worker holds besides the models and samples: an interpreter with
# numpy, onnx and onnxruntime loaded (about 100 MiB, measured).
WORKER_BASE_BYTES = 128 << 20

# ONNX's integer element types (TensorProto's names): bits and signedness.
# 2-bit types are listed for the onnx versions that define them.
_INTEGER_TYPES = {"UINT2": (2, False), "INT2": (2, True), "UINT4": (4, False), "INT4": (4, True),
                  "UINT8": (8, False), "INT8": (8, True), "UINT16": (16, False), "INT16": (16, True),
                  "UINT32": (32, False), "INT32": (32, True)}
# Activations that a QDQ quantiser folds into the quantiser before them,
# whose range then clips as they did.
_FOLDABLE = ("Relu", "Clip")


# ---- quantisation points ------------------------------------------------------------------------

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


# ---- sessions that share the weights -------------------------------------------------------

class SharedModel:
    """The quantised model's graph without its large initializers' values,
    which every session gets from one copy in memory; the float weights that
    weight points need are added the same way."""

    def __init__(self, quant, float_model, points):
        onnx, ort = onnx_modules()
        self.quant = quant
        self.graph = onnx.ModelProto()
        self.graph.CopyFrom(quant.proto)
        self.values = {}
        for tensor in self.graph.graph.initializer:
            value = quant.array(tensor.name)
            if value.nbytes >= SHARED_BYTES:
                self.values[tensor.name] = ort.OrtValue.ortvalue_from_numpy(np.require(value, requirements="C"))
                _make_shared(tensor)
        self.float_weights = {}
        for point in points:
            if point.kind == "weight":
                value = np.require(float_model.array(point.tensor), requirements="C")
                self.float_weights[point.node.output[0]] = value
                if value.nbytes >= SHARED_BYTES:
                    self.values[point.node.output[0]] = ort.OrtValue.ortvalue_from_numpy(value)

    def session(self, bypassed=()):
        """A session of the quantised model with `bypassed` points bypassed."""
        _, ort = onnx_modules()
        model = bypass(self.graph, bypassed, self.float_weights)
        # ONNX Runtime drops initializers that nothing reads before it takes
        # those given from memory: give only the ones still read.
        read = {name for node in model.graph.node for name in node.input}
        unread = [t for t in model.graph.initializer if t.name not in read]
        for tensor in unread:
            model.graph.initializer.remove(tensor)
        names = [t.name for t in model.graph.initializer if _is_shared(t)]
        options = _single_thread_options()
        options.add_external_initializers(names, [self.values[name] for name in names])
        try:
            return ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
        except Exception as error:  # onnxruntime's own exception types
            raise ModelError(f"{self.quant.name}: ONNX Runtime refuses the model ({first_line(error)})") from None


def _make_shared(tensor):
    onnx, _ = onnx_modules()
    for field in ("raw_data", "float_data", "int32_data", "int64_data", "double_data", "uint64_data", "string_data"):
        tensor.ClearField(field)
    tensor.data_location = onnx.TensorProto.EXTERNAL
    del tensor.external_data[:]
    entry = tensor.external_data.add()
    entry.key, entry.value = "location", _SHARED


def _is_shared(tensor):
    return any(entry.key == "location" and entry.value == _SHARED for entry in tensor.external_data)


class _Names:
    """Names not yet in a graph: what a bypass adds must not take one that
    the graph, or another bypass, holds."""

    def __init__(self, taken):
        self.taken = set(taken)

    def new(self, wanted):
        name, index = wanted, 1
        while name in self.taken:
            index += 1
            name = f"{wanted}_{index}"
        self.taken.add(name)
        return name


def _graph_names(graph):
    names = {value.name for value in list(graph.input) + list(graph.output) + list(graph.value_info)}
    names.update(tensor.name for tensor in graph.initializer)
    for node in graph.node:
        names.update(node.input)
        names.update(node.output)
    return names


def bypass(graph, points, float_weights):
    """A copy of `graph` with `points` bypassed. ModelError for a point that
    cannot be (its `problem`)."""
    onnx, _ = onnx_modules()
    from onnx import helper, numpy_helper
    model = onnx.ModelProto()
    model.CopyFrom(graph)
    nodes = list(model.graph.node)
    tensor_names, node_names = _Names(_graph_names(model.graph)), _Names(node.name for node in nodes)
    # Output names are unique in a graph: one look-up of each node by its
    # outputs, and of each tensor's readers, serves every point.
    producers, readers_of = {}, {}
    for node in nodes:
        for output in node.output:
            producers.setdefault(output, node)
        for name in dict.fromkeys(node.input):
            readers_of.setdefault(name, []).append(node)
    removed, added = set(), []
    for point in points:
        if point.problem is not None:
            raise ModelError(f"{point.name}: {point.problem}")
        if point.kind == "weight":
            removed.add(id(_same_node(producers, point.node)))
            output = point.node.output[0]
            value = float_weights[output]
            if value.nbytes >= SHARED_BYTES:
                tensor = helper.make_tensor(output, helper.np_dtype_to_tensor_dtype(value.dtype), value.shape, vals=[])
                _make_shared(tensor)
            else:
                tensor = numpy_helper.from_array(value, output)
            model.graph.initializer.append(tensor)
            continue
        low_name = tensor_names.new(f"{point.name}__calvora_low")
        high_name = tensor_names.new(f"{point.name}__calvora_high")
        model.graph.initializer.extend([numpy_helper.from_array(np.float32(point.low).reshape(()), low_name),
                                        numpy_helper.from_array(np.float32(point.high).reshape(()), high_name)])
        readers = [_same_node(producers, reader) for reader in point.readers]
        for reader in readers:
            removed.add(id(reader))
            name = node_names.new(f"{reader.name or reader.output[0]}__calvora_bypass")
            added.append((reader, helper.make_node("Clip", [point.tensor, low_name, high_name], [reader.output[0]],
                                                   name=name)))
        quantiser = _same_node(producers, point.node)
        if all(id(n) in removed for n in readers_of.get(point.node.output[0], ())):
            removed.add(id(quantiser))
    replacement = {id(reader): clip for reader, clip in added}
    kept = []
    for node in nodes:
        if id(node) in replacement:
            kept.append(replacement[id(node)])
        elif id(node) not in removed:
            kept.append(node)
    del model.graph.node[:]
    model.graph.node.extend(kept)
    return model


def _same_node(producers, node):
    """The node of a copied graph (`producers`: its nodes by output name)
    that is `node` of the original."""
    candidate = producers.get(node.output[0]) if node.output else None
    if candidate is not None and candidate.op_type == node.op_type and list(candidate.input) == list(node.input) \
            and list(candidate.output) == list(node.output):
        return candidate
    raise ModelError(f"a node producing {list(node.output)} is not in the graph")


# ---- the figures --------------------------------------------------------------------------------

def _outputs(session, feeds, names):
    runs = []
    for feed in feeds:
        values = dict(zip([o.name for o in session.get_outputs()], sessions.run(session, feed)))
        missing = [name for name in names if name not in values]
        if missing:
            raise ModelError(f"the quantised model has no graph output {missing[0]}")
        runs.append([np.asarray(values[name], dtype=np.float32).reshape(-1) for name in names])
    return np.concatenate([part for run in runs for part in run])


def output_record(reference, output):
    """The record of the float outputs against a run's, through the engine."""
    [outcome] = engine.run([Comparison(ArraySource(reference), ArraySource(output), Layout.whole(reference.size))],
                           threads=1, quiet=True)
    if isinstance(outcome, LayerFailure):
        raise ModelError(str(outcome))
    return outcome[0]


def _outside(values, point):
    """How many values fall below and above the point's representable range."""
    low, high = point.low, point.high
    if point.quantisation.per_axis:
        shape = [1] * values.ndim
        shape[point.quantisation.axis % values.ndim] = -1
        low, high = low.reshape(shape), high.reshape(shape)
    return int(np.count_nonzero(values < low)), int(np.count_nonzero(values > high))


def clipped_fractions(quant, points, feeds, float_weights):
    """For each point with a range (by its name), the fractions of the
    values that fall outside it, below it and above it: for an activation point, of the
    values its QuantizeLinear receives in the fully quantised run, without
    graph optimisations (where that input exists) and on one thread, over
    all samples' `feeds`; for a weight point, of the float weight's
    (`float_weights`, by the output of the point's DequantizeLinear, as
    SharedModel holds them)."""
    onnx, _ = onnx_modules()
    measured = [point for point in points if point.low is not None]
    activations = [point for point in measured if point.kind == "activation"]
    counts = {point.name: [0, 0, 0] for point in measured}
    if activations:
        names = list(dict.fromkeys(point.tensor for point in activations))
        proto = onnx.ModelProto()
        proto.CopyFrom(quant.proto)
        outputs = set(quant.outputs)
        proto.graph.output.extend(onnx.ValueInfoProto(name=name) for name in names if name not in outputs)
        session = sessions.new_session(quant, proto, _single_thread_options(optimize=False))
        for feed in feeds:
            values = dict(zip(names, sessions.run(session, feed, names)))
            for point in activations:
                _count(counts[point.name], np.asarray(values[point.tensor], dtype=np.float32), point)
    for point in measured:
        if point.kind == "weight":
            _count(counts[point.name], np.asarray(float_weights[point.node.output[0]], np.float32), point)
    return {name: ((below + above) / total, below / total, above / total) if total else (0.0, 0.0, 0.0)
            for name, (below, above, total) in counts.items()}


def _count(counts, values, point):
    below, above = _outside(values, point)
    counts[0] += below
    counts[1] += above
    counts[2] += values.size


# ---- the runs, in this process or in workers ------------------------------------------------------

class Runs:
    """Everything the runs of one analysis need, in one process: the
    quantised model sharing its weights, its points, the samples' feeds,
    the float model's outputs (the signal) and their names."""

    def __init__(self, float_model, quant, feeds, reference, names, points=None):
        self.points = points_of(float_model, quant) if points is None else points
        self.shared = SharedModel(quant, float_model, self.points)
        self.feeds, self.reference, self.names = feeds, reference, names

    def record(self, indices):
        """The record of a run with the points at `indices` bypassed."""
        session = self.shared.session([self.points[i] for i in indices])
        return output_record(self.reference, _outputs(session, self.feeds, self.names))

    def outcome(self, indices):
        """(True, the record) or (False, why the run failed)."""
        try:
            return True, self.record(indices)
        except ModelError as error:
            return False, str(error)


def _model_source(model):
    """How a worker loads `model`: by path, or from its bytes."""
    if model.path is not None:
        return (model.path, None, model.name)
    return (None, model.proto.SerializeToString(), model.name)


def _load(source):
    path, data, name = source
    if path is not None:
        return Model(path, name=name)
    onnx, _ = onnx_modules()
    return Model(onnx.load_from_string(data), name=name)


# A worker is this interpreter started afresh on this module: not a fork of
# this process (whose threads a fork would not carry), nor multiprocessing's
# spawn or forkserver (which import the caller's main script again, and
# with it whatever it runs at its top level). It reads the parent's
# sys.path, then the setup of the runs, then lists of points to bypass, each
# answered with its outcome, all pickled, until its input ends.
_BOOTSTRAP = ("import pickle, sys; sys.path[:] = pickle.load(sys.stdin.buffer); "
              "from calvora.onnx.analysis import worker_main; worker_main()")


def worker_main():
    """The loop of a worker process (see _BOOTSTRAP)."""
    source = sys.stdin.buffer
    # The answers go on the pipe that stdout was; whatever else writes to
    # stdout (a library's message) goes to stderr, never into them.
    channel = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    try:
        float_source, quant_source, feeds, reference, names = pickle.load(source)
        try:
            runs = Runs(_load(float_source), _load(quant_source), feeds, reference, names)
        except ModelError as error:
            _answer(channel, (False, str(error)))
            return
        _answer(channel, (True, None))
        while True:
            try:
                task = pickle.load(source)
            except EOFError:
                return
            _answer(channel, runs.outcome(task))
    except (KeyboardInterrupt, BrokenPipeError):  # the parent is stopping, or gone
        pass


def _answer(channel, value):
    pickle.dump(value, channel, protocol=pickle.HIGHEST_PROTOCOL)
    channel.flush()


class WorkerFailure(Exception):
    """A worker process that stopped answering; the message says how it ended."""


class _Worker:
    """A worker process, asked one task at a time."""

    def __init__(self, setup):
        environment = dict(os.environ)
        environment.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's BLAS is idle there: no threads for it
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([sys.executable, "-c", _BOOTSTRAP], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors, env=environment)
        self.setup, self.started = setup, False

    def _start(self):
        """Sends the setup (a pipe takes it only as fast as the worker,
        once its imports are done, reads it: so each worker's thread sends
        its own), and reads whether the worker could set up its runs."""
        try:
            pickle.dump(list(sys.path), self.process.stdin)
            pickle.dump(self.setup, self.process.stdin, protocol=pickle.HIGHEST_PROTOCOL)
            self.process.stdin.flush()
        except OSError:  # it ended at once: its answer says how
            pass
        self.setup = None
        ok, message = self._read()
        if not ok:
            raise ModelError(message)
        self.started = True

    def ask(self, task):
        """The outcome of `task`; ModelError when the worker could not set
        up its runs, WorkerFailure when it ended."""
        if not self.started:
            self._start()
        try:
            pickle.dump(task, self.process.stdin, protocol=pickle.HIGHEST_PROTOCOL)
            self.process.stdin.flush()
        except OSError:
            raise WorkerFailure(self._ended()) from None
        return self._read()

    def _read(self):
        try:
            return pickle.load(self.process.stdout)
        except (EOFError, OSError, pickle.UnpicklingError):
            raise WorkerFailure(self._ended()) from None

    def _ended(self):
        status = self.process.wait()
        self.errors.seek(0)
        lines = [line for line in self.errors.read().decode("utf-8", "replace").splitlines() if line.strip()]
        why = f": {lines[-1].strip()}" if lines else ""
        return f"a worker process of the sensitivity analysis ended (status {status}){why}"

    def end_input(self):
        """Its input ends, so it returns."""
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def close(self):
        self.end_input()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.errors.close()


class _Pending:
    """Tasks handed to the workers; each outcome arrives on `done` as (the
    task's index, the outcome), or (None, the error) when a worker fails."""

    def __init__(self, tasks):
        self.tasks, self.done = tasks, queue.Queue()


class Runner:
    """Runs lists of points to bypass, in this process (`jobs` 1) or in up
    to `jobs` worker processes, each driven by a thread of this one that
    only waits on its pipes; every outcome is the same bits either way."""

    def __init__(self, runs, float_model, quant, jobs):
        self.runs, self.workers = runs, []
        if jobs > 1:
            setup = (_model_source(float_model), _model_source(quant), runs.feeds, runs.reference, runs.names)
            try:
                for _ in range(jobs):
                    self.workers.append(_Worker(setup))
            except OSError:  # no interpreter to start (an embedded Python): this process runs them all
                self.close()
                self.workers = []
            except BaseException:
                self.close()
                raise

    def start(self, tasks):
        """Hands `tasks` (lists of point indices) to the workers."""
        pending = _Pending(tasks)
        if self.workers:
            order, lock = iter(enumerate(tasks)), threading.Lock()
            for worker in self.workers:
                threading.Thread(target=_drive, args=(worker, order, lock, pending.done), daemon=True).start()
        return pending

    def outcomes(self, pending, advance):
        """The outcome of each of the `pending` tasks, in their order."""
        results = [None] * len(pending.tasks)
        for count in range(len(pending.tasks)):
            if self.workers:
                index, outcome = pending.done.get()
                if index is None:
                    raise outcome if isinstance(outcome, ModelError) else ModelError(str(outcome))
            else:
                index, outcome = count, self.runs.outcome(pending.tasks[count])
            results[index] = outcome
            advance(1)
        return results

    def close(self):
        for worker in self.workers:  # all of them end at once
            worker.end_input()
        for worker in self.workers:
            worker.close()


def _drive(worker, order, lock, done):
    """A worker's thread: the next task, until none is left."""
    while True:
        with lock:
            item = next(order, None)
        if item is None:
            return
        index, task = item
        try:
            done.put((index, worker.ask(task)))
        except (WorkerFailure, ModelError) as error:
            done.put((None, error))
            return


# ---- the analysis -----------------------------------------------------------------------------------

class Exclusions:
    """What keeps the kept points in float in quantize_static: the float
    model's nodes to name in its nodes_to_exclude (`names`), and the kept
    points it cannot keep so, by name: those whose tensor no node of the
    float model reads (`unread`), those whose readers have no name
    (`unnamed`)."""

    def __init__(self, names, unread, unnamed):
        self.names, self.unread, self.unnamed = names, unread, unnamed


class Sensitivity:
    """The baseline (the fully quantised model's figure), one row per point
    sorted by gain (the points that could not be measured last, each an
    error row), and with the cumulative analysis its steps and the points
    to keep in float."""

    def __init__(self, baseline, rows, steps=None, keep=None, exclusions=None):
        self.baseline, self.rows, self.steps, self.keep, self.exclusions = baseline, rows, steps, keep, exclusions

    def kept_names(self):
        """The tensors of the points to keep in float, or None without a target reached."""
        return None if self.keep is None else list(dict.fromkeys(point.tensor for point in self.keep))

    def failed(self):
        """The rows of the points that could not be measured."""
        return [row for row in self.rows if "error" in row]


def exclusions_of(float_model, quant, points):
    """The node names that quantize_static's nodes_to_exclude takes to keep
    these points in float: the float model's nodes that read the kept
    activations or weights (of two points on one tensor, the readers of the
    point's own DequantizeLinear); the points left out say why."""
    names, unread, unnamed = [], [], []
    for point in points:
        readers = float_model.consumers.get(point.tensor, ())
        if not readers:
            unread.append(point.name)
            continue
        dequantized = [node.output[0] for node in point.readers] if point.kind == "activation" else \
            [point.node.output[0]]
        own = {node.name for output in dequantized for node in quant.consumers.get(output, ()) if node.name}
        readers = [node for node in readers if node.name in own] or readers
        if any(not node.name for node in readers):
            unnamed.append(point.name)
        names += [node.name for node in readers if node.name]
    return Exclusions(list(dict.fromkeys(names)), unread, unnamed)


def _row(point, record, baseline, fractions):
    outside, below, above = fractions[point.name]
    return dict(point.identity(), output_snr=record[0], gain=record[0] - baseline[0], output_snr_with_mean=record[9],
                clipped=outside, clipped_low=below, clipped_high=above, folded=point.folded)


def workers_for(jobs, tasks, seconds, worker_bytes=0, available=None):
    """How many worker processes to give `tasks` runs of about `seconds`
    each: up to `jobs`, each with WORKER_SECONDS of work at least, and no
    more than three quarters of the `available` memory holds at
    `worker_bytes` each; 1 is this process alone. (Which it is changes no
    figure.)"""
    paid = tasks * seconds / WORKER_SECONDS if WORKER_SECONDS > 0 else tasks
    held = available * 3 // 4 // worker_bytes if available and worker_bytes else jobs
    return max(1, min(jobs, tasks, int(paid), held))


def worker_bytes(runs, float_model, quant):
    """About what a worker holds: an interpreter with onnxruntime, both
    models' weights (the graph, its copy given to the sessions, and what a
    session makes of them), the samples and the float outputs."""
    weights = _initializer_bytes(quant) + sum(value.nbytes for value in runs.shared.float_weights.values())
    samples = sum(np.asarray(value).nbytes for feed in runs.feeds for value in feed.values())
    return WORKER_BASE_BYTES + 3 * weights + samples + runs.reference.nbytes


def _initializer_bytes(model):
    onnx, _ = onnx_modules()
    total = 0
    for tensor in model.proto.graph.initializer:
        try:
            size = np.dtype(onnx.helper.tensor_dtype_to_np_dtype(tensor.data_type)).itemsize
        except (KeyError, TypeError, ValueError):
            size = 4
        total += int(np.prod(tensor.dims, dtype=np.int64)) * size
    return total


def available_memory():
    """The memory the system can give without swapping (bytes), or None
    where it does not say."""
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return None


def analyse(float_model, quant_model, samples, *, cumulative=False, target=None, threads=None, progress=None,
            note=None):
    """The sensitivity of every quantisation point (see the module's doc)."""
    float_model = float_model if isinstance(float_model, Model) else Model(float_model)
    quant = quant_model if isinstance(quant_model, Model) else Model(quant_model)
    note = note or (lambda message: None)
    points = points_of(float_model, quant)
    if not points:
        raise ModelError(f"{quant.name}: has no quantisation point (QuantizeLinear read by a DequantizeLinear, or "
                         "DequantizeLinear of a quantised weight)")
    runs = Runs(float_model, quant, *_float_outputs(float_model, as_samples(samples)), points)
    started = time.perf_counter()
    baseline = runs.record([])
    seconds = time.perf_counter() - started
    measurable = [index for index, point in enumerate(points) if point.problem is None]
    stepwise = cumulative or target is not None
    advance = _counter(progress, len(measurable) * (2 if stepwise else 1))
    jobs = workers_for(threads or engine.default_threads(), len(measurable) * (1 + stepwise), seconds,
                       worker_bytes(runs, float_model, quant), available_memory())
    runner = Runner(runs, float_model, quant, jobs)
    try:
        rows = _ranking(runner, runs, quant, measurable, baseline, advance)
        result = Sensitivity({"snr": baseline[0], "snr_with_mean": baseline[9], "snr_var": baseline[10]}, rows)
        if stepwise:
            by_name = {point.name: index for index, point in enumerate(points)}
            ranked = [by_name[row["point"]] for row in rows if "error" not in row]
            advance(len(measurable) - len(ranked))  # points that failed alone take no step
            result.steps, result.keep = _reaching(_cumulative(runner, points, ranked, advance), points, ranked,
                                                  target)
            if result.keep is not None:
                result.exclusions = exclusions_of(float_model, quant, result.keep)
    finally:
        runner.close()
    failed = result.failed()
    if failed:
        note(f"{plural(len(failed), 'point')} could not be measured (their rows say why), the first "
             f"{failed[0]['point']}: {failed[0]['error']}")
    return result


def _float_outputs(float_model, samples):
    """The samples' feeds as the float model takes them, its outputs on
    them (flattened, concatenated: the signal) and their names."""
    session = _single_threaded(float_model)
    inputs = InputSpec.of_session(session)
    feeds = [check_sample(sample, inputs, index) for index, sample in enumerate(samples)]
    names = [output.name for output in session.get_outputs()]
    return feeds, _outputs(session, feeds, names), names


def _ranking(runner, runs, quant, measurable, baseline, advance):
    """A row of each point, bypassed alone, ranked by gain; those that
    could not be measured last. The clipped fractions are counted here
    while the workers run."""
    points = runs.points
    pending = runner.start([[index] for index in measurable])
    fractions = clipped_fractions(quant, points, runs.feeds, runs.shared.float_weights)
    outcomes = dict(zip(measurable, runner.outcomes(pending, advance)))
    rows = []
    for index, point in enumerate(points):
        ok, value = outcomes.get(index, (False, point.problem))
        rows.append(_row(point, value, baseline, fractions) if ok else error_row(value, **point.identity()))
    return ranked_points(rows, "gain")


def _cumulative(runner, points, ranked, advance):
    """The output SNR after bypassing the first 1, 2, ... points of the
    ranking."""
    pending = runner.start([ranked[:count] for count in range(1, len(ranked) + 1)])
    steps = []
    for count, (ok, value) in enumerate(runner.outcomes(pending, advance), 1):
        point = points[ranked[count - 1]]
        identity = {"step": count, "tensor": point.tensor, "kind": point.kind, "point": point.name}
        steps.append(dict(identity, output_snr=value[0], output_snr_with_mean=value[9]) if ok else
                     error_row(value, **identity))
    return steps


def _reaching(steps, points, ranked, target):
    """The steps up to the first that reaches `target`, and the points it
    bypasses (None without a target, or when no step reaches it)."""
    if target is None:
        return steps, None
    reached = next((s for s in steps if "error" not in s and s["output_snr"] >= target), None)
    if reached is None:
        return steps, None
    return steps[:reached["step"]], [points[index] for index in ranked[:reached["step"]]]


def _counter(progress, total):
    done = [0]

    def advance(count):
        done[0] += count
        if progress is not None and count:
            progress(done[0], total)

    return advance


def _single_thread_options(optimize=True):
    options = sessions.session_options(optimize)
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    return options


def _single_threaded(model):
    return sessions.new_session(model, model.proto, _single_thread_options())


def sensitivity(float_model, quant_model, samples, *, cumulative=False, target=None, threads=None):
    """The output SNR that bypassing each quantisation point gains (see the
    module's doc), as a pandas DataFrame sorted by gain (the points that
    could not be measured last, with `error`); the fully quantised model's
    figures are in .attrs["baseline"], and with `cumulative` the steps in
    .attrs["cumulative"] (and with `target` the points to keep in
    .attrs["keep"]). What the analysis has to say besides (points that
    could not be measured) comes as calvora.common.ComparisonNote
    warnings. The runs go in worker processes, `threads` of them (default:
    all cores)."""
    result = analyse(float_model, quant_model, samples, cumulative=cumulative, target=target, threads=threads,
                     note=lambda message: warnings.warn(message, ComparisonNote, stacklevel=4))
    table = frame(result.rows, identity=(), fields=SENSITIVITY_FIELDS)
    table.attrs["baseline"] = result.baseline
    if result.steps is not None:
        table.attrs["cumulative"] = result.steps
    if result.keep is not None:
        table.attrs["keep"] = result.kept_names()
    return table
