"""Per-point quantisation sensitivity: each row against a run that the test
makes itself with that point bypassed, a deliberately bad point first, the
clipped fractions against counts made here, parallel runs equal to serial
ones, and the cumulative analysis down to quantize_static's exclusions."""

import json

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static  # noqa: E402

from calvora import cli, snr_lib  # noqa: E402
from calvora.onnx import analysis as sensitivity  # noqa: E402
from calvora.report import SENSITIVITY_FIELDS  # noqa: E402

SHAPE = (1, 3, 10, 10)


def named_model(rng):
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
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


class Calibration(CalibrationDataReader):
    def __init__(self):
        rng = np.random.default_rng(11)
        self.samples = iter([{"x": rng.standard_normal(SHAPE).astype(np.float32)} for _ in range(6)])

    def get_next(self):
        return next(self.samples, None)


def quantise(float_path, path, **options):
    quantize_static(float_path, path, Calibration(), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8, **options)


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

def single_threaded(model_bytes):
    options = ort.SessionOptions()
    options.intra_op_num_threads = options.inter_op_num_threads = 1
    return ort.InferenceSession(model_bytes, options, providers=["CPUExecutionProvider"])


def outputs(session, samples):
    return np.concatenate([np.asarray(v, np.float32).reshape(-1) for s in samples for v in session.run(None, s)])


def output_snr(float_path, model_bytes, samples):
    reference = outputs(single_threaded(onnx.load(float_path).SerializeToString()), samples)
    output = outputs(single_threaded(model_bytes), samples)
    return snr_lib.cal_snr_parameters(reference, np.subtract(output, reference, dtype=np.float32), {}, "s", "e")


def bypassed_here(quant_path, float_path, tensor, kind):
    """The quantised model with one point bypassed, built independently."""
    model = onnx.load(quant_path)
    init = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    nodes = list(model.graph.node)
    if kind == "weight":
        dq = next(n for n in nodes if n.op_type == "DequantizeLinear" and n.input[0] == tensor + "_quantized")
        weight = {t.name: numpy_helper.to_array(t) for t in onnx.load(float_path).graph.initializer}[tensor]
        model.graph.initializer.append(numpy_helper.from_array(weight, dq.output[0]))
        keep = [n for n in nodes if n is not dq]
    else:
        q = next(n for n in nodes if n.op_type == "QuantizeLinear" and n.input[0] == tensor)
        zero, scale = init[q.input[2]], init[q.input[1]]
        info = np.iinfo(zero.dtype)
        low = np.float32(np.float32(int(info.min) - int(zero)) * np.float32(scale))
        high = np.float32(np.float32(int(info.max) - int(zero)) * np.float32(scale))
        model.graph.initializer.extend([numpy_helper.from_array(np.array(low), "lo"),
                                        numpy_helper.from_array(np.array(high), "hi")])
        keep = []
        for node in nodes:
            if node is q:
                continue
            if node.op_type == "DequantizeLinear" and node.input[0] == q.output[0]:
                keep.append(helper.make_node("Clip", [tensor, "lo", "hi"], [node.output[0]]))
            else:
                keep.append(node)
    del model.graph.node[:]
    model.graph.node.extend(keep)
    return model.SerializeToString()


def test_each_row_equals_a_run_made_here_with_its_point_bypassed(pair):
    result = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"])
    baseline = output_snr(pair["float"], onnx.load(pair["quant"]).SerializeToString(), pair["samples"])
    assert result.baseline == {"snr": baseline[0], "snr_with_mean": baseline[9],
                               "snr_var": snr_lib.cal_snr(baseline[5], baseline[6])}
    kinds = {row["kind"] for row in result.rows}
    assert kinds == {"activation", "weight"}
    for row in result.rows:
        record = output_snr(pair["float"], bypassed_here(pair["quant"], pair["float"], row["tensor"], row["kind"]),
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


def test_parallel_and_serial_runs_give_identical_rows(pair):
    serial = sensitivity.analyse(pair["float"], pair["quant"], pair["samples"], threads=1, cumulative=True)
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
