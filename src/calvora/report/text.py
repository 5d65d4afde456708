"""The text formats of reports: an aligned table, CSV and JSON, of the
rows of comparisons (see calvora.report.schema) and of sensitivity
analyses."""

import csv
import io
import json
import operator
from itertools import islice, repeat

from calvora.report.schema import (
    REPORT_FIELDS, SENSITIVITY_FIELDS, STEP_FIELDS, has_errors, leading_columns, report_fields, row_name,
    table_fields, worst_local_row,
)

FIELDS = REPORT_FIELDS


# ---- names and messages, as every output can hold them -----------------------------------------

def printable(text):
    """`text` as every output can hold it. A name read from the file
    system keeps the bytes that are no UTF-8 as lone surrogates, which no
    UTF-8 output can write: they are shown as escapes, `caf\\xe9`."""
    if text.isascii():
        return text
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        pass
    try:
        data = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:  # a surrogate that stands for no byte
        data = text.encode("utf-8", "backslashreplace")
    return data.decode("utf-8", "backslashreplace")


def one_line(text):
    """`text` printable, with its control characters (a line feed in a
    name, say) escaped too: for the table and the notes, one line each."""
    text = printable(text)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def _printable_row(row):
    if all(type(value) is not str or value.isascii() for value in row.values()):
        return row
    return {key: printable(value) if type(value) is str else value for key, value in row.items()}


# Rows go out a batch at a time: a report of many rows (per channel and per
# sample) is never held whole as one string.
_BATCH = 1024

# A flat row encoded by json's C encoder with these separators is the row
# as json.dumps(rows, indent=2) lays it out, but for its braces: the
# encoder escapes every line feed inside a string, so each raw one is a
# separator of ours.
_ROW_ENCODER = json.JSONEncoder(separators=(",\n    ", ": "))
_SCALARS = (str, int, float, type(None))


def _write_lines(out, lines):
    """Writes each of `lines` and a line feed after it, a batch at a time."""
    lines = iter(lines)
    for batch in iter(lambda: list(islice(lines, _BATCH)), []):
        out.write("\n".join(batch) + "\n")


def _json_row(row):
    if not all(isinstance(value, _SCALARS) for value in row.values()):
        return "\n".join("  " + line for line in json.dumps(row, indent=2).split("\n"))
    text = _ROW_ENCODER.encode(row)
    return "  {\n    " + text[1:-1] + "\n  }" if row else "  {}"


def write_json(rows, out):
    """Writes the rows to `out` as a JSON list, laid out as
    json.dumps(rows, indent=2) lays it out."""
    # json writes floats by repr (exact) and NaN and infinities as NaN and
    # Infinity, which JSON readers of Python and JavaScript accept.
    if not rows:
        out.write("[]\n")
        return
    last = len(rows) - 1

    def lines():
        yield "["
        for index, row in enumerate(rows):
            yield _json_row(_printable_row(row)) + ("," if index < last else "")
        yield "]"

    _write_lines(out, lines())


def write_csv(rows, out):
    leading = leading_columns(rows)
    fields = report_fields(rows)
    # The error column is empty on the rows that were compared.
    trailing = ["error"] if "layer" in leading or has_errors(rows) else []
    columns = leading + list(fields) + trailing
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)

    record = operator.itemgetter(*fields)
    blanks = ("",) * len(trailing)

    def cells(row):
        if "error" in row:
            return ["" if value is None else value for value in map(row.get, columns)]
        # The writer gives a float as its repr, which keeps every bit (and None, a
        # tensor without local figures, as an empty cell).
        return (*map(row.get, leading, repeat("")), *record(row), *blanks)

    for start in range(0, len(rows), _BATCH):
        writer.writerows(map(cells, map(_printable_row, rows[start:start + _BATCH])))


def _text(write, rows, **options):
    """What `write(rows, out, **options)` writes, as a string."""
    buffer = io.StringIO()
    write(rows, buffer, **options)
    return buffer.getvalue()


def format_json(rows):
    return _text(write_json, rows)


def format_csv(rows):
    return _text(write_csv, rows)


def cell(value):
    """A figure of a table: floats to six significant digits, None blank,
    names on one printable line."""
    if value is None:
        return ""
    return f"{value:.6g}" if isinstance(value, float) else one_line(str(value))


