"""Comparing ONNX models: small models built here with onnx.helper,
quantised with ONNX Runtime's quantize_static (QDQ with per-tensor and
per-channel weights, int8 and uint8 activations; QOperator), checked
against records that the tests compute from tensors they capture with
their own ONNX Runtime sessions."""

import json
import os
import signal
import subprocess
import sys
import time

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


@pytest.mark.parametrize("jobs", ["1", "4"])
def test_a_model_that_cannot_run_on_the_first_sample_is_one_line(capsys, tmp_path, jobs):
    # The plain run that the capture is checked against fails: on the
    # calling thread with --jobs 1, beside the capture session's build
    # otherwise.
    graph = helper.make_graph(
        [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Reshape", ["r", "shape"], ["y"])], "reshaped",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(np.array([2, 3], np.int64), "shape")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(tmp_path / "reshaped.onnx"))
    np.savez(tmp_path / "five.npz", x=np.ones((1, 5), np.float32))
    status, out, err = run_cli(capsys, "onnx", str(tmp_path / "reshaped.onnx"), str(tmp_path / "reshaped.onnx"),
                               "--inputs", str(tmp_path / "five.npz"), "--jobs", jobs)
    assert status == 1 and out == ""
    assert err.count("\n") == 1 and "error: ONNX Runtime cannot run the model on this sample (" in err, err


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


# ---- what cannot be exposed ------------------------------------------------------------------------

def saved_row_model(path, name, nodes, constants):
    """A model of `nodes` from x to y (both float32 4 x 1000) and
    `constants` ({name: array}), saved at `path`."""
    row = [4, 1000]
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("x", TensorProto.FLOAT, row)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, row)],
                              [numpy_helper.from_array(value, key) for key, value in constants.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


def gelu_model(path):
    """x * 0.5 * (1 + erf(x / sqrt 2)), which ONNX Runtime's optimisations
    fuse into one Gelu kernel of other bits: exposing any tensor inside
    stops the fusion and changes y."""
    nodes = [helper.make_node("Div", ["x", "sqrt2"], ["d"]), helper.make_node("Erf", ["d"], ["e"]),
             helper.make_node("Add", ["e", "one"], ["a"]), helper.make_node("Mul", ["x", "a"], ["m"]),
             helper.make_node("Mul", ["m", "half"], ["y"])]
    return saved_row_model(path, "gelu", nodes, {"sqrt2": np.float32(1.4142135), "one": np.float32(1.0),
                                                 "half": np.float32(0.5)})


def double_quantisation_model(path):
    """x quantised twice, at two scales, then a Relu: ONNX Runtime merges
    the two quantisations into one of other bits, which exposing either
    integer tensor stops, though the deployed graph still has the first."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s1", "z1"], ["q1"]),
             helper.make_node("DequantizeLinear", ["q1", "s1", "z1"], ["d1"]),
             helper.make_node("QuantizeLinear", ["d1", "s2", "z2"], ["q2"]),
             helper.make_node("DequantizeLinear", ["q2", "s2", "z2"], ["d2"]), helper.make_node("Relu", ["d2"], ["y"])]
    return saved_row_model(path, "twice", nodes, {"s1": np.float32(0.1), "z1": np.uint8(128),
                                                  "s2": np.float32(0.07), "z2": np.uint8(120)})


FUSED_AWAY, CHANGING = "fuse away", "would change what a model computes"

# What is left out of a two-model comparison in the default mode, and how
# it is found: the model; the rows; the note that names the rest, and the
# other, which must not appear; the rows with --no-optimize.
LEFT_OUT = {
    # The deployed graph has none of the Gelu's insides: left out in one more session.
    "fused away": (gelu_model, ["x", "y"], (FUSED_AWAY, "4 tensors", ": d, e, a, m"), CHANGING,
                   ["x", "d", "e", "a", "m", "y"]),
    # x and d1 are held by q1, which the deployed graph has, and q2: exposing either changes y.
    "found by halving": (double_quantisation_model, ["d2", "y"], (CHANGING, "2 tensors", ": x, d1"), FUSED_AWAY,
                         ["x", "d1", "d2", "y"]),
}


@pytest.mark.parametrize("case", LEFT_OUT)
def test_a_tensor_whose_exposure_changes_the_outputs_is_named_and_the_rest_compared(tmp_path, case):
    make, compared, (said, count, listing), unsaid, unoptimised = LEFT_OUT[case]
    path = make(str(tmp_path / "model.onnx"))
    samples = [{"x": np.random.default_rng(i).standard_normal((4, 1000)).astype(np.float32) * 4} for i in range(3)]
    notes = []
    rows = models.compare_rows(path, path, samples, note=notes.append)
    assert [row["tensor"] for row in rows] == compared
    [left_out] = [note for note in notes if said in note]
    assert left_out.startswith(count) and left_out.endswith(listing), left_out
    assert not [note for note in notes if unsaid in note]
    # y against the deployed y, of a fused or merged kernel: the graph's own output, which a plain session gives.
    plain = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    expected = expected_record([v["y"] for v in own_capture(path, ["y"], samples)],
                               [plain.run(["y"], s)[0] for s in samples])
    assert same_bits(record_of(rows[-1]), expected)
    assert rows[-1]["err_variance"] > 0  # the deployed kernel rounds otherwise
    assert [row["tensor"] for row in models.compare_rows(path, path, samples, optimize=False)] == unoptimised


def dead_branch_model(path):
    """y = Conv(x) + c, and a Relu of the Conv's output that no output
    needs. The Relu is the Conv's second reader, so ONNX Runtime keeps the
    Add apart; without it, the Add is folded into the Conv's bias, and y
    gets other bits."""
    rng = np.random.default_rng(0)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["conv"], pads=[1, 1, 1, 1]),
             helper.make_node("Add", ["conv", "c"], ["y"]), helper.make_node("Relu", ["conv"], ["unread"])]
    graph = helper.make_graph(
        nodes, "dead", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 12, 12])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 8, 12, 12])],
        [numpy_helper.from_array(rng.standard_normal((8, 3, 3, 3)).astype(np.float32), "w"),
         numpy_helper.from_array(rng.standard_normal(8).astype(np.float32), "b"),
         numpy_helper.from_array((rng.standard_normal((1, 8, 1, 1)) * 1e3).astype(np.float32), "c")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


def test_the_output_check_runs_only_what_the_outputs_need_and_feeds_every_input(tmp_path):
    model = models.Model(dead_branch_model(str(tmp_path / "dead.onnx")))
    part = model.output_graph()
    assert [node.op_type for node in part.graph.node] == ["Conv", "Add"]
    assert [value.name for value in part.graph.input] == ["x"]
    assert {tensor.name for tensor in part.graph.initializer} == {"w", "b", "c"}
    assert len(model.proto.graph.node) == 3  # the model itself is untouched
    whole = models.Model(gelu_model(str(tmp_path / "gelu.onnx")))
    assert whole.output_graph() is whole.proto


def test_a_node_that_no_output_needs_but_that_changes_the_fusions_keeps_every_tensor_exposed(tmp_path):
    # The check against only the nodes y needs fails (the Add folded into
    # the Conv there); against the whole graph, as it deploys, it holds.
    path = dead_branch_model(str(tmp_path / "dead.onnx"))
    samples = [{"x": np.random.default_rng(i).standard_normal((1, 3, 12, 12)).astype(np.float32)} for i in range(2)]
    part = ort.InferenceSession(models.Model(path).output_graph().SerializeToString(),
                                providers=["CPUExecutionProvider"])
    plain = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    assert not np.array_equal(part.run(None, samples[0])[0], plain.run(None, samples[0])[0])
    notes = []
    rows = models.compare_rows(path, path, samples, note=notes.append)
    assert [row["tensor"] for row in rows] == ["x", "conv", "y", "unread"]
    assert not [note for note in notes if "would change what a model computes" in note or "fuse away" in note]
    expected = expected_record([v["y"] for v in own_capture(path, ["y"], samples)],
                               [plain.run(["y"], s)[0] for s in samples])
    assert same_bits(record_of(rows[2]), expected)


# ---- only floating-point tensors computed from the inputs -----------------------------------------------

def shape_arithmetic_model(path):
    """Float tensors computed from x (r, n, m), shape and boolean tensors (s,
    g, same), and constants (k and what only it feeds, kk)."""
    nodes = [
        helper.make_node("Relu", ["x"], ["r"]),
        helper.make_node("Shape", ["r"], ["s"]),
        helper.make_node("Gather", ["s", "first"], ["g"], axis=0),
        helper.make_node("Equal", ["s", "s"], ["same"]),
        helper.make_node("Constant", [], ["k"], value=numpy_helper.from_array(np.float32([1.5]), "k")),
        helper.make_node("Add", ["k", "k"], ["kk"]),
        helper.make_node("Reshape", ["r", "s"], ["n"]),
        helper.make_node("Mul", ["n", "kk"], ["m"]),
    ]
    graph = helper.make_graph(
        nodes, "shapes", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 6])],
        [helper.make_tensor_value_info("m", TensorProto.FLOAT, [2, 6]),
         helper.make_tensor_value_info("g", TensorProto.INT64, []),
         helper.make_tensor_value_info("same", TensorProto.BOOL, [2])],
        [numpy_helper.from_array(np.int64(0), "first")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("optimize", [True, False])
def test_constants_and_integer_tensors_are_one_note_not_rows(tmp_path, optimize):
    path = shape_arithmetic_model(str(tmp_path / "shapes.onnx"))
    samples = [{"x": np.random.default_rng(i).standard_normal((2, 6)).astype(np.float32)} for i in range(2)]
    notes = []
    rows = models.compare_rows(path, path, samples, optimize=optimize, note=notes.append)
    assert [row["tensor"] for row in rows] == ["x", "r", "n", "m"]
    [note] = [note for note in notes if "no floating-point values" in note]
    assert note == ("5 tensors of the float model that hold no floating-point values computed from the inputs, not "
                    "compared: 2 constants (k, kk), 3 integer or boolean tensors (s, g, same)"), note


def test_a_model_of_integer_tensors_only_gives_the_note_and_no_row(tmp_path):
    # Nothing is left to compare once the integer tensors are set aside: no run, no row.
    graph = helper.make_graph([helper.make_node("Add", ["x", "x"], ["y"])], "ints",
                              [helper.make_tensor_value_info("x", TensorProto.INT64, [4])],
                              [helper.make_tensor_value_info("y", TensorProto.INT64, [4])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path = str(tmp_path / "ints.onnx")
    onnx.save(model, path)
    notes = []
    assert models.compare_rows(path, path, [{"x": np.arange(4)}], note=notes.append) == []
    assert notes == ["2 tensors of the float model that hold no floating-point values computed from the inputs, "
                     "not compared: 2 integer or boolean tensors (x, y)"]


# ---- samples of different shapes ----------------------------------------------------------------------

SIZES = ((8, 8), (16, 12), (8, 8))


@pytest.fixture(scope="module")
def dynamic(tmp_path_factory):
    """A float model of input [1, 3, H, W] (Conv, Relu, then a Transpose
    that puts H along axis 1, Sigmoid), its QDQ form, and samples of three
    sizes."""
    root = tmp_path_factory.mktemp("dynamic")
    rng = np.random.default_rng(12)
    nodes = [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c"], ["r"]),
             helper.make_node("Transpose", ["r"], ["t"], perm=[0, 2, 1, 3]),
             helper.make_node("Sigmoid", ["t"], ["y"])]
    graph = helper.make_graph(
        nodes, "dynamic", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "H", "W"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "H", 4, "W"])],
        [numpy_helper.from_array((rng.standard_normal((4, 3, 3, 3)) * 0.3).astype(np.float32), "w"),
         numpy_helper.from_array((rng.standard_normal(4) * 0.1).astype(np.float32), "b")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    paths = {"float": str(root / "float.onnx"), "qdq": str(root / "qdq.onnx")}
    onnx.save(model, paths["float"])

    class Sizes(CalibrationDataReader):
        def __init__(self):
            self.samples = iter([{"x": rng.standard_normal((1, 3) + size).astype(np.float32)} for size in SIZES * 2])

        def get_next(self):
            return next(self.samples, None)

    quantize_static(paths["float"], paths["qdq"], Sizes(), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)
    paths["samples"] = [{"x": rng.standard_normal((1, 3) + size).astype(np.float32)} for size in SIZES]
    return paths


def channel_records(reference, output, channels):
    """The record of each channel along axis 1: its pieces of all samples concatenated."""
    return [expected_record([r[:, c] for r in reference], [o[:, c] for o in output]) for c in range(channels)]


@pytest.mark.parametrize("optimize", [True, False])
def test_samples_of_different_shapes_are_flattened_then_concatenated(dynamic, optimize):
    quant = onnx.load(dynamic["qdq"])
    rows = models.compare_rows(dynamic["float"], dynamic["qdq"], dynamic["samples"], optimize=optimize,
                               per_sample=True)
    aggregate = [row for row in rows if "sample" not in row]
    assert [row["tensor"] for row in aggregate] == ["x", "r", "t", "y"]  # c: the quantiser folded the Relu
    names = {row["tensor"]: row["tensor"] + "_QuantizeLinear_Output" for row in aggregate}
    float_values = own_capture(dynamic["float"], list(names), dynamic["samples"])
    quant_values = own_capture(dynamic["qdq"], list(names.values()), dynamic["samples"], optimize=optimize)
    for row in rows:
        tensor, source = row["tensor"], names[row["tensor"]]
        chosen = range(len(SIZES)) if "sample" not in row else [row["sample"]]
        expected = expected_record([float_values[i][tensor] for i in chosen],
                                   [dequantize(quant, source, quant_values[i][source]) for i in chosen])
        assert same_bits(record_of(row), expected), (tensor, row.get("sample"))


def test_with_an_axis_a_channel_count_that_changes_between_samples_is_an_error_row(dynamic):
    rows = models.compare_rows(dynamic["float"], dynamic["qdq"], dynamic["samples"], axis=1)
    by_tensor = {}
    for row in rows:
        by_tensor.setdefault(row["tensor"], []).append(row)
    assert [row["channel"] for row in by_tensor["r"]] == [0, 1, 2, 3]
    assert [row["channel"] for row in by_tensor["x"]] == [0, 1, 2]
    for tensor in ("t", "y"):  # H along axis 1: 8, then 16 channels
        [row] = by_tensor[tensor]
        assert row["error"] == "its samples have 8 and 16 channels along axis 1"
    quant = onnx.load(dynamic["qdq"])
    float_values = own_capture(dynamic["float"], ["r"], dynamic["samples"])
    quant_values = own_capture(dynamic["qdq"], ["r_QuantizeLinear_Output"], dynamic["samples"], optimize=True)
    expected = channel_records([v["r"] for v in float_values],
                               [dequantize(quant, "r_QuantizeLinear_Output", v["r_QuantizeLinear_Output"])
                                for v in quant_values], 4)
    assert all(same_bits(record_of(row), e) for row, e in zip(by_tensor["r"], expected))


def test_one_qdq_model_and_capture_take_samples_of_different_shapes(dynamic):
    quant = onnx.load(dynamic["qdq"])
    rows = models.quantisation_noise_rows(dynamic["qdq"], dynamic["samples"])
    pairs = [(n.input[0], n.output[0]) for n in quant.graph.node if n.op_type == "QuantizeLinear"]
    values = own_capture(dynamic["qdq"], [n for pair in pairs for n in pair], dynamic["samples"])
    assert [row["tensor"] for row in rows] == [t for t, _ in pairs]
    for row, (tensor, quantised) in zip(rows, pairs):
        expected = expected_record([v[tensor] for v in values], [dequantize(quant, quantised, v[quantised])
                                                                 for v in values])
        assert same_bits(record_of(row), expected)
    captured = models.capture(dynamic["float"], dynamic["samples"], optimize=False)
    float_values = own_capture(dynamic["float"], ["r", "y"], dynamic["samples"])
    for tensor in ("r", "y"):  # each sample flattened, then concatenated
        assert captured[tensor].shape == (sum(4 * h * w for h, w in SIZES),)
        assert np.array_equal(captured[tensor], np.concatenate([v[tensor].reshape(-1) for v in float_values]))
    same_shape = models.capture(dynamic["float"], [dynamic["samples"][0], dynamic["samples"][2]], optimize=False)
    assert same_shape["r"].shape == (2, 4, 8, 8)


# ---- threads --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("options", [{}, {"optimize": False, "axis": 1, "per_sample": True}])
def test_the_figures_do_not_depend_on_the_threads(built, options):
    rng = np.random.default_rng(13)
    samples = [{"x": rng.standard_normal(SHAPE).astype(np.float32)} for _ in range(7)]
    one = models.compare_rows(built["float"], built["qdq per channel int8"], samples, threads=1, **options)
    for threads in (2, 3, 5, 16):
        rows = models.compare_rows(built["float"], built["qdq per channel int8"], samples, threads=threads,
                                   **options)
        assert json.dumps(rows) == json.dumps(one), threads
    alone = models.compare_rows(built["float"], built["qdq per channel int8"], samples[:1], threads=8, **options)
    assert all(row["sample"] == 0 for row in alone if "sample" in row)


def peak_threads(argv, stdout=subprocess.DEVNULL):
    """The most threads that a command runs at once (sampled every
    millisecond); `stdout` takes what it prints (a file, not a pipe that
    nobody reads while it runs)."""
    process = subprocess.Popen(argv, stdout=stdout, stderr=subprocess.PIPE)
    peak = 0
    while process.poll() is None:
        try:
            peak = max(peak, len(os.listdir(f"/proc/{process.pid}/task")))
        except OSError:
            break
        time.sleep(0.001)
    assert process.wait() == 0, process.stderr.read()
    return peak


@pytest.mark.parametrize("jobs, most", [(1, 1), (2, 3), (4, 5)])
def test_jobs_bounds_the_threads_of_every_session(built, jobs, most):
    """N model runs at once, each on one thread of its own (and the waiting
    caller): ONNX Runtime starts no pool of its own."""
    argv = [sys.executable, "-m", "calvora", "onnx", built["float"], built["qdq per tensor uint8"], "--random", "12",
            "--jobs", str(jobs), "--no-optimize", "--per-sample"]
    assert peak_threads(argv) <= most


def test_a_sample_that_fails_half_way_stops_every_thread_with_its_one_line(built, capsys, tmp_path):
    rng = np.random.default_rng(14)
    for index in range(6):
        shape = SHAPE if index != 4 else (1, 3, 4, 4)
        np.savez(tmp_path / f"s{index}.npz", x=rng.standard_normal(shape).astype(np.float32))
    for jobs in ("1", "8"):
        status, out, err = run_cli(capsys, "onnx", built["float"], built["qdq per tensor uint8"], "--inputs",
                                   str(tmp_path), "--jobs", jobs)
        assert status == 1 and out == ""
        assert err == "calvora-snr: error: sample 4: input x has shape (1, 3, 4, 4), expected float32 (1, 3, 12, 12)\n"


# ---- external data, --map ---------------------------------------------------------------------------------

@pytest.mark.parametrize("where, message", [
    ("absolute", "an absolute path"),
    ("above", "outside the model's folder"),
    ("through a link", "which a link leads outside the model's folder"),
])
def test_external_data_outside_the_models_folder_is_refused_and_nothing_is_made(built, capsys, tmp_path, where,
                                                                                message):
    folder = tmp_path / "deep" / "model"
    folder.mkdir(parents=True)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "x.bin").write_bytes(b"\0" * 64)
    os.symlink(tmp_path / "outside", folder / "link")
    model = onnx.load(built["qdq per channel int8"])
    onnx.save(model, str(folder / "model.onnx"), save_as_external_data=True, location="model.data",
              size_threshold=0)
    stored = onnx.load(str(folder / "model.onnx"), load_external_data=False)
    location = {"absolute": str(tmp_path / "outside" / "x.bin"), "above": "../../escape/x.bin",
                "through a link": "link/x.bin"}[where]
    tensor = next(t for t in stored.graph.initializer if t.name == "w1_quantized")
    next(entry for entry in tensor.external_data if entry.key == "location").value = location
    onnx.save(stored, str(folder / "model.onnx"))
    before = sorted(str(path) for path in tmp_path.rglob("*"))
    for mode in (["--random", "1"], ["--random", "1", "--no-optimize"], ["--weights"]):
        status, out, err = run_cli(capsys, "onnx", built["float"], str(folder / "model.onnx"), *mode)
        assert status == 1 and out == ""
        assert err == f"calvora-snr: error: {folder / 'model.onnx'}: initializer w1_quantized has its data at " \
                      f"{location!r}, {message}" + (": external data must lie in the model's folder"
                                                    if where == "absolute" else "") + "\n", err
    assert sorted(str(path) for path in tmp_path.rglob("*")) == before
    assert not (tmp_path / "escape").exists()


def test_external_data_in_a_subfolder_runs(built, tmp_path):
    (tmp_path / "weights").mkdir()
    model = onnx.load(built["qdq per channel int8"])
    onnx.save(model, str(tmp_path / "model.onnx"), save_as_external_data=True, location="weights/model.data",
              size_threshold=0)
    inline = models.compare_rows(built["float"], built["qdq per channel int8"], built["samples"])
    assert json.dumps(models.compare_rows(built["float"], str(tmp_path / "model.onnx"), built["samples"])) == \
        json.dumps(inline)


@pytest.mark.parametrize("mapping, message", [
    ({"relu1": "r1_QuantizeLinear_Output"},
     "the mapping pairs 'relu1', which is no tensor of the float model {float}"),
    ({"r1": "does_not_exist"},
     "the mapping pairs 'r1' with 'does_not_exist', which is no tensor of the quantised model {quant}"),
])
def test_a_map_naming_no_tensor_is_one_line(built, capsys, tmp_path, mapping, message):
    (tmp_path / "map.json").write_text(json.dumps(mapping))
    status, out, err = run_cli(capsys, "onnx", built["float"], built["qdq per tensor uint8"], "--random", "1",
                               "--map", str(tmp_path / "map.json"))
    assert status == 1 and out == ""
    assert err == "calvora-snr: error: " + message.format(float=built["float"], quant=built["qdq per tensor uint8"]) + "\n"


# ---- figures that numpy's own calls give, interruption -----------------------------------------------------

def logarithm_model(path):
    """log(relu(x)): minus infinity wherever x <= 0, so that the records
    come from numpy's own calls."""
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Log", ["r"], ["l"]),
             helper.make_node("Sigmoid", ["l"], ["y"])]
    graph = helper.make_graph(nodes, "logarithm", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 5, 5])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 5, 5])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("options", [{}, {"axis": 1, "per_sample": True}])
