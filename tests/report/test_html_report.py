"""The HTML report: what the file holds, and what the page does in a real
headless Chromium, opened from disk with the network cut off."""

import io
import json
import math
import os
import random
import re
import shutil

import numpy as np
import pandas as pd
import pytest

import calvora
from calvora.report import RECORD_FIELDS, ReportError, sort_worst_first, write_html
from calvora.report.page import FIGURES
from conftest import html_payload as embedded


# ---- rows of the three kinds ---------------------------------------------------------------------


def record(rng, snr):
    values = {field: rng.uniform(-5.0, 60.0) for field in RECORD_FIELDS}
    values["snr"] = snr
    values["snr_var"] = snr + rng.uniform(-0.05, 0.05)
    return values


def compare_rows(layers, channels=0, seed=0):
    """Layers `block{i // 4}/conv{i % 4}`, each whole or cut into channels,
    plus one layer that could not be compared; worst first, as the command
    line orders them."""
    rng = random.Random(seed)
    rows = [{"layer": "broken/conv", "error": "shapes differ: (3, 4) and (4, 3)"}]
    for i in range(layers):
        name = f"block{i // 4}/conv{i % 4}"
        if channels:
            rows += [dict(layer=name, channel=c, **record(rng, rng.uniform(5.0, 70.0))) for c in range(channels)]
        else:
            rows.append(dict(layer=name, **record(rng, rng.uniform(5.0, 70.0))))
    return sort_worst_first(rows)


def onnx_rows(tensors, channels=0, samples=0, seed=1):
    """Tensors in graph order, each with its channels; the per-sample rows
    after all the aggregate rows."""
    rng = random.Random(seed)
    ops = ["Conv", "Relu", "Add", "MatMul"]
    rows = []
    for t in range(tensors):
        name, op = f"t{t:03d}", ops[t % len(ops)]
        rows.append(dict(tensor=name, op=op, **record(rng, 60.0 - t + rng.uniform(-1, 1))))
        rows += [dict(tensor=name, op=op, channel=c, **record(rng, rng.uniform(5.0, 70.0))) for c in range(channels)]
    for s in range(samples):
        rows += [dict(tensor=f"t{t:03d}", op=ops[t % len(ops)], sample=s, **record(rng, rng.uniform(5.0, 70.0)))
                 for t in range(tensors)]
    return rows



def with_local(rows, missing=(), nan=(), seed=3):
    """The rows with local figures drawn apart from the accumulated ones (so
    that the worst of each differ): none on the tensors in `missing` (no
    local value), NaN on those in `nan`."""
    rng = random.Random(seed)
    for row in rows:
        if "error" in row:
            continue
        value = None if row["tensor"] in missing else float("nan") if row["tensor"] in nan else rng.uniform(5.0, 70.0)
        row.update(local_snr=value, local_snr_var=value, local_snr_with_mean=value)
    return rows

def sensitivity_rows(points, seed=2):
    rng = random.Random(seed)
    rows = []
    for p in range(points):
        gain = rng.uniform(-1.0, 20.0)
        rows.append({"tensor": f"layer{p}/out", "kind": "weight" if p % 3 == 0 else "activation",
                     "op": "Conv", "output_snr": 30.0 + gain, "gain": gain,
                     "output_snr_with_mean": 31.0 + gain, "clipped": rng.uniform(0.0, 0.02)})
    return sorted(rows, key=lambda row: -row["gain"])


def cumulative_steps(rows):
    return [{"step": i + 1, "tensor": row["tensor"], "output_snr": 30.0 + 2.0 * (i + 1)} for i, row in enumerate(rows)]


def decoded(value):
    return float(value) if isinstance(value, str) else value


