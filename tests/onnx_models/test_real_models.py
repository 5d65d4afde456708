"""calvora-snr onnx on the real-model corpus (tests/real_models.py: YOLOv8n
and PP-OCRv4's text detector and recogniser, quantised by ONNX Runtime's
quantiser as QDQ and as QOperator), each row against a capture written here: the
quantised activations exposed with onnx, run in ONNX Runtime, dequantized
here, the record computed by snr_lib on the samples' values concatenated."""

import json
import subprocess
import sys

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import numpy_helper  # noqa: E402

import real_models  # noqa: E402
from calvora import snr_lib  # noqa: E402
from calvora import onnx as models  # noqa: E402
from calvora.report import RECORD_FIELDS  # noqa: E402
from conftest import same_bits  # noqa: E402
from onnxruntime.quantization import QuantType  # noqa: E402
from test_local import REAL_DYNAMIC, quantised_dynamically, real_dynamic  # noqa: E402,F401 (the fixture)
from test_onnx import peak_threads  # noqa: E402

pytestmark = pytest.mark.real_models

FORMS = ["qdq", "qoperator"]
SAMPLES = 4  # of the corpus's 16: the test holds every tensor of all of them

# Where a QOperator node's output scale and zero point are among its inputs
# (ONNX Runtime's contrib operators), and the operators that move the
# integers of their first input unchanged.
OUTPUT_SCALE = {"QuantizeLinear": (1, 2), "QLinearConv": (6, 7), "QLinearMatMul": (6, 7), "QLinearAdd": (6, 7),
                "QLinearMul": (6, 7), "QGemm": (6, 7), "QLinearSigmoid": (3, 4), "QLinearLeakyRelu": (3, 4),
                "QLinearAveragePool": (3, 4), "QLinearGlobalAveragePool": (3, 4), "QLinearSoftmax": (3, 4),
                "QLinearConcat": (0, 1)}
MOVES = {"MaxPool", "Reshape", "Transpose", "Split", "Resize", "Slice", "Flatten", "Squeeze", "Unsqueeze", "Gather",
         "Identity", "DepthToSpace", "SpaceToDepth", "Pad"}


# The axis of a QOperator node's quantised second operand, for a scale per channel.
WEIGHT_AXIS = {"QLinearConv": 0, "QLinearMatMul": 1, "QGemm": 1, "QLinearMul": None, "QLinearAdd": None}


@pytest.fixture(scope="module")
def corpus():
    return real_models.corpus()


def paths_of(corpus, model):
    return corpus.models[model]


def strip(name, suffix):
    return name[:-len(suffix)] if name.endswith(suffix) else name


class Quantised:
    """A quantised model as this test reads it: its initializers, and each
    quantised activation (the integer tensor, by name) with the float
    tensor whose value it holds and its scale and zero point."""

    def __init__(self, path, float_path):
        self.proto = onnx.load(path)
        self.initializers = {t.name: numpy_helper.to_array(t) for t in self.proto.graph.initializer}
        float_proto = onnx.load(float_path, load_external_data=False)
        readers = {}
        for node in float_proto.graph.node:
            for name in node.input:
                readers.setdefault(name, []).append(node)
        activated = {node.input[0] for node in self.proto.graph.node if node.op_type in ("Relu", "Clip")}
        dequantized = {node.input[0]: node.output[0] for node in self.proto.graph.node
                       if node.op_type == "DequantizeLinear"}
        qdq = not any(node.op_type.startswith("QLinear") for node in self.proto.graph.node)
        self.activations = {}  # integer tensor -> (float tensor, scale, zero point)
        for node in self.proto.graph.node:
            if node.op_type == "QuantizeLinear" and node.input[0] in self.initializers:
                continue
            if qdq:
                if node.op_type == "QuantizeLinear":
                    self.activations[node.output[0]] = (strip(node.input[0], "_QuantizeLinear_Input"),
                                                        self.initializers[node.input[1]],
                                                        self.initializers[node.input[2]])
                continue
            if node.op_type in OUTPUT_SCALE:
                scale_at, zero_at = OUTPUT_SCALE[node.op_type]
                outputs = [(node.output[0], self.initializers[node.input[scale_at]],
                            self.initializers[node.input[zero_at]])]
            elif node.op_type in MOVES and node.input[0] in self.activations:
                _, scale, zero = self.activations[node.input[0]]
                outputs = [(output, scale, zero) for output in node.output if output]
            else:
                continue
            for output, scale, zero in outputs:
                name = strip(strip(output, "_quantized"), "quantized")
                alone = readers.get(name, [])
                if len(alone) == 1 and alone[0].op_type in ("Relu", "Clip") and \
                        dequantized.get(output) not in activated and name not in activated:
                    name = alone[0].output[0]  # the quantiser folded the activation into this node
                self.activations[output] = (name, scale, zero)
        self.by_float = {}
        for integer, (name, _, _) in self.activations.items():
            self.by_float.setdefault(name, integer)

    def dequantize(self, integer, values):
        _, scale, zero = self.activations[integer]
        return ((values.astype(np.int64) - zero.astype(np.int64)).astype(np.float32) * scale).astype(np.float32)


