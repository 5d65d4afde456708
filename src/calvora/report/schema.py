"""The rows of every report: their fields, how they are made from the
engine's rows, how they are ordered, and the quality gate.

A row is a dict: what it is of (`layer` for runs of dumps; `tensor` and
`op` for models; `channel` per channel, `sample` per sample), then the ten
record fields and `snr_var`; a model comparison with local values adds the
three LOCAL_FIELDS (None where a tensor has no local value). A row with
`error` (one line of text) in place of the figures is a layer or tensor
that could not be compared.
"""

import math

RECORD_FIELDS = (
    "snr", "emnr", "smnr", "sig_square_avg", "err_square_avg",
    "sig_variance", "err_variance", "sig_avg", "err_avg", "snr_with_mean",
)
# The fields of a report row: the record, then cal_snr(sig_variance, err_variance).
REPORT_FIELDS = RECORD_FIELDS + ("snr_var",)
# The table puts the two SNR figures side by side, the sound one first.
TABLE_FIELDS = ("snr_var",) + RECORD_FIELDS
# The figures of a tensor's local value (the float model's value against
# what the quantised model computes for it from the float values of its
# quantisers' inputs): the record's snr, snr_var and snr_with_mean.
LOCAL_FIELDS = ("local_snr", "local_snr_var", "local_snr_with_mean")
# With them the table puts the local snr_var beside the accumulated one.
LOCAL_TABLE_FIELDS = ("snr_var", "local_snr_var") + RECORD_FIELDS + ("local_snr", "local_snr_with_mean")
# The figure that each order of model rows ranks by, worst first.
RANKED_BY = {"snr": "snr_var", "local": "local_snr_var"}
# What names a row, in the order reports show it.
IDENTITY_FIELDS = ("layer", "tensor", "op", "channel", "sample")

# A sensitivity row: a quantisation point (its tensor, and its quantiser's
# node: one tensor may have several) and what bypassing it gains; the
# fractions of its values beyond its range, below and above; and the
# activation folded into it, whose own clip clipped_low then counts.
SENSITIVITY_FIELDS = ("tensor", "kind", "op", "point", "output_snr", "gain", "output_snr_with_mean", "clipped",
                      "clipped_low", "clipped_high", "folded")
# A step of the cumulative analysis: the output SNR once the first `step`
# points of the ranking are bypassed.
STEP_FIELDS = ("step", "tensor", "kind", "point", "output_snr", "output_snr_with_mean")
# The orders a sensitivity report may take, each by its field, largest first.
SENSITIVITY_ORDERS = ("gain", "output_snr")


def record_rows(records, whole, **identity):
    """The report rows of a layer's engine rows (REPORT_FIELDS each): one of
    a layer measured whole, else one per channel; each starts with
    `identity`."""
    if whole:
        return [dict(identity, **dict(zip(REPORT_FIELDS, records[0])))]
    return [dict(identity, channel=index, **dict(zip(REPORT_FIELDS, record))) for index, record in enumerate(records)]


def local_figures(record):
    """The LOCAL_FIELDS of a local value's engine row (REPORT_FIELDS), all
    None for a tensor without one (`record` None)."""
    if record is None:
        return dict.fromkeys(LOCAL_FIELDS)
    figures = dict(zip(REPORT_FIELDS, record))
    return {"local_" + field: figures[field] for field in ("snr", "snr_var", "snr_with_mean")}


def has_local(rows):
    """Whether the rows carry local figures."""
    return any(LOCAL_FIELDS[0] in row for row in rows)


def report_fields(rows):
    """The figure fields of the rows, in report order."""
    return REPORT_FIELDS + LOCAL_FIELDS if has_local(rows) else REPORT_FIELDS


def table_fields(rows):
    """The figure columns of the rows' table."""
    return LOCAL_TABLE_FIELDS if has_local(rows) else TABLE_FIELDS


def error_row(reason, **identity):
    """The row of what could not be compared, and why."""
    return dict(identity, error=reason)


def has_errors(rows):
    return any("error" in row for row in rows)


def row_name(row):
    """The layer or tensor a row is of."""
    return row.get("layer", row.get("tensor"))


def leading_columns(rows):
    """The identity fields that the rows have, in report order."""
    return [column for column in IDENTITY_FIELDS if any(column in row for row in rows)]


def _worst_first(value):
    """A figure's rank, lowest first: NaN, then no figure at all (None), last."""
    if value is None:
        return (True, True, 0.0)
    return (math.isnan(value), False, value if value == value else 0.0)


def sort_worst_first(rows, key="layer", field="snr_var"):
    """Rows that could not be compared first, then layers by the lowest
    `field` among their rows (a layer of empty vectors, NaN, last, and one
    without the figure after it); each layer's rows stay together, in
    channel order. `key` names the layer."""
    layers = {}  # in the order of the rows; the sort is stable
    for row in rows:
        layers.setdefault(row.get(key), []).append(row)

    def rank(name):
        group = layers[name]
        if "error" in group[0]:
            return (0, (False, False, 0.0))
        return (1, min((_worst_first(row.get(field)) for row in group)))

    return [row for name in sorted(layers, key=rank) for row in layers[name]]


def worst_rows(rows, count, field="snr_var"):
    """The `count` worst rows by `field`; rows that could not be compared
    are kept whatever the count."""
    failed = [row for row in rows if "error" in row]
    measured = sorted((row for row in rows if "error" not in row), key=lambda row: _worst_first(row.get(field)))
    return failed + measured[:count]


def worst_local_row(rows):
    """The aggregate row (of no sample) with the lowest local_snr_var, or
    None when no row has a finite one (NaN never counts as the worst)."""
    candidates = [row for row in rows if "error" not in row and "sample" not in row and
                  row.get("local_snr_var") is not None and not math.isnan(row["local_snr_var"])]
    return min(candidates, key=lambda row: row["local_snr_var"], default=None)


def below(value, threshold):
    """Whether a figure fails a gate of `threshold` dB: below it, or NaN."""
    return math.isnan(value) or value < threshold


def largest_first(items, field, key=None):
    """Rows (or the items whose rows `key` gives) by `field`, largest
    first, NaN last; the sort is stable."""
    def rank(item):
        value = (item if key is None else key(item))[field]
        return (math.isnan(value), 0.0 if math.isnan(value) else -value)
    return sorted(items, key=rank)


def ranked_points(rows, field="gain", count=None):
    """Sensitivity rows by `field`, largest first (NaN last), the first
    `count` of them (all without one), then every row of a point that could
    not be measured, in the order given."""
    measured = largest_first([row for row in rows if "error" not in row], field)
    return (measured[:count] if count else measured) + [row for row in rows if "error" in row]


def frame(rows, identity=IDENTITY_FIELDS, fields=REPORT_FIELDS, always=()):
    """The rows as a pandas DataFrame: the `identity` columns that the rows
    have (and those in `always`, even when none has them), the `fields`,
    then `error` where a row has one."""
    import pandas as pd
    leading = [c for c in identity if c in always or any(c in row for row in rows)]
    trailing = ["error"] if "error" in always or has_errors(rows) else []
    columns = leading + list(fields) + trailing
    return pd.DataFrame.from_records([{c: row.get(c) for c in columns} for row in rows], columns=columns)
