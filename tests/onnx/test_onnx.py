"""Comparing ONNX models: small models built here with onnx.helper,
quantised with ONNX Runtime's quantize_static (QDQ with per-tensor and
per-channel weights, int8 and uint8 activations; QOperator), checked
against records that the tests compute from tensors they capture with
their own ONNX Runtime sessions."""

import json
import os
import sys

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static  # noqa: E402

from calvora import snr_lib  # noqa: E402
from calvora import onnx as models  # noqa: E402
from calvora.report import RECORD_FIELDS  # noqa: E402
from conftest import anonymous_peak_kib, run_cli, run_python, same_bits  # noqa: E402

FIELDS = list(RECORD_FIELDS)
SHAPE = (1, 3, 12, 12)


def float_model(rng, hidden=(1, 8, 12, 12)):
    def weight(name, shape, scale=0.3):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    channels = hidden[1]
    flat = channels * hidden[2] * hidden[3] // 4
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1]),
        helper.make_node("Sigmoid", ["c2"], ["s2"]),
        helper.make_node("MaxPool", ["s2"], ["p2"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Flatten", ["p2"], ["f"]),
        helper.make_node("MatMul", ["f", "w3"], ["m"]),
        helper.make_node("Add", ["m", "b3"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes, "tiny", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(SHAPE))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])],
        [weight("w1", (channels, 3, 3, 3)), weight("b1", (channels,), 0.1), weight("w2", (channels, channels, 3, 3)),
         weight("b2", (channels,), 0.1), weight("w3", (flat, 10), 0.1), weight("b3", (10,), 0.1)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


class Calibration(CalibrationDataReader):
    def __init__(self, seed):
        rng = np.random.default_rng(seed)
        self.samples = iter([{"x": rng.standard_normal(SHAPE).astype(np.float32)} for _ in range(6)])

    def get_next(self):
        return next(self.samples, None)


QUANTISATIONS = {
    "qdq per tensor uint8": dict(quant_format=QuantFormat.QDQ, per_channel=False, activation_type=QuantType.QUInt8),
    "qdq per channel int8": dict(quant_format=QuantFormat.QDQ, per_channel=True, activation_type=QuantType.QInt8),
    "qoperator": dict(quant_format=QuantFormat.QOperator, per_channel=False, activation_type=QuantType.QUInt8),
}


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    onnx.save(float_model(np.random.default_rng(0)), str(root / "float.onnx"))
    paths = {"float": str(root / "float.onnx")}
    for name, options in QUANTISATIONS.items():
        path = str(root / (name.replace(" ", "_") + ".onnx"))
        quantize_static(paths["float"], path, Calibration(1), weight_type=QuantType.QInt8, **options)
        paths[name] = path
    rng = np.random.default_rng(2)
    paths["samples"] = [{"x": rng.standard_normal(SHAPE).astype(np.float32)} for _ in range(3)]
    for i, sample in enumerate(paths["samples"]):
        np.savez(root / f"sample{i}.npz", **sample)
    paths["root"] = root
    return paths


# ---- the tests' own capture ---------------------------------------------------------------

def own_capture(path, names, samples, optimize=False):
    """Values of `names` per sample, from a session the test builds itself
    (its graph outputs checked against a plain session's when optimised)."""
    model = onnx.load(path)
    outputs = [value.name for value in model.graph.output]
    for name in names:
        if name not in outputs:
            model.graph.output.append(onnx.ValueInfoProto(name=name))
    options = ort.SessionOptions()
    if not optimize:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
    if optimize:
        plain = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        for sample in samples:
            assert all(np.array_equal(a, b) for a, b in zip(plain.run(outputs, sample), session.run(outputs, sample)))
    return [dict(zip(names, session.run(names, sample))) for sample in samples]


# Where a node's output scale and zero point are among its inputs.
OUTPUT_QUANTISATION = {"QuantizeLinear": (1, 2), "QLinearSigmoid": (3, 4), "QLinearConcat": (0, 1)}


def dequantize(model, name, values):
    """As the model's DequantizeLinear (or QOperator node) reads `name`."""
    node = next(n for n in model.graph.node if name in n.output)
    init = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    scale_at, zero_at = OUTPUT_QUANTISATION.get(node.op_type, (6, 7))
    if node.op_type in ("MaxPool", "Reshape", "Flatten", "Split"):
        return dequantize(model, node.input[0], values)
    scale, zero = init[node.input[scale_at]], init[node.input[zero_at]]
    return ((values.astype(np.int64) - zero).astype(np.float32) * scale).astype(np.float32)


def expected_record(reference, output):
    r = np.concatenate([np.asarray(a, np.float32).reshape(-1) for a in reference])
    o = np.concatenate([np.asarray(a, np.float32).reshape(-1) for a in output])
    return snr_lib.cal_snr_parameters(r, np.subtract(o, r, dtype=np.float32), {}, "s", "e")


def record_of(row):
    return tuple(row[field] for field in FIELDS)


# ---- capture changes nothing ------------------------------------------------------------------

@pytest.mark.parametrize("name", ["float"] + list(QUANTISATIONS))
def test_a_capture_run_gives_the_outputs_of_a_plain_session_bit_for_bit(built, name):
    from calvora.onnx import Model, sessions
    model = Model(built[name])
    kept = sessions.surviving_tensors(model)
    names = [tensor for tensor, _ in model.tensors() if tensor in kept]
    session, exposed = sessions.faithful_capture_session(model, names, True, built["samples"][0])
    plain = ort.InferenceSession(built[name], providers=["CPUExecutionProvider"])
    for sample in built["samples"]:
        expected = plain.run(None, sample)
        got = session.run(None, sample)[:len(expected)]
        assert all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(got, expected))
    assert len(exposed) > len(model.outputs)  # something was exposed