def dequantized(integers, zero_point, scale, shape):
    """(q - zero point) * scale in float32, the scale and zero point shaped to broadcast."""
    return ((integers.astype(np.int64) - zero_point.reshape(shape)).astype(np.float32) *
            scale.reshape(shape)).astype(np.float32)


def own_values(path, names, sample_files, optimize):
    """{name: [value per sample]} from a session built here, `names` added
    as graph outputs (its own outputs checked against a plain session's)."""
    model = onnx.load(path)
    outputs = [value.name for value in model.graph.output]
    model.graph.output.extend(onnx.ValueInfoProto(name=name) for name in names if name not in outputs)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    if not optimize:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    session = ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
    plain_options = ort.SessionOptions()
    plain_options.intra_op_num_threads = 1
    if not optimize:
        plain_options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    plain = ort.InferenceSession(path, plain_options, providers=["CPUExecutionProvider"])
    values = {name: [] for name in names}
    for path_of_sample in sample_files:
        with np.load(path_of_sample) as archive:
            feed = {key: archive[key] for key in archive.files}
        got = session.run(outputs + list(names), feed)
        assert all(np.array_equal(a, b) for a, b in zip(plain.run(outputs, feed), got))
        for name, value in zip(names, got[len(outputs):]):
            values[name].append(np.array(value))
    return values


def expected_record(reference, output):
    r = np.concatenate([np.asarray(a, np.float32).reshape(-1) for a in reference])
    o = np.concatenate([np.asarray(a, np.float32).reshape(-1) for a in output])
    record = snr_lib.cal_snr_parameters(r, np.subtract(o, r, dtype=np.float32), {}, "s", "e")
    return record + (snr_lib.cal_snr(record[5], record[6]),)


def record_of(row):
    return tuple(row[field] for field in RECORD_FIELDS + ("snr_var",))


def cli_rows(*argv):
    process = subprocess.run([sys.executable, "-m", "calvora", "onnx", *argv, "--format", "json"],
                             capture_output=True, text=True, timeout=600)
    assert process.returncode == 0, process.stderr
    return json.loads(process.stdout), process.stdout


def float_tensors(path):
    model = onnx.load(path, load_external_data=False)
    return {value.name for value in model.graph.input} | {o for node in model.graph.node for o in node.output}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("model", real_models.NAMES)
