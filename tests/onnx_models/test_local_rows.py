"""The local figures of the ONNX comparison (compare_rows/compare_models
with local=True, calvora-snr onnx --local) against figures that the tests
compute: each tensor's local value from test_local's independent
construction (one model per tensor holding only what computes it from the
quantisers before it, fed the float model's values), dequantized here, and
its record made by snr_lib on the samples' values concatenated, as the
tests of the accumulated rows make theirs. The small models are
test_local's; the real ones the corpus's."""

import gc
import json
import math
import subprocess
import sys
import weakref

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static  # noqa: E402

import real_models  # noqa: E402
from calvora import snr_lib  # noqa: E402
from calvora import onnx as models  # noqa: E402
from calvora.onnx import runs  # noqa: E402
from calvora.onnx.local import local_model  # noqa: E402
from calvora.report import RECORD_FIELDS  # noqa: E402
from conftest import same_bits  # noqa: E402
from test_local import (LSTMS, REAL_DYNAMIC, SMALL, Calibration, Groups, float_fed_runs,  # noqa: E402,F401
                        float_values, real_dynamic, real_pair, small, small_dynamic)  # (the fixtures)
from test_real_models import Quantised  # noqa: E402

LOCAL = ("local_snr", "local_snr_var", "local_snr_with_mean")
# The accumulated figures that the local ones stand beside, in the same order.
ACCUMULATED = ("snr", "snr_var", "snr_with_mean")


def local_of(row):
    return tuple(row[field] for field in LOCAL)


def accumulated_of(row):
    return tuple(row[field] for field in ACCUMULATED)


def figures(reference, output):
    """(snr, snr_var, snr_with_mean) of the float values against the
    local ones: snr_lib's record of the samples' values concatenated."""
    r = np.concatenate([np.asarray(a, np.float32).reshape(-1) for a in reference])
    o = np.concatenate([np.asarray(a, np.float32).reshape(-1) for a in output])
    with np.errstate(all="ignore"):
        record = snr_lib.cal_snr_parameters(r, np.subtract(o, r, dtype=np.float32), {}, "s", "e")
    return record[0], snr_lib.cal_snr(record[5], record[6]), record[9]


def expected_local(row, reference, output, axis=1):
    """The figures of a row: its sample's values alone (a per-sample row)
    or all samples' (concatenated along the first axis), its channel along
    `axis` (a per-channel row; along the first axis, a row of the
    concatenation, or of its sample)."""
    chosen = [row["sample"]] if "sample" in row else range(len(reference))
    reference, output = [reference[i] for i in chosen], [output[i] for i in chosen]
    if "channel" not in row:
        return figures(reference, output)
    if axis == 0:
        reference, output = [np.concatenate(reference)], [np.concatenate(output)]
    return figures([np.take(value, row["channel"], axis=axis) for value in reference],
                   [np.take(value, row["channel"], axis=axis) for value in output])


class LocalValues:
    """The tests' own local value of each float tensor T on the samples:
    the quantised tensor that holds T's value (by ONNX Runtime's naming, as
    test_real_models reads it; T itself where the quantised model keeps it
    in float), computed by test_local's construction (optimised or not) and
    dequantized here by its quantiser's scale and zero point."""

    def __init__(self, float_path, quant_path, samples, optimize):
        float_proto, quant_proto = onnx.load(float_path), onnx.load(quant_path)
        self.samples, self.optimize = samples, optimize
        # The graph inputs' float values are the samples'.
        self.floats = [dict(sample, **float_values(float_proto, sample)) for sample in samples]
        names = {output for node in float_proto.graph.node for output in node.output} | \
            {value.name for value in float_proto.graph.input}
        self.groups = Groups(quant_proto, names)
        self.by_float = Quantised(quant_path, float_path).by_float
        self.initializers = {t.name: numpy_helper.to_array(t) for t in quant_proto.graph.initializer}
        self.found = {}

    def of(self, tensor):
        """([float value per sample], [local value per sample])."""
        if tensor not in self.found:
            target = self.by_float.get(tensor, tensor)
            values = self.groups.values(target, self.samples, self.floats, self.optimize)
            if values[0].dtype.kind in "iu":
                values = [self.dequantized(target, value) for value in values]
            self.found[tensor] = ([floats[tensor] for floats in self.floats], values)
        return self.found[tensor]

    def dequantized(self, name, values):
        scale, zero, quantiser = self.groups.own_quantisation(name)
        scale, zero = self.initializers[scale], self.initializers[zero]
        axis = next((a.i for a in quantiser.attribute if a.name == "axis"), 1) if quantiser is not None else 1
        shape = [1] * values.ndim
        if scale.size > 1:
            shape[axis] = -1
        return ((values.astype(np.int64) - zero.astype(np.int64).reshape(shape)).astype(np.float32)
                * scale.reshape(shape)).astype(np.float32)


