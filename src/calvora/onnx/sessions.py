"""Running ONNX models in ONNX Runtime (CPU) with intermediate tensors
exposed as outputs, without changing what the models compute.

A capture session is the model with more graph outputs; its own outputs
are checked, bit for bit, against a plain session's on the first sample
(one of only the nodes that the outputs are computed from, and of the
whole graph where those two differ). Where exposing a tensor would change
them (a transformation that a graph output stops), the tensors that the
optimised graph no longer has are left out; if some other tensor still
changes them, it is found by halving and left out too. Under ONNX
Runtime's default optimisations the tensors between fused integer kernels
are still there to expose: the runtime keeps every graph output, and the
kernels on either side of one stay as they are.

Every session runs on one thread (one intra-op thread, sequential
execution): the kernels of an unoptimised graph give other bits on other
thread counts, so that figures would depend on the machine; parallelism
comes from running several samples at once instead.

A model given by path is loaded without its external data and run by path
(its weights are never serialised into one protobuf string, so models over
2 GB work).
"""

import os
import tempfile
import threading

from calvora.common import first_line
from calvora.onnx import matching
from calvora.onnx.model import ModelError, onnx_modules


def session_options(optimize):
    """A session's options: one thread, and the default optimisations
    unless `optimize` is false."""
    _, ort = onnx_modules()
    options = ort.SessionOptions()
    options.log_severity_level = 3  # no warnings of ONNX Runtime's own on stderr
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    if not optimize:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return options


def new_session(model, graph, options):
    """A CPU session of `graph`: a proto (the model's graph, maybe with more
    outputs) or such a proto serialised. A model with external data runs by
    path: from a folder that holds the modified graph and links to the
    original data files."""
    _, ort = onnx_modules()
    providers = ["CPUExecutionProvider"]
    try:
        if model.path is not None and graph is model.proto and not model.has_external_data:
            return ort.InferenceSession(model.path, options, providers=providers)
        serialized = graph if isinstance(graph, bytes) else graph.SerializeToString()
        if model.directory is None or not model.has_external_data:
            return ort.InferenceSession(serialized, options, providers=providers)
        with tempfile.TemporaryDirectory(prefix="calvora-model-") as folder:
            _link_external_data(model, folder)
            path = os.path.join(folder, _graph_file_name(model))
            with open(path, "wb") as handle:
                handle.write(serialized)
            # The session holds what it needs once it exists.
            return ort.InferenceSession(path, options, providers=providers)
    except ModelError:
        raise
    except Exception as error:  # onnxruntime's own exception types, and others of pybind11's
        raise ModelError(f"{model.name}: ONNX Runtime refuses the model ({first_line(error)})") from None


def _graph_file_name(model):
    """A name for the graph's file beside the links to its data files, none
    of theirs: writing the graph through a link would overwrite a data file."""
    taken = {os.path.normpath(location).split(os.sep)[0] for location in model.external_locations()}
    name = os.path.basename(model.path) if model.path else "model.onnx"
    count = 1
    while name in taken:
        count += 1
        name = f"model_{count}.onnx"
    return name


