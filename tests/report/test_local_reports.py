"""The local figures (`calvora-snr onnx --local`) in the reports: the table
with local_snr_var beside snr_var and its line naming the worst local point,
the CSV and JSON columns, the plot's two series; then the command line as a
real subprocess on small QDQ models and on the real-model corpus, every
report of one run read back and checked against the others. The HTML
page's local chart, summary and legend are tried in a real browser in
test_html_report.py (and here once, on a real model's report)."""

import csv
import io
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from calvora import report
from calvora.report import LOCAL_FIELDS, RECORD_FIELDS, REPORT_FIELDS
import real_models
from conftest import html_payload, same_bits
from test_html_report import Page, browser  # noqa: F401  (browser: the fixture)

IDENTITY = ("tensor", "op", "channel", "sample")
CALVORA_SNR = os.path.join(os.path.dirname(sys.executable), "calvora-snr")
NAN = float("nan")


def model_row(tensor, snr_var, local, op="Conv", **identity):
    """A model comparison's row; `local` its three local figures (None: a
    tensor without a local value; absent with local=...)."""
    row = dict(tensor=tensor, op=op, **identity, **dict.fromkeys(RECORD_FIELDS, 1.0))
    row.update(snr=snr_var, snr_var=snr_var)
    if local is not ...:
        row.update(dict.fromkeys(LOCAL_FIELDS, local))
    return row


def failed(tensor):
    return {"tensor": tensor, "op": "Conv", "error": "shapes differ: (1, 4) and (1, 5)"}


# ---- the table -------------------------------------------------------------------------------------


def table_columns(text):
    """The header's column names, the lines under it, and cell(line, name):
    figures are right-aligned, so a cell ends where its header ends (and a
    blank cell is blank there)."""
    lines = text.splitlines()
    header = lines[0]
    names = header.split()
    ends = {}
    position = 0
    for name in names:
        start = header.index(name, position)
        ends[name] = position = start + len(name)

    def cell(line, name):
        end = ends[name]
        if len(line) < end or line[end - 1] == " ":
            return ""
        return line[:end].split()[-1]

    return names, lines[1:], cell


def test_the_table_puts_local_snr_var_beside_snr_var():
    rows = [model_row("t0", 30.5, 12.5), model_row("t1", 20.25, None, op="Add"), model_row("t2", 10.0, NAN)]
    names, lines, cell = table_columns(report.format_table(rows))
    assert names[:4] == ["tensor", "op", "snr_var", "local_snr_var"]
    assert set(LOCAL_FIELDS) <= set(names) and set(REPORT_FIELDS) <= set(names)
    assert [cell(line, "snr_var") for line in lines[:3]] == ["30.5", "20.25", "10"]
    assert [cell(line, "local_snr_var") for line in lines[:3]] == ["12.5", "", "nan"]
    # Without local figures, no local column and no line after the rows.
    rows = [model_row("t0", 30.5, ...), model_row("t1", 20.25, ...)]
    names, lines, _ = table_columns(report.format_table(rows))
    assert names[:3] == ["tensor", "op", "snr_var"] and not set(LOCAL_FIELDS) & set(names)
    assert len(lines) == 2