@pytest.mark.parametrize("mode", ["default", "--no-optimize"])
def test_every_quantised_activation_has_its_row_as_computed_here(corpus, model, form, mode):
    paths = paths_of(corpus, model)
    quant_path = paths.qdq if form == "qdq" else paths.qoperator
    sample_files = paths.sample_files(SAMPLES)
    options = [] if mode == "default" else [mode]
    inputs = [argument for path in sample_files for argument in ("--inputs", path)]
    rows, text = cli_rows(paths.float, quant_path, *inputs, *options)
    if mode == "default":
        # --stream is the same run.
        assert cli_rows(paths.float, quant_path, *inputs, "--stream")[1] == text
    quant = Quantised(quant_path, paths.float)
    assert all("error" not in row for row in rows)
    by_tensor = {row["tensor"]: row for row in rows}
    covered = [integer for integer, (name, _, _) in quant.activations.items() if name in by_tensor]
    assert len(covered) >= 0.95 * len(quant.activations), (len(covered), len(quant.activations))
    assert len(quant.activations) >= 240
    sources = {tensor: quant.by_float.get(tensor, tensor) for tensor in by_tensor}
    float_values = own_values(paths.float, list(by_tensor), sample_files, optimize=False)
    quant_values = own_values(quant_path, sorted(set(sources.values())), sample_files, optimize=mode == "default")
    for tensor, row in by_tensor.items():
        source = sources[tensor]
        output = [quant.dequantize(source, v) if source in quant.activations else v for v in quant_values[source]]
        assert same_bits(record_of(row), expected_record(float_values[tensor], output)), tensor
    # Rows only for the float model's tensors, each once, in its graph order.
    assert set(by_tensor) <= float_tensors(paths.float) and len(by_tensor) == len(rows)


def test_the_figures_do_not_depend_on_the_threads_and_their_bound_holds(corpus, tmp_path):
    # With threads to spare, a sample's values are fed to their streams on
    # threads of their own too: the same bits as on one thread, and never
    # more than N + 1 threads in all.
    paths = paths_of(corpus, "yolov8n")
    inputs = [argument for path in paths.sample_files(SAMPLES) for argument in ("--inputs", path)]
    _, alone = cli_rows(paths.float, paths.qdq, *inputs, "--no-optimize", "--jobs", "1")
    with open(tmp_path / "rows.json", "w+") as out:
        argv = [sys.executable, "-m", "calvora", "onnx", paths.float, paths.qdq, *inputs, "--no-optimize",
                "--format", "json", "--jobs", "12"]
        assert peak_threads(argv, stdout=out) <= 13
        out.seek(0)
        assert out.read() == alone


def channel_records(reference, output, axis):
    """The records of each channel along `axis` of all samples' values (the
    whole tensor's where it has no such axis)."""
    if reference[0].ndim <= axis or reference[0].shape[axis] == 0:
        return [expected_record(reference, output)]
    return [expected_record([np.take(v, c, axis=axis) for v in reference], [np.take(v, c, axis=axis) for v in output])
            for c in range(reference[0].shape[axis])]


