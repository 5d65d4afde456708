"""The text formats written to a stream a batch of rows at a time: the same
text as the whole report made at once, for every kind of value a row may
hold and across the batches' edges."""

import csv
import io
import json

import numpy as np
import pytest

from calvora import report
from calvora.report import REPORT_FIELDS

NAN, INF = float("nan"), float("inf")


def measured(count, **identity):
    rng = np.random.default_rng(count)
    return [dict(tensor=f"t{i}", op="Conv", channel=i, **identity,
                 **{field: float(np.float32(rng.standard_normal())) for field in REPORT_FIELDS}) for i in range(count)]


ROWS = {
    "none": [],
    "one row": measured(1),
    "more rows than three batches": measured(3000, sample=2),
    "figures json spells apart": [dict(measured(1)[0], snr=NAN, emnr=INF, smnr=-INF, sig_avg=-0.0, err_avg=1e-45,
                                       local_snr=None)],
    "names to escape": [dict(measured(1)[0], tensor=name) for name in
                        ['a "quoted" name', "a\\back", "two\nlines", "tab\there", "caf\u00e9", "\u2028", "{}, [],"]],
    "a name that is no UTF-8": [dict(measured(1)[0], tensor="caf\udce9")],
    "an error row": [{"tensor": "x", "op": "Conv", "error": "its values changed in shape"}],
    "an empty row": [{}],
    "a row holding a list": [dict(measured(1)[0], shape=[1, 3, [2, 2]], extra={"k": 1.5})],
}


@pytest.mark.parametrize("case", sorted(ROWS))
def test_json_written_in_batches_is_the_text_of_json_dumps(case):
    # The rows as json.dumps(rows, indent=2) lays them out, a name that is
    # no UTF-8 shown with its escapes as every output shows it.
    rows = ROWS[case]
    shown = [{key: report.printable(value) if isinstance(value, str) else value for key, value in row.items()}
             for row in rows]
    out = io.StringIO()
    report.write_json(rows, out)
    assert out.getvalue() == json.dumps(shown, indent=2) + "\n" == report.format_json(rows)
    assert len(json.loads(out.getvalue())) == len(rows)


def test_csv_and_table_written_in_batches_have_every_row_once():
    rows = ROWS["more rows than three batches"]
    out = io.StringIO()
    report.write_csv(rows, out)
    read = list(csv.DictReader(io.StringIO(out.getvalue())))
    assert [row["tensor"] for row in read] == [row["tensor"] for row in rows]
    assert [float(row["snr"]) for row in read] == [row["snr"] for row in rows]
    table = io.StringIO()
    report.write_table(rows, table)
    lines = table.getvalue().splitlines()
    assert len(lines) == len(rows) + 1 and [line.split()[0] for line in lines[1:]] == [row["tensor"] for row in rows]
    assert len({len(line) for line in lines}) == 1  # one width for every column of every batch