def softmax_float_model():
    """Conv, Softmax across the channels, Conv; the batch left free. ONNX
    Runtime's optimisations fuse the QDQ Softmax into a kernel of other
    bits than the unfused one (test_local's models give the same bits
    either way), so that the default figures are told from --no-optimize's."""
    rng = np.random.default_rng(3)

    def weight(name, shape, scale):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    nodes = [helper.make_node("Conv", ["x", "w1", "b1"], ["c"], pads=[1, 1, 1, 1]),
             helper.make_node("Softmax", ["c"], ["s"], axis=1),
             helper.make_node("Conv", ["s", "w2", "b2"], ["y"])]
    graph = helper.make_graph(
        nodes, "softmax", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 4, 8, 8])],
        [weight("w1", (8, 3, 3, 3), 0.5), weight("b1", (8,), 0.1), weight("w2", (4, 8, 1, 1), 0.5),
         weight("b2", (4,), 0.1)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


@pytest.fixture(scope="module")
def pairs(small, tmp_path_factory):
    """{kind: (float model, quantised model)}: test_local's, and the Softmax pair in QDQ."""
    made = {kind: (small["float"], small[kind]) for kind in SMALL}
    root = tmp_path_factory.mktemp("softmax")
    float_path, quant_path = str(root / "float.onnx"), str(root / "qdq.onnx")
    onnx.save(softmax_float_model(), float_path)
    quantize_static(float_path, quant_path, Calibration(), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)
    made["softmax"] = (float_path, quant_path)
    return made


@pytest.fixture(scope="module")
def own(small, pairs):
    """own(kind, optimize): the LocalValues of a small pair on the samples, made once."""
    made = {}

    def values(kind, optimize):
        if (kind, optimize) not in made:
            made[kind, optimize] = LocalValues(*pairs[kind], small["samples"], optimize)
        return made[kind, optimize]

    return values


def cli(*argv, status=0):
    """calvora-snr onnx in a process of its own: (status, stdout, stderr)."""
    process = subprocess.run([sys.executable, "-m", "calvora", "onnx", *argv], capture_output=True, text=True,
                             timeout=600)
    assert process.returncode == status, process.stderr
    return process.stdout, process.stderr


def without_local(rows):
    return [{key: value for key, value in row.items() if key not in LOCAL} for row in rows]


# ---- the small models ------------------------------------------------------------------------

MODES = {"whole": {}, "per channel": {"axis": 1}, "per sample": {"per_sample": True},
         "per channel and sample": {"axis": 1, "per_sample": True},
         "per row and sample": {"axis": 0, "per_sample": True}}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("kind", SMALL + ["softmax"])
def test_small_models_local_figures_are_those_of_the_independent_local_values(small, pairs, own, kind, optimize,
                                                                              mode):
    """Unoptimised against the construction unoptimised, by default against
    it under ONNX Runtime's default optimisations; every row, per channel
    and per sample too; a row for every integer activation."""
    options = MODES[mode]
    rows = models.compare_rows(*pairs[kind], small["samples"], optimize=optimize, local=True, **options)
    values = own(kind, optimize)
    aggregate = [row for row in rows if "sample" not in row]
    assert {row["tensor"] for row in aggregate} == set(values.by_float)
    # Along the first axis a sample's rows are its own: the three samples hold the four rows.
    per_sample = 0 if not options.get("per_sample") else 1 if options.get("axis") == 0 else 3
    assert len(rows) == len(aggregate) * (1 + per_sample)
    if "axis" in options and kind != "softmax":
        assert [row["channel"] for row in aggregate if row["tensor"] == "f"] == list(range([4, 64][options["axis"]]))
    for row in rows:
        assert "error" not in row
        assert same_bits(local_of(row), expected_local(row, *values.of(row["tensor"]), options.get("axis"))), \
            (row["tensor"], row.get("channel"), row.get("sample"))
    if kind == "softmax" and mode == "whole":
        [softmax] = [row for row in rows if row["tensor"] == "s"]
        other = own(kind, not optimize)
        assert not same_bits(local_of(softmax), expected_local(softmax, *other.of("s")))


def float_fed_values(float_path, quant_path, samples, optimize, tensors):
    """{tensor: ([float value per sample], [local value per sample])} of
    each of `tensors`, the local values from test_local's own rewiring of a
    dynamically quantised model (whose tensors keep the float model's names)."""
    runs = float_fed_runs(onnx.load(float_path), onnx.load(quant_path), samples, optimize, tensors)
    return {t: ([floats[t] for floats, _ in runs], [values[t] for _, values in runs]) for t in tensors}


@pytest.mark.parametrize("options", [{}, {"axis": 1, "per_sample": True}])
@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("kind, tensors", [("conv", {"c1", "r1", "c2", "y"}),
                                           ("lstm", {"m", "r", "sequence", "last", "h", "y"})])
def test_a_dynamically_quantised_models_local_figures_are_those_of_its_float_fed_quantisers(
        small_dynamic, kind, tensors, optimize, options):
    float_path, quant_path, samples = small_dynamic[kind]
    rows = models.compare_rows(float_path, quant_path, samples, optimize=optimize, local=True, **options)
    assert tensors <= {row["tensor"] for row in rows}
    tensors = list(dict.fromkeys(row["tensor"] for row in rows))
    values = float_fed_values(float_path, quant_path, samples, optimize, tensors)
    for row in rows:
        assert "error" not in row
        assert same_bits(local_of(row), expected_local(row, *values[row["tensor"]], options.get("axis"))), \
            (row["tensor"], row.get("channel"), row.get("sample"))
    assert any(local_of(row) != accumulated_of(row) for row in rows)


@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("kind", ["qdq", "dedicated", "qoperator"])
def test_where_the_rewiring_changes_nothing_the_local_figures_are_the_accumulated_ones(small, kind, optimize):
    """The graph input (no activation quantiser before it) and r1 (whose
    Conv reads only the input's quantiser) have local figures equal to
    their own, row by row; the deeper tensors' differ. The local run
    changes none of the accumulated figures."""
    options = dict(optimize=optimize, axis=1, per_sample=True)
    rows = models.compare_rows(small["float"], small[kind], small["samples"], local=True, **options)
    plain = models.compare_rows(small["float"], small[kind], small["samples"], **options)
    assert json.dumps(without_local(rows)) == json.dumps(plain)
    differing = {row["tensor"] for row in rows if not same_bits(local_of(row), accumulated_of(row))}
    assert {"x", "r1"} <= {row["tensor"] for row in rows} and not {"x", "r1"} & differing
    assert differing >= {"c2", "s2", "a", "y"}


@pytest.mark.parametrize("options", [{}, {"optimize": False, "axis": 1, "per_sample": True}])
def test_a_model_against_itself_has_local_figures_equal_to_its_accumulated_ones(small, options):
    """No quantiser to rewire: the local run is the model's own run."""
    rows = models.compare_rows(small["float"], small["float"], small["samples"], local=True, **options)
    assert len(rows) > 8
    for row in rows:
        assert same_bits(local_of(row), accumulated_of(row)), row


@pytest.mark.filterwarnings("ignore::calvora.common.ComparisonNote")
def test_compare_models_adds_exactly_the_three_local_columns_after_snr_var(small):
    pytest.importorskip("pandas")
    samples = small["samples"]
    local = models.compare_models(small["float"], small["qdq"], samples, axis=1, local=True)
    plain = models.compare_models(small["float"], small["qdq"], samples, axis=1)
    identity = ["tensor", "op", "channel"]
    assert list(plain.columns) == identity + list(RECORD_FIELDS) + ["snr_var"]
    assert list(local.columns) == list(plain.columns) + list(LOCAL)
    assert local[list(plain.columns)].equals(plain)
    rows = models.compare_rows(small["float"], small["qdq"], samples, axis=1, local=True)
    assert [local_of(row) for row in rows] == [tuple(values) for values in local[list(LOCAL)].itertuples(index=False)]


def test_sort_local_without_local_is_refused_by_the_functions(small):
    for call in (models.compare_rows, models.compare_models):
        with pytest.raises(ValueError, match="local=True"):
            call(small["float"], small["qdq"], small["samples"], sort="local")


SIZES = ((8, 8), (16, 12), (8, 8))


@pytest.fixture(scope="module")
def sizes(tmp_path_factory):
    """A float model of input [1, 3, H, W] (Conv, Relu, Conv, then a
    Transpose that puts H along axis 1, Sigmoid), its QDQ form, and
    samples of three sizes."""
    root = tmp_path_factory.mktemp("sizes")
    rng = np.random.default_rng(12)

    def weight(name, shape, scale):
        return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)

    nodes = [helper.make_node("Conv", ["x", "w1", "b"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r"]),
             helper.make_node("Conv", ["r", "w2", "b"], ["c2"], pads=[1, 1, 1, 1]),
             helper.make_node("Transpose", ["c2"], ["t"], perm=[0, 2, 1, 3]),
             helper.make_node("Sigmoid", ["t"], ["y"])]
    graph = helper.make_graph(
        nodes, "sizes", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "H", "W"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "H", 4, "W"])],
        [weight("w1", (4, 3, 3, 3), 0.3), weight("w2", (4, 4, 3, 3), 0.3), weight("b", (4,), 0.1)])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    paths = (str(root / "float.onnx"), str(root / "qdq.onnx"))
    onnx.save(model, paths[0])

    class Sizes(CalibrationDataReader):
        def __init__(self):
            self.samples = iter([{"x": rng.standard_normal((1, 3) + size).astype(np.float32)} for size in SIZES * 2])

        def get_next(self):
            return next(self.samples, None)

    quantize_static(paths[0], paths[1], Sizes(), quant_format=QuantFormat.QDQ, per_channel=True,
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)
    return paths + ([{"x": rng.standard_normal((1, 3) + size).astype(np.float32)} for size in SIZES],)