# Rows, and what the line after the table names: (where, local_snr_var, snr_var there), or None for no line.
WORST_LOCAL = {
    "lowest local figure": (
        [model_row("a", 5.0, 30.0), model_row("b", 25.0, 7.5, op="Add"), model_row("c", 2.0, 40.0), failed("d")],
        ("b (Add)", "7.5", "25")),
    "NaN is never the worst": (
        [model_row("a", 5.0, NAN), model_row("b", 25.0, 17.0), model_row("c", 2.0, None)],
        ("b (Conv)", "17", "25")),
    "per-sample rows do not count": (
        [model_row("a", 5.0, 30.0), model_row("b", 25.0, 20.0),
         model_row("a", 1.0, 3.0, sample=0), model_row("b", 9.0, -4.0, sample=1)],
        ("b (Conv)", "20", "25")),
    "per-channel rows name the channel": (
        [model_row("a", 5.0, 30.0, channel=0), model_row("a", 6.0, 11.0, channel=1),
         model_row("b", 7.0, 12.0, op="MatMul", channel=0), model_row("b", 8.0, 13.0, op="MatMul", channel=1)],
        ("a channel 1 (Conv)", "11", "6")),
    "no row with local figures": ([model_row("a", 5.0, ...), model_row("b", 3.0, ...), failed("c")], None),
    "local columns without a finite value": ([model_row("a", 5.0, None), model_row("b", 3.0, NAN)], None),
}


@pytest.mark.parametrize("rows, named", WORST_LOCAL.values(), ids=WORST_LOCAL.keys())
def test_one_line_after_the_table_names_the_worst_local_point(rows, named):
    lines = report.format_table(rows).splitlines()
    assert len(lines) == 1 + len(rows) + (named is not None)
    if named is None:
        assert not any("worst local point" in line for line in lines)
        return
    where, local, accumulated = named
    assert lines[-1].startswith(f"worst local point: {where}, ")
    assert f"local_snr_var {local} dB" in lines[-1] and f"snr_var there {accumulated} dB" in lines[-1]


# ---- CSV and JSON ----------------------------------------------------------------------------------


def test_csv_and_json_carry_the_three_local_columns_after_snr_var():
    exact = 0.1 + 0.2  # every digit kept
    rows = [model_row("a", 20.0, exact), model_row("b", 10.0, None), model_row("c", 5.0, NAN), failed("d")]
    header, *lines = list(csv.reader(io.StringIO(report.format_csv(rows))))
    assert header == ["tensor", "op", *REPORT_FIELDS, *LOCAL_FIELDS, "error"]
    local = [[line[header.index(field)] for field in LOCAL_FIELDS] for line in lines]
    assert [float(cell) for cell in local[0]] == [exact] * 3
    assert local[1] == local[3] == ["", "", ""] and local[2] == ["nan"] * 3
    decoded = json.loads(report.format_json(rows))
    assert [[row.get(field) for field in LOCAL_FIELDS] for row in decoded[:2]] == [[exact] * 3, [None] * 3]
    assert all(math.isnan(decoded[2][field]) for field in LOCAL_FIELDS)
    # Without local figures, none of the columns.
    rows = [model_row("a", 20.0, ...), failed("d")]
    assert next(csv.reader(io.StringIO(report.format_csv(rows)))) == ["tensor", "op", *REPORT_FIELDS, "error"]
    assert not any(field in row for row in json.loads(report.format_json(rows)) for field in LOCAL_FIELDS)


# ---- the plot --------------------------------------------------------------------------------------


