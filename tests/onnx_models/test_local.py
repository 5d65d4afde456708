"""The local value of every tensor (calvora.onnx.local): the rewired
quantised model against an independent computation written here, on small
models built with onnx.helper and quantised by quantize_static (QDQ,
DedicatedQDQPair, a per-axis activation quantiser, 16-bit activations,
QOperator) or by quantize_dynamic, and on the real-model corpus.

The independent computation: for each tensor T whose local value the
rewired model gives, a model of its own holding only what computes T from
the quantisers before it, each of those replaced by a QuantizeLinear of
the same parameters that reads the float model's value (from a capture of
the float model written here too), fed per sample. Without optimisations
both must give the same bits; with ONNX Runtime's default optimisations
the rewired model must give the bits of that construction optimised the
same way (the fused kernels are the same kernels). A dynamically quantised
model's construction is the whole graph with each dynamic quantiser
(DynamicQuantizeLinear, DynamicQuantizeLSTM) reading the float value of
its input."""

import collections

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static  # noqa: E402

import real_models  # noqa: E402
from calvora.onnx import local, matching, runs  # noqa: E402
from calvora.onnx.model import Model  # noqa: E402
from calvora.onnx.samples import SampleError  # noqa: E402

SHAPE = (1, 3, 8, 8)

# ---- the tests' own reading of a quantised graph --------------------------------------------

# Where a node's output scale and zero point are among its inputs.
OUTPUT_SCALE = {"QuantizeLinear": (1, 2), "QLinearConv": (6, 7), "QLinearMatMul": (6, 7), "QLinearAdd": (6, 7),
                "QLinearMul": (6, 7), "QLinearSigmoid": (3, 4), "QLinearLeakyRelu": (3, 4),
                "QLinearGlobalAveragePool": (3, 4), "QLinearAveragePool": (3, 4), "QLinearSoftmax": (3, 4),
                "QLinearConcat": (0, 1)}
# Operators that move the integers of their first input.
MOVES = {"MaxPool", "Reshape", "Split", "Resize", "Transpose", "Slice", "Squeeze", "Unsqueeze", "Flatten", "Identity"}


def session(proto, optimize):
    """One intra-op thread: unoptimised kernels give other bits at other counts."""
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.log_severity_level = 3
    if not optimize:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(proto.SerializeToString(), options, providers=["CPUExecutionProvider"])


def exposed(proto, names):
    copy = onnx.ModelProto()
    copy.CopyFrom(proto)
    have = {value.name for value in copy.graph.output}
    for name in dict.fromkeys(names):
        if name not in have:
            copy.graph.output.append(onnx.ValueInfoProto(name=name))
    return copy


def run_all(proto, feed, optimize, names=None):
    """{name: value} of the graph outputs and `names`, in one run."""
    run = session(exposed(proto, names or ()), optimize)
    return dict(zip([output.name for output in run.get_outputs()], run.run(None, feed)))


def float_values(proto, sample):
    """Every tensor the float model computes, from the float model itself, unoptimised."""
    return run_all(proto, sample, False, [output for node in proto.graph.node for output in node.output if output])


def optimised_graph(proto, folder):
    options = ort.SessionOptions()
    options.log_severity_level = 3
    options.optimized_model_filepath = str(folder / "optimised.onnx")
    ort.InferenceSession(proto.SerializeToString(), options, providers=["CPUExecutionProvider"])
    return onnx.load(str(folder / "optimised.onnx"))


def kernels(graph):
    """(op type, domain, channels_last) of every node, counted."""
    return collections.Counter((node.op_type, node.domain, next((a.i for a in node.attribute
                                                                 if a.name == "channels_last"), None))
                               for node in graph.graph.node)


