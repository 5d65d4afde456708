"use strict";
// A table that draws only the rows in sight (and a few around them): the
// rest are two spacers of the right height, so 100,000 rows scroll, sort
// and filter without 100,000 elements in the page.

const OVERSCAN = 12;

class VirtualTable {
  constructor(container, data, {rows, onSelect, short = false}) {
    this.data = data;
    this.onSelect = onSelect;
    this.columns = [{name: "#", type: "index"}].concat(data.columns);
    this.container = container;
    container.classList.add("vtable");
    if (short) container.classList.add("short");
    this.sortColumn = null;
    this.direction = 1;
    this.filterText = "";
    this.failingOnly = false;
    this.selected = null;
    this.rowHeight = 22;
    this.buildSkeleton();
    this.setRows(rows);
    container.addEventListener("scroll", () => this.scheduleRender());
  }

  buildSkeleton() {
    const table = document.createElement("table");
    const colgroup = document.createElement("colgroup");
    const header = document.createElement("tr");
    for (const column of this.columns) {
      const col = document.createElement("col");
      col.className = column.name === "op" || column.name === "kind" ? "op" : column.type;
      colgroup.appendChild(col);
      const th = document.createElement("th");
      th.textContent = column.name;
      th.dataset.column = column.name;
      th.className = column.type === "text" ? "text" : "";
      th.title = `sort by ${column.name === "#" ? "the order of the report" : column.name}`;
      th.addEventListener("click", () => this.sortBy(column.name));
      header.appendChild(th);
    }
    const head = document.createElement("thead");
    head.appendChild(header);
    this.body = document.createElement("tbody");
    this.topSpacer = spacerRow(this.columns.length);
    this.bottomSpacer = spacerRow(this.columns.length);
    table.append(colgroup, head, this.body);
    this.head = head;
    this.container.replaceChildren(table);
  }

  // The rows that the table may show, in their given order.
  setRows(rows) {
    this.base = Uint32Array.from(rows);
    this.order = this.sortColumn === null ? this.base : this.sorted();
    this.applyFilter();
  }

  sortBy(column) {
    this.direction = this.sortColumn === column ? -this.direction : 1;
    this.sortColumn = column;
    this.order = this.sorted();
    for (const th of this.head.querySelectorAll("th")) {
      if (th.dataset.column === column) th.setAttribute("aria-sort", this.direction > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    }
    this.container.dataset.sort = `${column} ${this.direction > 0 ? "ascending" : "descending"}`;
    this.applyFilter();
  }

  sorted() {
    const order = Uint32Array.from(this.base);
    return order.sort(comparator(this.data, this.sortColumn, this.direction));
  }

  filter(text, failingOnly) {
    this.filterText = text.trim().toLowerCase();
    this.failingOnly = Boolean(failingOnly) && this.data.failing !== null;
    this.applyFilter();
  }

  applyFilter() {
    const text = this.filterText, names = this.data.lowerNames, failing = this.data.failing;
    if (!text && !this.failingOnly) {
      this.view = this.order;
    } else {
      const kept = new Uint32Array(this.order.length);
      let count = 0;
      for (const row of this.order) {
        if (text && !names[row].includes(text)) continue;
        if (this.failingOnly && !failing[row]) continue;
        kept[count++] = row;
      }
      this.view = kept.subarray(0, count);
    }
    this.positions = null;
    this.version = (this.version || 0) + 1;
    this.container.dataset.rows = this.view.length;
    this.container.dataset.total = this.base.length;
    this.render();
  }

  // Where each row stands in the view; built when first asked for.
  positionOf(row) {
    if (this.positions === null) {
      this.positions = new Map();
      this.view.forEach((r, p) => this.positions.set(r, p));
    }
    const position = this.positions.get(row);
    return position === undefined ? -1 : position;
  }

  shows(row) { return this.positionOf(row) >= 0; }

  // Highlights a row and, if asked, scrolls the table (and the page) to it.
  select(row, scroll) {
    this.selected = row;
    this.container.dataset.selected = row === null ? "" : row;
    const position = row === null ? -1 : this.positionOf(row);
    if (scroll && position >= 0) {
      const headHeight = this.head.offsetHeight, sight = this.container.clientHeight - headHeight;
      this.container.scrollTop = Math.max(0, position * this.rowHeight - (sight - this.rowHeight) / 2);
      this.container.scrollIntoView({block: "nearest"});
    }
    this.render();
  }

  scheduleRender() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => { this.pending = false; this.render(); });
  }

  render() {
    const headHeight = this.head.offsetHeight || this.rowHeight;
    const sight = Math.max(this.container.clientHeight - headHeight, this.rowHeight * 10);
    const top = Math.max(0, this.container.scrollTop);
    const first = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN);
    const last = Math.min(this.view.length, Math.ceil((top + sight) / this.rowHeight) + OVERSCAN);
    // Rows kept when nothing changed, so a click in progress is not lost.
    const drawn = `${first} ${last} ${this.version} ${this.selected}`;
    if (drawn === this.drawn) return;
    this.drawn = drawn;
    const rows = [this.topSpacer];
    for (let p = first; p < last; p++) rows.push(this.rowElement(this.view[p]));
    rows.push(this.bottomSpacer);
    this.body.replaceChildren(...rows);
    if (last > first) this.measure(rows[1]);
    this.topSpacer.firstChild.style.height = `${first * this.rowHeight}px`;
    this.bottomSpacer.firstChild.style.height = `${(this.view.length - last) * this.rowHeight}px`;
  }

  // The spacers need the rows' real height, which the fonts decide.
  measure(row) {
    const height = row.getBoundingClientRect().height;
    if (height > 0 && Math.abs(height - this.rowHeight) > 0.01) this.rowHeight = height;
  }

  rowElement(row) {
    const tr = document.createElement("tr");
    tr.className = "data";
    tr.dataset.row = row;
    if (this.data.failing !== null && this.data.failing[row]) tr.classList.add("failing");
    if (row === this.selected) tr.classList.add("selected");
    tr.appendChild(cell(String(row + 1), String(row + 1), "index"));
    const error = this.data.isError(row);
    if (error) tr.classList.add("error");
    for (const column of this.data.columns) {
      if (error && column.type === "float") break;
      tr.appendChild(this.valueCell(column, row));
    }
    if (error) {
      const reason = cell("not compared: " + this.data.errors[row], this.data.errors[row], "reason");
      reason.colSpan = this.columns.length - tr.children.length;
      tr.appendChild(reason);
    }
    tr.addEventListener("click", () => this.onSelect(row));
    return tr;
  }

  valueCell(column, row) {
    if (!this.data.hasValue(column.name, row)) return cell("", "", column.type);
    const value = this.data.value(column.name, row);
    if (column.type === "text") return cell(value, value, "text");
    return cell(roundedText(column.name, value), exactText(column.type, value), column.type);
  }
}

