"""Benchmarks of calvora-snr onnx on the real-model corpus (YOLOv8n and the
PP-OCRv4 text detector, quantised by ONNX Runtime: tests/real_models.py,
scripts/models) against ONNX Runtime's own debugging flow (ort_flow.py, next
to this file) and against the plain inference of both models, all run as
whole processes, one at a time, side by side in one run, on the same 16
samples.

Run by hand: ``.venv/bin/python bench/onnx_bench.py [--rounds N]`` (it builds
the corpus first when it is missing). Times are the best of N alternating
rounds (default 1: the flow and the unoptimised comparison of PP-OCRv4 take
several GB each) and are only compared with one another; peak resident
memory is each process's own (ru_maxrss from os.wait4), the largest over the
rounds. A command that fails is reported with its last line of stderr, and
the rest goes on.

    python bench/onnx_bench.py plain FLOAT_MODEL QUANT_MODEL SAMPLES_DIR

is the plain inference measured here: both models in sessions of ONNX
Runtime's defaults, every sample through each, the outputs dropped;

    python bench/onnx_bench.py sensitivity

runs only the sensitivity case (YOLOv8n, 4 samples, all cores against
--jobs 1).
"""

import json
import math
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CALVORA_SNR = os.path.join(os.path.dirname(sys.executable), "calvora-snr")
FLOW = [sys.executable, os.path.join(HERE, "ort_flow.py")]
PLAIN = [sys.executable, os.path.abspath(__file__), "plain"]
SENSITIVITY_SAMPLES = 4

# QOperator nodes whose first output is a quantised activation, and the
# operators that move the integers of their first input unchanged.
QUANTISED_OUTPUTS = {"QuantizeLinear", "QLinearConv", "QLinearMatMul", "QLinearAdd", "QLinearMul", "QLinearSigmoid",
                     "QLinearLeakyRelu", "QLinearAveragePool", "QLinearGlobalAveragePool", "QLinearSoftmax",
                     "QLinearConcat", "QLinearReduceMean", "QGemm"}
MOVES_INTEGERS = {"MaxPool", "Reshape", "Transpose", "Flatten", "Squeeze", "Unsqueeze", "Slice", "Gather", "Split",
                  "Identity", "Resize", "DepthToSpace", "SpaceToDepth", "Pad"}


# ---- running commands ----------------------------------------------------------------------------

class Run:
    """A finished command: wall time, peak resident memory (MiB), exit
    status, and what it printed."""

    def __init__(self, seconds, peak_mib, status, stdout, stderr):
        self.seconds, self.peak_mib, self.status, self.stdout, self.stderr = seconds, peak_mib, status, stdout, stderr

    @property
    def failure(self):
        if self.status == 0:
            return None
        lines = [line for line in self.stderr.splitlines() if line.strip()]
        return f"exit {self.status}: {lines[-1].strip() if lines else 'no message'}"