@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
def test_samples_of_different_shapes_give_local_figures_of_their_values_flattened_then_concatenated(sizes, optimize):
    """Per sample too; along an axis whose channel count changes between
    samples, the tensor's one error row, with no local figures."""
    float_path, quant_path, samples = sizes
    rows = models.compare_rows(float_path, quant_path, samples, local=True, optimize=optimize, per_sample=True)
    values = LocalValues(float_path, quant_path, samples, optimize)
    assert [row["tensor"] for row in rows if "sample" not in row] == ["x", "r", "c2", "t", "y"]
    for row in rows:
        assert same_bits(local_of(row), expected_local(row, *values.of(row["tensor"]))), row
    assert not same_bits(local_of(rows[2]), accumulated_of(rows[2]))
    by_channel = models.compare_rows(float_path, quant_path, samples, local=True, optimize=optimize, axis=1)
    errors = [row for row in by_channel if "error" in row]
    assert [row["tensor"] for row in errors] == ["t", "y"]
    assert not any(field in row for row in errors for field in LOCAL)
    assert [row["channel"] for row in by_channel if row["tensor"] == "c2"] == [0, 1, 2, 3]
    for row in by_channel:
        if "error" not in row:
            assert same_bits(local_of(row), expected_local(row, *values.of(row["tensor"]))), row


