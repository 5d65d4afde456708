"""Report formats of the command line: an aligned table, CSV, JSON, and a
bar chart of snr per row.

Rows are dicts: `layer` and `channel` where they apply, the ten record
fields and `snr_var`; a row with `error` instead of figures is a layer that
could not be compared.
"""

import csv
import io
import json
import math
import operator
import sys
from itertools import repeat

from calvora.engine import RECORD_FIELDS, REPORT_FIELDS

FIELDS = REPORT_FIELDS
# The table puts the two SNR figures side by side, the sound one first.
TABLE_FIELDS = ("snr_var",) + RECORD_FIELDS


class ReportError(Exception):
    """A report that cannot be written; the message says why, in one line."""


def write_html(rows, path, title=None, **facts):
    """The report as one self-contained HTML file (see calvora.html_report)."""
    from calvora.html_report import write_html as write  # only --html needs it
    return write(rows, path, title, **facts)


_LEADING = ("layer", "tensor", "op", "channel", "sample")


def leading_columns(rows):
    return [column for column in _LEADING if any(column in row for row in rows)]


def has_errors(rows):
    return any("error" in row for row in rows)


def row_name(row):
    """The layer or tensor a row is of."""
    return row.get("layer", row.get("tensor"))


def format_json(rows):
    # json writes floats by repr (exact) and NaN and infinities as NaN and
    # Infinity, which JSON readers of Python and JavaScript accept.
    return json.dumps(rows, indent=2) + "\n"


def format_csv(rows):
    leading = leading_columns(rows)
    # The error column is empty on the rows that were compared.
    trailing = ["error"] if "layer" in leading or has_errors(rows) else []
    columns = leading + list(FIELDS) + trailing
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)

    record = operator.itemgetter(*FIELDS)
    blanks = ("",) * len(trailing)

    def cells(row):
        if "error" in row:
            return ["" if value is None else value for value in map(row.get, columns)]
        # The writer gives a float as its repr, which keeps every bit.
        return (*map(row.get, leading, repeat("")), *record(row), *blanks)

    writer.writerows(map(cells, rows))
    return buffer.getvalue()


def cell(value):
    """A figure of a table: floats to six significant digits, None blank."""
    if value is None:
        return ""
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def format_table(rows):
    leading = leading_columns(rows)
    if len(rows) == 1 and not leading:
        width = max(len(field) for field in FIELDS)
        return "".join(f"{field:<{width}}  {rows[0][field]!r}\n" for field in FIELDS)
    columns = leading + list(TABLE_FIELDS)
    measured = [row for row in rows if "error" not in row]
    cells = [[cell(row.get(c)) for c in columns] for row in measured]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]

    def aligned(line):
        return "  ".join((text.ljust(w) if i < len(leading) else text.rjust(w))
                         for i, (text, w) in enumerate(zip(line, widths))).rstrip()

    lines, cell_of = [aligned(columns)], iter(cells)
    for row in rows:
        if "error" in row:
            lines.append(f"{row_name(row):<{widths[0]}}  not compared: {row['error']}")
        else:
            lines.append(aligned(next(cell_of)))
    return "\n".join(lines) + "\n"


FORMATS = {"table": format_table, "csv": format_csv, "json": format_json}

# Beyond this many rows the bars are not labelled one by one.
_LABELLED_ROWS = 60
_MARKED_ROWS = 10


