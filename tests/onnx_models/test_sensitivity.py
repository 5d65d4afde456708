"""Per-point quantisation sensitivity: each row against a run that the test
makes itself with that point bypassed, a deliberately bad point first, the
clipped fractions against counts made here, parallel runs equal to serial
ones, and the cumulative analysis down to quantize_static's exclusions;
points that share a tensor, points that cannot be measured, every integer
zero-point type, a folded Relu, the reports of a target not reached; the
worker processes; and the real models."""

import csv
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static  # noqa: E402

import real_models  # noqa: E402
from calvora import cli, snr_lib  # noqa: E402
from calvora.common import ComparisonNote  # noqa: E402
from calvora.onnx import Model, ModelError  # noqa: E402
from calvora.onnx import analysis as sensitivity  # noqa: E402
from calvora.onnx import bypass as bypassing, points as quantisation_points, workers  # noqa: E402
from calvora.report import SENSITIVITY_FIELDS  # noqa: E402
from conftest import html_payload, run_cli  # noqa: E402

CALVORA_SNR = os.path.join(os.path.dirname(sys.executable), "calvora-snr")

SHAPE = (1, 3, 10, 10)


def named_model(rng, opset=17, unnamed=()):
    def weight(name, shape, scale):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
        helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1], name="conv2"),
        helper.make_node("Sigmoid", ["c2"], ["s2"], name="sigmoid2"),
        helper.make_node("Flatten", ["s2"], ["f"], name="flatten"),
        helper.make_node("MatMul", ["f", "w3"], ["m"], name="fc"),
        helper.make_node("Add", ["m", "b3"], ["y"], name="bias"),
    ]
    graph = helper.make_graph(
        nodes, "named", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(SHAPE))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 6])],
        [weight("w1", (6, 3, 3, 3), 0.4), weight("b1", (6,), 0.1), weight("w2", (6, 6, 3, 3), 0.3),
         weight("b2", (6,), 0.1), weight("w3", (600, 6), 0.05), weight("b3", (6,), 0.1)])
    for node in graph.node:
        if node.name in unnamed:
            node.name = ""
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8 if opset < 21 else 10
    return model


class Calibration(CalibrationDataReader):
    def __init__(self):
        rng = np.random.default_rng(11)
        self.samples = iter([{"x": rng.standard_normal(SHAPE).astype(np.float32)} for _ in range(6)])

    def get_next(self):
        return next(self.samples, None)


def quantise(float_path, path, **options):
    options = dict(dict(per_channel=True, activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8), **options)
    quantize_static(float_path, path, Calibration(), quant_format=QuantFormat.QDQ, **options)


def scaled(path, out, scale_name, factor):
    """The quantised model with one activation scale changed."""
    model = onnx.load(path)
    for tensor in model.graph.initializer:
        if tensor.name == scale_name:
            tensor.CopyFrom(numpy_helper.from_array((numpy_helper.to_array(tensor) * factor).astype(np.float32),
                                                    scale_name))
    onnx.save(model, out)
    return out


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    root = tmp_path_factory.mktemp("sensitivity")
    onnx.save(named_model(np.random.default_rng(0)), str(root / "float.onnx"))
    quantise(str(root / "float.onnx"), str(root / "quant.onnx"))
    rng = np.random.default_rng(12)
    samples = [{"x": rng.standard_normal(SHAPE).astype(np.float32)} for _ in range(3)]
    return {"float": str(root / "float.onnx"), "quant": str(root / "quant.onnx"), "root": root, "samples": samples}


# ---- the tests' own bypass ---------------------------------------------------------------------

def single_threaded(model_bytes, disabled=()):
    options = ort.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    return ort.InferenceSession(model_bytes, options, providers=["CPUExecutionProvider"],
                                disabled_optimizers=list(disabled))


def outputs(session, samples):
    return np.concatenate([np.asarray(v, np.float32).reshape(-1) for s in samples for v in session.run(None, s)])


def output_snr(float_path, model_bytes, samples, disabled=()):
    reference = outputs(single_threaded(onnx.load(float_path).SerializeToString()), samples)
    output = outputs(single_threaded(model_bytes, disabled), samples)
    return snr_lib.cal_snr_parameters(reference, np.subtract(output, reference, dtype=np.float32), {}, "s", "e")


# The range of each integer type that ONNX's quantisers use, written out here.
RANGES = {TensorProto.UINT8: (0, 255), TensorProto.INT8: (-128, 127), TensorProto.UINT16: (0, 65535),
          TensorProto.INT16: (-32768, 32767), TensorProto.UINT4: (0, 15), TensorProto.INT4: (-8, 7)}