# ---- figures that numpy's own calls give --------------------------------------------------------

def logarithm_pair(root, tiny=False):
    """log(relu(x)) (minus infinity wherever x <= 0) and its QDQ form by
    hand: x and relu(x) quantised, so that the Log's local value differs
    from its accumulated one. `tiny`: the float model takes
    log(sigmoid(x - 10)) instead, finite, while its quantised model's r is
    sigmoid(x) of the same quantiser, which rounds the float model's r
    (below 0.002) to 0: only the Log's local value holds infinities."""
    def model(nodes, initializers=()):
        graph = helper.make_graph(nodes, "logarithm", [helper.make_tensor_value_info("x", TensorProto.FLOAT,
                                                                                     [1, 4, 5, 5])],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 5, 5])], initializers)
        made = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
        made.ir_version = 8
        return made

    def qdq(name, scale, zero):
        return [helper.make_node("QuantizeLinear", [name, name + "_scale", name + "_zero_point"],
                                 [name + "_QuantizeLinear_Output"]),
                helper.make_node("DequantizeLinear", [name + "_QuantizeLinear_Output", name + "_scale",
                                                      name + "_zero_point"], [name + "_DequantizeLinear_Output"])], \
            [numpy_helper.from_array(np.float32(scale), name + "_scale"),
             numpy_helper.from_array(np.uint8(zero), name + "_zero_point")]

    activation = "Sigmoid" if tiny else "Relu"
    tail = [helper.make_node("Sigmoid", ["l"], ["y"])]
    head = [helper.make_node("Sub", ["x", "ten"], ["d"]), helper.make_node("Sigmoid", ["d"], ["r"])] if tiny else \
        [helper.make_node("Relu", ["x"], ["r"])]
    ten = [numpy_helper.from_array(np.float32(10), "ten")] if tiny else []
    onnx.save(model(head + [helper.make_node("Log", ["r"], ["l"])] + tail, ten), str(root / "log.onnx"))
    x_nodes, x_initializers = qdq("x", 0.03, 128)
    r_nodes, r_initializers = qdq("r", 1 / 255 if tiny else 0.015, 0)
    nodes = x_nodes + [helper.make_node(activation, ["x_DequantizeLinear_Output"], ["r"])] + r_nodes + \
        [helper.make_node("Log", ["r_DequantizeLinear_Output"], ["l"])] + tail
    onnx.save(model(nodes, x_initializers + r_initializers), str(root / "log_qdq.onnx"))
    samples = [{"x": np.random.default_rng(i).standard_normal((1, 4, 5, 5)).astype(np.float32)} for i in range(3)]
    return str(root / "log.onnx"), str(root / "log_qdq.onnx"), samples