# ---- rows against the tests' own records ---------------------------------------------------------

QDQ = ["qdq per tensor uint8", "qdq per channel int8"]


@pytest.mark.parametrize("name", QDQ)
def test_qdq_rows_equal_records_of_tensors_captured_here(built, name):
    quant = onnx.load(built[name])
    rows = models.compare_rows(built["float"], built[name], built["samples"], optimize=False)
    assert [row["tensor"] for row in rows][:2] == ["x", "r1"]  # graph order, the input first
    float_values = own_capture(built["float"], [row["tensor"] for row in rows], built["samples"])
    quant_names = {row["tensor"]: row["tensor"] + "_QuantizeLinear_Output" for row in rows}
    dequantized_names = {row["tensor"]: row["tensor"] + "_DequantizeLinear_Output" for row in rows}
    quant_values = own_capture(built[name], list(quant_names.values()) + [n for n in dequantized_names.values()
                               if any(n in node.output for node in quant.graph.node)], built["samples"])
    for row in rows:
        ours = [dequantize(quant, quant_names[row["tensor"]], v[quant_names[row["tensor"]]]) for v in quant_values]
        if dequantized_names[row["tensor"]] in quant_values[0]:
            # What the consumers read: the DequantizeLinear's own output.
            assert all(np.array_equal(a, v[dequantized_names[row["tensor"]]]) for a, v in zip(ours, quant_values))
        expected = expected_record([v[row["tensor"]] for v in float_values], ours)
        assert same_bits(record_of(row), expected), row["tensor"]
        assert row["snr_var"] == snr_lib.cal_snr(row["sig_variance"], row["err_variance"])


def quantised_name(quant, float_model, tensor):
    """The quantised model's tensor that holds `tensor`'s value, by ONNX
    Runtime's quantisers' naming: T_QuantizeLinear_Output (QDQ), T_quantized
    or, for a Split's outputs, Tquantized (QOperator), the quantised output
    of the node before a Relu that its quantiser folded, or T itself."""
    produced = {out for node in quant.graph.node for out in node.output}
    for candidate in (tensor + "_QuantizeLinear_Output", tensor + "_quantized", tensor + "quantized"):
        if candidate in produced:
            return candidate
    producer = next((node for node in float_model.graph.node if tensor in node.output), None)
    if producer is not None and producer.op_type == "Relu" and producer.input[0] + "_quantized" in produced:
        return producer.input[0] + "_quantized"
    return tensor