def range_here(zero_point, scale):
    """[(qmin - zp) * scale, (qmax - zp) * scale] in float32 for a zero
    point (a TensorProto) and a scale (an array)."""
    qmin, qmax = RANGES[zero_point.data_type]
    zero = int(numpy_helper.to_array(zero_point))
    return (np.float32(np.float32(qmin - zero) * np.float32(scale)),
            np.float32(np.float32(qmax - zero) * np.float32(scale)))


def bypassed_here(quant_path, float_path, points):
    """The quantised model with `points` (their quantisers' node names)
    bypassed, built independently: an activation's DequantizeLinear nodes
    become Clips of its QuantizeLinear's input to its range, a weight's
    DequantizeLinear output is the float weight."""
    model = onnx.load(quant_path)
    init = {t.name: t for t in model.graph.initializer}
    weights = {t.name: numpy_helper.to_array(t) for t in onnx.load(float_path).graph.initializer}
    nodes = list(model.graph.node)
    by_name = {node.name: node for node in nodes}
    dropped, clips = set(), {}
    for k, point in enumerate(points):
        node = by_name[point]
        dropped.add(id(node))
        if node.op_type == "DequantizeLinear":
            weight = weights[node.input[0][:-len("_quantized")]]
            model.graph.initializer.append(numpy_helper.from_array(weight, node.output[0]))
            continue
        low, high = range_here(init[node.input[2]], numpy_helper.to_array(init[node.input[1]]))
        model.graph.initializer.extend([numpy_helper.from_array(np.array(low), f"lo{k}"),
                                        numpy_helper.from_array(np.array(high), f"hi{k}")])
        for reader in nodes:
            if reader.op_type == "DequantizeLinear" and reader.input[0] == node.output[0]:
                clips[id(reader)] = helper.make_node("Clip", [node.input[0], f"lo{k}", f"hi{k}"], [reader.output[0]])
    kept = [clips.get(id(node), node) for node in nodes if id(node) not in dropped]
    del model.graph.node[:]
    model.graph.node.extend(kept)
    return model.SerializeToString()


def test_each_row_equals_a_run_made_here_with_its_point_bypassed(pair):
    result = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"])
    baseline = output_snr(pair["float"], onnx.load(pair["quant"]).SerializeToString(), pair["samples"])
    assert result.baseline == {"snr": baseline[0], "snr_with_mean": baseline[9],
                               "snr_var": snr_lib.cal_snr(baseline[5], baseline[6])}
    kinds = {row["kind"] for row in result.rows}
    assert kinds == {"activation", "weight"}
    for row in result.rows:
        record = output_snr(pair["float"], bypassed_here(pair["quant"], pair["float"], [row["point"]]),
                            pair["samples"])
        assert row["output_snr"] == record[0] and row["output_snr_with_mean"] == record[9], row
        assert row["gain"] == record[0] - baseline[0]
    gains = [row["gain"] for row in result.rows]
    assert gains == sorted(gains, reverse=True)


def test_a_point_with_a_far_too_coarse_scale_comes_first(pair):
    coarse = scaled(pair["quant"], str(pair["root"] / "coarse.onnx"), "r1_scale", 40.0)
    result = sensitivity.analyse(pair["float"], coarse, pair["samples"])
    assert (result.rows[0]["tensor"], result.rows[0]["kind"]) == ("r1", "activation")
    assert result.rows[0]["gain"] > 10


def test_clipped_counts_the_values_beyond_the_range_and_a_narrow_range_shows(pair):
    narrow = scaled(pair["quant"], str(pair["root"] / "narrow.onnx"), "s2_scale", 1 / 20)
    result = sensitivity.analyse(pair["float"], narrow, pair["samples"])
    row = next(r for r in result.rows if r["tensor"] == "s2")
    model = onnx.load(narrow)
    init = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    high = np.float32(np.float32(255 - int(init["s2_zero_point"])) * np.float32(init["s2_scale"]))
    low = np.float32(np.float32(0 - int(init["s2_zero_point"])) * np.float32(init["s2_scale"]))
    capture = onnx.load(narrow)
    capture.graph.output.append(onnx.ValueInfoProto(name="s2"))
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(capture.SerializeToString(), options, providers=["CPUExecutionProvider"])
    values = np.concatenate([session.run(["s2"], s)[0].reshape(-1) for s in pair["samples"]])
    assert row["clipped"] == np.count_nonzero((values < low) | (values > high)) / values.size
    assert row["clipped"] > 0.5
    weight = next(r for r in result.rows if r["tensor"] == "w1")
    assert weight["clipped"] == 0.0  # a symmetric int8 weight range holds the weight


def test_parallel_and_serial_runs_give_identical_rows(pair, monkeypatch):
    """In worker processes (started whatever the little work, here) or in
    this one, the same bits."""
    serial = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"], threads=1, cumulative=True)
    monkeypatch.setattr(workers, "WORKER_SECONDS", 0.0)
    assert workers.workers_for(8, 20, 0.01) == 8
    assert workers.workers_for(8, 20, 0.01, worker_bytes=100, available=1000) == 7  # three quarters of it
    parallel = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"], threads=8, cumulative=True)
    assert serial.rows == parallel.rows and serial.steps == parallel.steps