@pytest.mark.parametrize("options", [{}, {"optimize": False}, {"axis": 1, "per_sample": True}])
@pytest.mark.parametrize("where", ["signal", "local value only"])
def test_a_tensor_holding_infinities_gets_the_local_figures_of_numpys_own_calls(tmp_path, where, options):
    """The Log's sums overflow in the stream: the sides holding infinities
    are taken again, their figures those of the values concatenated in
    memory. With infinities in the signal, both sides; in the local value
    only, the local side alone, its accumulated figures finite."""
    float_path, quant_path, samples = logarithm_pair(tmp_path, tiny=where != "signal")
    rows = models.compare_rows(float_path, quant_path, samples, local=True, **options)
    values = LocalValues(float_path, quant_path, samples, options.get("optimize", True))
    for row in rows:
        assert same_bits(local_of(row), expected_local(row, *values.of(row["tensor"]))), row
    logarithm = [row for row in rows if row["tensor"] == "l"]
    assert logarithm and all(math.isnan(row["local_snr_var"]) for row in logarithm)
    if where == "signal":
        assert all(math.isnan(row["snr_var"]) for row in logarithm)
    else:
        assert all(not any(map(math.isfinite, local_of(row))) and all(map(math.isfinite, accumulated_of(row)))
                   for row in logarithm)
    assert not same_bits(local_of(next(r for r in rows if r["tensor"] == "y")),
                         accumulated_of(next(r for r in rows if r["tensor"] == "y")))


def worst_local_first(rows):
    """The aggregate rows ranked as sort='local' documents it, tensor by
    tensor: by the lowest local_snr_var among a tensor's rows, a tensor
    whose figures are all NaN after every finite one; each tensor's rows
    in their order."""
    groups = {}
    for row in rows:
        groups.setdefault(row["tensor"], []).append(row)

    def rank(tensor):
        finite = [row["local_snr_var"] for row in groups[tensor] if not math.isnan(row["local_snr_var"])]
        return (False, min(finite)) if finite else (True, 0.0)

    return [row for tensor in sorted(groups, key=rank) for row in groups[tensor]]


@pytest.mark.parametrize("options", [{}, {"axis": 1}, {"optimize": False, "per_sample": True}])
@pytest.mark.parametrize("case", ["small", "logarithm"])
def test_sort_local_ranks_tensors_by_their_worst_local_snr_var_first(small, tmp_path, case, options):
    """Per-sample rows follow the ranked rows, tensor by tensor, as in graph
    order. On the logarithm pair snr_var ranks otherwise, and the Log's
    NaN comes last."""
    pair = (small["float"], small["qdq"], small["samples"]) if case == "small" else logarithm_pair(tmp_path)
    graph = models.compare_rows(*pair, local=True, **options)
    ranked = models.compare_rows(*pair, local=True, sort="local", **options)
    aggregate = [row for row in graph if "sample" not in row]
    expected = worst_local_first(aggregate)
    assert [row["tensor"] for row in expected] != [row["tensor"] for row in aggregate]
    assert json.dumps(ranked) == json.dumps(expected + graph[len(aggregate):])
    if case == "logarithm":
        by_snr = models.compare_rows(*pair, local=True, sort="snr", **options)
        assert list(dict.fromkeys(row["tensor"] for row in by_snr)) == ["y", "r", "x", "l"]
        assert list(dict.fromkeys(row["tensor"] for row in ranked)) == ["r", "x", "y", "l"]