class Groups:
    """For each tensor of a quantised model, a model of its own that computes
    it from the float values: its producer and what that reads, back to the
    integer activations before it, each made by a QuantizeLinear of its own
    scale and zero point from the float model's value of its counterpart
    (the QuantizeLinear's input, or the name less ONNX Runtime's suffix)."""

    def __init__(self, quant, float_names):
        self.quant, self.float_names = quant, float_names
        self.producers = {output: node for node in quant.graph.node for output in node.output}
        self.initializers = {tensor.name: tensor for tensor in quant.graph.initializer}
        self.inputs = {value.name: value for value in quant.graph.input if value.name not in self.initializers}

    def integer(self, name):
        node = self.producers.get(name)
        if node is None:
            return False
        return node.op_type in OUTPUT_SCALE or (node.op_type in MOVES and self.integer(node.input[0]))

    def own_quantisation(self, name):
        node = self.producers[name]
        if node.op_type not in OUTPUT_SCALE:
            return self.own_quantisation(node.input[0])
        scale, zero = OUTPUT_SCALE[node.op_type]
        return node.input[scale], node.input[zero], node if node.op_type == "QuantizeLinear" else None

    def counterpart(self, name):
        node = self.producers[name]
        if node.op_type == "QuantizeLinear":
            for candidate in (node.input[0], node.input[0].replace("_QuantizeLinear_Input", "")):
                if candidate in self.float_names:
                    return candidate
        for suffix in ("_quantized", "quantized"):
            if name.endswith(suffix) and name[:-len(suffix)] in self.float_names:
                return name[:-len(suffix)]
        raise KeyError(f"no float counterpart for {name}")

    def model(self, target):
        """The model of `target` and {its float input: the float tensor it takes}."""
        nodes, inputs, feeds, initializers, done = [], [], {}, [], set()

        def need(name, top):
            if not name or name in done:
                return
            done.add(name)
            if name in self.initializers:
                initializers.append(self.initializers[name])
                return
            if name in self.inputs:
                inputs.append(self.inputs[name])
                return
            node = self.producers[name]
            from_sample = node.op_type == "QuantizeLinear" and node.input[0] in self.inputs
            if not top and self.integer(name) and not from_sample:
                scale, zero, original = self.own_quantisation(name)
                feed = "float:" + self.counterpart(name)
                feeds[feed] = feed[len("float:"):]
                quantiser = helper.make_node("QuantizeLinear", [feed, scale] + ([zero] if zero else []), [name])
                if original is not None:
                    quantiser.attribute.extend(original.attribute)
                    quantiser.domain = original.domain
                need(scale, False)
                need(zero, False)
                nodes.append(quantiser)
                return
            for source in node.input:
                need(source, False)
            done.update(node.output)
            nodes.append(node)

        need(target, True)
        float_inputs = [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in feeds]
        graph = helper.make_graph(nodes, "group", inputs + float_inputs, [onnx.ValueInfoProto(name=target)],
                                  initializers)
        model = helper.make_model(graph, opset_imports=self.quant.opset_import)
        model.ir_version = self.quant.ir_version
        return model, feeds

    def values(self, target, samples, floats, optimize):
        """The target's value on each sample (`floats`: the float values per sample)."""
        model, feeds = self.model(target)
        run = session(model, optimize)
        found = []
        for sample, values in zip(samples, floats):
            feed = {value.name: sample[value.name] if value.name in sample else values[feeds[value.name]]
                    for value in run.get_inputs()}
            found.append(run.run(None, feed)[0])
        return found


def differences(float_proto, quant_proto, rewired, samples, optimize, *, also=()):
    """The local values that differ from the independent computation:
    [(tensor, differing elements, largest difference)]."""
    floats = [float_values(float_proto, sample) for sample in samples]
    groups = Groups(quant_proto, {output for node in float_proto.graph.node for output in node.output} |
                    {value.name for value in float_proto.graph.input})
    targets = list(dict.fromkeys([source.name for source in rewired.sources.values()] + list(also)))
    got = [run_all(rewired.proto, rewired.feed(sample, values), optimize, targets)
           for sample, values in zip(samples, floats)]
    found = []
    for target in targets:
        for expected, values in zip(groups.values(target, samples, floats, optimize), got):
            if not np.array_equal(expected, values[target]):
                gap = np.abs(expected.astype(np.float64) - values[target].astype(np.float64))
                found.append((target, int(np.count_nonzero(gap)), float(gap.max())))
    return found


# ---- small models ------------------------------------------------------------------------------