def pyplot():
    """matplotlib's pyplot, drawing to files only; ReportError if it is not
    installed."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ReportError("--plot needs matplotlib, which is not installed: pip install 'calvora[plot]' "
                          "(or pip install '.[plot]' in a clone)") from None
    return plt


def plot(rows, path, title=None, graph_order=False):
    """A bar chart of snr per row, the worst in red (needs matplotlib). With
    many rows, only the worst are labelled. In graph order, snr against
    depth: a line with markers, the worst point marked."""
    plt = pyplot()
    measured = [row for row in rows if "error" not in row]
    if not measured:
        raise ReportError(f"{path}: no row was measured, so there is nothing to plot")
    try:
        (_draw_depth if graph_order else _draw)(plt, measured, path, title)
    except OSError as error:
        raise ReportError(f"{path}: cannot write the plot ({error.strerror or error})") from None
    except (ValueError, RuntimeError, MemoryError) as error:
        raise ReportError(f"{path}: cannot draw the plot ({str(error).splitlines()[0] if str(error) else error})") \
            from None


def _draw(plt, rows, path, title):
    values = [row["snr"] for row in rows]
    finite = [v for v in values if math.isfinite(v)]
    worst = min(finite) if finite else None
    colours = ["#d62728" if v == worst else "#1f77b4" for v in values]
    labelled = len(rows) <= _LABELLED_ROWS
    width = max(6.0, 0.35 * len(rows) + 2.0) if labelled else 14.0
    figure, axes = plt.subplots(figsize=(width, 4.5))
    try:
        positions = range(len(rows))
        axes.bar(positions, [v if math.isfinite(v) else 0.0 for v in values], color=colours,
                 width=0.8 if labelled else 1.0)
        if labelled:
            axes.set_xticks(list(positions))
            axes.set_xticklabels([_label(row) for row in rows], rotation=60, ha="right", fontsize=8)
        else:
            axes.set_xlabel(f"{len(rows)} rows; the {_MARKED_ROWS} lowest are labelled")
            axes.set_xticks([])
            lowest = sorted((i for i in positions if math.isfinite(values[i])), key=values.__getitem__)
            for i in lowest[:_MARKED_ROWS]:
                axes.annotate(_label(rows[i]), (i, values[i]), fontsize=7, rotation=60, ha="left", va="bottom")
        axes.set_ylabel("snr (dB)")
        axes.set_title(title or ("SNR per " + ("channel" if "channel" in rows[0] else "layer") + " (worst in red)"))
        figure.tight_layout()
        figure.savefig(path)
    finally:
        plt.close(figure)


def _draw_depth(plt, rows, path, title):
    rows = [row for row in rows if "sample" not in row and "channel" not in row] or rows
    values = [row["snr"] if math.isfinite(row["snr"]) else math.nan for row in rows]
    figure, axes = plt.subplots(figsize=(max(6.0, min(14.0, 0.25 * len(rows) + 3.0)), 4.5))
    try:
        axes.plot(range(len(rows)), values, marker="o", markersize=4, color="#1f77b4")
        finite = [i for i, v in enumerate(values) if math.isfinite(v)]
        if finite:
            worst = min(finite, key=values.__getitem__)
            axes.plot([worst], [values[worst]], marker="o", markersize=9, color="#d62728", linestyle="none")
            axes.annotate(f"{_label(rows[worst])}: {values[worst]:.1f} dB", (worst, values[worst]),
                          textcoords="offset points", xytext=(6, -12), fontsize=8, color="#d62728")
        if len(rows) <= _LABELLED_ROWS:
            axes.set_xticks(range(len(rows)))
            axes.set_xticklabels([_label(row) for row in rows], rotation=60, ha="right", fontsize=7)
        axes.set_xlabel("depth (graph order)")
        axes.set_ylabel("snr (dB)")
        axes.set_title(title or "SNR against depth (worst in red)")
        figure.tight_layout()
        figure.savefig(path)
    finally:
        plt.close(figure)


def _label(row):
    parts = [str(row[c]) for c in ("layer", "tensor", "channel") if c in row]
    return "/".join(parts) if parts else "snr"


class ProgressBar:
    """A progress bar on stderr (tqdm), only on a terminal, made on its
    first update: subclasses call `_bar(total)` to move it."""

    def __init__(self, **options):
        self.options = options
        self.bar = None
        self.enabled = sys.stderr.isatty()

    def _bar(self, total):
        if self.bar is None:
            from tqdm import tqdm
            self.bar = tqdm(total=total, file=sys.stderr, leave=False, **self.options)
        return self.bar

    def close(self):
        if self.bar is not None:
            self.bar.close()