def same_float(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


# ---- the file ------------------------------------------------------------------------------------

OUTSIDE_REFERENCE = re.compile(r"""(?:\b(?:src|href)\s*=\s*["']?\s*|url\(\s*["']?\s*)https?://""", re.I)

KINDS = {
    "compare": lambda: dict(rows=compare_rows(12, channels=4)),
    "onnx": lambda: dict(rows=onnx_rows(10, channels=3, samples=2)),
    "sensitivity": lambda: dict(rows=sensitivity_rows(12), baseline={"snr": 30.0, "snr_with_mean": 31.5}),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_the_file_references_nothing_outside(tmp_path, kind):
    path = tmp_path / "report.html"
    write_html(path=path, compared=["https://example.com/float.onnx", "int8.onnx"], **KINDS[kind]())
    text = path.read_text(encoding="utf-8")
    assert OUTSIDE_REFERENCE.search(text) is None
    assert "http://" not in text and "https://" not in text.replace("https://example.com/float.onnx", "")


@pytest.mark.parametrize("reference", ['<img src="http://x.test/a.png">', "<a href='https://x.test'>",
                                       "background: url(https://x.test/f.woff)", "<script src=http://x.test/s.js>"])
def test_the_reference_check_finds_outside_references(reference):
    assert OUTSIDE_REFERENCE.search(reference)


@pytest.mark.parametrize("kind, make", [
    ("compare", lambda n: compare_rows(n)),
    ("compare", lambda n: compare_rows(n // 8, channels=8)),
    ("sensitivity", lambda n: sensitivity_rows(n)),
], ids=["compare", "compare per channel", "sensitivity"])
def test_the_size_grows_linearly_with_the_rows(tmp_path, kind, make):
    def size(rows):
        path = tmp_path / f"{len(rows)}.html"
        write_html(rows, path, kind=kind)
        return path.stat().st_size

    rows = make(4000)
    empty, small, large = size([]), size(make(400)), size(rows)
    assert 9.0 < (large - empty) / (small - empty) < 11.0
    # Each row once: about the length of its values as compact JSON.
    compact = sum(len(json.dumps(list(row.values()), separators=(",", ":"))) for row in rows)
    assert large - empty < 1.3 * compact


@pytest.mark.parametrize("rows, kind", [
    (compare_rows(3), "compare"),
    (compare_rows(3, channels=2), "compare"),
    ([{"layer": "a", "error": "unreadable"}], "compare"),
    (onnx_rows(3, channels=2), "onnx"),
    (sensitivity_rows(3), "sensitivity"),
    ([], "compare"),
])
def test_the_kind_is_told_from_the_columns(tmp_path, rows, kind):
    write_html(rows, tmp_path / "r.html")
    assert embedded(tmp_path / "r.html")["kind"] == kind


def test_a_given_kind_wins_and_an_unknown_one_is_refused(tmp_path):
    write_html(onnx_rows(2), tmp_path / "r.html", kind="compare")
    assert embedded(tmp_path / "r.html")["kind"] == "compare"
    with pytest.raises(ValueError, match="unknown report kind"):
        write_html(onnx_rows(2), tmp_path / "r.html", kind="pie")
    with pytest.raises(ValueError, match="cannot tell the report kind"):
        write_html([{"name": "x", "snr": 1.0}], tmp_path / "r.html")


@pytest.mark.parametrize("rows", [
    compare_rows(6, channels=3),
    compare_rows(6),
    onnx_rows(4, channels=2, samples=2),
    sensitivity_rows(5),
], ids=["compare per channel", "compare", "onnx", "sensitivity"])
def test_a_dataframe_gives_what_its_rows_give(tmp_path, rows):
    # A frame holds absent channels, samples and errors as NaN, and the
    # channels of a column with gaps as floats.
    write_html(rows, tmp_path / "rows.html")
    write_html(pd.DataFrame(rows), tmp_path / "frame.html")
    from_rows, from_frame = embedded(tmp_path / "rows.html"), embedded(tmp_path / "frame.html")
    for payload in (from_rows, from_frame):
        payload["meta"].pop("written")
    assert from_frame == from_rows


def test_every_digit_and_every_non_finite_value_is_kept(tmp_path):
    values = [float("nan"), float("inf"), float("-inf"), -0.0, 5e-324, 0.1, 1e16, 38.12345504760742,
              float(np.float32(0.1))]
    rows = [dict(layer=f"l{i}", **{field: value for field in FIGURES}) for i, value in enumerate(values)]
    write_html(rows, tmp_path / "r.html")
    column = embedded(tmp_path / "r.html")["values"]["snr"]
    assert all(same_float(decoded(got), want) for got, want in zip(column, values))


def test_the_header_says_what_was_compared(tmp_path):
    write_html(compare_rows(2), tmp_path / "r.html", "int8 against float", compared=[tmp_path / "float", "int8"],
               command=["calvora-snr", "compare", "my dir/", "int8/"], samples=16, fail_below=30)
    meta = embedded(tmp_path / "r.html")["meta"]
    assert meta["title"] == "int8 against float"
    assert meta["compared"] == [str(tmp_path / "float"), "int8"]
    assert meta["command"] == "calvora-snr compare 'my dir/' int8/"
    assert (meta["samples"], meta["failBelow"]) == (16, 30.0)
    assert meta["version"] == calvora.__version__
    assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$", meta["written"])
    assert "<title>int8 against float</title>" in (tmp_path / "r.html").read_text()


def test_no_name_can_end_the_data_block(tmp_path):
    hostile = "</script><script>window.pwned = 1</script><!--"
    write_html([dict(layer=hostile, **record(random.Random(0), 20.0))], tmp_path / "r.html", title="<b>&")
    text = (tmp_path / "r.html").read_text()
    assert hostile not in text and "<title>&lt;b&gt;&amp;</title>" in text
    assert embedded(tmp_path / "r.html")["values"]["layer"] == [hostile]


def test_a_report_that_cannot_be_written_says_why(tmp_path):
    with pytest.raises(ReportError, match="cannot write the report"):
        write_html(compare_rows(1), tmp_path / "missing" / "r.html")


# ---- the page, in a browser ----------------------------------------------------------------------

CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome")
# Variables of a sanitised test run that must not reach the browser.
NOT_FOR_THE_BROWSER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def find_browser():
    binary = next(filter(None, map(shutil.which, CHROMIUM_NAMES)), None)
    driver = shutil.which("chromedriver")
    if binary is None or driver is None:
        pytest.skip("no browser: install Debian's chromium and chromium-driver "
                    "(apt-get install -y chromium chromium-driver)")
    return binary, driver


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed "
                                                                 "(pip install -r requirements/test.txt)")
    from selenium.webdriver.chrome.service import Service
    binary, driver_path = find_browser()
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1000", "--host-resolver-rules=MAP * ~NOTFOUND",
                     "--no-first-run", "--disable-background-networking", "--disable-extensions"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    env = {key: value for key, value in os.environ.items() if key not in NOT_FOR_THE_BROWSER}
    driver = webdriver.Chrome(service=Service(driver_path, env=env), options=options)
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.emulateNetworkConditions", {
        "offline": True, "latency": 0, "downloadThroughput": 0, "uploadThroughput": 0})
    yield driver
    driver.quit()


class Page:
    """A report opened from disk, and what the page did."""

    def __init__(self, driver, path):
        self.driver, self.url = driver, path.as_uri()
        driver.get_log("browser"), driver.get_log("performance")  # what earlier pages left
        driver.get(self.url)

    def run(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def wait_ready(self):
        from selenium.webdriver.support.ui import WebDriverWait
        WebDriverWait(self.driver, 20).until(lambda d: d.execute_script("return document.body.dataset.ready"))
        return self

    def errors(self):
        return [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]

    def requests(self):
        """Every URL the page asked for, but the page itself; and what the
        page's own timing saw."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        resources = self.run("return performance.getEntriesByType('resource').map(e => e.name)")
        return [url for url in urls if url != self.url] + resources

    def table(self, selector="#table"):
        return self.driver.find_element("css selector", selector)

    def count(self, selector="#table"):
        return int(self.table(selector).get_attribute("data-rows"))

    def shown_rows(self, selector="#table"):
        return [int(row) for row in self.run(
            f"return [...document.querySelectorAll('{selector} tbody tr.data')].map(tr => tr.dataset.row)")]

    def sort(self, column, clicks=1):
        for _ in range(clicks):
            self.driver.find_element("css selector", f'#table th[data-column="{column}"]').click()

    def filter(self, text):
        from selenium.webdriver.common.keys import Keys
        box = self.driver.find_element("css selector", "#filter")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        box.send_keys(text)

    def click_mark(self, svg, row):
        self.driver.find_element("css selector", f'{svg} .mark[data-row="{row}"]').click()

    def selected(self, selector="#table"):
        return self.table(selector).get_attribute("data-selected")


@pytest.fixture
def open_report(browser, tmp_path):
    def open_(rows, **options):
        path = tmp_path / "report.html"
        write_html(rows, path, **options)
        return Page(browser, path).wait_ready()
    return open_


def test_the_checks_see_outside_requests_and_console_errors(browser, tmp_path):
    path = tmp_path / "leaky.html"
    path.write_text('<img src="http://calvora-check.test/a.png"><script>console.error("boom")</script>')
    page = Page(browser, path)
    assert any("calvora-check.test" in url for url in page.requests())
    assert any("boom" in message for message in page.errors())


@pytest.mark.parametrize("kind, as_frame", [("compare", False), ("compare", True), ("onnx", False),
                                            ("onnx", True), ("sensitivity", False)])
def test_a_report_opens_from_disk_cleanly(open_report, kind, as_frame):
    options = KINDS[kind]()
    rows = options.pop("rows")
    if kind == "sensitivity":
        options["cumulative"] = cumulative_steps(rows)
    page = open_report(pd.DataFrame(rows) if as_frame else rows, fail_below=25, samples=8,
                       command="calvora-snr compare a b", **options)
    assert page.count() == len(rows)
    assert page.errors() == []
    assert page.requests() == []
    assert not_blank(page.driver.get_screenshot_as_png())


@pytest.mark.parametrize("rows", [
    [],
    [{"layer": "a", "error": "unreadable"}, {"layer": "b", "error": "not numbers"}],
    [dict(layer="empty", **{field: float("nan") for field in FIGURES})],
    [dict(tensor="t", op="Conv", channel=0, **{field: float("inf") for field in FIGURES})],
], ids=["no rows", "only errors", "only NaN", "only inf"])
def test_a_report_with_nothing_to_draw_opens_cleanly(open_report, rows):
    page = open_report(rows, fail_below=30)
    assert page.count() == len(rows)
    assert page.errors() == []


def not_blank(png):
    image_module = pytest.importorskip("PIL.Image")
    colours = image_module.open(io.BytesIO(png)).convert("RGB").getcolors(maxcolors=1 << 20)
    return colours is None or len(colours) > 20


def expected_order(rows, column, descending):
    """The table's order: values ascending (or descending), NaN after them
    and rows without the value last, ties in the report's order."""
    def key(index):
        value = rows[index].get(column)
        if value is None:
            return (2, 0, index)
        if isinstance(value, float) and math.isnan(value):
            return (1, 0, index)
        return (0, value, index)
    ordered = sorted(range(len(rows)), key=key)
    if descending:
        groups = {rank: [i for i in ordered if key(i)[0] == rank] for rank in (0, 1, 2)}
        numbers = sorted(groups[0], key=lambda i: (key(i)[1], -i), reverse=True)
        ordered = numbers + groups[1] + groups[2]
    return ordered


@pytest.mark.parametrize("kind, column", [("compare", "snr_var"), ("compare", "snr"), ("compare", "layer"),
                                          ("compare", "channel"), ("onnx", "sig_avg"), ("sensitivity", "gain")])
@pytest.mark.parametrize("clicks", [1, 2], ids=["once", "twice"])
def test_a_header_click_sorts_and_a_second_reverses(open_report, kind, column, clicks):
    options = KINDS[kind]()
    rows = options["rows"]
    if column not in ("layer", "channel"):
        rows[3][column] = float("nan")  # after every number, both ways
    page = open_report(**options)
    page.sort(column, clicks)
    want = expected_order(rows, column, descending=clicks == 2)
    assert page.shown_rows()[:10] == want[:10]
    page.run("const t = document.getElementById('table'); t.scrollTop = t.scrollHeight")
    page.run("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    assert page.shown_rows()[-5:] == want[-5:]


@pytest.mark.parametrize("text", ["block1/", "CONV2", "no such layer", ""])
def test_the_filter_narrows_the_rows_by_name(open_report, text):
    rows = compare_rows(24, channels=2)
    page = open_report(rows)
    page.filter("x")
    page.filter(text)
    want = [i for i, row in enumerate(rows) if text.lower() in row["layer"].lower()]
    assert page.count() == len(want)
    assert page.shown_rows() == want[:len(page.shown_rows())]


def test_rows_below_the_threshold_are_counted_highlighted_and_filtered(open_report):
    """The gate reads snr_var, as the command line's --fail-below does."""
    rows = compare_rows(20, channels=2)
    rows[5]["snr_var"] = float("nan")
    passing = next(row for row in rows if row.get("snr_var", 0) >= 31)
    passing["snr"] = 12.0  # an offset-sensitive snr that the gate does not read
    page = open_report(rows, fail_below=30)
    failing = [i for i, row in enumerate(rows) if "error" not in row and not row["snr_var"] >= 30]
    assert int(page.driver.find_element("css selector", "#summary-failing").get_attribute("data-failing")) == len(failing)
    marked = page.run("return [...document.querySelectorAll('#table tr.failing')].map(tr => +tr.dataset.row)")
    assert set(marked) == set(failing) & set(page.shown_rows())
    page.driver.find_element("css selector", "#failing-only").click()
    assert page.count() == len(failing)


def test_the_summary_lists_the_five_worst_rows(open_report):
    rows = compare_rows(20, channels=2)
    page = open_report(rows)
    listed = page.run("return [...document.querySelectorAll('#summary-worst tr')].map(tr => +tr.dataset.row)")
    measured = [i for i, row in enumerate(rows) if "error" not in row]
    assert listed == sorted(measured, key=lambda i: rows[i]["snr_var"])[:5]


def test_an_error_row_reads_as_one(open_report):
    rows = compare_rows(5)
    page = open_report(rows)
    index = next(i for i, row in enumerate(rows) if "error" in row)
    text = page.driver.find_element("css selector", f'#table tr.error[data-row="{index}"]').text
    assert "not compared: shapes differ: (3, 4) and (4, 3)" in text


@pytest.mark.parametrize("kind, svg", [("compare", "#main-svg"), ("onnx", "#main-svg"), ("sensitivity", "#main-svg")])
def test_a_click_on_the_chart_selects_and_shows_its_row(open_report, kind, svg):
    rows = {"compare": compare_rows(300), "onnx": onnx_rows(300), "sensitivity": sensitivity_rows(300)}[kind]
    page = open_report(rows)
    page.filter("no such row")  # a hidden row is brought back
    target = len(rows) * 2 // 3
    page.click_mark(svg, target)
    assert page.selected() == str(target)
    assert page.count() == len(rows)
    assert page.run("""const table = document.getElementById('table');
                       const row = table.querySelector('tr.selected[data-row="' + arguments[0] + '"]');
                       const r = row.getBoundingClientRect(), t = table.getBoundingClientRect();
                       return r.top >= t.top && r.bottom <= t.bottom && r.top >= 0 && r.bottom <= innerHeight""",
                    target)


@pytest.mark.parametrize("kind", ["compare", "onnx"])
def test_selecting_a_layer_drills_down_into_its_channels(open_report, kind):
    rows = compare_rows(10, channels=6) if kind == "compare" else onnx_rows(8, channels=5, samples=2)
    name_column = "layer" if kind == "compare" else "tensor"
    page = open_report(rows)
    channel_row = next(i for i, row in enumerate(rows) if "channel" in row and row[name_column].endswith("3"))
    page.filter(rows[channel_row][name_column])
    page.driver.find_element("css selector", f'#table tr[data-row="{channel_row}"]').click()
    name = rows[channel_row][name_column]
    channels = [i for i, row in enumerate(rows) if row.get(name_column) == name and "channel" in row]
    drill = page.driver.find_element("css selector", "#drill")
    assert drill.get_attribute("data-layer") == name
    assert int(drill.get_attribute("data-channels")) == len(channels)
    marks = page.run("return [...document.querySelectorAll('#drill-svg .mark')].map(m => +m.dataset.row)")
    assert sorted(marks) == channels
    group = [i for i, row in enumerate(rows) if row.get(name_column) == name]
    assert page.count("#drill-table") == len(group)
    # A channel's bar selects that channel's row in both tables.
    page.click_mark("#drill-svg", channels[-1])
    assert page.selected() == page.selected("#drill-table") == str(channels[-1])
    # A layer's bar (its worst channel) drills down into that layer.
    marks = page.run("return [...document.querySelectorAll('#main-svg .mark')].map(m => +m.dataset.row)")
    other = next(row for row in marks if rows[row][name_column] != name)
    page.click_mark("#main-svg", other)
    assert drill.get_attribute("data-layer") == rows[other][name_column]


def test_the_onnx_chart_follows_the_graph_order(open_report):
    rows = onnx_rows(12, samples=2)
    page = open_report(rows)
    points = page.run("""return [...document.querySelectorAll('#main-svg .mark')]
                         .map(m => [+m.dataset.row, +m.getAttribute('cx')])""")
    assert [row for row, _ in points] == list(range(12))
    assert all(a[1] < b[1] for a, b in zip(points, points[1:]))


def test_the_sensitivity_charts_rank_gains_and_follow_the_steps(open_report):
    rows = sensitivity_rows(15)
    steps = cumulative_steps(rows[:6])
    page = open_report(rows, baseline={"snr": 30.0, "snr_with_mean": 31.5}, cumulative=steps)
    bars = page.run("""return [...document.querySelectorAll('#main-svg .mark')]
                       .map(m => [+m.dataset.row, +m.getAttribute('y')]).sort((a, b) => a[1] - b[1])""")
    assert [row for row, _ in bars] == sorted(range(15), key=lambda i: -rows[i]["gain"])
    assert page.run("return document.querySelectorAll('#cumulative-svg .mark').length") == len(steps)
    assert "30.00" in page.driver.find_element("css selector", "#summary-body").text


def test_a_sensitivity_page_tells_the_points_of_one_tensor_apart_and_shows_folds_and_errors(open_report):
    """Two points of tensor c are labelled by their quantisers, a step
    finds its own point's row, the clipped fractions read as percentages,
    and the legend says what a folded activation's clip is."""
    measured = dict(kind="activation", op="Conv", output_snr_with_mean=31.0, clipped=0.5, clipped_low=0.375,
                    clipped_high=0.125)
    rows = [dict(measured, tensor="c", point="c_QuantizeLinear_1", output_snr=35.0, gain=5.0, folded="Relu"),
            dict(measured, tensor="c", point="c_QuantizeLinear_2", output_snr=33.0, gain=3.0, folded=None),
            dict(measured, tensor="d", point="d_QuantizeLinear", output_snr=31.0, gain=1.0, folded=None),
            {"tensor": "e", "kind": "activation", "op": "Add", "point": "e_QuantizeLinear",
             "error": "an activation quantised per axis cannot be bypassed by a Clip"}]
    steps = [{"step": 1, "tensor": "c", "point": "c_QuantizeLinear_1", "output_snr": 35.0},
             {"step": 2, "tensor": "c", "point": "c_QuantizeLinear_2", "output_snr": 37.0}]
    page = open_report(rows, baseline={"snr": 30.0, "snr_with_mean": 31.5}, cumulative=steps)
    assert page.errors() == []
    labels = page.run("return [...document.querySelectorAll('#main-svg text.label')].map(t => t.textContent)")
    assert {"c (c_QuantizeLinear_1)", "c (c_QuantizeLinear_2)", "d"} <= set(labels)
    page.driver.find_element("css selector", '#cumulative-svg .mark[data-row="1"]').click()
    assert page.selected() == "1"
    cells = page.run("""const columns = [...document.querySelectorAll('#table th')].map(th => th.dataset.column);
                        const first = document.querySelector('#table tbody tr.data');
                        return Object.fromEntries(columns.map((c, i) => [c, first.children[i].textContent]));""")
    assert (cells["point"], cells["clipped_low"], cells["clipped_high"], cells["folded"]) == \
        ("c_QuantizeLinear_1", "37.50 %", "12.50 %", "Relu")
    legend = page.driver.find_element("css selector", '.legend[data-for="sensitivity"]').text
    assert "folded" in legend and "not saturation" in legend
    assert "1 not compared" in page.driver.find_element("css selector", "#summary-body").text


TRICKY = [1e-05, 1e16, 0.1, 38.12345504760742, -0.0, 5e-324, 123456789012345.6, -2.5e-07, 300.0,
          float("nan"), float("inf"), float("-inf")]


def test_a_value_shows_rounded_and_hovers_and_copies_exact(open_report):
    rows = [dict(layer=f"l{i}", **{field: value for field in FIGURES}) for i, value in enumerate(TRICKY)]
    page = open_report(rows)
    titles = page.run("""return [...document.querySelectorAll('#table tbody tr.data')]
                         .map(tr => tr.querySelector('td:nth-child(3)')).map(td => [td.textContent, td.title])""")
    assert [title for _, title in titles] == [repr(value) for value in TRICKY]
    assert titles[3][0] == "38.12" and titles[9][0] == "NaN"
    copied = page.run("""
        const rows = document.querySelectorAll('#table tbody tr.data');
        const range = document.createRange();
        range.setStart(rows[0].children[2], 0);
        range.setEnd(rows[2].children[3], 1);
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        const event = new ClipboardEvent('copy', {clipboardData: new DataTransfer(), bubbles: true, cancelable: true});
        rows[0].dispatchEvent(event);
        return event.clipboardData.getData('text/plain');""")
    lines = [line.split("\t") for line in copied.splitlines()]
    assert [cells[-1] for cells in lines] == [repr(value) for value in TRICKY[:3]]


def test_hostile_names_stay_text(open_report):
    hostile = "</script><script>window.pwned = 1</script><img src=x onerror='window.pwned = 2'>"
    rows = [dict(layer=hostile, **record(random.Random(0), 20.0))]
    page = open_report(rows, title=hostile, compared=[hostile])
    assert page.run("return window.pwned === undefined")
    assert page.run("return document.querySelector('#table tbody tr.data td.text').textContent") == hostile
    assert page.errors() == []


def test_only_the_rows_in_sight_are_in_the_page(open_report):
    rows = compare_rows(300, channels=64)
    page = open_report(rows)
    assert page.count() == len(rows)
    assert len(page.shown_rows()) < 120
    page.sort("snr")
    page.filter("block7")
    assert page.count() == sum("block7" in row["layer"] for row in rows)
    assert len(page.shown_rows()) < 120


# ---- local figures (calvora-snr onnx --local) ----------------------------------------------------


def worst_by(rows, field, count=5):
    """The summary's rows of `field`, worst first: aggregate rows (of no
    sample) with the figure, NaN after every number."""
    candidates = [i for i, row in enumerate(rows) if "sample" not in row and row.get(field) is not None]
    return sorted(candidates, key=lambda i: (math.isnan(rows[i][field]), rows[i][field]))[:count]


def listed(page, block):
    return page.run(f"return [...document.querySelectorAll('#summary-{block} tr')].map(tr => +tr.dataset.row)")


def test_the_summary_opens_with_the_worst_local_points_beside_the_worst_accumulated_ones(open_report):
    rows = with_local(onnx_rows(12, channels=2, samples=2), missing={"t001", "t004"}, nan={"t007"})
    page = open_report(rows)
    assert page.errors() == []
    blocks = page.run("return [...document.querySelectorAll('#summary-body > .summary-block')].map(b => b.id)")
    assert blocks[:2] == ["summary-local", "summary-worst"]
    local, worst = worst_by(rows, "local_snr_var"), worst_by(rows, "snr_var")
    assert local != worst
    assert listed(page, "local") == local and listed(page, "worst") == worst
    title = page.driver.find_element("css selector", "#summary-local h3").text
    assert title.startswith("Where the error comes from")
    # Each local point with its accumulated figure beside, and the other way round.
    cells = page.run("""return ['local', 'worst'].map(block => [...document.querySelectorAll(
                            '#summary-' + block + ' tr')].map(tr => [...tr.children].map(td => td.textContent)))""")
    assert all(row[0] == row_label(rows[i]) and row[1].startswith("local_snr_var ") and row[2].startswith("snr_var ")
               for row, i in zip(cells[0], local))
    assert all(row[1].startswith("snr_var ") and row[2].startswith("local_snr_var ") for row in cells[1])
    legend = page.driver.find_element("css selector", "#legend-local")
    assert legend.is_displayed()
    assert "reading the two" in legend.text and "culprit" in legend.text and "carried from upstream" in legend.text


def row_label(row):
    return row["tensor"] + "".join(f" {part} {row[part]}" for part in ("sample", "channel") if part in row)


def whole_tensors(tensors):
    return with_local(onnx_rows(tensors, samples=2), missing={"t002"}, nan={"t005"}), None


def channels_only(tensors):
    """Tensors cut into channels, without a row of their own: each one's
    worst channel by the local figure stands for it on the local line."""
    rows = [row for row in with_local(onnx_rows(tensors, channels=3)) if "channel" in row]
    return rows, "channel"


@pytest.mark.parametrize("make", [whole_tensors, channels_only], ids=["whole tensors", "channels only"])
def test_the_depth_chart_draws_both_lines_and_marks_the_worst_local_point(open_report, make):
    rows, part = make(10)
    page = open_report(rows)
    assert page.errors() == []
    svg = "#main-svg"
    lines = page.run(f"return [...document.querySelectorAll('{svg} polyline')].map(p => p.getAttribute('class'))")
    assert "line" in lines and "line second" in lines
    candidates = [i for i, row in enumerate(rows) if "sample" not in row and row["local_snr_var"] is not None
                  and math.isfinite(row["local_snr_var"])]
    worst = min(candidates, key=lambda i: rows[i]["local_snr_var"])
    marked = page.run(f"return [...document.querySelectorAll('{svg} .worst-second')].map(m => +m.dataset.row)")
    assert marked == [worst]
    # The local line's marks: one per tensor in graph order, its own row or its worst channel's.
    tensors = {}
    for i, row in enumerate(rows):
        if "sample" not in row:
            tensors.setdefault(row["tensor"], []).append(i)

    def standing(group):
        return group[worst_by([rows[i] for i in group], "local_snr_var", 1)[0]] if part else group[0]

    seconds = page.run(f"return [...document.querySelectorAll('{svg} .second-mark')].map(m => +m.dataset.row)")
    assert seconds == [standing(group) for group in tensors.values()]
    label = page.driver.find_element("css selector", f"{svg} .worst-second-label").text
    assert label == f"worst local: {rows[worst]['tensor']}"
    key = page.run(f"return [...document.querySelectorAll('{svg} .key text')].map(t => t.textContent)")
    assert key == ["accumulated (snr_var)", "local (local_snr_var)"]
    caption = page.driver.find_element("css selector", "#main-chart figcaption").text
    assert "local_snr_var (local)" in caption and "worst local point marked" in caption


LOCAL_MARKS = ("#summary-local", "#main-svg .line.second", "#main-svg .second-mark", "#main-svg .worst-second",
               "#main-svg .key")


@pytest.mark.parametrize("rows", [
    onnx_rows(10, channels=2, samples=2),
    compare_rows(10, channels=2),
    [dict(row, local_snr=None, local_snr_var=None, local_snr_with_mean=None) for row in onnx_rows(6)],
], ids=["onnx", "compare", "local columns without a value"])
def test_a_page_without_local_figures_shows_none_of_them(open_report, rows):
    page = open_report(rows)
    assert page.errors() == []
    has_column = "local_snr_var" in rows[0]
    present = {selector: page.run("return document.querySelectorAll(arguments[0]).length", selector)
               for selector in LOCAL_MARKS}
    if has_column:
        # No tensor has a local value: nothing is marked, nothing listed.
        assert present["#main-svg .worst-second"] == 0 and listed(page, "local") == []
        return
    assert present == dict.fromkeys(LOCAL_MARKS, 0)
    assert not page.driver.find_element("css selector", "#legend-local").is_displayed()
    assert "local" not in page.driver.find_element("css selector", "#main-chart figcaption").text