def measure(argv):
    """Runs `argv` to its end; its output goes to files, so that nothing
    waits on a pipe while os.wait4 collects the child's resource usage."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                                                     (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - start
        out.seek(0)
        err.seek(0)
        return Run(seconds, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status), out.read(), err.read())


def side_by_side(commands, rounds):
    """{name: Run} of each command, run in alternating rounds: the fastest
    run that succeeded (else the last), with the largest peak of them all."""
    runs = {name: [] for name in commands}
    for _ in range(rounds):
        for name, argv in commands.items():
            runs[name].append(measure(argv))
    best = {}
    for name, measured in runs.items():
        succeeded = [run for run in measured if run.status == 0]
        best[name] = min(succeeded, key=lambda run: run.seconds) if succeeded else measured[-1]
        best[name].peak_mib = max(run.peak_mib for run in measured)
    return best


# ---- reporting -------------------------------------------------------------------------------------------

def report(name, value, goal=None, higher_is_better=True, unit=""):
    if goal is None:
        print(f"{name:<70} {value:10.2f}{unit}")
        return None
    met = value >= goal if higher_is_better else value <= goal
    relation = ">=" if higher_is_better else "<="
    print(f"{name:<70} {value:10.3f}   goal {relation} {goal:<6g} {'met' if met else 'NOT MET'}")
    return met


def failed(name, *runs):
    broken = [run.failure for run in runs if run.failure]
    if broken:
        print(f"{name:<70} {'failed':>10}   ({broken[0]})")
    return bool(broken)


# ---- coverage ------------------------------------------------------------------------------------------

def quantised_activations(path):
    """The activations that a quantised model holds as integers, each with
    the name of its float tensor: for QDQ, the input of every activation
    QuantizeLinear (the quantiser names a graph output's `Y_QuantizeLinear_Input`);
    for QOperator, the first output of every quantised node and the outputs
    of operators that move their integers (named `X_quantized`, or
    `Xquantized` for Split's)."""
    import onnx
    model = onnx.load(path, load_external_data=False)
    initializers = {tensor.name for tensor in model.graph.initializer}
    qdq = not any(node.op_type.startswith("QLinear") or node.op_type == "QGemm" for node in model.graph.node)
    found, integer = {}, set()
    for node in model.graph.node:
        if node.op_type == "QuantizeLinear" and node.input[0] in initializers:
            continue
        if qdq:
            if node.op_type == "QuantizeLinear":
                found[node.output[0]] = _strip(node.input[0], "_QuantizeLinear_Input")
        elif node.op_type in QUANTISED_OUTPUTS:
            integer.add(node.output[0])
            found[node.output[0]] = _float_name(node.output[0])
        elif node.op_type in MOVES_INTEGERS and node.input and node.input[0] in integer:
            for output in node.output:
                if output:
                    integer.add(output)
                    found[output] = _float_name(output)
    return found


def _strip(name, suffix):
    return name[:-len(suffix)] if name.endswith(suffix) else name


def _float_name(name):
    return _strip(_strip(name, "_quantized"), "quantized")


def coverage(float_path, quant_path, rows):
    """The fraction of the quantised activations whose float tensor has a
    whole-tensor row with figures; a row of the Relu or Clip that alone
    reads the tensor in the float model counts (the quantiser folds it into
    the tensor's quantiser)."""
    import onnx
    model = onnx.load(float_path, load_external_data=False)
    readers = {}
    for node in model.graph.node:
        for name in node.input:
            readers.setdefault(name, []).append(node)
    reported = {row["tensor"] for row in rows
                if "error" not in row and row.get("channel") is None and row.get("sample") is None}
    activations = quantised_activations(quant_path)
    covered = 0
    for float_name in activations.values():
        names = {float_name}
        alone = readers.get(float_name, [])
        if len(alone) == 1 and alone[0].op_type in ("Relu", "Clip"):
            names.add(alone[0].output[0])
        covered += bool(names & reported)
    return covered, len(activations)


def json_rows(run):
    try:
        rows = json.loads(run.stdout)
    except ValueError:
        return None
    return rows.get("rows", rows) if isinstance(rows, dict) else rows


# ---- the cases ----------------------------------------------------------------------------------------------

def onnx_command(float_path, quant_path, samples, *options):
    return [CALVORA_SNR, "onnx", float_path, quant_path, "--inputs", samples, "--format", "json", *options]


def against_the_flow(name, paths, rounds, flow_json):
    samples = paths.samples
    commands = {
        "flow": FLOW + [paths.float, paths.qdq, samples, "--json", flow_json],
        "no-optimize": onnx_command(paths.float, paths.qdq, samples, "--no-optimize"),
        "default": onnx_command(paths.float, paths.qdq, samples),
        "plain": PLAIN + [paths.float, paths.qdq, samples],
    }
    runs = side_by_side(commands, rounds)
    flow, unoptimised, default, plain = (runs[key] for key in ("flow", "no-optimize", "default", "plain"))
    for key, run in runs.items():
        status = run.failure or "ok"
        print(f"  {name}, {key:<12} {run.seconds:7.2f} s  {run.peak_mib:8.0f} MiB peak  {status}")
    met = []
    if not failed(f"{name}, --no-optimize against the flow", flow, unoptimised):
        met.append(report(f"{name}, --no-optimize: speed-up over the flow", flow.seconds / unoptimised.seconds, 4))
        met.append(report(f"{name}, --no-optimize: peak memory / the flow's", unoptimised.peak_mib / flow.peak_mib,
                          1 / 8, higher_is_better=False))
        agreement(name, flow_json, json_rows(unoptimised))
    if not failed(f"{name}, default mode against plain inference", default, plain):
        met.append(report(f"{name}, default mode: time / plain inference of both models",
                          default.seconds / plain.seconds, 3, higher_is_better=False))
        report(f"{name}, default mode: speed-up over the flow", flow.seconds / default.seconds)
        met.append(coverage_line(f"{name} QDQ", paths.float, paths.qdq, default))
    return [m for m in met if m is not None]


def agreement(name, flow_json, rows):
    """calvora's snr_with_mean against the flow's xmodel_err (the same ratio
    of powers, in float64 there), tensor by tensor."""
    try:
        with open(flow_json) as handle:
            flow = json.load(handle)
    except (OSError, ValueError):
        return
    ours = {row["tensor"]: row["snr_with_mean"] for row in rows or ()
            if "error" not in row and row.get("channel") is None and row.get("sample") is None}
    gaps = [abs(ours[t] - e["xmodel_err"]) for t, e in flow.items()
            if t in ours and "xmodel_err" in e and math.isfinite(ours[t]) and math.isfinite(e["xmodel_err"])]
    if gaps:
        print(f"  {name}: snr_with_mean against the flow's xmodel_err on {len(gaps)} tensors: "
              f"median gap {statistics.median(gaps):.1e} dB, largest {max(gaps):.1e} dB")


def coverage_line(name, float_path, quant_path, run):
    rows = json_rows(run)
    if rows is None:
        print(f"{name + ', default mode: coverage':<70} {'no rows':>10}")
        return None
    covered, total = coverage(float_path, quant_path, rows)
    print(f"  {name}: {covered} of {total} quantised activations have a row in the default mode")
    return report(f"{name}, default mode: coverage", covered / total if total else 0.0, 0.95)


def qoperator_coverage(name, paths):
    run = measure(onnx_command(paths.float, paths.qoperator, paths.samples))
    if failed(f"{name} QOperator, default mode", run):
        return []
    return [coverage_line(f"{name} QOperator", paths.float, paths.qoperator, run)]


def sensitivity(name, paths):
    """--sensitivity on all cores and with --jobs 1 (the points one after
    another, as threads ran them while ONNX Runtime held the GIL), side by
    side: time, points per second, the speed-up, and that both give the
    same rows."""
    with tempfile.TemporaryDirectory(prefix="calvora-bench-") as folder:
        for source in paths.sample_files(SENSITIVITY_SAMPLES):
            os.symlink(source, os.path.join(folder, os.path.basename(source)))
        runs = side_by_side({"all cores": onnx_command(paths.float, paths.qdq, folder, "--sensitivity"),
                             "--jobs 1": onnx_command(paths.float, paths.qdq, folder, "--sensitivity", "--jobs",
                                                      "1")}, 1)
    parallel, serial = runs["all cores"], runs["--jobs 1"]
    label = f"{name}, --sensitivity, {SENSITIVITY_SAMPLES} samples"
    if failed(label, parallel, serial):
        return
    rows = json_rows(parallel) or []
    for key, run in runs.items():
        report(f"{label}, {key}: time", run.seconds, unit=" s")
        report(f"{label}, {key}: points per second", len(rows) / run.seconds)
        report(f"{label}, {key}: peak memory of the main process", run.peak_mib, unit=" MiB")
    report(f"{label}: speed-up of all cores over --jobs 1", serial.seconds / parallel.seconds)
    same = json_rows(serial) == rows
    print(f"  {label}: {len(rows)} points; the same rows with --jobs 1: {'yes' if same else 'NO'}")


def corpus():
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    import real_models
    from real_models import Corpus
    return Corpus(real_models.build())


def main(arguments):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=1, help="alternating rounds of every command (default 1)")
    rounds = parser.parse_args(arguments).rounds
    models = corpus()
    print(f"corpus: {models.folder}")
    met = []
    with tempfile.TemporaryDirectory(prefix="calvora-bench-") as folder:
        for name, paths in (("PP-OCRv4 det", models.ppocr_det), ("YOLOv8n", models.yolov8n)):
            print(f"{name}: {len(paths.sample_files())} samples, the flow, calvora-snr onnx (--no-optimize, default) "
                  f"and the plain inference, one at a time")
            met += against_the_flow(name, paths, rounds, os.path.join(folder, "flow.json"))
            met += qoperator_coverage(name, paths)
    sensitivity("YOLOv8n", models.yolov8n)
    met = [m for m in met if m is not None]
    print(f"{sum(met)} of {len(met)} goals met")


# ---- the plain inference ---------------------------------------------------------------------------------

def plain_inference(float_path, quant_path, samples):
    import numpy as np
    import onnxruntime as ort
    sessions = [ort.InferenceSession(path, providers=["CPUExecutionProvider"]) for path in (float_path, quant_path)]
    for name in sorted(os.listdir(samples)):
        if name.endswith(".npz"):
            with np.load(os.path.join(samples, name)) as archive:
                feed = {key: archive[key] for key in archive.files}
            for session in sessions:
                session.run(None, feed)


if __name__ == "__main__":
    if sys.argv[1:2] == ["plain"]:
        plain_inference(*sys.argv[2:5])
    elif sys.argv[1:2] == ["sensitivity"]:
        sensitivity("YOLOv8n", corpus().yolov8n)
    else:
        main(sys.argv[1:])
