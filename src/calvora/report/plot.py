"""Charts of reports, drawn with matplotlib (the `plot` extra) into image
files: snr_var per row as bars, snr_var against depth in graph order, and
the gain of each quantisation point. Rows with local figures get
local_snr_var beside snr_var: a second bar per row, or a second line
against depth, with the worst local point marked. These are the figures
that the table ranks by, the gate tests and the HTML report draws, so every
report names the same worst point."""

import math

from calvora.common import extra_hint, first_line
from calvora.report.errors import ReportError
from calvora.report.schema import has_local
from calvora.report.text import one_line

# Beyond this many rows the bars are not labelled one by one.
_LABELLED_ROWS = 60
_MARKED_ROWS = 10
_ACCUMULATED, _LOCAL, _WORST, _WORST_LOCAL = "#1f77b4", "#ff7f0e", "#d62728", "#8c2d04"
_FIGURE, _LOCAL_FIGURE = "snr_var", "local_snr_var"


def pyplot():
    """matplotlib's pyplot, drawing to files only; ReportError if it is not
    installed."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ReportError(f"--plot needs matplotlib, which is not installed: {extra_hint('plot')}") from None
    return plt


def plot(rows, path, title=None, graph_order=False):
    """A bar chart of snr_var per row, the worst in red. With many rows,
    only the worst are labelled. In graph order, snr_var against depth: a
    line with markers, the worst point marked. Rows with local figures add
    local_snr_var: a bar beside each row's, or a second line, the worst
    local point marked too."""
    plt = pyplot()
    measured = [row for row in rows if "error" not in row]
    if not measured:
        raise ReportError(f"{path}: no row was measured, so there is nothing to plot")
    _drawn(path, lambda: (_draw_depth if graph_order else _draw)(plt, measured, path, title))


def plot_sensitivity(baseline, rows, path):
    """Horizontal bars of gain per point, largest on top (the points that
    could not be measured left out)."""
    plt = pyplot()
    measured = [row for row in rows if "error" not in row]
    if not measured:
        raise ReportError(f"{path}: no point was measured, so there is nothing to plot")
    _drawn(path, lambda: _draw_gains(plt, baseline, measured, path))


def _drawn(path, draw):
    """Runs `draw`; what stops it (a file that cannot be written, a format
    matplotlib does not know) as a ReportError."""
    try:
        draw()
    except OSError as error:
        raise ReportError(f"{path}: cannot write the plot ({error.strerror or error})") from None
    except (ValueError, RuntimeError, MemoryError) as error:
        raise ReportError(f"{path}: cannot draw the plot ({first_line(error)})") from None


def _finite_or_nan(value):
    return value if value is not None and math.isfinite(value) else math.nan


def _draw(plt, rows, path, title):
    values = [row[_FIGURE] for row in rows]
    finite = [v for v in values if math.isfinite(v)]
    worst = min(finite) if finite else None
    colours = [_WORST if v == worst else _ACCUMULATED for v in values]
    labelled = len(rows) <= _LABELLED_ROWS
    width = max(6.0, 0.35 * len(rows) + 2.0) if labelled else 14.0
    local = has_local(rows)
    figure, axes = plt.subplots(figsize=(width, 4.5))
    try:
        positions = range(len(rows))
        bar_width = 0.8 if labelled else 1.0
        if local:
            bar_width /= 2
            _local_bars(axes, rows, positions, bar_width)
        axes.bar([p - bar_width / 2 if local else p for p in positions],
                 [v if math.isfinite(v) else 0.0 for v in values], color=colours, width=bar_width,
                 label=f"accumulated ({_FIGURE})" if local else None)
        if labelled:
            axes.set_xticks(list(positions))
            axes.set_xticklabels([_label(row) for row in rows], rotation=60, ha="right", fontsize=8)
        else:
            axes.set_xlabel(f"{len(rows)} rows; the {_MARKED_ROWS} lowest are labelled")
            axes.set_xticks([])
            lowest = sorted((i for i in positions if math.isfinite(values[i])), key=values.__getitem__)
            for i in lowest[:_MARKED_ROWS]:
                axes.annotate(_label(rows[i]), (i, values[i]), fontsize=7, rotation=60, ha="left", va="bottom")
        axes.set_ylabel(f"{_FIGURE} (dB)")
        axes.set_title(title or ("SNR per " + ("channel" if "channel" in rows[0] else "layer") + " (worst in red)"))
        if local:
            axes.legend(fontsize=8)
        figure.tight_layout()
        figure.savefig(path)
    finally:
        plt.close(figure)


def _local_bars(axes, rows, positions, width):
    """local_snr_var beside each row's snr_var bar, the worst local one darkest."""
    values = [_finite_or_nan(row.get(_LOCAL_FIGURE)) for row in rows]
    finite = [v for v in values if math.isfinite(v)]
    worst = min(finite) if finite else None
    axes.bar([p + width / 2 for p in positions], [v if math.isfinite(v) else 0.0 for v in values], width=width,
             color=[_WORST_LOCAL if v == worst else _LOCAL for v in values], label=f"local ({_LOCAL_FIGURE})")


