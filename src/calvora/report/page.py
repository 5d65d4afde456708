"""A report as one self-contained HTML file: a header, a summary, charts and a
sortable, filterable table of every row.

The rows are embedded once, column by column, as JSON; the page builds its
DOM from them in JavaScript (``html/``, inlined), so the file grows linearly
with the rows and opened from disk it makes no network request at all.
Three kinds of rows are understood, told apart by their columns: a
comparison of two runs (`layer`), a model comparison (`tensor`, `op`) and a
sensitivity ranking (`gain`, `output_snr`).
"""

import datetime
import html
import json
import math
import numbers
import os
import re
import shlex
from functools import lru_cache
from itertools import chain
from pathlib import Path

from calvora.common import VERSION
from calvora.report.errors import ReportError
# The sound figure first, as the command line's table puts it (and the
# local one beside it, in a model comparison with local figures).
from calvora.report.schema import LOCAL_TABLE_FIELDS, TABLE_FIELDS as FIGURES
from calvora.report.text import printable

SENSITIVITY_FIGURES = ("gain", "output_snr", "output_snr_with_mean", "clipped", "clipped_low", "clipped_high")

# Each kind's known columns, in the order the table shows them.
KIND_COLUMNS = {
    "compare": (("layer", "text"), ("channel", "int")) + tuple((name, "float") for name in FIGURES),
    "onnx": (("tensor", "text"), ("op", "text"), ("channel", "int"), ("sample", "int"))
            + tuple((name, "float") for name in LOCAL_TABLE_FIELDS),
    "sensitivity": (("tensor", "text"), ("kind", "text"), ("op", "text"), ("point", "text"))
                   + tuple((name, "float") for name in SENSITIVITY_FIGURES) + (("folded", "text"),),
}
KINDS = tuple(KIND_COLUMNS)

# Columns that a row may lack; a DataFrame holds them as NaN or None there.
_OPTIONAL = frozenset(("channel", "sample", "error", "folded"))
# What an error row keeps: what names it, and why it has no figures.
_IDENTITY = frozenset(("layer", "tensor", "op", "kind", "point", "channel", "sample", "error"))

_ASSETS = Path(__file__).with_name("html")
_SCRIPTS = ("format.js", "data.js", "charts.js", "table.js", "report.js")
_PLACEHOLDER = re.compile(r"<!-- calvora:(\w+) -->")


def write_html(rows, path, title=None, *, compared=(), command=None, samples=None, fail_below=None,
               baseline=None, cumulative=None, kind=None):
    """Writes the rows (dicts, or a pandas DataFrame) as one HTML file at
    `path`. `kind` is "compare", "onnx" or "sensitivity"; by default it is
    told from the columns. Raises ValueError for rows it cannot read and
    ReportError when the file cannot be written."""
    records = _records(rows)
    names = _names(records)
    kind = kind or detect_kind(records, names)
    if kind not in KIND_COLUMNS:
        raise ValueError(f"unknown report kind {kind!r}: expected one of {', '.join(KINDS)}")
    payload = {
        "kind": kind,
        "meta": _meta(title, compared, command, samples, fail_below, baseline),
        "count": len(records),
        **_columns(records, kind, names),
        "cumulative": _cumulative(cumulative),
    }
    document = render(payload, title or _default_title(kind))
    try:
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(document)
    except OSError as error:
        raise ReportError(f"{path}: cannot write the report ({error.strerror or error})") from None


def detect_kind(records, names=None):
    """The report kind that the rows' columns say (`names`, when the caller
    has them already); a comparison of runs when there are no rows to tell
    by."""
    if not records:
        return "compare"
    if names is None:
        names = _names(records)
    if names & {"gain", "output_snr"}:
        return "sensitivity"
    if "tensor" in names:
        return "onnx"
    if "layer" in names:
        return "compare"
    raise ValueError(f"cannot tell the report kind from the columns {sorted(names)}: pass kind=")


# ---- rows ----------------------------------------------------------------------------------------


def _records(rows):
    if hasattr(rows, "to_dict") and hasattr(rows, "columns"):
        rows = rows.to_dict("records")
    return [_clean(row) for row in rows]


def _missing(value):
    return value is None or (isinstance(value, numbers.Real) and value != value)


def _clean(row):
    """A row without its absent optional columns; an error row keeps only
    what names it."""
    absent = [key for key in _OPTIONAL if key in row and _missing(row[key])]
    if absent:
        row = {key: value for key, value in row.items() if key not in absent}
    if "error" in row:
        row = {key: value for key, value in row.items() if key in _IDENTITY}
    return row