function cell(text, exact, type) {
  const td = document.createElement("td");
  td.textContent = text;
  td.title = exact;
  td.className = type;
  return td;
}

function spacerRow(width) {
  const tr = document.createElement("tr");
  tr.className = "spacer";
  const td = document.createElement("td");
  td.colSpan = width;
  tr.appendChild(td);
  return tr;
}

// Numbers in order, then NaN, then rows without the value, whichever the
// direction; ties keep the report's order.
function comparator(data, column, direction) {
  if (column === "#") return (a, b) => direction * (a - b);
  if (data.type[column] === "text") {
    const text = data.text[column];
    return (a, b) => {
      const x = text[a], y = text[b];
      if ((x === "") !== (y === "")) return x === "" ? 1 : -1;
      return (x < y ? -direction : x > y ? direction : 0) || (a - b);
    };
  }
  const numbers = data.numbers[column], ranks = data.ranks[column];
  return (a, b) => {
    const rank = ranks[a] - ranks[b];
    if (rank !== 0) return rank;
    const x = numbers[a], y = numbers[b];
    return (x < y ? -direction : x > y ? direction : 0) || (a - b);
  };
}

// A copy of the table's selection gives every cell's exact value (what its
// title holds), tab-separated, one line per row.
function copyExactValues(event) {
  const selection = document.getSelection();
  if (!selection || selection.isCollapsed || !event.clipboardData) return;
  const anchor = selection.anchorNode && selection.anchorNode.parentElement;
  const table = anchor && anchor.closest(".vtable");
  if (!table) return;
  const lines = [];
  for (const tr of table.querySelectorAll("thead tr, tbody tr.data")) {
    if (!selection.containsNode(tr, true)) continue;
    const cells = [...tr.children].filter(td => selection.containsNode(td, true));
    if (cells.length) lines.push(cells.map(td => (td.tagName === "TH" ? td.dataset.column : td.title)).join("\t"));
  }
  if (!lines.length) return;
  event.clipboardData.setData("text/plain", lines.join("\n") + "\n");
  event.preventDefault();
}