def write_table(rows, out, among=None):
    """Writes the rows as an aligned table; with local figures, a last line
    naming the worst local point of `among` (the rows that these were
    chosen from, by --top), of `rows` themselves by default."""
    leading = leading_columns(rows)
    if len(rows) == 1 and not leading:
        width = max(len(field) for field in FIELDS)
        out.write("".join(f"{field:<{width}}  {rows[0][field]!r}\n" for field in FIELDS))
        return
    columns = leading + list(table_fields(rows))
    measured = [row for row in rows if "error" not in row]
    cells = [[cell(row.get(c)) for c in columns] for row in measured]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]

    def aligned(line):
        return "  ".join((text.ljust(w) if i < len(leading) else text.rjust(w))
                         for i, (text, w) in enumerate(zip(line, widths))).rstrip()

    def lines():
        yield aligned(columns)
        cell_of = iter(cells)
        for row in rows:
            if "error" in row:
                yield f"{one_line(str(row_name(row))):<{widths[0]}}  not compared: {one_line(row['error'])}"
            else:
                yield aligned(next(cell_of))
        worst = worst_local_row(rows if among is None else among)
        if worst is not None:
            yield worst_local_line(worst)

    _write_lines(out, lines())


def format_table(rows, among=None):
    return _text(write_table, rows, among=among)


def worst_local_line(row):
    """The line under a table with local figures: where the error comes from."""
    where = one_line(str(row_name(row))) + (f" channel {row['channel']}" if "channel" in row else "")
    return (f"worst local point: {where} ({one_line(str(row.get('op', '')))}), local_snr_var "
            f"{row['local_snr_var']:.6g} dB (snr_var there {cell(row['snr_var'])} dB): the error made there, "
            f"not carried from upstream")


WRITERS = {"table": write_table, "csv": write_csv, "json": write_json}
FORMATS = {"table": format_table, "csv": format_csv, "json": format_json}


# ---- sensitivity ------------------------------------------------------------------------------------
# A sensitivity report is the fully quantised model's figures (`baseline`:
# snr, snr_with_mean, snr_var), one row per point, and with the cumulative
# analysis its steps and the points to keep in float (`keep`, their names).
# A row or step with `error` is a point that could not be measured.

# What the `folded` column means, said under a table that has one.
FOLDED_NOTE = ("folded: the quantiser folded the float model's activation (a Relu, or a Clip) into this point, "
               "whose range clips as the activation did: clipped_low counts the values the activation itself "
               "clips at its lower bound (a Relu's negative values), and for a Clip clipped_high those above its "
               "maximum, which are the activation's work, not saturation")


# What names a point (or a step) on the line of one that was not measured.
_POINT_IDENTITY = ("step", "tensor", "kind", "op", "point")


def _aligned(columns, rows, left):
    measured = [row for row in rows if "error" not in row]
    cells = [[cell(row.get(column)) for column in columns] for row in measured]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]

    def line(texts):
        return "  ".join(t.ljust(w) if c in left else t.rjust(w) for t, w, c in zip(texts, widths, columns)).rstrip()

    lines, cell_of = [line(columns)], iter(cells)
    for row in rows:
        if "error" in row:
            named = [cell(row.get(column)).ljust(width) for column, width in zip(columns, widths)
                     if column in _POINT_IDENTITY]
            lines.append(f"{'  '.join(named)}  not measured: {one_line(str(row['error']))}")
        else:
            lines.append(line(next(cell_of)))
    return "\n".join(lines)


def sensitivity_table(baseline, rows, steps=None, keep=None):
    lines = [f"baseline (fully quantised): output_snr {baseline['snr']:.6g} dB, "
             f"output_snr_with_mean {baseline['snr_with_mean']:.6g} dB"]
    lines.append(_aligned(SENSITIVITY_FIELDS, rows, left=("tensor", "kind", "op", "point", "folded")))
    if any(row.get("folded") for row in rows):
        lines.append(FOLDED_NOTE)
    if steps is not None:
        lines.append("")
        lines.append("bypassed one by one, in ranking order:")
        lines.append(_aligned(STEP_FIELDS, steps, left=("tensor", "kind", "point")))
    if keep is not None:
        lines.append(f"keep in float to reach the target: {', '.join(keep)}")
    return "\n".join(lines) + "\n"


def sensitivity_json(baseline, rows, steps=None, keep=None):
    document = {"baseline": baseline, "rows": [_printable_row(row) for row in rows]}
    if steps is not None:
        document["cumulative"] = [_printable_row(step) for step in steps]
    if keep is not None:
        document["keep"] = [printable(name) for name in keep]
    return json.dumps(document, indent=2) + "\n"


def sensitivity_csv(baseline, rows, steps=None, keep=None):
    steps = list(steps or [])
    trailing = ("error",) if has_errors(rows) or has_errors(steps) else ()
    columns = ("step",) + SENSITIVITY_FIELDS + trailing
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    first = {"kind": "baseline", "output_snr": baseline["snr"], "output_snr_with_mean": baseline["snr_with_mean"]}
    # The writer gives None as an empty cell and a float as its repr.
    writer.writerows([row.get(c) for c in columns] for row in map(_printable_row, [first] + list(rows) + steps))
    return buffer.getvalue()


SENSITIVITY_FORMATS = {"table": sensitivity_table, "csv": sensitivity_csv, "json": sensitivity_json}