def _names(records):
    """Every column name of the rows, in the order they first appear (a
    view that also answers `in` and `&` as a set does)."""
    return dict.fromkeys(chain.from_iterable(records)).keys()


def _columns(records, kind, names):
    """The columns present in the rows (`names`, from _names), each as a name
    and a type, and their values: one JSON-ready list per column, null where
    a row lacks it."""
    known = [(name, type_) for name, type_ in KIND_COLUMNS[kind] if name in names]
    if not known:
        known = list(KIND_COLUMNS[kind][:1])  # an empty report still has a name column
    listed = {name for name, _ in known} | {"error"}
    extra = [(name, _guess_type(records, name)) for name in names if name not in listed]
    columns = known + extra
    values = {name: _encode_column([row.get(name) for row in records], type_) for name, type_ in columns}
    if "error" in names:
        values["error"] = [None if row.get("error") is None else printable(str(row["error"])) for row in records]
    return {"columns": [{"name": name, "type": type_} for name, type_ in columns], "values": values}


def _guess_type(records, name):
    values = [row[name] for row in records if name in row and row[name] is not None]
    if values and all(isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in values):
        return "int"
    if values and all(isinstance(v, numbers.Real) and not isinstance(v, bool) for v in values):
        return "float"
    return "text"


def _encode_column(values, type_):
    if type_ == "float":
        # Most values are finite Python floats, which JSON takes as they are
        # (v - v is 0.0 only for a finite v).
        return [value if value.__class__ is float and value - value == 0.0
                else None if value is None else encode_float(value) for value in values]
    encode = _encode_int if type_ == "int" else _encode_text
    return [None if value is None else encode(value) for value in values]


def encode_float(value):
    """A float as JSON holds it: a number (written by repr, every digit), or
    "NaN", "Infinity" or "-Infinity", which JSON has no number for."""
    value = float(value)
    if math.isfinite(value):
        return value
    return "NaN" if math.isnan(value) else "Infinity" if value > 0 else "-Infinity"


def _encode_int(value):
    # A DataFrame column with gaps holds its integers as floats.
    if isinstance(value, numbers.Integral):
        return int(value)
    value = float(value)
    return int(value) if value.is_integer() else encode_float(value)


def _encode_text(value):
    return printable(str(value))


# ---- the header and the extras -------------------------------------------------------------------


def _meta(title, compared, command, samples, fail_below, baseline):
    if isinstance(compared, (str, os.PathLike)):
        compared = [compared]
    return {
        "title": None if title is None else printable(title),
        "compared": [printable(os.fspath(item) if isinstance(item, os.PathLike) else str(item)) for item in compared],
        "written": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "version": VERSION,
        "samples": None if samples is None else int(samples),
        "command": None if command is None else printable(command if isinstance(command, str)
                                                          else shlex.join(map(str, command))),
        "failBelow": None if fail_below is None else encode_float(fail_below),
        "baseline": None if baseline is None else {str(k): encode_float(v) for k, v in baseline.items()},
    }


def _cumulative(steps):
    if steps is None:
        return None
    return [_step(step) for step in steps if "error" not in step]


def _step(step):
    encoded = {"step": int(step["step"]), "tensor": printable(str(step["tensor"])),
               "output_snr": encode_float(step["output_snr"])}
    if step.get("point") is not None:
        encoded["point"] = printable(str(step["point"]))
    return encoded


def _default_title(kind):
    return {"compare": "calvora: SNR per layer", "onnx": "calvora: SNR per tensor of the model",
            "sensitivity": "calvora: quantisation sensitivity"}[kind]


# ---- the document --------------------------------------------------------------------------------


def script_json(payload):
    """JSON that is safe inside a <script> element: no "<", ">" or "&" that
    the HTML parser could take for the end of the element or a comment."""
    text = json.dumps(payload, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def render(payload, title):
    parts = dict(_assets(), data=script_json(payload), title=html.escape(printable(title)))
    # One pass, so that nothing substituted is read as a placeholder again.
    return _PLACEHOLDER.sub(lambda match: parts[match.group(1)], _template())


@lru_cache(maxsize=None)
def _template():
    return (_ASSETS / "report.html").read_text(encoding="utf-8")


@lru_cache(maxsize=None)
def _assets():
    scripts = "\n".join(f"<script>\n{(_ASSETS / name).read_text(encoding='utf-8')}</script>" for name in _SCRIPTS)
    return {"style": (_ASSETS / "report.css").read_text(encoding="utf-8"), "scripts": scripts}
