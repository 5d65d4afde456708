"use strict";
// The report's rows as the page holds them: one typed array per numeric
// column (NaN where a row has no value), so that 100,000 rows sort fast.

const MISSING = 2;   // sort rank: numbers, then NaN, then rows without the value
const NOT_A_NUMBER = 1;

// JSON has no NaN nor infinities: they arrive as "NaN", "Infinity", "-Infinity".
function decodeNumber(value) {
  return typeof value === "string" ? Number(value) : value;
}

class ReportData {
  constructor(payload) {
    this.kind = payload.kind;
    this.meta = payload.meta;
    this.count = payload.count;
    this.columns = payload.columns;
    this.cumulative = (payload.cumulative || []).map(s => ({...s, output_snr: decodeNumber(s.output_snr)}));
    this.type = {};
    this.numbers = {};
    this.ranks = {};
    this.text = {};
    for (const column of this.columns) this.addColumn(column, payload.values[column.name]);
    this.errors = payload.values.error || null;
    this.nameColumn = this.kind === "compare" ? "layer" : "tensor";
    this.lowerNames = (this.text[this.nameColumn] || []).map(name => name.toLowerCase());
    // Tensors with more than one quantisation point: their points are told
    // apart by the quantiser's node.
    this.sharedNames = repeatedNames(this.text[this.nameColumn] || []);
    this.figure = ["snr_var", "snr", "gain"].find(name => this.has(name)) || null;
    // The figure of the tensors' local values, in a model comparison that has them.
    this.localFigure = this.kind === "onnx" && this.has("local_snr_var") ? "local_snr_var" : null;
    this.groups = this.kind === "sensitivity" ? [] : groupRows(this);
    // The column that --fail-below tests (a sensitivity report has none: its
    // gate is the fully quantised model's figure, in the header).
    this.failColumn = this.has("snr_var") ? "snr_var" : null;
    this.failing = failingRows(this, decodeNumber(this.meta.failBelow));
  }

  addColumn(column, values) {
    this.type[column.name] = column.type;
    if (column.type === "text") {
      this.text[column.name] = values.map(v => (v === null ? "" : v));
      return;
    }
    const numbers = new Float64Array(values.length);
    const ranks = new Uint8Array(values.length);
    values.forEach((value, i) => {
      const x = value === null ? NaN : decodeNumber(value);
      numbers[i] = x;
      ranks[i] = value === null ? MISSING : Number.isNaN(x) ? NOT_A_NUMBER : 0;
    });
    this.numbers[column.name] = numbers;
    this.ranks[column.name] = ranks;
  }

  has(column) { return column in this.type; }
  isError(row) { return this.errors !== null && this.errors[row] !== null; }
  hasValue(column, row) {
    return this.type[column] === "text" ? this.text[column][row] !== "" : this.ranks[column][row] !== MISSING;
  }
  value(column, row) {
    return this.type[column] === "text" ? this.text[column][row] : this.numbers[column][row];
  }
  name(row) { return this.text[this.nameColumn][row]; }

  // "conv1", "conv1 channel 3", "conv1 sample 2 channel 3"; a point of a
  // tensor that has several, "c1 (c1_QuantizeLinear_2)".
  label(row) {
    let label = this.name(row);
    if (this.has("point") && this.sharedNames.has(label)) label += ` (${this.value("point", row)})`;
    for (const part of ["sample", "channel"]) {
      if (this.has(part) && this.hasValue(part, row)) label += ` ${part} ${this.value(part, row)}`;
    }
    return label;
  }

  // Rows worst first by the report's figure, or by `figure` (largest gain
  // first), NaN last, then rows without the figure.
  ranked(rows, figure = this.figure) {
    const numbers = this.numbers[figure], ranks = this.ranks[figure];
    const direction = figure === "gain" ? -1 : 1;
    return rows.filter(row => !this.isError(row)).sort((a, b) =>
      (ranks[a] - ranks[b]) || direction * (numbers[a] - numbers[b]) || (a - b));
  }
}

function repeatedNames(names) {
  const seen = new Set(), repeated = new Set();
  for (const name of names) (seen.has(name) ? repeated : seen).add(name);
  return repeated;
}

// Rows by layer (or tensor), in order of first appearance: the layer's own
// row, or its worst channel, stands for it in the charts.
function groupRows(data) {
  const byName = new Map();
  for (let row = 0; row < data.count; row++) {
    const name = data.name(row);
    let group = byName.get(name);
    if (!group) byName.set(name, group = {name, rows: [], channels: [], whole: -1, error: false});
    group.rows.push(row);
    const perSample = data.has("sample") && data.hasValue("sample", row);
    const perChannel = data.has("channel") && data.hasValue("channel", row);
    if (data.isError(row)) group.error = true;
    else if (perChannel && !perSample) group.channels.push(row);
    else if (!perChannel && !perSample && group.whole < 0) group.whole = row;
  }
  const groups = [...byName.values()];
  for (const group of groups) {
    group.representative = representative(data, group, data.figure);
    if (data.localFigure) group.localRepresentative = representative(data, group, data.localFigure);
  }
  return groups;
}

// The row that stands for a group by `figure`: its own, or its worst channel's.
function representative(data, group, figure) {
  if (group.whole >= 0 || !figure) return group.whole >= 0 ? group.whole : group.rows[0];
  const ranked = data.ranked(group.channels.length ? group.channels : group.rows, figure);
  return ranked.length ? ranked[0] : group.rows[0];
}

// Rows whose failColumn is below the threshold or is NaN, as the command
// line's --fail-below counts them.
function failingRows(data, threshold) {
  const column = data.failColumn;
  const failing = new Uint8Array(data.count);
  if (threshold === null || threshold === undefined || column === null) return null;
  const numbers = data.numbers[column], ranks = data.ranks[column];
  for (let row = 0; row < data.count; row++) {
    failing[row] = ranks[row] !== MISSING && !data.isError(row) && !(numbers[row] >= threshold) ? 1 : 0;
  }
  return failing;
}
