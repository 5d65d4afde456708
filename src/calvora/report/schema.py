"""The rows of every report: their fields, how they are made from the
engine's rows, how they are ordered, and the quality gate.

A row is a dict: what it is of (`layer` for runs of dumps; `tensor` and
`op` for models; `channel` per channel, `sample` per sample), then the ten
record fields and `snr_var`. A row with `error` (one line of text) in place
of the figures is a layer or tensor that could not be compared.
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
    return (math.isnan(value), value)


def sort_worst_first(rows, key="layer"):
    """Rows that could not be compared first, then layers by the lowest
    snr_var among their rows (a layer of empty vectors, NaN, last); each
    layer's rows stay together, in channel order. `key` names the layer."""
    layers = {}  # in the order of the rows; the sort is stable
    for row in rows:
        layers.setdefault(row.get(key), []).append(row)

    def rank(name):
        group = layers[name]
        if "error" in group[0]:
            return (0, (False, 0.0))
        return (1, _worst_first(min((row["snr_var"] for row in group), key=_worst_first)))

    return [row for name in sorted(layers, key=rank) for row in layers[name]]


def worst_rows(rows, count):
    """The `count` worst rows by snr_var; rows that could not be compared
    are kept whatever the count."""
    failed = [row for row in rows if "error" in row]
    measured = sorted((row for row in rows if "error" not in row), key=lambda row: _worst_first(row["snr_var"]))
    return failed + measured[:count]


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