def test_a_tensor_holding_infinities_gets_the_records_of_numpys_own_calls(tmp_path, options):
    """Its sums overflow in the stream: a third run keeps its values (and
    only its) for snr_lib's own path, on the samples concatenated."""
    path = logarithm_model(str(tmp_path / "log.onnx"))
    samples = [{"x": np.random.default_rng(i).standard_normal((1, 4, 5, 5)).astype(np.float32)} for i in range(3)]
    rows = models.compare_rows(path, path, samples, **options)
    values = own_capture(path, ["x", "r", "l", "y"], samples)
    with np.errstate(all="ignore"):
        for row in rows:
            chosen = [v[row["tensor"]] for i, v in enumerate(values) if row.get("sample", i) == i]
            if "channel" in row:
                chosen = [value[:, row["channel"]] for value in chosen]
            assert same_bits(record_of(row), expected_record(chosen, chosen)), row
    whole = [row for row in rows if row["tensor"] == "l" and "sample" not in row]
    assert whole and all(np.isnan(row["snr"]) for row in whole)


def test_ctrl_c_while_samples_run_on_several_threads_ends_with_status_130(built):
    process = subprocess.Popen([sys.executable, "-m", "calvora", "onnx", built["float"], built["qdq per tensor uint8"],
                                "--random", "20000", "--jobs", "8"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    time.sleep(3)  # the models are built and the samples run
    assert process.poll() is None
    process.send_signal(signal.SIGINT)
    started = time.monotonic()
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert err.strip().splitlines()[-1].endswith(": interrupted") and "Traceback" not in err
    assert time.monotonic() - started < 5


def test_capture_by_default_gives_what_a_plain_session_deploys(built):
    """The tensors that survive the optimisations and the quantised
    activations, whatever the optimised graph calls them (as integers, in
    float32); the float tensors fused away are not there."""
    name = "qdq per tensor uint8"
    quant = onnx.load(built[name])
    activations = [n.output[0] for n in quant.graph.node if n.op_type == "QuantizeLinear"
                   and n.input[0] not in {t.name for t in quant.graph.initializer}]
    values = models.capture(built[name], built["samples"])
    assert set(activations) <= set(values) and "r1" not in values and "x" in values
    deployed = own_capture(built[name], activations, built["samples"], optimize=True)
    for tensor in activations:
        expected = np.concatenate([v[tensor].astype(np.float32) for v in deployed], axis=0)
        assert values[tensor].dtype == np.float32 and np.array_equal(values[tensor], expected), tensor