# ---- memory ------------------------------------------------------------------------------------

@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
def test_once_read_the_first_samples_float_values_are_held_by_no_capture(small, optimize):
    """The rewired model is checked on the first sample's float values: a
    fed capture that kept its check's feed would hold a whole sample of
    float values (most of them) for as long as the comparison runs."""
    float_model, quant = models.Model(small["float"]), models.Model(small["qdq"])
    rewired = local_model(float_model, quant)
    first = small["samples"][0]
    reference = runs.Capture(float_model, list(rewired.sources) + rewired.float_tensors(), False, first)
    fed = runs.FedCapture(quant.rewritten(rewired.proto), [source.name for source in rewired.sources.values()],
                          optimize, rewired.feed(first, reference.first), 0, rewired.feed, rewired.float_tensors(),
                          [feed.input for feed in rewired.feeds])
    held = [weakref.ref(value) for value in reference.first.values()]
    assert held
    names = [name for name in rewired.sources if rewired.sources[name].name in fed.names]
    read = []

    def reads(name):
        return [(0, name), (1, rewired.sources[name].name)]

    def consume(position, sample, batch, values, threads):
        read.extend((position, name) for name in batch)

    runs.Pipeline([reference, fed], small["samples"], 1).run([0, 1], names, reads, consume)
    assert sorted(read) == sorted((position, name) for position in (0, 1) for name in names)
    gc.collect()
    assert sum(ref() is not None for ref in held) == 0, "values of the first sample still held"


# ---- the command line ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def seven(small, tmp_path_factory):
    """Seven samples in a folder, enough for several threads to share."""
    folder = tmp_path_factory.mktemp("seven")
    rng = np.random.default_rng(21)
    samples = [{"x": rng.standard_normal((1, 3, 8, 8)).astype(np.float32)} for _ in range(7)]
    for index, sample in enumerate(samples):
        np.savez(folder / f"s{index}.npz", **sample)
    return str(folder), samples


@pytest.mark.parametrize("kind, options, keywords", [
    ("qdq", [], {}),
    ("qdq", ["--axis", "1", "--per-sample"], {"axis": 1, "per_sample": True}),
    ("qoperator", ["--no-optimize", "--per-sample"], {"optimize": False, "per_sample": True})])
def test_the_command_line_gives_the_functions_local_bits_whatever_the_jobs(small, seven, kind, options, keywords):
    """The same output with --jobs 1, with more jobs and with --stream;
    --sort local and --top K as the function's order ranks them."""
    folder, samples = seven
    argv = [small["float"], small[kind], "--inputs", folder, "--local", "--format", "json", *options]
    out, _ = cli(*argv)
    rows = json.loads(out)
    direct = models.compare_rows(small["float"], small[kind], samples, local=True, **keywords)
    assert json.dumps(rows) == json.dumps(direct) and all(row["local_snr_var"] is not None for row in rows)
    for variant in (["--jobs", "1"], ["--jobs", "3"], ["--stream"]):
        assert cli(*argv, *variant)[0] == out, variant
    ranked = models.compare_rows(small["float"], small[kind], samples, local=True, sort="local", **keywords)
    assert json.dumps(json.loads(cli(*argv, "--sort", "local")[0])) == json.dumps(ranked)
    worst = json.loads(cli(*argv, "--sort", "local", "--top", "3")[0])
    assert worst == sorted(rows, key=lambda row: row["local_snr_var"])[:3]


@pytest.mark.parametrize("argv, message", [
    (["{qdq}", "--random", "1", "--local"], "--local is for comparing two models"),
    (["{float}", "{qdq}", "--weights", "--local"], "--local does nothing with --weights"),
    (["{float}", "{qdq}", "--random", "1", "--sort", "local"], "--sort local goes with --local"),
    (["{float}", "{qdq}", "--weights", "--sort", "local"], "--sort local goes with --local"),
    (["{qdq}", "--random", "1", "--sort", "local"], "--sort local goes with --local"),
])
def test_local_where_it_has_no_meaning_is_a_usage_error_naming_the_option(small, argv, message):
    out, err = cli(*[argument.format(**small) for argument in argv], status=2)
    assert out == "" and err.count("\n") == 1 and f"onnx: error: {message}" in err, err