@pytest.mark.parametrize("name", list(QUANTISATIONS))
def test_by_default_every_quantised_activation_is_compared_as_it_deploys(built, name):
    """The quantised model under a plain session's optimisations, its
    quantised activations exposed, against the float model run without
    optimisations: the same tensors as --no-optimize, each row the record
    of values captured here."""
    notes = []
    rows = models.compare_rows(built["float"], built[name], built["samples"], note=notes.append)
    simulated = models.compare_rows(built["float"], built[name], built["samples"], optimize=False)
    assert [row["tensor"] for row in rows] == [row["tensor"] for row in simulated]
    assert not any("fused away" in note or "would change" in note for note in notes), notes
    quant, float_proto = onnx.load(built[name]), onnx.load(built["float"])
    sources = {row["tensor"]: quantised_name(quant, float_proto, row["tensor"]) for row in rows}
    assert sum(source != tensor for tensor, source in sources.items()) >= len(rows) - 1  # the integers, not floats
    deployed = own_capture(built[name], sorted(set(sources.values())), built["samples"], optimize=True)
    float_values = own_capture(built["float"], list(sources), built["samples"])
    for row in rows:
        source = sources[row["tensor"]]
        ours = [dequantize(quant, source, v[source]) if v[source].dtype.kind in "iu" else v[source] for v in deployed]
        assert same_bits(record_of(row), expected_record([v[row["tensor"]] for v in float_values], ours)), row["tensor"]


def test_qoperator_rows_read_the_quantised_outputs_and_a_folded_relu(built):
    quant = onnx.load(built["qoperator"])
    rows = models.compare_rows(built["float"], built["qoperator"], built["samples"], optimize=False)
    by_tensor = {row["tensor"]: row for row in rows}
    assert "r1" in by_tensor and "c1" not in by_tensor  # QLinearConv's output holds the Relu's value
    producer = {out: node for node in quant.graph.node for out in node.output}
    sources = {"r1": "c1_quantized", "x": "x_quantized"}
    quant_values = own_capture(built["qoperator"], list(sources.values()), built["samples"])
    float_values = own_capture(built["float"], list(sources), built["samples"])
    for tensor, source in sources.items():
        assert producer[source].op_type in ("QLinearConv", "QuantizeLinear")
        ours = [dequantize(quant, source, v[source]) for v in quant_values]
        assert same_bits(record_of(by_tensor[tensor]), expected_record([v[tensor] for v in float_values], ours))


def test_one_qdq_model_gives_the_noise_of_each_pair_alone(built):
    name = "qdq per tensor uint8"
    quant = onnx.load(built[name])
    rows = models.quantisation_noise_rows(built[name], built["samples"])
    pairs = [(n.input[0], n.output[0]) for n in quant.graph.node if n.op_type == "QuantizeLinear"]
    assert [row["tensor"] for row in rows] == [t for t, _ in pairs]
    values = own_capture(built[name], [n for pair in pairs for n in pair], built["samples"])
    for row, (tensor, quantised) in zip(rows, pairs):
        ours = [dequantize(quant, quantised, v[quantised]) for v in values]
        assert same_bits(record_of(row), expected_record([v[tensor] for v in values], ours))


@pytest.mark.parametrize("name, per_axis", [("qdq per tensor uint8", False), ("qdq per channel int8", True),
                                            ("qoperator", False)])
def test_weights_against_their_stored_quantised_values(built, name, per_axis):
    quant = onnx.load(built[name])
    init = {t.name: numpy_helper.to_array(t) for t in quant.graph.initializer}
    floats = {t.name: numpy_helper.to_array(t) for t in onnx.load(built["float"]).graph.initializer}
    rows = models.weight_rows(built["float"], built[name])
    assert {"w1", "w2", "w3"} <= {row["tensor"] for row in rows}
    w1 = next(row for row in rows if row["tensor"] == "w1")
    assert w1["op"] == "Conv"
    scale, zero = init["w1_scale"], init["w1_zero_point"]
    shape = (-1, 1, 1, 1) if per_axis else ()
    stored = ((init["w1_quantized"].astype(np.int64) - zero.reshape(shape)).astype(np.float32)
              * scale.reshape(shape)).astype(np.float32)
    assert same_bits(record_of(w1), expected_record([floats["w1"]], [stored]))
    channel_rows = [row for row in models.weight_rows(built["float"], built[name], axis=0) if row["tensor"] == "w1"]
    if per_axis:
        assert [row["channel"] for row in channel_rows] == list(range(8))
        assert same_bits(record_of(channel_rows[3]), expected_record([floats["w1"][3]], [stored[3]]))
    else:
        assert len(channel_rows) == 1 and "channel" not in channel_rows[0]