@pytest.mark.parametrize("model", real_models.NAMES)
def test_every_channel_of_every_activation_has_its_row_as_computed_here(corpus, model):
    # Per channel, a channel's values of one sample are short (a few
    # hundred, say) and its record spans the samples: streamed, it keeps at
    # most a pairwise block of them between samples, and its figures are
    # those of all its values at once.
    paths = paths_of(corpus, model)
    sample_files = paths.sample_files(SAMPLES)
    inputs = [argument for path in sample_files for argument in ("--inputs", path)]
    rows, _ = cli_rows(paths.float, paths.qdq, *inputs, "--axis", "1")
    assert all("error" not in row for row in rows)
    quant = Quantised(paths.qdq, paths.float)
    by_tensor = {}
    for row in rows:
        by_tensor.setdefault(row["tensor"], []).append(row)
    assert sum(len(channels) > 1 for channels in by_tensor.values()) >= 200
    sources = {tensor: quant.by_float.get(tensor, tensor) for tensor in by_tensor}
    float_values = own_values(paths.float, list(by_tensor), sample_files, optimize=False)
    quant_values = own_values(paths.qdq, sorted(set(sources.values())), sample_files, optimize=True)
    for tensor, channels in by_tensor.items():
        source = sources[tensor]
        output = [quant.dequantize(source, v) if source in quant.activations else v for v in quant_values[source]]
        assert [row.get("channel") for row in channels] == ([None] if len(channels) == 1 and "channel" not in
                                                            channels[0] else list(range(len(channels)))), tensor
        assert same_bits([record_of(row) for row in channels], channel_records(float_values[tensor], output, 1)), tensor


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("model", real_models.NAMES)
def test_every_quantised_weight_has_its_row_as_dequantized_here(corpus, model, form):
    paths = paths_of(corpus, model)
    quant_path = paths.qdq if form == "qdq" else paths.qoperator
    rows, _ = cli_rows(paths.float, quant_path, "--weights")
    quant = onnx.load(quant_path)
    initializers = {t.name: numpy_helper.to_array(t) for t in quant.graph.initializer}
    floats = {t.name: numpy_helper.to_array(t) for t in onnx.load(paths.float).graph.initializer}
    stored = {}  # float weight -> its dequantized stored value
    for node in quant.graph.node:
        if node.op_type == "DequantizeLinear" and node.input[0].endswith("_quantized") and \
                node.input[0] in initializers:
            quantised, scale, zero = (initializers[name] for name in node.input[:3])
            axis = next((a.i for a in node.attribute if a.name == "axis"), 1)
        elif node.op_type in WEIGHT_AXIS and node.input[3] in initializers:
            # The second operand, stored quantised: a Conv's weights, or a constant that a Mul reads.
            quantised, scale, zero = (initializers[name] for name in node.input[3:6])
            axis = WEIGHT_AXIS[node.op_type]
        else:
            continue
        shape = [1] * quantised.ndim
        if scale.size > 1:
            shape[axis] = -1
        stored[strip(node.input[0] if node.op_type == "DequantizeLinear" else node.input[3], "_quantized")] = \
            dequantized(quantised, zero, scale, shape)
    assert len(stored) >= 60
    by_tensor = {row["tensor"]: row for row in rows}
    assert set(by_tensor) == set(stored) & set(floats)
    for name, row in by_tensor.items():
        assert same_bits(record_of(row), expected_record([floats[name]], [stored[name]])), name


# ---- what a fusion keeps from being exposed --------------------------------------------------------

def optimised_graph_tensors(path, folder):
    """The tensors of the graph that ONNX Runtime deploys for `path`, as it writes it."""
    options = ort.SessionOptions()
    options.optimized_model_filepath = str(folder / "optimised.onnx")
    ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    return float_tensors(options.optimized_model_filepath)


def test_the_tensors_that_fusions_take_are_left_out_and_every_deployed_one_compared(corpus, real_dynamic, tmp_path):
    # The recogniser with its MatMuls quantised dynamically, as transformers
    # are: its layer norms stay float, and ONNX Runtime fuses them into
    # kernels of other bits, so that a graph output inside one changes the
    # recogniser's outputs.
    paths, dynamic_recogniser = paths_of(corpus, "ppocr-rec"), real_dynamic["ppocr-rec"]
    sample_files = paths.sample_files(2)
    samples = [dict(np.load(path)) for path in sample_files]
    everything = [row["tensor"] for row in models.compare_rows(paths.float, dynamic_recogniser, samples,
                                                               optimize=False)]
    notes = []
    rows = models.compare_rows(paths.float, dynamic_recogniser, samples, note=notes.append)
    deployed = optimised_graph_tensors(dynamic_recogniser, tmp_path)
    # quantize_dynamic keeps the float names: a tensor is its own counterpart.
    assert [row["tensor"] for row in rows] == [name for name in everything if name in deployed]
    [left_out] = [note for note in notes if "fuse away" in note]
    assert left_out.startswith(f"{len(everything) - len(rows)} tensors") and len(everything) - len(rows) >= 50
    assert not [note for note in notes if "would change what a model computes" in note]
    names = [row["tensor"] for row in rows]
    float_values = own_values(paths.float, names, sample_files, optimize=False)
    quant_values = own_values(dynamic_recogniser, names, sample_files, optimize=True)
    for row in rows:
        assert same_bits(record_of(row), expected_record(float_values[row["tensor"]], quant_values[row["tensor"]])), \
            row["tensor"]