@pytest.mark.parametrize("options", [{}, {"cumulative": True}, {"target": 1e9}])
def test_the_progress_counts_every_run_up_to_its_total(pair, options):
    """A target alone runs the cumulative steps too."""
    seen = []
    sensitivity.analyse(pair["float"], pair["quant"], pair["samples"], progress=lambda *state: seen.append(state),
                        **options)
    assert seen and all(total == seen[-1][0] for _, total in seen)


def test_the_cumulative_analysis_names_the_points_to_keep_for_quantize_static(pair, capsys, tmp_path):
    result = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"], cumulative=True)
    assert [step["step"] for step in result.steps] == list(range(1, len(result.rows) + 1))
    assert [step["tensor"] for step in result.steps] == [row["tensor"] for row in result.rows]
    target = result.steps[1]["output_snr"] - 1e-3
    reaching = next(step["step"] for step in result.steps if step["output_snr"] >= target)
    path = tmp_path / "exclude.json"
    status = cli.main(["onnx", pair["float"], pair["quant"], "--inputs", *save_samples(pair, tmp_path),
                       "--sensitivity", "cumulative", "--target", repr(target), "--exclusions", str(path),
                       "--format", "json"])
    document = json.loads(capsys.readouterr().out)
    assert status == 0 and len(document["keep"]) == reaching
    assert document["rows"] == result.rows and set(document) == {"baseline", "rows", "cumulative", "keep"}
    excluded = json.loads(path.read_text())
    float_model = onnx.load(pair["float"])
    readers = {node.name for node in float_model.graph.node for kept in document["keep"] if kept in node.input}
    assert set(excluded) == readers
    # The quantiser takes them as they are: those nodes stay float, their weights unquantised.
    quantise(pair["float"], str(tmp_path / "again.onnx"), nodes_to_exclude=excluded)
    again = onnx.load(str(tmp_path / "again.onnx"))
    produced_by_dequantize = {n.output[0] for n in again.graph.node if n.op_type == "DequantizeLinear"}
    kept_nodes = [node for node in again.graph.node if node.name in excluded]
    assert len(kept_nodes) == len(excluded)
    assert all(name not in produced_by_dequantize for node in kept_nodes for name in node.input[1:])


def save_samples(pair, tmp_path):
    paths = []
    for i, sample in enumerate(pair["samples"]):
        np.savez(tmp_path / f"s{i}.npz", **sample)
        paths.append(str(tmp_path / f"s{i}.npz"))
    return [p for path in paths for p in (path, "--inputs")][:-1]


@pytest.mark.parametrize("form", ["table", "csv"])
def test_the_baseline_comes_first_in_every_format(pair, capsys, tmp_path, form):
    plot = tmp_path / "gain.png"
    page = tmp_path / "gain.html"
    status = cli.main(["onnx", pair["float"], pair["quant"], "--random", "2", "--sensitivity", "--format", form,
                       "--plot", str(plot), "--html", str(page)])
    out = capsys.readouterr().out.splitlines()
    assert status == 0 and plot.read_bytes()[:4] == b"\x89PNG"
    assert "quantisation sensitivity" in page.read_text()
    if form == "table":
        assert out[0].startswith("baseline (fully quantised): output_snr")
        assert out[1].split()[:3] == ["tensor", "kind", "op"]
    else:
        assert out[0].split(",") == ["step"] + list(SENSITIVITY_FIELDS)
        assert out[1].split(",")[2] == "baseline"


def test_sensitivity_from_python(pair):
    pytest.importorskip("pandas")
    from calvora import onnx as models
    frame = models.sensitivity(pair["float"], pair["quant"], pair["samples"], cumulative=True)
    direct = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"], cumulative=True)
    assert list(frame.columns) == list(SENSITIVITY_FIELDS)
    assert frame.to_dict("records") == direct.rows
    assert frame.attrs["baseline"] == direct.baseline and frame.attrs["cumulative"] == direct.steps


@pytest.mark.parametrize("spelling", [["sensitivity"], ["onnx", "--sensitivity"]])
def test_gate_top_and_sort_of_a_sensitivity_report(pair, capsys, tmp_path, spelling):
    """--fail-below gates the fully quantised model's output snr_var, --top
    keeps the first K points of the chosen order, --sort chooses it; the
    baseline stays whatever is kept."""
    command, *mode = spelling
    samples = save_samples(pair, tmp_path)
    result = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"])
    base = [command, pair["float"], pair["quant"], "--inputs", *samples, *mode, "--format", "json"]
    threshold = result.baseline["snr_var"]
    for above, status in ((threshold + 1.0, 3), (threshold - 1.0, 0)):
        code = cli.main(base + ["--fail-below", repr(above)])
        captured = capsys.readouterr()
        assert code == status and json.loads(captured.out)["baseline"] == result.baseline
        assert ("below" in captured.err) == (status == 3) and captured.err.count("\n") == (status == 3)
    cli.main(base + ["--top", "2", "--sort", "output_snr"])
    document = json.loads(capsys.readouterr().out)
    by_output = sorted(result.rows, key=lambda row: -row["output_snr"])
    assert document["rows"] == by_output[:2] and document["baseline"] == result.baseline