@pytest.mark.parametrize("mode", ["one model", "weights"])
def test_sort_snr_orders_every_mode_worst_first(built, capsys, mode):
    argv = ["onnx", built["qdq per tensor uint8"], "--random", "2"] if mode == "one model" else \
        ["onnx", built["float"], built["qdq per channel int8"], "--weights"]
    graph = json.loads(run_cli(capsys, *argv, "--format", "json")[1])
    status, out, err = run_cli(capsys, *argv, "--format", "json", "--sort", "snr")
    worst_first = json.loads(out)
    assert status == 0, err
    assert sorted(map(json.dumps, worst_first)) == sorted(map(json.dumps, graph))
    assert [row["snr_var"] for row in worst_first] == sorted(row["snr_var"] for row in graph)
    assert [row["tensor"] for row in worst_first] != [row["tensor"] for row in graph]


# ---- samples, streaming, per-sample rows, order ---------------------------------------------------

def test_stream_gives_the_same_bits_as_keeping_the_values(built):
    for options in ({}, {"axis": 1}, {"optimize": False, "axis": -1}):
        kept = models.compare_rows(built["float"], built["qdq per channel int8"], built["samples"], **options)
        streamed = models.compare_rows(built["float"], built["qdq per channel int8"], built["samples"], stream=True,
                                       **options)
        assert json.dumps(kept) == json.dumps(streamed)


def parting_pair(root):
    """Two models whose t and y agree in shape on samples of up to three
    rows and part on longer ones (the second cuts its input to three rows),
    and the samples: two rows, then five."""
    def model(nodes, inputs, initializers=()):
        graph = helper.make_graph(nodes, "parting", inputs,
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 4])], initializers)
        built = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        built.ir_version = 8
        return built

    x = [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 4])]
    tail = [helper.make_node("Relu", ["c"], ["t"]), helper.make_node("Sigmoid", ["t"], ["y"])]
    onnx.save(model([helper.make_node("Identity", ["x"], ["c"])] + tail, x), str(root / "whole.onnx"))
    bounds = [numpy_helper.from_array(np.int64([value]), name) for name, value in (("lo", 0), ("hi", 3), ("ax", 0))]
    onnx.save(model([helper.make_node("Slice", ["x", "lo", "hi", "ax"], ["c"])] + tail, x, bounds),
              str(root / "cut.onnx"))
    rng = np.random.default_rng(8)
    return str(root / "whole.onnx"), str(root / "cut.onnx"), \
        [{"x": rng.standard_normal((rows, 4)).astype(np.float32)} for rows in (2, 5)]


@pytest.mark.parametrize("case, options", [
    ("qdq", {}), ("qdq", {"axis": 1}), ("qdq", {"optimize": False, "axis": -1}),
    ("parting", {"optimize": False}), ("parting", {"optimize": False, "axis": 1})])
def test_stream_gives_the_same_per_sample_rows_as_keeping_the_values(built, tmp_path, case, options):
    """Tensor by tensor, and none for a tensor that a later sample gives an error."""
    pair = (built["float"], built["qdq per channel int8"], built["samples"]) if case == "qdq" else \
        parting_pair(tmp_path)
    kept = models.compare_rows(*pair, per_sample=True, **options)
    streamed = models.compare_rows(*pair, per_sample=True, stream=True, **options)
    assert any("sample" in row for row in kept)
    assert [json.dumps(row) for row in streamed] == [json.dumps(row) for row in kept]


def test_per_sample_rows_follow_the_aggregate_rows(built):
    rows = models.compare_rows(built["float"], built["qdq per tensor uint8"], built["samples"], per_sample=True,
                               optimize=False)
    aggregate = [row for row in rows if "sample" not in row]
    per_sample = rows[len(aggregate):]
    assert all("sample" in row for row in per_sample)
    assert len(per_sample) == 3 * len(aggregate)
    for index in range(3):
        alone = models.compare_rows(built["float"], built["qdq per tensor uint8"], [built["samples"][index]],
                                    optimize=False)
        mine = [row for row in per_sample if row["sample"] == index]
        assert [record_of(a) for a in alone] == [record_of(m) for m in mine]


def test_sort_snr_gives_worst_first(built):
    rows = models.compare_rows(built["float"], built["qdq per tensor uint8"], built["samples"], optimize=False,
                               sort="snr")
    values = [row["snr_var"] for row in rows]
    assert values == sorted(values)