@pytest.fixture
def drawn(monkeypatch):
    """The figures that the plot saves, kept for the test to read: the real
    savefig still writes each file."""
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure
    figures, save = [], Figure.savefig

    def keeping(figure, *args, **kwargs):
        figures.append(figure)
        return save(figure, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", keeping)
    return figures


def local_plot_rows():
    """Tensors in graph order, local_snr_var lowest (finite) on t4, NaN on t3,
    none on t2; a channel's and a sample's rows, which the depth chart leaves
    out, even lower."""
    local = [40.0, 35.0, None, NAN, 12.0, 30.0, 25.0, 33.0]
    rows = [model_row(f"t{i}", 45.0 - 3 * i, value) for i, value in enumerate(local)]
    return rows + [model_row("t5", 1.0, 0.5, channel=0), model_row("t6", 1.0, 0.5, sample=0)]


def lines_by_label(axes):
    return {line.get_label(): line for line in axes.lines if not line.get_label().startswith("_")}


def test_the_depth_plot_draws_both_series_and_marks_the_worst_local_point(drawn, tmp_path):
    rows = local_plot_rows()
    path = tmp_path / "depth.png"
    report.plot(rows, path, graph_order=True)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    [figure] = drawn
    [axes] = figure.axes
    series = lines_by_label(axes)
    assert set(series) == {"accumulated (snr_var)", "local (local_snr_var)"}
    assert list(series["accumulated (snr_var)"].get_ydata()) == [45.0 - 3 * i for i in range(8)]
    local = series["local (local_snr_var)"].get_ydata()
    assert same_bits(list(map(float, local)), [40.0, 35.0, NAN, NAN, 12.0, 30.0, 25.0, 33.0])
    points = [(list(line.get_xdata()), list(line.get_ydata())) for line in axes.lines if len(line.get_xdata()) == 1]
    assert ([4], [12.0]) in points
    texts = [text.get_text() for text in axes.texts]
    assert [text for text in texts if text.startswith("worst local: ")] == ["worst local: t4: 12.0 dB"]
    assert {text.get_text() for text in axes.get_legend().get_texts()} == set(series)


def test_the_bar_plot_puts_a_local_bar_beside_each_row_the_worst_marked(drawn, tmp_path):
    rows = local_plot_rows()[:8]
    report.plot(rows, tmp_path / "bars.png")
    [axes] = drawn[0].axes
    bars = {container.get_label(): list(container) for container in axes.containers}
    assert set(bars) == {"accumulated (snr_var)", "local (local_snr_var)"}
    local = bars["local (local_snr_var)"]
    assert [bar.get_height() for bar in local] == [40.0, 35.0, 0.0, 0.0, 12.0, 30.0, 25.0, 33.0]
    # Each local bar beside its row's accumulated one, the worst alone in its colour.
    assert all(a.get_x() + a.get_width() <= b.get_x() + 1e-9 for a, b in zip(bars["accumulated (snr_var)"], local))
    colours = [bar.get_facecolor() for bar in local]
    assert [colours.count(colour) for colour in colours] == [7, 7, 7, 7, 1, 7, 7, 7]


@pytest.mark.parametrize("local", [..., None], ids=["no local figures", "no local value"])
@pytest.mark.parametrize("graph_order", [True, False], ids=["depth", "bars"])
def test_a_plot_without_local_values_has_no_local_mark(drawn, tmp_path, local, graph_order):
    rows = [model_row(f"t{i}", 30.0 - i, local) for i in range(4)]
    report.plot(rows, tmp_path / "plain.png", graph_order=graph_order)
    [axes] = drawn[0].axes
    assert not any(text.get_text().startswith("worst local") for text in axes.texts)
    if local is ...:
        assert axes.get_legend() is None and len(axes.containers) == (0 if graph_order else 1)
        assert len(lines_by_label(axes)) == 0


# ---- the command line on small QDQ models ----------------------------------------------------------

onnx = pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "onnx_models"))
import test_local  # noqa: E402  (its small model and calibration)
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnxruntime.quantization import QuantFormat, QuantType, quantize_static  # noqa: E402


