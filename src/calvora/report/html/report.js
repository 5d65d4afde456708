"use strict";
// The page, built from the embedded data: header, summary, charts, the
// drill-down into one layer's channels, and the table of every row.

const WORST_SHOWN = 5;
const LISTED = 10;

const data = new ReportData(JSON.parse(document.getElementById("calvora-data").textContent));
const groupOf = new Map(data.groups.map(group => [group.name, group]));
const page = {};

function byId(id) { return document.getElementById(id); }

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

// Every row, in the report's order: built once, as a report may hold
// 100,000 rows, and shared, so never sorted or changed in place.
const everyRow = Array.from({length: data.count}, (_, row) => row);

function unitOf(figure) { return `${figure} (dB)`; }

// ---- header ---------------------------------------------------------------------------------------

function renderHeader() {
  const meta = data.meta;
  byId("title").textContent = document.title;
  const facts = byId("facts");
  const add = (term, value, code) => {
    if (value === null || value === undefined || value === "") return;
    facts.append(element("dt", term), element("dd", value, code ? "mono" : ""));
  };
  add("compared", meta.compared.join("  against  "), true);
  add("written", meta.written);
  add("calvora", meta.version);
  add("samples", meta.samples === null ? null : String(meta.samples));
  add("command", meta.command, true);
  add("rows", `${data.count} (${describeGroups()})`);
}

function describeGroups() {
  if (data.kind === "sensitivity") return "quantisation points";
  const noun = data.kind === "compare" ? "layers" : "tensors";
  const errors = data.groups.filter(group => group.error).length;
  return `${data.groups.length} ${noun}` + (errors ? `, ${errors} not compared` : "");
}

function showLegend() {
  for (const legend of document.querySelectorAll(".legend")) {
    const needs = legend.dataset.needs;
    legend.hidden = !legend.dataset.for.split(" ").includes(data.kind) || (needs !== undefined && !data.has(needs));
  }
}

// ---- summary --------------------------------------------------------------------------------------

function renderSummary() {
  const body = byId("summary-body");
  if (data.kind === "sensitivity" && data.meta.baseline) body.appendChild(baselineBlock(data.meta.baseline));
  if (data.localFigure) body.appendChild(localBlock());
  if (data.figure) {
    const title = data.figure === "gain" ? "Largest gain" : `Worst ${WORST_SHOWN} rows by ${data.figure}`;
    const figures = data.localFigure ? [data.figure, data.localFigure] : undefined;
    body.appendChild(rowsBlock(title, data.ranked(summaryCandidates()).slice(0, WORST_SHOWN), "worst", figures));
  }
  if (data.failing !== null) body.appendChild(failingBlock());
  const errors = everyRow.filter(row => data.isError(row));
  if (errors.length) body.appendChild(rowsBlock(`${errors.length} not compared`, errors, "errors"));
}

// Aggregate rows, when per-sample rows come with them.
function summaryCandidates() {
  if (!data.has("sample")) return everyRow;
  const aggregate = everyRow.filter(row => !data.hasValue("sample", row));
  return aggregate.length ? aggregate : everyRow;
}

// Where the error comes from: the worst local points (rows without a local
// figure left out), each with its accumulated figure beside.
function localBlock() {
  const figure = data.localFigure;
  const rows = data.ranked(summaryCandidates().filter(row => data.hasValue(figure, row)), figure);
  const title = `Where the error comes from: the ${WORST_SHOWN} worst local points by ${figure}`;
  return rowsBlock(title, rows.slice(0, WORST_SHOWN), "local", [figure, data.figure]);
}

function baselineBlock(baseline) {
  const block = element("div", undefined, "summary-block");
  block.appendChild(element("h3", "Fully quantised model"));
  for (const [name, value] of Object.entries(baseline)) {
    const number = decodeNumber(value);
    const line = element("div", `output ${name}: ${roundedText("snr", number)} dB`);
    line.title = pythonRepr(number);
    block.appendChild(line);
  }
  return block;
}

function failingBlock() {
  const threshold = decodeNumber(data.meta.failBelow);
  const rows = [];
  data.failing.forEach((flag, row) => { if (flag) rows.push(row); });
  const column = data.failColumn;
  const title = rows.length ? `${rows.length} rows with ${column} below ${threshold} dB or NaN`
    : `No row with ${column} below ${threshold} dB`;
  const block = rowsBlock(title, rows, "failing");
  block.dataset.failing = rows.length;
  block.querySelector("h3").classList.toggle("fail-note", rows.length > 0);
  byId("failing-toggle").hidden = false;
  return block;
}