# ---- points that share a tensor --------------------------------------------------------------------

def two_readers_model(rng):
    """c is read by two convolutions: with DedicatedQDQPair, each gets a
    quantiser of its own."""
    def weight(name, shape, scale):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c"], pads=[1, 1, 1, 1], name="conv"),
        helper.make_node("Conv", ["c", "w2"], ["d"], pads=[1, 1, 1, 1], name="conv_d"),
        helper.make_node("Conv", ["c", "w3"], ["e"], pads=[1, 1, 1, 1], name="conv_e"),
        helper.make_node("Add", ["d", "e"], ["a"], name="add"),
        helper.make_node("Sigmoid", ["a"], ["y"], name="sigmoid"),
    ]
    graph = helper.make_graph(
        nodes, "two readers", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(SHAPE))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 10, 10])],
        [weight("w1", (4, 3, 3, 3), 0.4), weight("b1", (4,), 0.1), weight("w2", (4, 4, 3, 3), 0.3),
         weight("w3", (4, 4, 3, 3), 0.3)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


@pytest.fixture(scope="module")
def dedicated(tmp_path_factory, pair):
    root = tmp_path_factory.mktemp("dedicated")
    onnx.save(two_readers_model(np.random.default_rng(3)), str(root / "float.onnx"))
    quantise(str(root / "float.onnx"), str(root / "quant.onnx"), extra_options={"DedicatedQDQPair": True})
    return {"float": str(root / "float.onnx"), "quant": str(root / "quant.onnx"), "samples": pair["samples"]}


def test_two_points_on_one_tensor_are_told_apart_and_bypassed_together(dedicated):
    """Each row and each cumulative step (several points at once, both of
    c's among them) equals the test's own bypass of those quantisers."""
    result = sensitivity.analyse(dedicated["float"], dedicated["quant"], dedicated["samples"], cumulative=True)
    on_c = sorted(row["point"] for row in result.rows if row["tensor"] == "c")
    assert on_c == ["c_QuantizeLinear_1", "c_QuantizeLinear_2"]
    assert len({row["point"] for row in result.rows}) == len(result.rows)
    ranking = [row["point"] for row in result.rows]
    for row in result.rows:
        record = output_snr(dedicated["float"], bypassed_here(dedicated["quant"], dedicated["float"], [row["point"]]),
                            dedicated["samples"])
        assert row["output_snr"] == record[0], row
    assert [step["point"] for step in result.steps] == ranking
    for step in result.steps:
        bypassed = bypassed_here(dedicated["quant"], dedicated["float"], ranking[:step["step"]])
        record = output_snr(dedicated["float"], bypassed, dedicated["samples"])
        assert step["output_snr"] == record[0] and step["output_snr_with_mean"] == record[9], step


def test_a_bypass_adds_only_names_the_graph_does_not_hold(dedicated):
    float_model, quant = Model(dedicated["float"]), Model(dedicated["quant"])
    points = quantisation_points.points_of(float_model, quant)
    shared = bypassing.SharedModel(quant, float_model, points)
    graph = bypassing.bypass(shared.graph, points, shared.float_weights).graph
    initializers = [tensor.name for tensor in graph.initializer]
    produced = [output for node in graph.node for output in node.output]
    assert len(set(initializers)) == len(initializers) and not set(initializers) & set(produced)
    assert len({node.name for node in graph.node}) == len(graph.node)
    shared.session(points)  # ONNX Runtime takes it


def test_the_exclusions_of_a_point_on_a_shared_tensor_are_its_own_readers(dedicated):
    float_model, quant = Model(dedicated["float"]), Model(dedicated["quant"])
    points = {point.name: point for point in quantisation_points.points_of(float_model, quant)}
    model = onnx.load(dedicated["quant"])
    for name in ("c_QuantizeLinear_1", "c_QuantizeLinear_2"):
        quantiser = next(node for node in model.graph.node if node.name == name)
        dequantizer = next(node for node in model.graph.node if list(node.input[:1]) == [quantiser.output[0]])
        readers = [node.name for node in model.graph.node if dequantizer.output[0] in node.input]
        assert len(readers) == 1 and readers[0] in ("conv_d", "conv_e")
        assert sensitivity.exclusions_of(float_model, quant, [points[name]]).names == readers


# ---- points that cannot be measured ---------------------------------------------------------------------

def per_axis(model):
    """The output requantised per channel (axis 1), a scale of its own for
    each: ONNX Runtime fuses no per-axis activation into an integer kernel,
    so the quantiser is added where no fusion reads it."""
    for node in model.graph.node:
        if node.op_type == "DequantizeLinear" and list(node.output) == ["y"]:
            node.output[0] = "y0"
    model.graph.initializer.extend([numpy_helper.from_array(np.linspace(0.01, 0.02, 6, dtype=np.float32), "pa_scale"),
                                    numpy_helper.from_array(np.full(6, 128, np.uint8), "pa_zero_point")])
    model.graph.node.extend([
        helper.make_node("QuantizeLinear", ["y0", "pa_scale", "pa_zero_point"], ["y0_q"], axis=1, name="pa_quantise"),
        helper.make_node("DequantizeLinear", ["y0_q", "pa_scale", "pa_zero_point"], ["y"], axis=1, name="pa_back")])
    return {"tensor": "y0", "kind": "activation", "op": "DequantizeLinear", "point": "pa_quantise"}


def float8(model):
    """s2 quantised to float8 (E4M3FN), which needs opset 19."""
    init = {t.name: t for t in model.graph.initializer}
    init["s2_zero_point"].CopyFrom(helper.make_tensor("s2_zero_point", TensorProto.FLOAT8E4M3FN, [], [0.0]))
    model.opset_import[0].version = 19
    return {"tensor": "s2", "kind": "activation", "op": "Sigmoid", "point": "s2_QuantizeLinear"}


def computed_zero_point(model):
    """s2's zero point computed by a node (an Identity), not a constant."""
    for node in model.graph.node:
        for i, name in enumerate(node.input):
            if name == "s2_zero_point":
                node.input[i] = "s2_zero_point_computed"
    model.graph.node.insert(0, helper.make_node("Identity", ["s2_zero_point"], ["s2_zero_point_computed"]))
    return {"tensor": "s2", "kind": "activation", "op": "Sigmoid", "point": "s2_QuantizeLinear"}


@pytest.mark.parametrize("edit, reason", [(per_axis, "quantised per axis"), (float8, "FLOAT8E4M3FN"),
                                          (computed_zero_point, "not a constant")])
def test_a_point_that_cannot_be_measured_gets_an_error_row_and_the_rest_runs(pair, tmp_path, capsys, edit, reason):
    model = onnx.load(pair["quant"])
    identity = edit(model)
    quant = str(tmp_path / "edited.onnx")
    onnx.save(model, quant)
    result = sensitivity.analyse(pair["float"], quant, pair["samples"], cumulative=True)
    [failed] = result.failed()
    assert failed == dict(identity, error=failed["error"]) and reason in failed["error"]
    assert result.rows[-1] == failed and len(result.steps) == len(result.rows) - 1
    for row in result.rows[:-1]:
        record = output_snr(pair["float"], bypassed_here(quant, pair["float"], [row["point"]]), pair["samples"])
        assert row["output_snr"] == record[0], row
    status, out, err = run_cli(capsys, "sensitivity", pair["float"], quant, "--inputs",
                               *save_samples(pair, tmp_path), "--top", "1")
    lines = out.splitlines()
    assert status == 0 and len(lines) == 4  # the baseline, the header, the first point, the one not measured
    assert lines[3].split()[:4] == [identity[key] for key in ("tensor", "kind", "op", "point")]
    assert "not measured: " in lines[3] and reason in lines[3]
    assert err.count("\n") == 1 and "1 point could not be measured" in err
    status, out, _ = run_cli(capsys, "sensitivity", pair["float"], quant, "--inputs", *save_samples(pair, tmp_path),
                             "--format", "csv")
    table = list(csv.DictReader(io.StringIO(out)))
    assert status == 0 and list(table[0]) == ["step"] + list(SENSITIVITY_FIELDS) + ["error"]
    assert [(row["point"], row["output_snr"]) for row in table if row["error"]] == [(identity["point"], "")]
    from calvora import onnx as models
    with pytest.warns(ComparisonNote, match="could not be measured"):
        table = models.sensitivity(pair["float"], quant, pair["samples"])
    assert list(table.columns) == list(SENSITIVITY_FIELDS) + ["error"] and table["error"].notna().sum() == 1


# ---- every integer zero-point type ----------------------------------------------------------------------

@pytest.mark.parametrize("opset, options, tensor, zero_type", [
    (17, dict(activation_type=QuantType.QInt8), "c2", TensorProto.INT8),
    (17, dict(activation_type=QuantType.QUInt16), "c2", TensorProto.UINT16),
    (21, dict(activation_type=QuantType.QInt16), "c2", TensorProto.INT16),
    (17, dict(extra_options={"TensorQuantOverrides": {"c2": [{"quant_type": QuantType.QUInt4}]}}), "c2",
     TensorProto.UINT4),
    (21, dict(extra_options={"TensorQuantOverrides": {"m": [{"quant_type": QuantType.QInt4}]}}), "m",
     TensorProto.INT4),
], ids=["int8", "uint16 (com.microsoft)", "int16", "uint4 (com.microsoft)", "int4"])
def test_every_integer_zero_point_type_clips_to_its_own_range(pair, tmp_path, opset, options, tensor, zero_type):
    """A point's bypass clips to its type's range (a uint8 range for a
    4-bit point would clip far less), and so does its clipped count."""
    onnx.save(named_model(np.random.default_rng(0), opset=opset), str(tmp_path / "float.onnx"))
    quantise(str(tmp_path / "float.onnx"), str(tmp_path / "quant.onnx"), **options)
    quant = str(tmp_path / "quant.onnx")
    init = {t.name: t for t in onnx.load(quant).graph.initializer}
    assert init[f"{tensor}_zero_point"].data_type == zero_type
    samples = [{"x": 3 * sample["x"]} for sample in pair["samples"]]  # beyond the calibrated ranges
    result = sensitivity.analyse(str(tmp_path / "float.onnx"), quant, samples)
    for row in result.rows:
        record = output_snr(str(tmp_path / "float.onnx"), bypassed_here(quant, str(tmp_path / "float.onnx"),
                                                                        [row["point"]]), samples)
        assert row["output_snr"] == record[0] and row["output_snr_with_mean"] == record[9], row
    low, high = range_here(init[f"{tensor}_zero_point"], numpy_helper.to_array(init[f"{tensor}_scale"]))
    values = captured(quant, tensor, samples)
    row = next(r for r in result.rows if r["point"] == f"{tensor}_QuantizeLinear")
    assert row["clipped_low"] == np.count_nonzero(values < low) / values.size
    assert row["clipped_high"] == np.count_nonzero(values > high) / values.size > 0


def captured(quant_path, tensor, samples):
    """`tensor`'s values in the quantised model run without optimisations,
    on one thread, over the samples."""
    model = onnx.load(quant_path)
    model.graph.output.append(onnx.ValueInfoProto(name=tensor))
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    session = ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
    return np.concatenate([session.run([tensor], sample)[0].reshape(-1) for sample in samples])


# ---- a folded Relu ----------------------------------------------------------------------------------

def test_a_folded_relu_is_named_and_its_clip_counted_below_the_range(pair, capsys, tmp_path):
    """The quantiser folds relu1 into conv1's quantiser (conv1 then gives
    r1): the values below the range are the Relu's negative values."""
    result = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"])
    row = next(r for r in result.rows if r["tensor"] == "r1")
    assert row["folded"] == "Relu" and all(r["folded"] is None for r in result.rows if r is not row)
    init = {t.name: t for t in onnx.load(pair["quant"]).graph.initializer}
    low, high = range_here(init["r1_zero_point"], numpy_helper.to_array(init["r1_scale"]))
    values = captured(pair["quant"], "r1", pair["samples"])
    below, above = np.count_nonzero(values < low), np.count_nonzero(values > high)
    assert low == 0 and below == np.count_nonzero(values < 0) and below > 0.3 * values.size
    assert (row["clipped_low"], row["clipped_high"], row["clipped"]) == \
        (below / values.size, above / values.size, (below + above) / values.size)
    status, out, _ = run_cli(capsys, "sensitivity", pair["float"], pair["quant"], "--inputs",
                             *save_samples(pair, tmp_path), "--html", str(tmp_path / "page.html"))
    assert status == 0 and "folded: the quantiser folded the float model's activation" in out
    table = [line.split() for line in out.splitlines()[2:len(result.rows) + 2]]
    assert [line[-1] for line in table if line[0] == "r1"] == ["Relu"]
    payload = html_payload(tmp_path / "page.html")
    assert payload["values"]["folded"].count("Relu") == 1 and "clipped_low" in payload["values"]


# ---- what nodes_to_exclude cannot keep ------------------------------------------------------------------

def test_kept_points_that_nodes_to_exclude_cannot_keep_are_named_in_notes(pair, capsys, tmp_path):
    """y's quantiser quantises `y_QuantizeLinear_Input`, which no node of
    the float model reads; r1's reader (conv2) has no name here. The
    target is the best step's, which keeps both."""
    onnx.save(named_model(np.random.default_rng(0), unnamed=("conv2",)), str(tmp_path / "float.onnx"))
    quantise(str(tmp_path / "float.onnx"), str(tmp_path / "quant.onnx"))
    quant = scaled(str(tmp_path / "quant.onnx"), str(tmp_path / "coarse.onnx"), "y_scale", 400.0)
    result = sensitivity.analyse(str(tmp_path / "float.onnx"), quant, pair["samples"], cumulative=True)
    target = max(step["output_snr"] for step in result.steps)
    reaching = next(step["step"] for step in result.steps if step["output_snr"] >= target)
    kept = [row["point"] for row in result.rows[:reaching]]
    assert {"y_QuantizeLinear", "r1_QuantizeLinear"} <= set(kept)
    path = tmp_path / "exclude.json"
    status, out, err = run_cli(capsys, "sensitivity", str(tmp_path / "float.onnx"), quant, "--inputs",
                               *save_samples(pair, tmp_path), "--cumulative", "--target", repr(target),
                               "--exclusions", str(path), "--format", "json")
    assert status == 0 and len(json.loads(out)["keep"]) == reaching
    float_model = onnx.load(str(tmp_path / "float.onnx"))
    tensors = {row["point"]: row["tensor"] for row in result.rows}
    named = {node.name for node in float_model.graph.node for point in kept if tensors[point] in node.input}
    assert set(json.loads(path.read_text())) == named - {""}
    unnamed = [point for point in kept if any(tensors[point] in node.input and not node.name
                                              for node in float_model.graph.node)]
    assert "r1_QuantizeLinear" in unnamed
    notes = err.splitlines()
    assert len(notes) == 2
    assert "no node of the float model reads the tensor of point y_QuantizeLinear, so" in notes[0]
    assert f"that read the tensor of points {', '.join(unnamed)} have no name" in notes[1]


# ---- a target not reached, a plot that cannot be drawn --------------------------------------------------

@pytest.mark.parametrize("exclusions", [False, True], ids=["report only", "with --exclusions"])
def test_a_target_no_step_reaches_prints_and_writes_the_report_first(pair, capsys, tmp_path, exclusions):
    page, path = tmp_path / "page.html", tmp_path / "exclude.json"
    status, out, err = run_cli(capsys, "sensitivity", pair["float"], pair["quant"], "--inputs",
                               *save_samples(pair, tmp_path), "--cumulative", "--target", "1e9", "--format", "json",
                               "--html", str(page), *(["--exclusions", str(path)] if exclusions else []))
    document = json.loads(out)
    assert set(document) == {"baseline", "rows", "cumulative"} and len(document["cumulative"]) == len(document["rows"])
    assert html_payload(page)["count"] == len(document["rows"])
    assert err.count("\n") == 1 and "no step reaches 1e+09 dB: bypassing every point gives" in err
    assert (status, "error:" in err, path.exists()) == ((1, True, False) if exclusions else (0, False, False))


def test_a_plot_file_of_an_unknown_format_is_a_one_line_error(pair, capsys, tmp_path):
    pytest.importorskip("matplotlib")
    status, out, err = run_cli(capsys, "sensitivity", pair["float"], pair["quant"], "--random", "2",
                               "--plot", str(tmp_path / "s.xyz"))
    assert status == 1 and out.startswith("baseline (fully quantised)")
    assert err.count("\n") == 1 and "s.xyz: cannot draw the plot" in err and "Traceback" not in err


# ---- the worker processes ----------------------------------------------------------------------------

def test_workers_start_from_a_script_without_a_main_guard(pair, tmp_path):
    """The workers never import the caller's main script again (which
    would run its top level, this analysis included, once more)."""
    samples = save_samples(pair, tmp_path)[::2]
    script = tmp_path / "unguarded.py"
    script.write_text(
        "import json\nimport numpy as np\nfrom calvora.onnx import analysis, workers\n"
        "workers.WORKER_SECONDS = 0.0\n"
        f"samples = [dict(np.load(path)) for path in {samples!r}]\n"
        f"result = analysis.analyse({pair['float']!r}, {pair['quant']!r}, samples, threads=3)\n"
        "print(json.dumps(result.rows))\n")
    process = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert process.returncode == 0, process.stderr
    serial = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"], threads=1)
    assert json.loads(process.stdout) == serial.rows


def worker_runner(pair, tmp_path, jobs):
    """A Runner of `jobs` workers on copies of the pair's models."""
    for name in ("float", "quant"):
        shutil.copy(pair[name], tmp_path / f"{name}.onnx")
    float_model, quant = Model(str(tmp_path / "float.onnx")), Model(str(tmp_path / "quant.onnx"))
    runs = bypassing.Runs(float_model, quant, pair["samples"], np.zeros(3 * 6, np.float32), ["y"])
    return runs, lambda: workers.Runner(runs, float_model, quant, jobs)


def test_a_worker_that_cannot_load_the_models_is_a_one_line_error(pair, tmp_path):
    _, runner = worker_runner(pair, tmp_path, 2)
    os.remove(tmp_path / "quant.onnx")
    started = runner()
    try:
        with pytest.raises(ModelError, match=r"quant\.onnx: no such file"):
            started.outcomes(started.start([[0], [1], [2]]), lambda count: None)
    finally:
        started.close()


def crash(worker):
    """Ends a worker process as a fault of its own would (ONNX Runtime's
    optimisers crash so on some bypassed graphs)."""
    os.kill(worker.process.pid, signal.SIGSEGV)
    worker.process.wait()


def test_a_worker_that_crashes_costs_only_its_task(pair, tmp_path):
    """A fresh worker runs the crashed task again without the NHWC
    transformer (which changes no bit here) and takes the rest; where that
    would not be sound, the task's outcome says that it crashed."""
    runs, runner = worker_runner(pair, tmp_path, 1)
    started = runner()
    try:
        assert started.outcomes(started.start([[0]]), lambda count: None) == [runs.outcome([0])]
        crashed = started.workers[0]
        crash(crashed)
        assert started.outcomes(started.start([[1], [2]]), lambda count: None) == [runs.outcome([1]),
                                                                                   runs.outcome([2])]
        assert started.without_nhwc == [[1]] and started.workers[0] is not crashed
        started.nhwc_optional = False
        crash(started.workers[0])
        (ok, why), again = started.outcomes(started.start([[3], [0]]), lambda count: None)
        # Under AddressSanitizer the fault is the sanitizer's report, then SIGABRT.
        assert not ok and re.fullmatch(r"ONNX Runtime crashed on this bypass \(its worker process ended by "
                                       r"SIG(SEGV|ABRT)\)", why), why
        assert again == runs.outcome([0])
    finally:
        started.close()


def test_a_worker_that_dies_ends_the_analysis_with_a_one_line_error(pair, tmp_path):
    runs, runner = worker_runner(pair, tmp_path, 2)
    started = runner()
    try:
        first = started.outcomes(started.start([[0], [1]]), lambda count: None)
        assert first == [runs.outcome([0]), runs.outcome([1])]
        started.workers[0].process.kill()
        started.workers[1].process.kill()
        with pytest.raises(ModelError, match=r"worker process of the sensitivity analysis ended \(status -9\)"):
            started.outcomes(started.start([[2], [3]]), lambda count: None)
    finally:
        started.close()


# ---- the real models ----------------------------------------------------------------------------------

def expected_points(quant_path):
    """The quantiser of every activation and of every weight, by node name."""
    model = onnx.load(quant_path)
    initializers = {tensor.name for tensor in model.graph.initializer}
    return {node.name for node in model.graph.node
            if (node.op_type == "QuantizeLinear" and node.input[0] not in initializers)
            or (node.op_type == "DequantizeLinear" and node.input[0] in initializers
                and node.input[0].endswith("_quantized"))}


@pytest.mark.real_models
@pytest.mark.parametrize("name", real_models.NAMES)
def test_sensitivity_on_the_real_models(name):
    """calvora-snr sensitivity on 2 samples: every point has a row, and
    the top 3 rows and 3 others equal the test's own bypass. ONNX Runtime
    crashes on some of the recogniser's bypassed graphs (its hard-swish
    Adds), in its NHWC transformer: those are measured without it, and the
    test's own runs of that model go without it (with it, this process
    could crash), the first of them checked too: the rows measured with it
    are then the same bits as without."""
    paths = real_models.corpus().models[name]
    files = paths.sample_files(2)
    process = subprocess.run([CALVORA_SNR, "sensitivity", paths.float, paths.qdq, "--inputs", files[0], "--inputs",
                              files[1], "--format", "json"], capture_output=True, text=True, timeout=900)
    assert process.returncode == 0, process.stderr
    document = json.loads(process.stdout)
    rows = document["rows"]
    assert {row["point"] for row in rows} == expected_points(paths.qdq) and len(rows) > 300
    without_nhwc = re.findall(r"runs? measured without ONNX Runtime's NHWC transformer.*, the first point (\S+)",
                              process.stderr)
    assert len(without_nhwc) == (name == "ppocr-rec")
    assert not [row for row in rows if "error" in row] and {row["kind"] for row in rows} == {"activation", "weight"}
    samples = [dict(np.load(path)) for path in files]
    baseline = output_snr(paths.float, onnx.load(paths.qdq).SerializeToString(), samples)
    assert (document["baseline"]["snr"], document["baseline"]["snr_with_mean"]) == (baseline[0], baseline[9])
    best_weight = next(row for row in rows if row["kind"] == "weight")
    chosen = rows[:3] + [rows[len(rows) // 2], best_weight, rows[-1]]
    chosen += [row for row in rows if row["point"] in without_nhwc]
    disabled = ["NhwcTransformer"] if without_nhwc else []
    for row in chosen:
        record = output_snr(paths.float, bypassed_here(paths.qdq, paths.float, [row["point"]]), samples, disabled)
        assert (row["output_snr"], row["output_snr_with_mean"]) == (record[0], record[9]), row
        assert row["gain"] == record[0] - baseline[0]