def _link_external_data(model, folder):
    # The locations lie inside the model's folder (Model checks them), so
    # every link and folder made here lies inside `folder`.
    for location in model.external_locations():
        location = os.path.normpath(location)
        target = os.path.join(folder, location)
        if not os.path.lexists(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.symlink(os.path.join(model.directory, location), target)


def plain_session(model, optimize=True):
    return new_session(model, model.proto, session_options(optimize))


def output_session(model, optimize=True):
    """A plain session of only what the model's outputs are computed from
    (Model.output_graph), fed as the model is: what a capture session's
    outputs are checked against. Where the outputs need only part of the
    graph (a rewired model's last operators) it is built in a fraction of
    the whole graph's time."""
    return new_session(model, model.output_graph(), session_options(optimize))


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


def deployed_tensors(model):
    """The names of the tensors that `model` computes as a plain session
    deploys it: those that survive ONNX Runtime's graph optimisations, and
    the quantised activations, which its fused kernels still pass between
    them under other names."""
    return surviving_tensors(model) | set(matching.quantised_activations(model))


def capture_session(model, names, optimize=True):
    """A session whose outputs are the model's own, then `names`: the
    model's own bytes followed by those of a model whose graph has only
    these outputs. Protobuf's parsers merge a message field that appears
    twice, appending the items of its repeated fields, so that is the graph
    with the outputs added, and the weights are never copied or serialised
    again (a capture session of a large model was mostly that)."""
    onnx, _ = onnx_modules()
    added = onnx.ModelProto()
    outputs = set(model.outputs)
    for name in names:
        if name not in outputs:
            added.graph.output.append(onnx.ValueInfoProto(name=name))
            outputs.add(name)
    return new_session(model, model.serialized() + added.SerializeToString(), session_options(optimize))


def _same_outputs(got, expected):
    import numpy as np
    return all(np.asarray(a).dtype == np.asarray(b).dtype and np.array_equal(a, b, equal_nan=True)
               if np.asarray(a).dtype.kind == "f" else np.array_equal(a, b) for a, b in zip(got, expected))


class CheckedCapture:
    """A capture session whose graph outputs were checked: `names`, the
    tensors it exposes; `first`, its values of them on the sample it was
    checked on ({name: array}); `fused_away`, those left out because the
    deployed graph no longer has them."""

    def __init__(self, session, names, first, fused_away=()):
        self.session, self.names, self.first, self.fused_away = session, names, first, list(fused_away)


def faithful_capture_session(model, names, optimize, feed, plain=None):
    """A capture session of `names` whose graph outputs are, on `feed`, bit
    for bit those of a plain session (`plain`, if one is built already),
    and the names it exposes; tensors whose exposure changes what the model
    computes (a later transformation that a graph output stops) are found
    by halving and left out."""
    expected = run(plain if plain is not None else output_session(model, optimize), feed)
    pending = PendingCapture(model, names, optimize, feed, expected, beside=None, whole_graph=plain is not None)
    checked = pending.checked()
    return checked.session, checked.names


class Beside:
    """Threads for runs beside the caller, at most `count` at once (a run
    asked for while all are busy waits for one to end): `--jobs` bounds the
    runs of the setup too."""

    def __init__(self, count):
        self._free = threading.BoundedSemaphore(count)

    def start(self, work):
        self._free.acquire()

        def run():
            try:
                work()
            finally:
                self._free.release()

        thread = threading.Thread(target=run, name="calvora-check")
        try:
            thread.start()
        except BaseException:
            self._free.release()
            raise
        return thread


class PendingRun:
    """One run of `session` on `feed`: on a thread of `beside` (a Beside)
    if there is one, so that what the caller does meanwhile (build another
    session, which holds Python's lock) goes on beside it, since ONNX
    Runtime lets go of the lock while it runs; else at once. `outputs()`
    waits for it and raises the failure of a run beside; `wait()` only
    waits."""

    def __init__(self, session, feed, beside=None):
        self._outputs = self._failure = None
        self._thread = None
        if beside is None:  # a failure is raised at once
            self._outputs = run(session, feed)
            return
        self._thread = beside.start(lambda: self._run(session, feed))

    def _run(self, session, feed):
        try:
            self._outputs = run(session, feed)
        except BaseException as failure:  # raised on the caller's thread
            self._failure = failure

    def wait(self):
        if self._thread is not None:
            self._thread.join()

    def outputs(self):
        self.wait()
        if self._failure is not None:
            raise self._failure
        return self._outputs


class _OutputCheck:
    """Capture sessions of `model` built for subsets of the tensors to
    expose, each kept only if its graph outputs on `feed` are `expected`
    (a list, or a PendingRun) bit for bit; `values`, the last faithful
    one's values on `feed`."""

    def __init__(self, model, optimize, feed, expected):
        self.model, self.optimize, self.feed, self._expected = model, optimize, feed, expected
        self.values = {}

    @property
    def expected(self):
        if isinstance(self._expected, PendingRun):
            self._expected = self._expected.outputs()
        return self._expected

    @expected.setter
    def expected(self, outputs):
        self._expected = outputs

    def faithful(self, subset):
        """The capture session of `subset` if it is faithful, else None."""
        session = capture_session(self.model, subset, self.optimize)
        return self.judged(session, run(session, self.feed))

    def judged(self, session, values):
        """`session`, if its `values` on `feed` are faithful, else None."""
        if not _same_outputs(values[:len(self.expected)], self.expected):
            return None
        self.values = dict(zip([output.name for output in session.get_outputs()], values))
        return session

    def without_fused_away(self, names):
        """`names` less those that the deployed graph no longer has, and
        their session, if that is faithful (else None)."""
        deployed = deployed_tensors(self.model)
        kept = [name for name in names if name in deployed]
        return kept, (self.faithful(kept) if len(kept) < len(names) else None)

    def by_halving(self, names):
        """The most of `names` (known not to be faithful) found faithful by
        halving, and their session; none, if not even the model's own
        outputs come back the same (a model that draws random numbers)."""
        kept = self._halves(names)
        # Every half faithful gives back the whole set, known not to be.
        session = self.faithful(kept) if len(kept) < len(names) else None
        while session is None and kept:
            # Parts that are faithful alone may not be together: drop from the end.
            kept = kept[:-1]
            session = self.faithful(kept)
        if session is None:
            kept, session = [], capture_session(self.model, [], self.optimize)
        return kept, session

    def _halves(self, subset):
        # `subset` is known not to be faithful.
        if len(subset) <= 1:
            return []
        half = len(subset) // 2
        return self._kept(subset[:half]) + self._kept(subset[half:])

    def _kept(self, subset):
        if not subset or self.faithful(subset) is not None:
            return list(subset)
        return self._halves(subset)


class PendingCapture:
    """A capture session of `names` built (or `session`, given), and its
    run on `feed` going on (on a thread of `beside`, if not None: see
    PendingRun); `checked()` judges it against `expected` (a list, or a
    PendingRun: the outputs of output_session, or with `whole_graph` of a
    plain session of the whole graph; None for a session that exposes only
    the model's own outputs, which nothing needs to be checked against),
    and gives the CheckedCapture: where exposing `names` changes
    the outputs, the whole graph's outputs decide, then (optimised) the
    tensors the deployed graph no longer has are left out, then the rest
    is found by halving."""

    def __init__(self, model, names, optimize, feed, expected, beside, whole_graph=False, session=None):
        self.whole_graph, self.unchecked = whole_graph, expected is None
        self.names = list(dict.fromkeys(names))
        self._check = _OutputCheck(model, optimize, feed, expected)
        self.session = capture_session(model, self.names, optimize) if session is None else session
        self._run = PendingRun(self.session, feed, beside)
        self._under_way = [pending for pending in (expected, self._run) if isinstance(pending, PendingRun)]

    def wait(self):
        """Waits for the runs under way (the capture's, and the expected one's)."""
        for pending in self._under_way:
            pending.wait()

    def checked(self):
        check, names = self._check, self.names
        model, optimize, feed = check.model, check.optimize, check.feed
        if self.unchecked:
            values = dict(zip([output.name for output in self.session.get_outputs()], self._run.outputs()))
            return CheckedCapture(self.session, names, {name: values[name] for name in names})
        kept, session = names, check.judged(self.session, self._run.outputs())
        if session is None and not self.whole_graph and model.output_graph() is not model.proto:
            # A node that the outputs do not need may still change how ONNX
            # Runtime builds those they do: the whole graph's outputs decide.
            check.expected = run(plain_session(model, optimize), feed)
            session = check.faithful(names)
        if session is None and optimize:
            # What changes the outputs is almost always a tensor inside a fusion
            # (a layer norm, a Gelu): one that the deployed graph no longer has.
            # Leaving all of those out takes one more session, where finding
            # them by halving takes a few for each (hundreds on a transformer).
            kept, session = check.without_fused_away(names)
        if session is None:
            kept, session = check.by_halving(names)
            fused_away = []
        else:
            exposed = set(kept)
            fused_away = [name for name in names if name not in exposed]
        return CheckedCapture(session, kept, {name: check.values[name] for name in kept}, fused_away)


def output_types(session):
    """{output name: ONNX Runtime's element type name} ('tensor(float)', ...)."""
    return {output.name: output.type for output in session.get_outputs()}


def run(session, feed, names=None, options=None):
    """One run; ONNX Runtime's failure as a ModelError."""
    try:
        return session.run(names, feed, options)
    except Exception as error:  # onnxruntime's own exception types
        raise ModelError(f"ONNX Runtime cannot run the model on this sample ({first_line(error)})") from None
