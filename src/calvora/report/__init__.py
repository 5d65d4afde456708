"""Reports of comparisons: the rows' schema, and the ways to show them.

- :mod:`.schema`: the fields of a row, the makers of rows from the engine's
  records, their orders and the quality gate: one definition of each;
- :mod:`.text`: the aligned table, CSV and JSON, as strings (``FORMATS``)
  or written to a stream a batch of rows at a time (``WRITERS``);
- :mod:`.plot`: charts (matplotlib, the `plot` extra);
- :mod:`.page`: one self-contained HTML file (:func:`write_html`), its
  scripts and styles in ``html/``;
- :mod:`.progress`: a progress bar on stderr.

A report that cannot be written raises :class:`ReportError`.
"""

from calvora.report.errors import ReportError
from calvora.report.plot import plot, plot_sensitivity  # matplotlib is imported only when they draw
from calvora.report.progress import ProgressBar
from calvora.report.schema import (
    IDENTITY_FIELDS, LOCAL_FIELDS, RANKED_BY, RECORD_FIELDS, REPORT_FIELDS, SENSITIVITY_FIELDS, SENSITIVITY_ORDERS,
    STEP_FIELDS, TABLE_FIELDS, below, error_row, frame, has_errors, has_local, largest_first, leading_columns,
    local_figures, ranked_points, record_rows, report_fields, row_name, sort_worst_first, table_fields,
    worst_local_row, worst_rows,
)
from calvora.report.text import (
    FORMATS, SENSITIVITY_FORMATS, WRITERS, cell, format_csv, format_json, format_table, one_line, printable,
    write_csv, write_json, write_table,
)

__all__ = [
    "FORMATS", "IDENTITY_FIELDS", "LOCAL_FIELDS", "RANKED_BY", "RECORD_FIELDS", "REPORT_FIELDS", "ReportError",
    "ProgressBar", "SENSITIVITY_FIELDS", "SENSITIVITY_FORMATS", "SENSITIVITY_ORDERS", "STEP_FIELDS", "TABLE_FIELDS",
    "below", "cell", "error_row", "format_csv", "format_json", "format_table", "frame", "has_errors", "has_local",
    "largest_first", "leading_columns", "local_figures", "one_line", "plot", "plot_sensitivity", "printable",
    "ranked_points", "record_rows", "report_fields", "row_name", "sort_worst_first", "table_fields",
    "worst_local_row", "worst_rows", "WRITERS", "write_csv", "write_html", "write_json", "write_table",
]


def write_html(rows, path, title=None, **facts):
    """The report as one self-contained HTML file (see calvora.report.page)."""
    from calvora.report.page import write_html as write  # only --html needs the page's imports
    return write(rows, path, title, **facts)