# ---- the real models ----------------------------------------------------------------------------

REAL = [(model, kind) for model in real_models.NAMES for kind in ("qdq", "qoperator")]
REAL_SAMPLES = 3  # of the corpus's 16
# Fewer rows than these would mean tensors lost (the CRNN has 62 float tensors with rows).
REAL_DYNAMIC_ROWS = {"yolov8n": 200, "ppocr-rec": 200, "ddddocr-crnn": 60}


REAL_MODES = {"default": [], "--no-optimize": ["--no-optimize"], "per channel and sample": ["--axis", "1",
                                                                                             "--per-sample"]}
# The per-channel and per-sample rows (the slowest to check here) on one
# form of each model: each mode's figures are the small models' matter.
REAL_CASES = [(model, kind, mode) for model, kind in REAL for mode in ("default", "--no-optimize")] + \
    [("yolov8n", "qoperator", "per channel and sample"), ("ppocr-det", "qdq", "per channel and sample")]


@pytest.mark.real_models
@pytest.mark.parametrize("model, kind, mode", REAL_CASES)
def test_real_models_local_figures_are_those_of_the_independent_local_values(model, kind, mode, tmp_path):
    """Through the command line (the pairs that ONNX Runtime's Split names
    otherwise given with --map, as a user gives them). The graph input's
    local figures are its own; most others' differ."""
    _, _, mapping, _ = real_pair(model, kind)
    paths = real_models.corpus().models[model]
    quant_path = getattr(paths, kind)
    files = paths.sample_files(REAL_SAMPLES)
    argv = [paths.float, quant_path, *[argument for path in files for argument in ("--inputs", path)], "--local",
            "--format", "json", *REAL_MODES[mode]]
    if mapping:
        (tmp_path / "map.json").write_text(json.dumps(mapping))
        argv += ["--map", str(tmp_path / "map.json")]
    rows = json.loads(cli(*argv)[0])
    samples = [dict(np.load(path)) for path in files]
    values = LocalValues(paths.float, quant_path, samples, mode != "--no-optimize")
    aggregate = [row for row in rows if "sample" not in row]
    tensors = list(dict.fromkeys(row["tensor"] for row in aggregate))
    assert len(tensors) >= 200 and all("error" not in row for row in rows)
    [graph_input] = [value.name for value in onnx.load(paths.float, load_external_data=False).graph.input]
    assert tensors[0] == graph_input
    if mode == "per channel and sample":
        assert len(rows) == len(aggregate) * (REAL_SAMPLES + 1) and len(aggregate) > 10 * len(tensors)
    differing = set()
    for row in rows:
        assert same_bits(local_of(row), expected_local(row, *values.of(row["tensor"]))), \
            (row["tensor"], row.get("channel"), row.get("sample"))
        if not same_bits(local_of(row), accumulated_of(row)):
            differing.add(row["tensor"])
    assert graph_input not in differing and len(differing) >= 0.8 * len(tensors)


@pytest.mark.real_models
@pytest.mark.parametrize("optimize", [False, True], ids=["unoptimised", "optimised"])
@pytest.mark.parametrize("model", REAL_DYNAMIC)
def test_real_dynamically_quantised_models_local_figures_are_those_of_their_float_fed_quantisers(
        real_dynamic, model, optimize):
    """Every row's; an LSTM's outputs (the CRNN's) have rows, of local
    figures of their own (its quantiser fed, they lose what came before)."""
    paths = real_models.corpus().models[model]
    samples = [dict(np.load(path)) for path in paths.sample_files(2)]
    rows = models.compare_rows(paths.float, real_dynamic[model], samples, optimize=optimize, local=True)
    values = float_fed_values(paths.float, real_dynamic[model], samples, optimize, [row["tensor"] for row in rows])
    assert len(rows) > REAL_DYNAMIC_ROWS[model]
    for row in rows:
        assert "error" not in row
        assert same_bits(local_of(row), expected_local(row, *values[row["tensor"]])), row["tensor"]
    lstm = [output for node in onnx.load(paths.float).graph.node if node.op_type == "LSTM" for output in node.output]
    by_tensor = {row["tensor"]: row for row in rows}
    assert len(lstm) == 3 * LSTMS.get(model, 0)  # Y, Y_h and Y_c
    assert not any(same_bits(local_of(by_tensor[name]), accumulated_of(by_tensor[name])) for name in lstm)