def small_float_model():
    """Conv, Relu (folded into its quantiser), Conv, Sigmoid, an Add that
    reads the Relu's output too (two quantisers of it with
    DedicatedQDQPair), MaxPool and Reshape (which move integers), MatMul;
    the batch dimension is left free."""
    rng = np.random.default_rng(0)

    def weight(name, shape, scale):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1]),
        helper.make_node("Sigmoid", ["c2"], ["s2"]),
        helper.make_node("Add", ["s2", "r1"], ["a"]),
        helper.make_node("MaxPool", ["a"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Reshape", ["p", "shape"], ["f"]),
        helper.make_node("MatMul", ["f", "w3"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes, "small", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 10])],
        [weight("w1", (4, 3, 3, 3), 0.3), weight("b1", (4,), 0.1), weight("w2", (4, 4, 3, 3), 0.3),
         weight("b2", (4,), 0.1), weight("w3", (64, 10), 0.1),
         numpy_helper.from_array(np.array([-1, 64], np.int64), "shape")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


class Calibration(CalibrationDataReader):
    def __init__(self):
        rng = np.random.default_rng(1)
        self.samples = iter([{"x": rng.standard_normal(SHAPE).astype(np.float32)} for _ in range(6)])

    def get_next(self):
        return next(self.samples, None)


def per_axis(path, out, tensor):
    """The QDQ model at `path` with `tensor`'s activation quantiser (and its
    DequantizeLinear) made per slice along axis 2 (not QuantizeLinear's
    default axis, so that a copy without the attribute would give other
    integers), of other scales and zero points for each slice."""
    model = onnx.load(path)
    initializers = {t.name: t for t in model.graph.initializer}
    quantiser = next(n for n in model.graph.node if n.op_type == "QuantizeLinear" and n.input[0] == tensor)
    scale = numpy_helper.to_array(initializers[quantiser.input[1]])
    zero = numpy_helper.to_array(initializers[quantiser.input[2]])
    scales = (scale * np.array([1.0, 0.5, 2.0, 1.5], np.float32)).astype(np.float32)
    zeros = np.array([int(zero), 100, 128, 150], zero.dtype)
    model.graph.initializer.extend([numpy_helper.from_array(scales, tensor + "_channel_scale"),
                                    numpy_helper.from_array(zeros, tensor + "_channel_zero_point")])
    for node in model.graph.node:
        if node is quantiser or (node.op_type == "DequantizeLinear" and node.input[0] == quantiser.output[0]):
            node.input[1], node.input[2] = tensor + "_channel_scale", tensor + "_channel_zero_point"
            node.attribute.append(helper.make_attribute("axis", 2))
    onnx.save(model, out)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    root = tmp_path_factory.mktemp("local")
    paths = {"float": str(root / "float.onnx")}
    onnx.save(small_float_model(), paths["float"])
    for name, quant_format, activations, extra in (
            ("qdq", QuantFormat.QDQ, QuantType.QUInt8, {}),
            ("dedicated", QuantFormat.QDQ, QuantType.QUInt8, {"DedicatedQDQPair": True}),
            ("uint16", QuantFormat.QDQ, QuantType.QUInt16, {}),  # quantisers of ONNX Runtime's domain
            ("qoperator", QuantFormat.QOperator, QuantType.QUInt8, {})):
        paths[name] = str(root / f"{name}.onnx")
        quantize_static(paths["float"], paths[name], Calibration(), quant_format=quant_format, per_channel=True,
                        activation_type=activations, weight_type=QuantType.QInt8, extra_options=extra)
    paths["per-axis"] = str(root / "per_axis.onnx")
    # MaxPool's output: ONNX Runtime's fusions take no per-axis activation
    # scale (a per-axis quantiser after a Conv, Add or Sigmoid stops the
    # optimised session from building, the quantised model's own included).
    per_axis(paths["qdq"], paths["per-axis"], "p")
    rng = np.random.default_rng(2)
    paths["samples"] = [{"x": rng.standard_normal(shape).astype(np.float32)} for shape in (SHAPE, SHAPE, (2, 3, 8, 8))]
    paths["root"] = root
    return paths


SMALL = ["qdq", "dedicated", "per-axis", "uint16", "qoperator"]


@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("kind", SMALL)
def test_small_models_give_the_independent_local_values(small, kind, optimize):
    float_model, quant = Model(small["float"]), Model(small[kind])
    rewired = local.local_model(float_model, quant)
    onnx.checker.check_model(rewired.proto)
    matched, _ = matching.match(float_model, quant)
    assert set(rewired.sources) == set(matched) and rewired.unfed == []
    assert differences(float_model.proto, quant.proto, rewired, small["samples"], optimize) == []


@pytest.mark.parametrize("kind", SMALL)
def test_local_values_differ_from_the_accumulated_ones_only_after_a_quantiser(small, kind):
    """The input's quantiser and the Conv after it (which reads only that
    quantiser) have the local values of the fully quantised run; every
    deeper tensor has values of its own (or the test above would prove
    nothing)."""
    float_model, quant = Model(small["float"]), Model(small[kind])
    rewired = local.local_model(float_model, quant)
    sample = small["samples"][0]
    names = [source.name for source in rewired.sources.values()]
    accumulated = run_all(quant.proto, sample, False, names)
    got = run_all(rewired.proto, rewired.feed(sample, float_values(float_model.proto, sample)), False, names)
    same = {name for name, source in rewired.sources.items()
            if np.array_equal(accumulated[source.name], got[source.name])}
    assert same == {"x", "r1"}


def test_what_the_qdq_rewiring_adds(small):
    """One float input per float tensor, read by a new quantiser of each
    rewired activation; the input's quantiser and the graph output's
    DequantizeLinear keep their reads; the quantisers that made each
    tensor stay, as the local values."""
    float_model, quant = Model(small["float"]), Model(small["qdq"])
    rewired = local.local_model(float_model, quant)
    assert [(feed.tensor, np.dtype(feed.dtype)) for feed in rewired.feeds] == \
        [(name, np.float32) for name in ("r1", "c2", "s2", "a", "p", "f")]
    assert rewired.rewired == {f"{name}_QuantizeLinear_Output": name for name in ("r1", "c2", "s2", "a", "p", "f")}
    assert {name: source.name for name, source in rewired.sources.items()} == \
        {name: f"{name}_QuantizeLinear_Output" for name in ("x", "r1", "c2", "s2", "a", "p", "f", "y")}
    nodes = {output: node for node in rewired.proto.graph.node for output in node.output}
    inputs = {feed.tensor: feed.input for feed in rewired.feeds}
    for quantised, tensor in rewired.rewired.items():
        original = quant.producers[quantised]
        [reader] = quant.consumers[quantised]
        added = nodes[nodes[reader.output[0]].input[0]]
        assert added.op_type == "QuantizeLinear" and list(added.input) == [inputs[tensor]] + list(original.input[1:])
        assert nodes[quantised] == original  # still there, on the quantised computation
    assert nodes["x_DequantizeLinear_Output"].input[0] == "x_QuantizeLinear_Output"
    assert nodes["y"].input[0] == "y_QuantizeLinear_Output"
    # Shapes from the float model's (inferred here: it has no value_info),
    # the free batch left unnamed; without the rank ONNX Runtime keeps the
    # integer kernels in NCHW, not the NHWC ones that deploy.
    declared = {value.name: [dim.dim_param or dim.dim_value or None for dim in value.type.tensor_type.shape.dim]
                for value in rewired.proto.graph.input}
    assert declared[inputs["r1"]] == [None, 4, 8, 8] and declared[inputs["f"]] == [None, 64]


def test_two_quantisers_of_one_tensor_read_one_float_input_and_keep_the_fusion(small, tmp_path):
    float_model, quant = Model(small["float"]), Model(small["dedicated"])
    rewired = local.local_model(float_model, quant)
    assert rewired.rewired["r1_QuantizeLinear_Output_1"] == rewired.rewired["r1_QuantizeLinear_Output_2"] == "r1"
    assert [feed.tensor for feed in rewired.feeds].count("r1") == 1
    exposing = exposed(rewired.proto, [source.name for source in rewired.sources.values()])
    plain, found = kernels(optimised_graph(quant.proto, tmp_path)), kernels(optimised_graph(exposing, tmp_path))
    fused = {key: count for key, count in plain.items() if key[0].startswith("QLinear")}
    assert fused and all(found[key] == count for key, count in fused.items())
    assert found[("Conv", "", None)] == 0


def test_a_per_axis_activation_quantiser_is_copied_with_its_axis(small):
    rewired = local.local_model(Model(small["float"]), Model(small["per-axis"]))
    added = next(node for node in rewired.proto.graph.node if node.output[0].startswith("p_QuantizeLinear_Output_"))
    assert added.input[1:] == ["p_channel_scale", "p_channel_zero_point"]
    assert [(a.name, a.i) for a in added.attribute] == [("axis", 2)]


def test_qoperator_reads_the_folded_relus_output_and_the_moved_tensors_own_float_values(small):
    """The QLinearConv whose output range clamps as the folded Relu did:
    the matching pairs its output with the Relu's, which quantised with
    zero point 0 gives the same integers as the Conv's output (the
    independent computation above takes the Conv's, by name); MaxPool's and
    Reshape's outputs are read from their own float values."""
    rewired = local.local_model(Model(small["float"]), Model(small["qoperator"]))
    assert rewired.rewired == {"c1_quantized": "r1", "c2_quantized": "c2", "s2_quantized": "s2", "a_quantized": "a",
                               "p_quantized": "p", "f_quantized": "f"}
    assert rewired.sources["r1"].name == "c1_quantized" and "c1" not in rewired.sources


def test_tensors_without_a_counterpart_keep_their_quantised_value_unless_mapped(small, tmp_path):
    """A quantiser whose tensor the float model does not name leaves its
    readers on the quantised computation (`unfed`); a mapping that names
    the pair feeds it, giving the local values of the original names."""
    model = onnx.load(small["qdq"])
    renames = {"s2": "sigmoid_out", "s2_QuantizeLinear_Output": "sigmoid_out_q"}
    for node in model.graph.node:
        node.input[:] = [renames.get(name, name) for name in node.input]
        node.output[:] = [renames.get(name, name) for name in node.output]
    renamed = str(tmp_path / "renamed.onnx")
    onnx.save(model, renamed)
    float_model = Model(small["float"])
    alone = local.local_model(float_model, Model(renamed))
    assert alone.unfed == ["sigmoid_out_q"] and "sigmoid_out_q" not in alone.rewired
    assert any(node.op_type == "DequantizeLinear" and node.input[0] == "sigmoid_out_q"
               for node in alone.proto.graph.node)
    mapped = local.local_model(float_model, Model(renamed), mapping={"s2": "sigmoid_out"})
    assert mapped.unfed == [] and mapped.rewired["sigmoid_out_q"] == "s2"
    original = local.local_model(float_model, Model(small["qdq"]))
    sample = small["samples"][0]
    floats = float_values(float_model.proto, sample)
    values = [run_all(rewired.proto, rewired.feed(sample, floats), False,
                      [source.name for source in rewired.sources.values()]) for rewired in (mapped, original)]
    for name, source in original.sources.items():
        assert np.array_equal(values[0][mapped.sources[name].name], values[1][source.name]), name


def test_added_names_never_clash_with_the_models(small, tmp_path):
    """A model that already has the names the rewiring would choose (and
    nodes of those names) gets others; the values stay right."""
    model = onnx.load(small["qdq"])
    taken = ["r1__calvora_float", "r1_QuantizeLinear_Output__calvora_local",
             "r1_QuantizeLinear_Output__calvora_local_2"]
    model.graph.node.extend([helper.make_node("Identity", ["x"], [name], name=name) for name in taken])
    model.graph.output.extend([helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch", 3, 8, 8])
                                for name in taken])
    crowded = str(tmp_path / "crowded.onnx")
    onnx.save(model, crowded)
    float_model, quant = Model(small["float"]), Model(crowded)
    rewired = local.local_model(float_model, quant)
    onnx.checker.check_model(rewired.proto)
    graph = rewired.proto.graph
    outputs = [output for node in graph.node for output in node.output]
    names = [node.name for node in graph.node if node.name]
    inputs = [value.name for value in graph.input]
    assert len(outputs) == len(set(outputs)) and len(names) == len(set(names)) and len(inputs) == len(set(inputs))
    assert not set(inputs) & set(outputs)
    assert next(feed.input for feed in rewired.feeds if feed.tensor == "r1") not in taken
    assert differences(float_model.proto, quant.proto, rewired, small["samples"][:1], False) == []


def test_what_only_a_branch_reads_stays(small, tmp_path):
    """The rewired graph drops the nodes that nothing needs, but not one
    whose output only an If's branch reads."""
    model = onnx.load(small["qdq"])
    branch = helper.make_graph([helper.make_node("Identity", ["negated"], ["taken"])], "branch", [],
                               [helper.make_tensor_value_info("taken", TensorProto.FLOAT, None)])
    model.graph.initializer.append(numpy_helper.from_array(np.array(True), "condition"))
    model.graph.node.extend([helper.make_node("Neg", ["x"], ["negated"]),
                             helper.make_node("If", ["condition"], ["chosen"], then_branch=branch, else_branch=branch)])
    model.graph.output.append(helper.make_tensor_value_info("chosen", TensorProto.FLOAT, None))
    branched = str(tmp_path / "branched.onnx")
    onnx.save(model, branched)
    float_model = Model(small["float"])
    rewired = local.local_model(float_model, Model(branched))
    sample = small["samples"][0]
    values = run_all(rewired.proto, rewired.feed(sample, float_values(float_model.proto, sample)), True)
    assert np.array_equal(values["chosen"], -sample["x"])


def test_a_model_with_external_data_runs_rewired_from_its_folder(small, tmp_path):
    """The rewired graph refers to the quantised model's data files as
    the model does: a session of it made the way the comparison makes
    them (the quantised Model's folder linked) gives the same local values."""
    from calvora.onnx import sessions
    model = onnx.load(small["qdq"])
    external = tmp_path / "external"
    external.mkdir()
    # The weights outside; the Reshape's shape inside, where ONNX Runtime reads it as it loads the model.
    onnx.save(model, str(external / "model.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
              location="weights.bin", size_threshold=64)
    float_model, quant = Model(small["float"]), Model(str(external / "model.onnx"))
    assert quant.has_external_data
    rewired = local.local_model(float_model, quant)
    names = [source.name for source in rewired.sources.values()]
    sample = small["samples"][0]
    feed = rewired.feed(sample, float_values(float_model.proto, sample))
    run = sessions.new_session(quant, exposed(rewired.proto, names), sessions.session_options(True))
    got = dict(zip([output.name for output in run.get_outputs()], run.run(None, feed)))
    expected = run_all(local.local_model(float_model, Model(small["qdq"])).proto, feed, True, names)
    assert all(np.array_equal(got[name], expected[name]) for name in names)


# ---- the rewired model in parts ------------------------------------------------------------------

def part_differences(rewired, quant, samples, floats, optimize, count=3):
    """The rewired model cut into parts (as the local run runs it): what the
    parts compute twice (other than constants), the names in no part or in
    two, and the values by which a part run alone differs from the whole
    rewired graph run at once."""
    model = quant.rewritten(rewired.proto)
    names = list(dict.fromkeys(source.name for source in rewired.sources.values()))
    parts = model.parts(names, count, lambda name: 1)
    computed = collections.Counter(output for proto, _ in parts for node in proto.graph.node for output in node.output)
    twice = sorted(name for name, times in computed.items() if times > 1 and name not in model.constants())
    given = collections.Counter(name for _, part_names in parts for name in part_names)
    unplaced = sorted(name for name in names if given[name] != 1)
    found = []
    for sample, values in zip(samples, floats):
        feed = rewired.feed(sample, values)
        whole = run_all(rewired.proto, feed, optimize, names)
        for proto, part_names in parts:
            inputs = [value.name for value in proto.graph.input]
            alone = run_all(proto, {name: feed[name] for name in inputs}, optimize, part_names)
            found += [name for name in part_names + [value.name for value in proto.graph.output]
                      if not np.array_equal(alone[name], whole[name], equal_nan=True)]
    return len(parts), twice, unplaced, found


@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("kind", SMALL)
def test_the_small_rewired_models_parts_give_its_values_and_compute_nothing_twice(small, kind, optimize):
    float_model, quant = Model(small["float"]), Model(small[kind])
    rewired = local.local_model(float_model, quant)
    floats = [float_values(float_model.proto, sample) for sample in small["samples"]]
    count, twice, unplaced, found = part_differences(rewired, quant, small["samples"], floats, optimize)
    assert count > 1 and (twice, unplaced, found) == ([], [], [])


def branches_model():
    """Two branches of x that read one constant, DequantizeLinear(c): a =
    x + c (a name), y = x * c - c (the graph output), and n = -x, which
    nothing wanted reads."""
    nodes = [helper.make_node("DequantizeLinear", ["c", "s", "z"], ["cf"]),
             helper.make_node("Add", ["x", "cf"], ["a"]),
             helper.make_node("Mul", ["x", "cf"], ["m"]), helper.make_node("Sub", ["m", "cf"], ["y"]),
             helper.make_node("Neg", ["x"], ["n"])]
    graph = helper.make_graph(
        nodes, "branches", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])],
        [numpy_helper.from_array(np.array([1, 2, 3, 4], np.uint8), "c"),
         numpy_helper.from_array(np.array(0.5, np.float32), "s"), numpy_helper.from_array(np.array(1, np.uint8), "z")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def test_parts_compute_their_shared_constants_each_and_leave_out_what_nothing_wanted_reads():
    model = Model(branches_model())
    parts = model.parts(["a", "m"], 3, lambda name: 1)
    assert sorted(names for _, names in parts) == [["a"], ["m"]]
    by_names = {tuple(names): proto for proto, names in parts}
    first, second = by_names[("a",)], by_names[("m",)]
    assert [node.op_type for node in first.graph.node] == ["DequantizeLinear", "Add"]
    assert [node.op_type for node in second.graph.node] == ["DequantizeLinear", "Mul", "Sub"]
    # A part's outputs are the model's own that it computes, else its names.
    assert [value.name for value in first.graph.output] == ["a"]
    assert [value.name for value in second.graph.output] == ["y"]
    x = np.array([1, -2, 3, -4], np.float32)
    whole = run_all(model.proto, {"x": x}, True, ["a", "m"])
    for proto, names in parts:
        alone = run_all(proto, {"x": x}, True, names)
        assert all(np.array_equal(alone[name], whole[name]) for name in names + [v.name for v in proto.graph.output])


def two_inputs_model():
    """a = x + c and y = w * c: one part reads only x, the other only w."""
    nodes = [helper.make_node("Add", ["x", "c"], ["a"]), helper.make_node("Mul", ["w", "c"], ["y"])]
    graph = helper.make_graph(
        nodes, "two", [helper.make_tensor_value_info(name, TensorProto.FLOAT, [4]) for name in ("x", "w")],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])],
        [numpy_helper.from_array(np.array([1, 2, 3, 4], np.float32), "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


@pytest.mark.parametrize("wrong", ["x", "w"])
def test_a_part_that_fails_on_a_sample_fails_the_capture_of_all_parts_which_runs_on(wrong):
    model = Model(two_inputs_model())
    good = {"x": np.arange(4, dtype=np.float32), "w": np.ones(4, np.float32)}

    def fed(sample, values):
        return dict(values)

    parts = [runs.FedCapture(model.rewritten(proto), names, True, good, 0, fed, ["x", "w"], ["x", "w"])
             for proto, names in model.parts(["a", "y"], 3, lambda name: 1)]
    capture = runs.PartedCapture(parts)
    assert capture.runs == 2 and sorted(capture.take_first()) == ["a", "y"]
    with pytest.raises(SampleError, match=f"input {wrong} has shape"):
        capture.run({}, 1, None, dict(good, **{wrong: np.zeros(5, np.float32)}))
    values = capture.run({}, 2, None, good)
    assert values["a"].tolist() == [1, 3, 5, 7] and values["y"].tolist() == [1, 2, 3, 4]


def if_model():
    """The branches model with an If whose branch reads x without naming it."""
    model = branches_model()
    branch = helper.make_graph([helper.make_node("Identity", ["x"], ["taken"])], "branch", [],
                               [helper.make_tensor_value_info("taken", TensorProto.FLOAT, [4])])
    model.graph.initializer.append(numpy_helper.from_array(np.array(True), "yes"))
    model.graph.node.append(helper.make_node("If", ["yes"], ["chosen"], then_branch=branch, else_branch=branch))
    return model


@pytest.mark.parametrize("build, count", [(branches_model, 1), (if_model, 3)], ids=["one asked", "a subgraph"])
def test_a_graph_stays_whole_when_one_part_is_asked_for_or_a_subgraph_may_read_anything(build, count):
    model = Model(build())
    [(proto, names)] = model.parts(["a", "m"], count, lambda name: 1)
    assert proto is model.proto and names == ["a", "m"]


# ---- dynamically quantised models -------------------------------------------------------------

def quantised_dynamically(float_path, out, **options):
    from onnxruntime.quantization import quantize_dynamic
    quantize_dynamic(float_path, out, **options)
    return out


# The nodes that quantise their first input as they run (the LSTM's inside it).
DYNAMIC_QUANTISERS = ("DynamicQuantizeLinear", "DynamicQuantizeLSTM")


def float_fed(quant_proto, float_names):
    """The tests' own rewiring of a dynamically quantised model: each
    dynamic quantiser that reads a tensor the float model computes reads a
    graph input `float:NAME` instead. The model, and {input: float tensor}."""
    copy = onnx.ModelProto()
    copy.CopyFrom(quant_proto)
    feeds = {}
    for node in copy.graph.node:
        if node.op_type in DYNAMIC_QUANTISERS and node.input[0] in float_names:
            feeds["float:" + node.input[0]] = node.input[0]
            node.input[0] = "float:" + node.input[0]
    copy.graph.input.extend(helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in feeds)
    return copy, feeds


def float_fed_runs(float_proto, quant_proto, samples, optimize, names):
    """For each sample, (every float value, the sample's inputs included;
    the values of `names` in the tests' own rewiring of the dynamically
    quantised model, run optimised or not, the sample's inputs included)."""
    computed = {output for node in float_proto.graph.node for output in node.output}
    model, feeds = float_fed(quant_proto, computed)
    runs = []
    for sample in samples:
        floats = dict(sample, **float_values(float_proto, sample))
        fed = dict(sample, **{name: floats[tensor] for name, tensor in feeds.items()})
        runs.append((floats, dict(sample, **run_all(model, fed, optimize, [n for n in names if n not in sample]))))
    return runs


def dynamic_differences(float_proto, quant_proto, rewired, samples, optimize):
    """The local values that differ from those of the tests' own rewiring,
    run the same way: [(tensor, differing elements)]."""
    targets = list(dict.fromkeys(source.name for source in rewired.sources.values()))
    found = []
    for sample, (floats, expected) in zip(samples, float_fed_runs(float_proto, quant_proto, samples, optimize,
                                                                   targets)):
        got = run_all(rewired.proto, rewired.feed(sample, floats), optimize, targets)
        found += [(name, int(np.count_nonzero(got[name] != expected[name]))) for name in targets
                  if not np.array_equal(got[name], expected[name])]
    return found


def dynamic_quantisers(quant_proto):
    """{what it quantises: float input} of the dynamic quantisers that read
    what a node computes (not a graph input): a DynamicQuantizeLinear's
    integer output, the float input of the quantiser inside an LSTM."""
    inputs = {value.name for value in quant_proto.graph.input}
    return {node.output[0] if node.op_type == "DynamicQuantizeLinear" else node.input[0]: node.input[0]
            for node in quant_proto.graph.node if node.op_type in DYNAMIC_QUANTISERS and node.input[0] not in inputs}


def lstm_float_model():
    """MatMul, Relu, an LSTM over a sequence of 5, then a MatMul of its last
    hidden state: quantize_dynamic makes the LSTM a DynamicQuantizeLSTM."""
    rng = np.random.default_rng(3)

    def weight(name, shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.3).astype(np.float32), name)

    nodes = [helper.make_node("MatMul", ["x", "w1"], ["m"]), helper.make_node("Relu", ["m"], ["r"]),
             helper.make_node("LSTM", ["r", "w", "recurrence"], ["sequence", "last"], hidden_size=16),
             helper.make_node("Squeeze", ["last"], ["h"]), helper.make_node("MatMul", ["h", "w2"], ["y"])]
    graph = helper.make_graph(nodes, "lstm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [5, 1, 8])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [weight("w1", (8, 8)), weight("w", (1, 64, 8)), weight("recurrence", (1, 64, 16)),
                               weight("w2", (16, 4))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
    model.ir_version = 8
    return model


@pytest.fixture(scope="module")
def small_dynamic(small):
    """{kind: (float model, dynamically quantised model, samples)}."""
    root = small["root"]
    lstm = str(root / "lstm.onnx")
    onnx.save(lstm_float_model(), lstm)
    rng = np.random.default_rng(4)
    # ConvInteger runs on ONNX Runtime's CPU with uint8 weights only.
    return {"conv": (small["float"], quantised_dynamically(small["float"], str(root / "dynamic.onnx"),
                                                           weight_type=QuantType.QUInt8), small["samples"]),
            "lstm": (lstm, quantised_dynamically(lstm, str(root / "lstm_dynamic.onnx"), weight_type=QuantType.QInt8),
                     [{"x": rng.standard_normal((5, 1, 8)).astype(np.float32)} for _ in range(2)])}


@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("kind", ["conv", "lstm"])
def test_dynamic_quantisers_read_the_float_values(small_dynamic, kind, optimize):
    """quantize_dynamic's DynamicQuantizeLinear (and the quantiser inside
    its DynamicQuantizeLSTM) finds its scale from what it reads: fed the
    float value, it rounds that, and every tensor after it is its local
    value."""
    float_path, quant_path, samples = small_dynamic[kind]
    float_model, quant = Model(float_path), Model(quant_path)
    rewired = local.local_model(float_model, quant)
    onnx.checker.check_model(rewired.proto)
    quantisers = dynamic_quantisers(quant.proto)
    assert quantisers and rewired.rewired == quantisers and rewired.unfed == []
    assert {feed.tensor for feed in rewired.feeds} == set(quantisers.values())
    assert dynamic_differences(float_model.proto, quant.proto, rewired, samples, optimize) == []


def test_dynamic_local_values_differ_from_the_accumulated_ones_after_the_first_quantiser(small, small_dynamic):
    float_model, quant = Model(small["float"]), Model(small_dynamic["conv"][1])
    rewired = local.local_model(float_model, quant)
    sample = small["samples"][0]
    floats = float_values(float_model.proto, sample)
    names = [source.name for source in rewired.sources.values()]
    locals_ = run_all(rewired.proto, rewired.feed(sample, floats), False, names)
    accumulated = run_all(quant.proto, sample, False, names)
    # c1 reads the sample's own quantiser: the same; the MatMul's output reads
    # quantisers of values that carry the error from before them.
    assert np.array_equal(locals_["c1"], accumulated["c1"])
    assert not np.array_equal(locals_["y"], accumulated["y"])


# ---- the real models -------------------------------------------------------------------------

REAL = [(model, kind) for model in real_models.NAMES for kind in ("qdq", "qoperator")]


def real_pair(model, kind):
    paths = real_models.corpus().models[model]
    float_model, quant = Model(paths.float), Model(getattr(paths, kind))
    # ONNX Runtime's QOperator Split names its outputs `Xquantized`: paired
    # here as a user's mapping pairs them, so that they get rows.
    mapping = {name[:-len("quantized")]: name for name, _ in quant.tensors()
               if name.endswith("quantized") and not name.endswith("_quantized")}
    samples = [dict(np.load(path)) for path in paths.sample_files(2)]
    return float_model, quant, mapping, samples


@pytest.mark.real_models
@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("model, kind", REAL)
def test_real_models_give_the_independent_local_values(model, kind, optimize):
    float_model, quant, mapping, samples = real_pair(model, kind)
    rewired = local.local_model(float_model, quant, mapping=mapping)
    matched, _ = matching.match(float_model, quant, mapping)
    integers = [name for name, _ in quant.tensors() if matching.output_quantisation(quant, name) is not None]
    assert rewired.unfed == [] and set(rewired.sources) == set(matched)
    # Every integer activation has its local value, moved ones (Split, Reshape, MaxPool, Resize) included.
    assert {source.name for source in rewired.sources.values()} >= set(integers)
    assert differences(float_model.proto, quant.proto, rewired, samples, optimize) == []


@pytest.mark.real_models
@pytest.mark.parametrize("model, kind, optimize", [case + (optimize,) for case in REAL for optimize in (False, True)])
def test_real_rewired_models_parts_give_their_values_and_compute_nothing_twice(model, kind, optimize):
    float_model, quant, mapping, [sample, _] = real_pair(model, kind)
    rewired = local.local_model(float_model, quant, mapping=mapping)
    floats = [float_values(float_model.proto, sample)]
    assert part_differences(rewired, quant, [sample], floats, optimize) == (3, [], [], [])


@pytest.mark.real_models
@pytest.mark.parametrize("model, kind", REAL)
def test_real_models_keep_their_fused_kernels_and_their_outputs(model, kind, tmp_path):
    """Optimised, the rewired model with its local values exposed has every
    integer kernel of the quantised model (the same count of each); its
    kernels are those of the quantised model with every integer activation
    exposed (which turns NHWC max and average pools back to NCHW), and no
    float Conv or MatMul appears. Its graph outputs are bit for bit those of
    a plain session of the rewired model."""
    float_model, quant, mapping, samples = real_pair(model, kind)
    rewired = local.local_model(float_model, quant, mapping=mapping)
    names = [source.name for source in rewired.sources.values()]
    exposing = exposed(rewired.proto, names)
    found = kernels(optimised_graph(exposing, tmp_path))
    plain = kernels(optimised_graph(quant.proto, tmp_path))
    integers = [name for name, _ in quant.tensors() if matching.output_quantisation(quant, name) is not None]
    deployed = kernels(optimised_graph(exposed(quant.proto, integers), tmp_path))

    def integer_kernels(counts, layout=True):
        totals = collections.Counter()
        for (op, domain, channels_last), count in counts.items():
            if op.startswith("QLinear") or op == "QGemm":
                totals[(op, domain, channels_last if layout else None)] += count
        return totals

    assert integer_kernels(found, False) == integer_kernels(plain, False) and integer_kernels(found)
    assert integer_kernels(found) == integer_kernels(deployed)
    for op in ("Conv", "MatMul", "Gemm", "Sigmoid", "Softmax"):
        assert sum(count for key, count in found.items() if key[0] == op) == \
            sum(count for key, count in plain.items() if key[0] == op), op
    floats = float_values(float_model.proto, samples[0])
    feed = rewired.feed(samples[0], floats)
    outputs = [value.name for value in rewired.proto.graph.output]
    with_locals = run_all(rewired.proto, feed, True, names)
    alone = run_all(rewired.proto, feed, True)
    for name in outputs:
        assert alone[name].dtype == with_locals[name].dtype and np.array_equal(alone[name], with_locals[name]), name


# quantize_dynamic on the statically quantised corpus models' float forms,
# as users run it: every operator it quantises on YOLOv8n (uint8 weights,
# which ONNX Runtime's ConvInteger needs), and only the MatMuls of the
# recogniser's attention blocks (int8 weights), as transformers are
# quantised. The corpus quantises its CRNN dynamically itself (every
# operator, uint8 weights: its LSTM a DynamicQuantizeLSTM).
DYNAMIC = {"yolov8n": {"weight_type": QuantType.QUInt8},
           "ppocr-rec": {"weight_type": QuantType.QInt8, "op_types_to_quantize": ["MatMul"]}}
REAL_DYNAMIC = list(DYNAMIC) + list(real_models.DYNAMIC_NAMES)
# The DynamicQuantizeLSTMs of each model, every one of which must read the float value of its input sequence.
LSTMS = {"ddddocr-crnn": 1}


@pytest.fixture(scope="module")
def real_dynamic(tmp_path_factory):
    """{model: its dynamically quantised form}."""
    root = tmp_path_factory.mktemp("dynamic")
    corpus = real_models.corpus()
    paths = {model: corpus.models[model].dynamic for model in real_models.DYNAMIC_NAMES}
    for model, options in DYNAMIC.items():
        paths[model] = quantised_dynamically(corpus.models[model].float, str(root / f"{model}.onnx"), **options)
    return paths


@pytest.mark.real_models
@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("model", REAL_DYNAMIC)
def test_real_dynamically_quantised_models_give_the_independent_local_values(real_dynamic, model, optimize):
    paths = real_models.corpus().models[model]
    float_model, quant = Model(paths.float), Model(real_dynamic[model])
    rewired = local.local_model(float_model, quant)
    quantisers = dynamic_quantisers(quant.proto)
    assert quantisers and rewired.rewired == quantisers and rewired.unfed == []
    fed = {feed.input for feed in rewired.feeds}
    lstms = [node for node in rewired.proto.graph.node if node.op_type == "DynamicQuantizeLSTM"]
    assert [node.input[0] in fed for node in lstms] == [True] * LSTMS.get(model, 0)
    samples = [dict(np.load(path)) for path in paths.sample_files(2)]
    assert dynamic_differences(float_model.proto, quant.proto, rewired, samples, optimize) == []