def _draw_depth(plt, rows, path, title):
    rows = [row for row in rows if "sample" not in row and "channel" not in row] or rows
    values = [_finite_or_nan(row[_FIGURE]) for row in rows]
    local = has_local(rows)
    figure, axes = plt.subplots(figsize=(max(6.0, min(14.0, 0.25 * len(rows) + 3.0)), 4.5))
    try:
        axes.plot(range(len(rows)), values, marker="o", markersize=4, color=_ACCUMULATED,
                  label=f"accumulated ({_FIGURE})" if local else None)
        _mark_worst(axes, rows, values, _WORST, "")
        if local:
            local_values = [_finite_or_nan(row.get(_LOCAL_FIGURE)) for row in rows]
            axes.plot(range(len(rows)), local_values, marker="s", markersize=3, color=_LOCAL,
                      label=f"local ({_LOCAL_FIGURE})")
            _mark_worst(axes, rows, local_values, _WORST_LOCAL, "worst local: ", below=False)
            axes.legend(fontsize=8)
        if len(rows) <= _LABELLED_ROWS:
            axes.set_xticks(range(len(rows)))
            axes.set_xticklabels([_label(row) for row in rows], rotation=60, ha="right", fontsize=7)
        axes.set_xlabel("depth (graph order)")
        axes.set_ylabel(f"{_FIGURE} (dB)")
        axes.set_title(title or ("SNR against depth: accumulated and local (worst marked)" if local else
                                 "SNR against depth (worst in red)"))
        figure.tight_layout()
        figure.savefig(path)
    finally:
        plt.close(figure)


def _mark_worst(axes, rows, values, colour, prefix, below=True):
    """Marks and names the lowest finite value of a line."""
    finite = [i for i, v in enumerate(values) if math.isfinite(v)]
    if not finite:
        return
    worst = min(finite, key=values.__getitem__)
    axes.plot([worst], [values[worst]], marker="o", markersize=9, color=colour, linestyle="none")
    axes.annotate(f"{prefix}{_label(rows[worst])}: {values[worst]:.1f} dB", (worst, values[worst]),
                  textcoords="offset points", xytext=(6, -12 if below else 8), fontsize=8, color=colour)


def _label(row):
    parts = [one_line(str(row[c])) for c in ("layer", "tensor", "channel") if c in row]
    return "/".join(parts) if parts else "snr"


def _point_label(row, shared):
    """A point by its tensor and kind; by its quantiser's node too where
    its tensor has other points (`shared`: those tensors)."""
    label = f"{one_line(row['tensor'])} ({row['kind']})"
    return f"{label} {one_line(row['point'])}" if row["tensor"] in shared and "point" in row else label


def _draw_gains(plt, baseline, rows, path):
    rows = rows[:_LABELLED_ROWS]
    seen, shared = set(), set()
    for row in rows:
        (shared if row["tensor"] in seen else seen).add(row["tensor"])
    figure, axes = plt.subplots(figsize=(8.0, max(3.0, 0.25 * len(rows) + 1.5)))
    try:
        gains = [row["gain"] if math.isfinite(row["gain"]) else 0.0 for row in rows]
        positions = range(len(rows))[::-1]  # largest on top
        axes.barh(list(positions), gains, color=["#2ca02c" if g > 0 else "#7f7f7f" for g in gains])
        axes.set_yticks(list(positions))
        axes.set_yticklabels([_point_label(row, shared) for row in rows], fontsize=7)
        axes.set_xlabel("output SNR gained by bypassing the point (dB)")
        axes.set_title(f"Sensitivity per quantisation point (baseline {baseline['snr']:.1f} dB)")
        figure.tight_layout()
        figure.savefig(path)
    finally:
        plt.close(figure)