def test_a_model_with_external_data_runs_by_path(built, tmp_path):
    model = onnx.load(built["qdq per channel int8"])
    onnx.save(model, str(tmp_path / "external.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
              location="external.data", size_threshold=0)
    stored = onnx.load(str(tmp_path / "external.onnx"), load_external_data=False)
    assert {t.name for t in stored.graph.initializer if t.data_location == TensorProto.EXTERNAL} >= {"w1_quantized", "w3_quantized"}
    for optimize in (True, False):
        inline = models.compare_rows(built["float"], built["qdq per channel int8"], built["samples"],
                                     optimize=optimize)
        external = models.compare_rows(built["float"], str(tmp_path / "external.onnx"), built["samples"],
                                       optimize=optimize)
        assert json.dumps(inline) == json.dumps(external)
    assert sorted(os.listdir(tmp_path)) == ["external.data", "external.onnx"]  # nothing left behind


def test_a_map_pairs_tensors_of_other_names(built, tmp_path):
    quant = onnx.load(built["qdq per tensor uint8"])
    renames = {"f": "flattened", "f_QuantizeLinear_Output": "flat_q"}
    for node in quant.graph.node:
        node.input[:] = [renames.get(n, n) for n in node.input]
        node.output[:] = [renames.get(n, n) for n in node.output]
    onnx.save(quant, str(tmp_path / "renamed.onnx"))
    plain = models.compare_rows(built["float"], str(tmp_path / "renamed.onnx"), built["samples"], optimize=False)
    mapped = models.compare_rows(built["float"], str(tmp_path / "renamed.onnx"), built["samples"], optimize=False,
                                 mapping={"f": "flattened"})
    original = {row["tensor"]: row for row in models.compare_rows(built["float"], built["qdq per tensor uint8"],
                                                                  built["samples"], optimize=False)}
    assert "f" in {row["tensor"] for row in mapped}
    assert same_bits(record_of(next(r for r in mapped if r["tensor"] == "f")), record_of(original["f"]))
    assert "f" not in {row["tensor"] for row in plain}


@pytest.mark.filterwarnings("ignore::calvora.common.ComparisonNote")
def test_compare_models_and_capture_from_python(built):
    pytest.importorskip("pandas")
    model = onnx.load(built["float"])
    frame = models.compare_models(model, built["qdq per tensor uint8"], built["samples"][0], axis=1)
    assert list(frame.columns)[:3] == ["tensor", "op", "channel"] and "snr_var" in frame.columns
    values = models.capture(built["float"], built["samples"], optimize=False)
    assert values["r1"].shape == (3, 8, 12, 12) and values["r1"].dtype == np.float32


# ---- the command line ---------------------------------------------------------------------------------



def test_the_command_line_prints_rows_in_graph_order_and_draws_them(built, capsys, tmp_path):
    root = built["root"]
    status, out, err = run_cli(capsys, "onnx", built["float"], built["qdq per channel int8"], "--inputs",
                               str(root / "sample0.npz"), "--inputs", str(root), "--format", "json",
                               "--no-optimize", "--plot", str(tmp_path / "depth.png"))
    assert status == 0, err
    rows = json.loads(out)
    direct = models.compare_rows(built["float"], built["qdq per channel int8"],
                                 [built["samples"][0]] + built["samples"], optimize=False)
    assert json.dumps(rows) == json.dumps(direct)
    assert (tmp_path / "depth.png").read_bytes()[:4] == b"\x89PNG"
    status, out, err = run_cli(capsys, "onnx", built["float"], built["qdq per tensor uint8"], "--random", "2",
                               "--seed", "5", "--format", "csv")
    assert status == 0 and out.splitlines()[0].startswith("tensor,op,snr")


@pytest.mark.parametrize("case, message", [
    ("missing model", "no such file"),
    ("not a model", "not an ONNX model"),
    ("sample lacks an input", "lacks input x, float32 (1, 3, 12, 12)"),
    ("wrong shape", "input x has shape (1, 3, 4, 4), expected float32 (1, 3, 12, 12)"),
    ("wrong dtype", "input x is float64 (1, 3, 12, 12), expected float32 (1, 3, 12, 12)"),
    ("no tensor in common", "the two models share no tensor"),
    ("refused", "ONNX Runtime refuses the model"),
    ("dynamic dimension", "batch is dynamic; give its size with --dim batch=SIZE"),
])
def test_bad_inputs_end_with_one_line_and_status_1(built, capsys, tmp_path, case, message):
    model, quant, samples = built["float"], built["qdq per tensor uint8"], ["--random", "1"]
    if case == "missing model":
        model = str(tmp_path / "absent.onnx")
    elif case == "not a model":
        (tmp_path / "garbage.onnx").write_bytes(b"\x00\x01 garbage")
        model = str(tmp_path / "garbage.onnx")
    elif case in ("sample lacks an input", "wrong shape", "wrong dtype"):
        value = {"sample lacks an input": {"y": np.zeros(3, np.float32)},
                 "wrong shape": {"x": np.zeros((1, 3, 4, 4), np.float32)},
                 "wrong dtype": {"x": np.zeros(SHAPE)}}[case]
        np.savez(tmp_path / "bad.npz", **value)
        samples = ["--inputs", str(tmp_path / "bad.npz")]
    elif case == "no tensor in common":
        other = float_model(np.random.default_rng(3))
        for value in list(other.graph.input) + list(other.graph.output):
            value.name = "other_" + value.name
        for node in other.graph.node:
            node.input[:] = ["other_" + n if n in ("x",) or n[0] in "cr" or n in ("f", "m", "s2", "p2") else n
                             for n in node.input]
            node.output[:] = ["other_" + n for n in node.output]
        onnx.save(other, str(tmp_path / "other.onnx"))
        quant = str(tmp_path / "other.onnx")
    elif case == "refused":
        broken = onnx.load(built["float"])
        broken.graph.node[1].op_type = "NoSuchOperator"
        onnx.save(broken, str(tmp_path / "broken.onnx"))
        quant = str(tmp_path / "broken.onnx")
    elif case == "dynamic dimension":
        dynamic = onnx.load(built["float"])
        dynamic.graph.input[0].type.tensor_type.shape.dim[0].dim_param = "batch"
        onnx.save(dynamic, str(tmp_path / "dynamic.onnx"))
        model = str(tmp_path / "dynamic.onnx")
    status, out, err = run_cli(capsys, "onnx", model, quant, *samples)
    assert status == 1 and out == ""
    assert err.count("\n") == 1 and message in err, err


def test_without_the_extra_the_command_says_what_to_install(built):
    process = run_python(f"""
        import sys
        sys.modules["onnxruntime"] = None
        from calvora import cli
        sys.exit(cli.main(["onnx", {built['float']!r}, {built['qdq per tensor uint8']!r}, "--random", "1"]))
    """, check=False)
    assert process.returncode == 1
    assert process.stderr.count("\n") == 1 and "pip install 'calvora[onnx]'" in process.stderr


@pytest.mark.parametrize("options", [[], ["--stream"], ["--no-optimize", "--axis", "1", "--per-sample"]])
def test_memory_stays_a_few_samples_whatever_the_number_of_samples(tmp_path, options):
    """A model whose tensors take 48 MiB per sample and model, on eight
    samples: kept in memory, both models' values of all samples would take
    768 MiB; every mode holds a few samples' values, and eight samples take
    no more than two."""
    rng = np.random.default_rng(6)
    big = helper.make_graph(
        [helper.make_node("Mul", ["x", "k"], ["y1"]), helper.make_node("Add", ["y1", "k"], ["y"])], "big",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 1024, 1024])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 1024, 1024])],
        [numpy_helper.from_array(np.float32([1.5]).reshape(1), "k")])
    model = helper.make_model(big, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(tmp_path / "big.onnx"))
    (tmp_path / "two").mkdir()
    (tmp_path / "eight").mkdir()
    for i in range(8):
        np.savez(tmp_path / "eight" / f"s{i}.npz", x=rng.standard_normal((1, 4, 1024, 1024)).astype(np.float32))
        if i < 2:
            os.link(tmp_path / "eight" / f"s{i}.npz", tmp_path / "two" / f"s{i}.npz")
    peaks = {}
    for count in ("two", "eight"):
        argv = [sys.executable, "-m", "calvora", "onnx", str(tmp_path / "big.onnx"), str(tmp_path / "big.onnx"),
                "--inputs", str(tmp_path / count)] + options
        peaks[count] = anonymous_peak_kib(argv)
    every_value_kib = 8 * 3 * 2 * 16 * 1024
    assert peaks["eight"] * 2.5 < every_value_kib, peaks
    assert peaks["eight"] < peaks["two"] + 48 * 1024, peaks  # not even half of one more sample's values