# ---- the weights of dynamically quantised models ---------------------------------------------------

def dynamic_stored_weights(float_path, quant_path):
    """{float weight: its stored value dequantized, as the float weight is
    laid out}, read here from quantize_dynamic's kernels: a ConvInteger's
    or MatMulInteger's weight W_quantized with its zero point and W_scale
    (one per output channel, or one); a DynamicQuantizeLSTM's W and R,
    stored transposed, with a scale per direction or per direction and
    gate row; a Gemm that transposes its weight became a MatMul of the
    weight stored transposed."""
    quant = onnx.load(quant_path)
    initializers = {t.name: numpy_helper.to_array(t) for t in quant.graph.initializer}
    transposed = {node.input[1] for node in onnx.load(float_path).graph.node if node.op_type == "Gemm" and
                  any(a.name == "transB" and a.i for a in node.attribute)}
    stored = {}
    for node in quant.graph.node:
        if node.op_type in ("ConvInteger", "MatMulInteger") and node.input[1] in initializers:
            name = strip(node.input[1], "_quantized")
            integers, scale = initializers[node.input[1]], initializers[name + "_scale"]
            shape = [1] * integers.ndim
            if scale.size > 1:
                shape[0 if node.op_type == "ConvInteger" else -1] = -1
            value = dequantized(integers, initializers[node.input[3]], scale, shape)
            stored[name] = value.T if name in transposed else value
        elif node.op_type == "DynamicQuantizeLSTM":
            for at, scale_at, zero_at in ((1, 8, 9), (2, 10, 11)):
                integers, scale = initializers[node.input[at]], initializers[node.input[scale_at]]
                shape = (-1, 1, integers.shape[2]) if scale.ndim == 2 else (-1, 1, 1)
                value = dequantized(integers, initializers[node.input[zero_at]], scale, shape)
                stored[strip(node.input[at], "_quantized")] = value.transpose(0, 2, 1)
    return stored


@pytest.fixture(scope="module")
def per_row_lstm(tmp_path_factory):
    """The tests' small LSTM model quantized dynamically with a scale per
    channel: one per direction and gate row of the LSTM's weights."""
    from test_local import lstm_float_model
    root = tmp_path_factory.mktemp("per_row")
    float_path = str(root / "lstm.onnx")
    onnx.save(lstm_float_model(), float_path)
    return float_path, quantised_dynamically(float_path, str(root / "dynamic.onnx"), per_channel=True,
                                             weight_type=QuantType.QInt8)


@pytest.mark.parametrize("model", REAL_DYNAMIC + ["small LSTM, per channel"])
def test_the_weights_of_dynamically_quantised_models_against_their_stored_values(
        corpus, real_dynamic, per_row_lstm, model):
    float_path, quant_path = per_row_lstm if model not in REAL_DYNAMIC else \
        (paths_of(corpus, model).float, real_dynamic[model])
    floats = {t.name: numpy_helper.to_array(t) for t in onnx.load(float_path).graph.initializer}
    stored = dynamic_stored_weights(float_path, quant_path)
    assert stored
    rows, _ = cli_rows(float_path, quant_path, "--weights")
    by_tensor = {row["tensor"]: row for row in rows}
    assert set(by_tensor) == set(stored)
    for name, row in by_tensor.items():
        assert same_bits(record_of(row), expected_record([floats[name]], [stored[name]])), name
    per_channel, _ = cli_rows(float_path, quant_path, "--weights", "--axis", "0")
    for name in ("w", "recurrence") if model not in REAL_DYNAMIC else ():
        # One row per direction and gate row: the weight as rows of its last axis.
        channels = [row for row in per_channel if row["tensor"] == name]
        rows_of = (-1, floats[name].shape[-1])
        reference, value = floats[name].reshape(rows_of), stored[name].reshape(rows_of)
        assert [row["channel"] for row in channels] == list(range(reference.shape[0]))
        assert same_bits(record_of(channels[5]), expected_record([reference[5]], [value[5]]))