def culprit_float_model():
    """An Add whose constant puts 1000 on one value, which makes its uint8
    quantiser coarse; an Add taking it off again (n: the local error is made
    there, the rounding of that coarse value), then n * n, whose local value
    is fine but whose accumulated error, carried from n, is the worst."""
    bias = np.zeros(test_local.SHAPE, np.float32)
    bias[0, 0, 0, 0] = 1000.0
    nodes = [helper.make_node("Add", ["x", "bias"], ["m"]), helper.make_node("Add", ["m", "unbias"], ["n"]),
             helper.make_node("Mul", ["n", "n"], ["o"]), helper.make_node("Mul", ["o", "k"], ["y"])]
    graph = helper.make_graph(
        nodes, "culprit", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3, 8, 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 3, 8, 8])],
        [numpy_helper.from_array(bias, "bias"), numpy_helper.from_array(-bias, "unbias"),
         numpy_helper.from_array(np.float32(0.75), "k")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """{name: (float model, its QDQ form)} of the small models, and the samples."""
    root = tmp_path_factory.mktemp("local-reports")
    pairs = {}
    for name, float_model in (("small", test_local.small_float_model()), ("culprit", culprit_float_model())):
        paths = (root / f"{name}_float.onnx", root / f"{name}_qdq.onnx")
        onnx.save(float_model, str(paths[0]))
        quantize_static(str(paths[0]), str(paths[1]), test_local.Calibration(), quant_format=QuantFormat.QDQ,
                        per_channel=True, activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)
        pairs[name] = tuple(map(str, paths))
    rng = np.random.default_rng(2)
    samples = []
    for i in range(2):
        samples.append(str(root / f"sample{i}.npz"))
        np.savez(samples[-1], x=rng.standard_normal(test_local.SHAPE).astype(np.float32))
    return pairs, samples


def calvora_snr(*argv):
    """`calvora-snr onnx ARGV` as a real process: its stdout."""
    process = subprocess.run([CALVORA_SNR, "onnx", *map(str, argv)], capture_output=True, text=True, timeout=600)
    assert process.returncode == 0, process.stderr
    return process.stdout


def model_argv(pair, samples, *options):
    return [*pair, *(token for sample in samples for token in ("--inputs", sample)), *options]


def csv_rows(text):
    """The CSV's rows as JSON gives them: floats, None for an empty cell."""
    rows = list(csv.DictReader(io.StringIO(text)))
    figures = set(REPORT_FIELDS + LOCAL_FIELDS)

    def value(name, cell):
        if name in figures:
            return None if cell == "" else float(cell)
        return int(cell) if name in ("channel", "sample") else cell

    return [{name: value(name, cell) for name, cell in row.items() if cell != "" or name in figures} for row in rows]


def same_rows(a, b):
    return len(a) == len(b) and all(list(x) == list(y) and same_bits(list(x.values()), list(y.values()))
                                    for x, y in zip(a, b))


def worst_local(rows):
    """The aggregate row of lowest finite local_snr_var, found here."""
    finite = [row for row in rows if "sample" not in row and row.get("local_snr_var") is not None
              and math.isfinite(row["local_snr_var"])]
    return min(finite, key=lambda row: row["local_snr_var"])


def where(row):
    return row["tensor"] + (f" channel {row['channel']}" if "channel" in row else "")


def check_reports(argv, tmp_path, local=True):
    """Runs one comparison in every format, with --plot and --html; checks
    that they say the same, with the local columns in their places or none
    of them; returns the JSON rows, the table's lines and the HTML file."""
    plot, page = tmp_path / "local.png", tmp_path / "local.html"
    rows = json.loads(calvora_snr(*argv, "--format", "json"))
    text = calvora_snr(*argv, "--format", "csv", "--plot", plot, "--html", page)
    table = calvora_snr(*argv).splitlines()
    fields = [*REPORT_FIELDS, *LOCAL_FIELDS] if local else list(REPORT_FIELDS)
    assert all(list(row) == [name for name in IDENTITY if name in row] + fields for row in rows)
    identity = [name for name in IDENTITY if any(name in row for row in rows)]
    assert next(csv.reader(io.StringIO(text))) == identity + fields
    assert same_rows(csv_rows(text), rows)
    names = table[0].split()
    assert names[len(identity):len(identity) + 2] == (["snr_var", "local_snr_var"] if local else ["snr_var", "snr"])
    assert len(table) == 1 + len(rows) + local
    payload = html_payload(page)
    columns = [column["name"] for column in payload["columns"]]
    assert {column for column in columns if column in LOCAL_FIELDS} == (set(LOCAL_FIELDS) if local else set())
    for field in fields:
        encoded = [value if value is None else float(value) for value in payload["values"][field]]
        assert same_bits(encoded, [row[field] for row in rows]), field
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and plot.stat().st_size > 10000
    if local:
        worst = worst_local(rows)
        line = table[-1]
        assert line.startswith(f"worst local point: {where(worst)} ({worst['op']}), local_snr_var ")
        printed = float(line.split("local_snr_var ")[1].split()[0])
        assert math.isclose(printed, worst["local_snr_var"], rel_tol=1e-5)
    else:
        assert not any("local" in line for line in table)
    return rows, table, page


@pytest.mark.parametrize("options", [[], ["--axis", "1"], ["--per-sample"]], ids=["whole", "per channel", "per sample"])
def test_every_report_of_a_local_run_shows_the_same_local_figures(models, tmp_path, options):
    (pairs, samples) = models
    rows, _, _ = check_reports(model_argv(pairs["small"], samples, "--local", *options), tmp_path)
    assert all(isinstance(row[field], float) for row in rows for field in LOCAL_FIELDS)
    # The local figures are no copy of the accumulated ones.
    assert any(row["local_snr_var"] != row["snr_var"] for row in rows)


def test_without_local_no_report_has_local_figures(models, tmp_path):
    (pairs, samples) = models
    check_reports(model_argv(pairs["small"], samples), tmp_path, local=False)


@pytest.mark.parametrize("sort", ["graph", "snr", "local"])
def test_with_top_the_line_names_the_worst_local_point_of_the_whole_run(models, sort):
    """On the culprit model the worst two by snr_var are o and y (error
    carried from n), whose local figures are good; the line after the
    table still names n, as the whole run's table does."""
    (pairs, samples) = models
    argv = model_argv(pairs["culprit"], samples, "--local", "--sort", sort)
    rows = json.loads(calvora_snr(*argv, "--format", "json"))
    whole = calvora_snr(*argv).splitlines()
    assert worst_local(rows)["tensor"] == "n" and whole[-1].startswith("worst local point: n (Add), ")
    top = calvora_snr(*argv, "--top", "2").splitlines()
    # --top keeps the worst by the figure --sort ranks by: snr_var but for --sort local.
    ranked = "local_snr_var" if sort == "local" else "snr_var"
    shown = [line.split()[0] for line in top[1:-1]]
    assert shown == [row["tensor"] for row in sorted(rows, key=lambda row: row[ranked])[:2]]
    assert top[-1] == whole[-1]


# ---- the command line on real models ---------------------------------------------------------------



@pytest.mark.real_models
@pytest.mark.parametrize("model", real_models.NAMES)
def test_a_real_models_reports_show_its_local_figures(model, tmp_path, browser):  # noqa: F811
    """Every report of a real model's local run says the same; the page,
    in a browser, lists the five worst local points found here beside the
    five worst accumulated ones, and marks the worst local point on the
    depth chart."""
    paths = real_models.corpus().models[model]
    argv = model_argv((paths.float, paths.qdq), paths.sample_files(2), "--local")
    rows, table, page_path = check_reports(argv, tmp_path)
    with_local = [row for row in rows if row["local_snr_var"] is not None]
    assert len(with_local) > 50

    page = Page(browser, page_path).wait_ready()
    assert page.errors() == []

    def listed(block):
        return page.run(f"return [...document.querySelectorAll('#summary-{block} tr')].map(tr => +tr.dataset.row)")

    def five_worst(field):
        candidates = [i for i, row in enumerate(rows) if row[field] is not None]
        return sorted(candidates, key=lambda i: (math.isnan(rows[i][field]), rows[i][field]))[:5]

    assert listed("local") == five_worst("local_snr_var")
    assert listed("worst") == five_worst("snr_var")
    worst = rows.index(worst_local(rows))
    marked = page.run("return [...document.querySelectorAll('#main-svg .worst-second')].map(m => +m.dataset.row)")
    assert marked == [worst]