// A titled list of rows, each a link to its place in the table, with
// `figures` (by default the report's figure and the one it is read with).
function rowsBlock(title, rows, name, figures) {
  const block = element("div", undefined, "summary-block");
  block.id = `summary-${name}`;
  block.appendChild(element("h3", title));
  const table = element("table");
  if (!figures) figures = [data.figure, {snr_var: "snr", gain: "output_snr"}[data.figure]];
  figures = figures.filter(f => f && data.has(f));
  for (const row of rows.slice(0, LISTED)) {
    const tr = element("tr", undefined, "pick");
    tr.dataset.row = row;
    tr.appendChild(element("td", data.label(row)));
    if (data.isError(row)) tr.appendChild(element("td", data.errors[row]));
    else for (const figure of figures) tr.appendChild(figureCell(figure, row));
    tr.addEventListener("click", () => selectRow(row));
    table.appendChild(tr);
  }
  block.appendChild(table);
  if (rows.length > LISTED) block.appendChild(element("div", `\u2026 and ${rows.length - LISTED} more`, "more"));
  return block;
}

function figureCell(figure, row) {
  const value = data.value(figure, row);
  const td = element("td", `${figure} ${roundedText(figure, value)}`, "num");
  td.title = pythonRepr(value);
  return td;
}

// ---- charts ---------------------------------------------------------------------------------------

function renderCharts() {
  if (data.kind === "sensitivity") renderSensitivityCharts();
  else if (data.figure) renderLayerChart();
  else byId("main-chart").hidden = true;
}

// A layer's mark: its own row's figure, or its worst channel's; with local
// figures, its local one too (`second`: its own, or its worst channel's by
// the local figure, `secondRow`).
function groupItem(group, position) {
  const row = group.representative;
  const item = {row, value: data.value(data.figure, row), label: groupLabel(group, row), position, short: group.name};
  if (data.localFigure) {
    const local = group.localRepresentative;
    item.second = data.value(data.localFigure, local);
    item.secondRow = local;
    item.secondLabel = groupLabel(group, local);
  }
  return item;
}

function groupLabel(group, row) {
  return row === group.whole ? group.name : `${group.name} (worst: ${data.label(row).slice(group.name.length + 1)})`;
}

function renderLayerChart() {
  const measured = data.groups.filter(group => !group.error);
  const perChannel = measured.some(group => group.whole < 0 && group.channels.length > 0);
  const stands = perChannel ? " (a layer cut into channels: its worst channel)" : "";
  const caption = byId("main-chart").querySelector("figcaption");
  if (data.kind === "onnx") {
    page.mainChart = new LineChart(byId("main-svg"), selectRow);
    const series = data.localFigure ? {first: `accumulated (${data.figure})`, second: `local (${data.localFigure})`}
      : null;
    page.mainChart.draw(measured.map((group, i) => groupItem(group, i + 1)), unitOf(data.figure), null, series);
    caption.textContent = data.localFigure
      ? `${data.figure} (accumulated) and ${data.localFigure} (local) per tensor against depth, in the order the ` +
        `model computes them${stands}; the worst local point marked. Click a point to find its row.`
      : `${data.figure} per tensor against depth, in the order the model computes them${stands}. ` +
        "Click a point to find its row.";
  } else {
    const worstFirst = data.ranked(measured.map(group => group.representative)).map(row => groupOf.get(data.name(row)));
    page.mainChart = new BarChart(byId("main-svg"), selectRow);
    page.mainChart.draw(worstFirst.map((group, i) => groupItem(group, i + 1)), unitOf(data.figure));
    caption.textContent = `${data.figure} per layer, worst first${stands}; the worst in red. Click a bar to find its row.`;
  }
}

function renderSensitivityCharts() {
  const rows = data.ranked(everyRow);
  page.mainChart = new HorizontalBarChart(byId("main-svg"), selectRow);
  page.mainChart.draw(rows.map(row => ({row, value: data.value("gain", row), label: data.label(row)})), "gain (dB)");
  byId("main-chart").querySelector("figcaption").textContent =
    "Gain of the output snr when a point alone is left in float, the largest on top. Click a bar to find its row.";
  if (data.cumulative.length) renderCumulative();
}

