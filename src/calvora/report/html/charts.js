"use strict";
// Hand-drawn SVG charts: one mark per layer (or per channel of one layer),
// so that even 2,000 layers stay a few thousand elements. Clicks are mapped
// from the pointer's position, so a bar thinner than a pixel still answers.

// The namespace from an element of the page, not written out as a URL.
const SVG_NS = document.getElementById("main-svg").namespaceURI;
const MARGIN = {left: 52, right: 12, top: 22, bottom: 28};
const LABELLED_BARS = 40;

function svgElement(tag, attributes, parent) {
  const element = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) element.setAttribute(name, value);
  if (parent) parent.appendChild(element);
  return element;
}

function tooltip(element, text) {
  svgElement("title", {}, element).textContent = text;
}

function resetSvg(svg, width, height) {
  svg.replaceChildren();
  svg.setAttribute("width", width);
  svg.setAttribute("height", height);
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
}

function chartWidth(svg) {
  return Math.max(320, Math.floor(svg.parentElement.clientWidth || 800) - 2);
}

// A range that holds every finite value and zero, on round steps.
function valueRange(values) {
  let lo = 0, hi = 0;
  for (const v of values) {
    if (Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  }
  if (lo === hi) hi = lo + 1;
  const step = niceStep((hi - lo) / 5);
  return {lo: Math.floor(lo / step) * step, hi: Math.ceil(hi / step) * step, step};
}

function niceStep(raw) {
  const power = 10 ** Math.floor(Math.log10(raw));
  return [1, 2, 2.5, 5, 10].map(f => f * power).find(s => s >= raw) || 10 * power;
}

function linear(domainLo, domainHi, rangeLo, rangeHi) {
  return x => rangeLo + (x - domainLo) * (rangeHi - rangeLo) / (domainHi - domainLo);
}

// The value axis: gridlines and labels at each step, along y or along x.
function valueAxis(svg, range, scale, along, extent, unit) {
  const axis = svgElement("g", {class: "axis"}, svg);
  for (let v = range.lo; v <= range.hi + range.step / 2; v += range.step) {
    const p = scale(v);
    if (along === "y") {
      svgElement("line", {x1: extent[0], x2: extent[1], y1: p, y2: p}, axis);
      svgElement("text", {x: extent[0] - 4, y: p + 4, "text-anchor": "end"}, axis).textContent = round(v);
    } else {
      svgElement("line", {y1: extent[0], y2: extent[1], x1: p, x2: p}, axis);
      svgElement("text", {x: p, y: extent[1] + 14, "text-anchor": "middle"}, axis).textContent = round(v);
    }
  }
  if (unit) {
    const attributes = along === "y" ? {x: 4, y: 13} : {x: extent[2], y: extent[1] + 28, "text-anchor": "end"};
    svgElement("text", attributes, axis).textContent = unit;
  }
}

function round(v) { return String(Number(v.toPrecision(6))); }

// Where a value that the axis cannot show is drawn: at the edge it points to.
function clamp(scale, range, value) {
  if (Number.isNaN(value) || value === -Infinity) return scale(range.lo);
  if (value === Infinity) return scale(range.hi);
  return scale(value);
}

class Chart {
  constructor(svg, onPick) {
    this.svg = svg;
    this.onPick = onPick;
    this.marks = new Map();
    this.selected = null;
    this.indexAt = null;
    this.items = [];
    this.options = [];
    svg.addEventListener("click", event => {
      // In the chart's own units, whatever the drawn size of the SVG.
      const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(svg.getScreenCTM().inverse());
      const index = this.indexAt && this.indexAt(point.x, point.y);
      if (index !== null && index >= 0 && index < this.items.length) onPick(this.items[index].row);
    });
  }

  // Draws the items afresh at the width the page gives the chart; each kind
  // of chart lays out its marks and returns where a click falls
  // (indexAt). redraw() draws the same items again, at a new width.
  draw(items, ...options) {
    this.items = items;
    this.options = options;
    this.marks.clear();
    this.indexAt = this.layout(items, chartWidth(this.svg), ...options);
    this.highlight(this.selected);
  }

  redraw() { this.draw(this.items, ...this.options); }

  addMark(item, element) {
    element.dataset.row = item.row;
    element.classList.add("mark");
    if (!Number.isFinite(item.value)) element.classList.add("off-scale");
    tooltip(element, `${item.label}: ${nonFiniteOr(item.value)}`);
    this.marks.set(item.row, element);
  }

  highlight(row) {
    if (this.selected !== null && this.marks.has(this.selected)) this.marks.get(this.selected).classList.remove("selected");
    this.selected = row;
    if (this.marks.has(row)) this.marks.get(row).classList.add("selected");
  }
}

function nonFiniteOr(value) {
  return Number.isFinite(value) ? value.toFixed(2) + " dB" : nonFiniteText(value);
}

// Vertical bars, in the order given, the lowest finite value in red.
class BarChart extends Chart {
  layout(items, width, unit) {
    const labelled = items.length <= LABELLED_BARS;
    const height = labelled ? 320 : 260;
    const bottom = labelled ? 96 : MARGIN.bottom;
    resetSvg(this.svg, width, height);
    const range = valueRange(items.map(item => item.value));
    const y = linear(range.lo, range.hi, height - bottom, MARGIN.top);
    valueAxis(this.svg, range, y, "y", [MARGIN.left, width - MARGIN.right], unit);
    const band = (width - MARGIN.left - MARGIN.right) / Math.max(1, items.length);
    const gap = band > 4 ? band * 0.15 : 0;
    const worst = lowestFinite(items);
    items.forEach((item, i) => {
      const x = MARGIN.left + i * band;
      const top = clamp(y, range, item.value), zero = y(0);
      const bar = svgElement("rect", {x: x + gap / 2, width: Math.max(band - gap, 0.6),
                                      y: Math.min(top, zero), height: Math.max(Math.abs(zero - top), 1)}, this.svg);
      this.addMark(item, bar);
      if (i === worst) bar.classList.add("worst");
      if (labelled) {
        const label = svgElement("text", {x: x + band / 2, y: height - bottom + 12, "text-anchor": "end",
                                          transform: `rotate(-40 ${x + band / 2} ${height - bottom + 12})`}, this.svg);
        label.textContent = shorten(item.short || item.label, 18);
      }
    });
    svgElement("line", {class: "zero", x1: MARGIN.left, x2: width - MARGIN.right, y1: y(0), y2: y(0)}, this.svg);
    return x => Math.floor((x - MARGIN.left) / band);
  }
}

// Values against position (graph order): a line broken where a value is
// not finite, with a marker at every point. With `series` (the names of
// the two lines), each item's `second` value is a second line, its lowest
// finite point marked.
class LineChart extends Chart {
  layout(items, width, unit, reference, series) {
    const height = 280;
    resetSvg(this.svg, width, height);
    const seconds = series ? items.map(item => item.second) : [];
    const values = items.map(item => item.value).concat(seconds, reference ? [reference.value] : []);
    const range = valueRange(values);
    const y = linear(range.lo, range.hi, height - MARGIN.bottom - 14, MARGIN.top);
    const last = Math.max(1, items.length - 1);
    const x = linear(0, last, MARGIN.left + 8, width - MARGIN.right - 8);
    valueAxis(this.svg, range, y, "y", [MARGIN.left, width - MARGIN.right], unit);
    this.drawPositions(items, x, height);
    if (reference && Number.isFinite(reference.value)) this.drawReference(reference, y(reference.value), width);
    const radius = items.length > 400 ? 2 : 3.2;
    if (series) this.drawSecond(items, x, y, range, radius * 0.8, series);
    this.drawLine(items.map(item => item.value), x, y, "line");
    items.forEach((item, i) => {
      this.addMark(item, svgElement("circle", {cx: x(i), cy: clamp(y, range, item.value), r: radius}, this.svg));
    });
    return px => Math.round((px - x(0)) / (x(1) - x(0) || 1));
  }

  drawLine(values, x, y, className) {
    for (const run of finiteRuns(values)) {
      const points = run.map(i => `${x(i).toFixed(1)},${y(values[i]).toFixed(1)}`).join(" ");
      svgElement("polyline", {class: className, points}, this.svg);
    }
  }

  // The second line (local figures), under the first: its markers name
  // their point, and its lowest finite point is marked and labelled.
  drawSecond(items, x, y, range, radius, series) {
    const values = items.map(item => item.second);
    this.drawLine(values, x, y, "line second");
    items.forEach((item, i) => {
      const mark = svgElement("circle", {class: "second-mark", cx: x(i), cy: clamp(y, range, values[i]), r: radius},
                              this.svg);
      mark.dataset.row = secondRow(item);
      tooltip(mark, `${item.secondLabel || item.label}: ${nonFiniteOr(values[i])} (local)`);
    });
    const worst = lowestFinite(values.map(value => ({value})));
    if (worst >= 0) {
      const point = {cx: x(worst), cy: y(values[worst])};
      const mark = svgElement("circle", {class: "worst-second", ...point, r: radius + 3}, this.svg);
      mark.dataset.row = secondRow(items[worst]);
      tooltip(mark, `worst local point: ${items[worst].secondLabel || items[worst].label}: ${nonFiniteOr(values[worst])}`);
      const label = svgElement("text", {class: "label worst-second-label", x: point.cx + 6, y: point.cy + 14}, this.svg);
      label.textContent = `worst local: ${shorten(items[worst].short || items[worst].label, 24)}`;
    }
    this.drawKey(series);
  }

  drawKey(series) {
    const width = Number(this.svg.getAttribute("width"));
    const key = svgElement("g", {class: "key"}, this.svg);
    [[series.first, "line"], [series.second, "line second"]].forEach(([name, className], i) => {
      const top = MARGIN.top + 4 + 14 * i, right = width - MARGIN.right - 6;
      svgElement("line", {class: className, x1: right - 22, x2: right, y1: top, y2: top}, key);
      svgElement("text", {class: "label", x: right - 28, y: top + 4, "text-anchor": "end"}, key).textContent = name;
    });
  }

  drawPositions(items, x, height) {
    const every = Math.max(1, Math.ceil(items.length / 12));
    for (let i = 0; i < items.length; i += every) {
      const text = svgElement("text", {x: x(i), y: height - 12, "text-anchor": "middle"}, this.svg);
      text.textContent = String(items[i].position);
    }
  }

  drawReference(reference, level, width) {
    svgElement("line", {class: "baseline", x1: MARGIN.left, x2: width - MARGIN.right, y1: level, y2: level}, this.svg);
    const text = svgElement("text", {class: "label", x: width - MARGIN.right - 4, y: level - 4, "text-anchor": "end"}, this.svg);
    text.textContent = reference.label;
  }
}

// Horizontal bars, one line each, in the order given (the largest on top).
class HorizontalBarChart extends Chart {
  layout(items, width, unit) {
    const line = 16, labels = 210;
    const height = MARGIN.top + items.length * line + 34;
    resetSvg(this.svg, width, height);
    const range = valueRange(items.map(item => item.value));
    const x = linear(range.lo, range.hi, labels, width - MARGIN.right - 40);
    valueAxis(this.svg, range, x, "x", [MARGIN.top, height - 30, width - MARGIN.right], unit);
    items.forEach((item, i) => {
      const top = MARGIN.top + i * line;
      const end = clamp(x, range, item.value), zero = x(0);
      const bar = svgElement("rect", {x: Math.min(end, zero), y: top + 2, height: line - 4,
                                      width: Math.max(Math.abs(end - zero), 1)}, this.svg);
      this.addMark(item, bar);
      svgElement("text", {class: "label", x: labels - 6, y: top + line - 4, "text-anchor": "end"}, this.svg)
        .textContent = shorten(item.label, 32);
      svgElement("text", {x: Math.max(end, zero) + 4, y: top + line - 4}, this.svg).textContent = nonFiniteOr(item.value);
    });
    svgElement("line", {class: "zero", x1: x(0), x2: x(0), y1: MARGIN.top, y2: height - 30}, this.svg);
    return (px, py) => Math.floor((py - MARGIN.top) / line);
  }
}

// The row whose value an item's second mark shows (a layer's worst channel
// by the second figure may be another than by the first).
function secondRow(item) {
  return item.secondRow === undefined ? item.row : item.secondRow;
}

function lowestFinite(items) {
  let worst = -1;
  items.forEach((item, i) => {
    if (Number.isFinite(item.value) && (worst < 0 || item.value < items[worst].value)) worst = i;
  });
  return worst;
}

function finiteRuns(values) {
  const runs = [];
  let run = [];
  values.forEach((value, i) => {
    if (Number.isFinite(value)) run.push(i);
    else if (run.length) { runs.push(run); run = []; }
  });
  if (run.length) runs.push(run);
  return runs;
}

function shorten(text, length) {
  return text.length <= length ? text : "\u2026" + text.slice(text.length - length + 1);
}
