"""Report formats of the command line: an aligned table, CSV, JSON, and a
bar chart of snr per row."""

import csv
import io
import json
import math

from calvora.engine import RECORD_FIELDS


class ReportError(Exception):
    """A report that cannot be written; the message says why, in one line."""


def leading_columns(rows):
    return [column for column in ("layer", "channel") if rows and column in rows[0]]


def format_json(rows):
    # json writes floats by repr (exact) and NaN and infinities as NaN and
    # Infinity, which JSON readers of Python and JavaScript accept.
    return json.dumps(rows, indent=2) + "\n"


def format_csv(rows):
    columns = leading_columns(rows) + list(RECORD_FIELDS)
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows([[repr(value) if isinstance(value, float) else value for value in map(row.get, columns)]
                      for row in rows])
    return buffer.getvalue()


def _cell(value):
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def format_table(rows):
    leading = leading_columns(rows)
    if len(rows) == 1 and not leading:
        width = max(len(field) for field in RECORD_FIELDS)
        return "".join(f"{field:<{width}}  {rows[0][field]!r}\n" for field in RECORD_FIELDS)
    columns = leading + list(RECORD_FIELDS)
    cells = [[_cell(row[c]) for c in columns] for row in rows]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]

    def aligned(line):
        return "  ".join((text.ljust(w) if i < len(leading) else text.rjust(w))
                         for i, (text, w) in enumerate(zip(line, widths))).rstrip()

    return "\n".join([aligned(columns)] + [aligned(line) for line in cells]) + "\n"


FORMATS = {"table": format_table, "csv": format_csv, "json": format_json}


def plot(rows, path):
    """A bar chart of snr per row, the worst in red (needs matplotlib)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ReportError("--plot needs matplotlib, which is not installed: pip install 'calvora[plot]' "
                          "(or pip install '.[plot]' in a clone)") from None
    labels = [_label(row) for row in rows]
    values = [row["snr"] for row in rows]
    finite = [v for v in values if not math.isnan(v)]
    worst = min(finite) if finite else None
    colours = ["#d62728" if v == worst else "#1f77b4" for v in values]
    figure, axes = plt.subplots(figsize=(max(6.0, 0.35 * len(rows) + 2.0), 4.5))
    axes.bar(range(len(rows)), [v if math.isfinite(v) else 0.0 for v in values], color=colours)
    axes.set_xticks(range(len(rows)))
    axes.set_xticklabels(labels, rotation=60, ha="right", fontsize=8)
    axes.set_ylabel("snr (dB)")
    axes.set_title("SNR per " + ("channel" if "channel" in rows[0] else "layer") + " (worst in red)")
    figure.tight_layout()
    try:
        figure.savefig(path)
    except OSError as error:
        raise ReportError(f"{path}: cannot write the plot ({error.strerror or error})") from None
    finally:
        plt.close(figure)


def _label(row):
    parts = [str(row[c]) for c in ("layer", "channel") if c in row]
    return "/".join(parts) if parts else "snr"