function renderCumulative() {
  const figure = byId("cumulative-chart");
  figure.hidden = false;
  figure.querySelector("figcaption").textContent =
    "Output snr after leaving the points in float one by one, in ranking order (dashed: the fully quantised model).";
  // A step names its point (a tensor may have several), or in reports
  // written without one, its tensor.
  const firstRow = new Map();
  const keyOf = (row) => (data.has("point") ? data.value("point", row) : data.name(row));
  for (let row = data.count - 1; row >= 0; row--) firstRow.set(keyOf(row), row);
  const items = data.cumulative.map(step => {
    const key = data.has("point") && step.point !== undefined ? step.point : step.tensor;
    const row = firstRow.has(key) ? firstRow.get(key) : -1;
    return {row, value: step.output_snr, label: `step ${step.step}: ${row >= 0 ? data.label(row) : step.tensor}`,
            position: step.step};
  });
  const baseline = data.meta.baseline && decodeNumber(data.meta.baseline.snr);
  const reference = typeof baseline === "number" ? {value: baseline, label: "fully quantised"} : null;
  page.cumulativeChart = new LineChart(byId("cumulative-svg"), row => { if (row >= 0) selectRow(row); });
  page.cumulativeChart.draw(items, "output snr (dB)", reference);
}

// ---- drill-down -----------------------------------------------------------------------------------

function showDrill(group) {
  const section = byId("drill");
  if (page.drillGroup === group) return;
  page.drillGroup = group;
  section.hidden = false;
  section.dataset.layer = group.name;
  section.dataset.channels = group.channels.length;
  const noun = data.kind === "compare" ? "Layer" : "Tensor";
  byId("drill-title").textContent = `${noun} ${group.name}: ${group.channels.length} channels`;
  const channels = [...group.channels].sort((a, b) => data.value("channel", a) - data.value("channel", b));
  const items = channels.map(row => ({row, value: data.value(data.figure, row), label: data.label(row),
                                      short: `channel ${data.value("channel", row)}`}));
  if (!page.drillChart) page.drillChart = new BarChart(byId("drill-svg"), selectRow);
  page.drillChart.draw(items, unitOf(data.figure));
  if (!page.drillTable) {
    page.drillTable = new VirtualTable(byId("drill-table"), data, {rows: group.rows, short: true, onSelect: selectRow});
  } else {
    page.drillTable.setRows(group.rows);
  }
}

// ---- selection ------------------------------------------------------------------------------------

// Selects a row everywhere: in the table (scrolled to it), in the charts
// and, for a layer cut into channels, in the drill-down.
function selectRow(row) {
  const table = page.table;
  if (!table.shows(row)) {
    byId("filter").value = "";
    byId("failing-only").checked = false;
    table.filter("", false);
  }
  table.select(row, true);
  const group = groupOf.get(data.name(row));
  if (page.mainChart) page.mainChart.highlight(group && data.kind !== "sensitivity" ? group.representative : row);
  if (page.cumulativeChart) page.cumulativeChart.highlight(row);
  if (group && group.channels.length > 0) {
    showDrill(group);
    page.drillChart.highlight(row);
    page.drillTable.select(row, true);
  }
}

function wireControls() {
  const filter = byId("filter"), failingOnly = byId("failing-only");
  const apply = () => page.table.filter(filter.value, failingOnly.checked);
  filter.addEventListener("input", apply);
  failingOnly.addEventListener("change", apply);
  document.addEventListener("copy", copyExactValues);
  let pending = null;
  window.addEventListener("resize", () => {
    clearTimeout(pending);
    pending = setTimeout(() => {
      for (const chart of [page.mainChart, page.cumulativeChart, page.drillChart]) if (chart) chart.redraw();
    }, 150);
  });
}

function main() {
  renderHeader();
  showLegend();
  page.table = new VirtualTable(byId("table"), data, {rows: everyRow, onSelect: selectRow});
  renderSummary();
  renderCharts();
  wireControls();
  document.body.dataset.ready = "true";
  performance.mark("calvora-ready");  // what the benchmark times
}

main();
