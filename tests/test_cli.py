"""calvora-snr: single pairs, per-channel rows, folder comparison, formats,
plots and user errors."""

import csv
import io
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from calvora import cli, snr_lib
from calvora.engine import RECORD_FIELDS
from conftest import same_bits

FIELDS = list(RECORD_FIELDS)


@pytest.fixture
def files(tmp_path):
    """A reference, its quantised output and their error, as .npy and text."""
    rng = np.random.default_rng(1)
    ref = rng.standard_normal((32, 4)).astype(np.float32)
    out = (np.round(ref * 8) / 8).astype(np.float32)
    err = (out - ref).astype(np.float32)
    paths = {}
    for name, values in (("ref", ref), ("out", out), ("err", err)):
        np.save(tmp_path / f"{name}.npy", values)
        np.savetxt(tmp_path / f"{name}.txt", values.reshape(-1), fmt="%.9g")
        paths[name] = str(tmp_path / f"{name}.npy")
        paths[name + "_txt"] = str(tmp_path / f"{name}.txt")
    paths.update(ref_values=ref, out_values=out, err_values=err)
    return paths


def run_cli(capsys, *argv):
    status = cli.main(list(argv))
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def json_rows(capsys, *argv):
    status, out, err = run_cli(capsys, *argv, "--format", "json")
    assert status == 0, err
    return json.loads(out)


def record_of(row):
    return tuple(row[field] for field in FIELDS)


# ---- one pair ----------------------------------------------------------------------

@pytest.mark.parametrize("sig, second, as_output", [
    ("ref", "err", False),
    ("ref_txt", "err_txt", False),
    ("ref", "out", True),
])
def test_a_pair_gives_the_modules_record_exactly(capsys, files, sig, second, as_output):
    argv = [files[sig], files[second]] + (["--as-output"] if as_output else [])
    rows = json_rows(capsys, *argv)
    expected = snr_lib.cal_snr_parameters(files["ref_values"].reshape(-1), files["err_values"].reshape(-1), {},
                                          "s", "e")
    assert len(rows) == 1 and list(rows[0]) == FIELDS
    assert same_bits(record_of(rows[0]), expected)


def test_the_table_names_every_field_and_csv_keeps_every_bit(capsys, files):
    status, table, _ = run_cli(capsys, files["ref"], files["err"])
    assert status == 0
    assert [line.split()[0] for line in table.splitlines()] == FIELDS
    status, text, _ = run_cli(capsys, files["ref"], files["err"], "--format", "csv")
    header, row = list(csv.reader(io.StringIO(text)))
    assert header == FIELDS
    assert [float(x) for x in row] == [float(x.split()[1]) for x in table.splitlines()]


@pytest.mark.parametrize("option, value", [("--channels", "8"), ("--axis", "1")])
def test_per_channel_rows(capsys, files, option, value):
    rows = json_rows(capsys, files["ref"], files["err"], option, value)
    ref, err = files["ref_values"], files["err_values"]
    if option == "--channels":
        expected = snr_lib.cal_snr_parameters_per_channel(ref.reshape(-1), err.reshape(-1), {}, ("s",), ("e",), 8)
    else:
        expected = [(c,) + snr_lib.cal_snr_parameters(np.ascontiguousarray(ref[:, c]), np.ascontiguousarray(err[:, c]),
                                                      {}, c, -c - 1) for c in range(4)]
    assert [row["channel"] for row in rows] == [e[0] for e in expected]
    assert all(same_bits(record_of(row), tuple(e[1:])) for row, e in zip(rows, expected))


# ---- folders -----------------------------------------------------------------------

@pytest.fixture
def folders(tmp_path):
    """Two runs' dumps: three common layers (one as text), one only in each run."""
    rng = np.random.default_rng(2)
    ref_dir, test_dir = tmp_path / "ref", tmp_path / "test"
    ref_dir.mkdir()
    test_dir.mkdir()
    layers = {}
    for name, noise in (("conv1", 1e-3), ("conv2", 1e-1), ("fc", 1e-2)):
        ref = rng.standard_normal((16, 6)).astype(np.float32)
        test = (ref + rng.standard_normal(ref.shape) * noise).astype(np.float32)
        layers[name] = (ref, test)
        if name == "fc":
            np.savetxt(ref_dir / "fc.txt", ref.reshape(-1), fmt="%.9g")
            np.savetxt(test_dir / "fc.txt", test.reshape(-1), fmt="%.9g")
        else:
            np.save(ref_dir / f"{name}.npy", ref)
            np.save(test_dir / f"{name}.npy", test)
    np.save(ref_dir / "only_ref.npy", np.zeros(3, np.float32))
    np.save(test_dir / "only_test.npy", np.zeros(3, np.float32))
    return str(ref_dir), str(test_dir), layers


def test_compare_gives_one_row_per_layer_worst_first(capsys, folders):
    ref_dir, test_dir, layers = folders
    status, out, err = run_cli(capsys, "compare", ref_dir, test_dir, "--format", "json")
    assert status == 0
    rows = json.loads(out)
    assert [row["layer"] for row in rows] == ["conv2", "fc", "conv1"]
    for row in rows:
        ref, test = layers[row["layer"]]
        error = (test - ref).astype(np.float32).reshape(-1)
        expected = snr_lib.cal_snr_parameters(ref.reshape(-1), error, {}, 1, 2)
        assert list(row) == ["layer"] + FIELDS
        assert same_bits(record_of(row), expected)
    assert "only_ref.npy" in err and "only_test.npy" in err  # reported, not dropped


def test_compare_rows_do_not_depend_on_the_number_of_jobs(capsys, tmp_path):
    rng = np.random.default_rng(7)
    for folder in ("ref", "test"):
        (tmp_path / folder).mkdir()
    for i, shape in enumerate([(3, 8, 5, 5), (70_001,), (8193,), (2, 4, 3, 1), (2, 0), (40, 40, 4)]):
        ref = rng.standard_normal(shape).astype(np.float32)
        np.save(tmp_path / "ref" / f"layer{i}.npy", ref)
        np.save(tmp_path / "test" / f"layer{i}.npy", (ref + rng.standard_normal(shape) * 0.1 * i).astype(np.float32))
    for options in ([], ["--axis", "0"]):
        outputs = [run_cli(capsys, "compare", str(tmp_path / "ref"), str(tmp_path / "test"), "--format", "json",
                           "--jobs", jobs, *options) for jobs in ("1", "8")]
        assert outputs[0] == outputs[1] and outputs[0][0] == 0


def test_compare_per_channel(capsys, folders):
    ref_dir, test_dir, _ = folders
    rows = json_rows(capsys, "compare", ref_dir, test_dir, "--channels", "4")
    assert [(row["layer"], row["channel"]) for row in rows][:4] == [("conv2", c) for c in range(4)]
    assert len(rows) == 12 and list(rows[0])[:2] == ["layer", "channel"]


def test_compare_table_is_aligned(capsys, folders):
    ref_dir, test_dir, _ = folders
    status, out, _ = run_cli(capsys, "compare", ref_dir, test_dir)
    lines = out.splitlines()
    assert status == 0 and lines[0].split() == ["layer"] + FIELDS and len(lines) == 4
    assert len({len(line) for line in lines}) == 1


def test_nan_is_written_as_nan_in_json(capsys, tmp_path):
    empty = tmp_path / "empty.npy"
    np.save(empty, np.zeros(0, np.float32))
    status, out, _ = run_cli(capsys, str(empty), str(empty), "--format", "json")
    assert status == 0 and '"snr": NaN' in out
    assert all(math.isnan(v) for v in json.loads(out)[0].values())


# ---- the plot ------------------------------------------------------------------------

def test_plot_is_written(capsys, folders, tmp_path):
    pytest.importorskip("matplotlib")
    ref_dir, test_dir, _ = folders
    path = tmp_path / "snr.png"
    status, _, err = run_cli(capsys, "compare", ref_dir, test_dir, "--plot", str(path))
    assert status == 0, err
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib_is_a_clear_error(files, tmp_path):
    code = f"""
import sys
sys.modules["matplotlib"] = None
from calvora import cli
sys.exit(cli.main([{files['ref']!r}, {files['err']!r}, "--plot", {str(tmp_path / 'p.png')!r}]))
"""
    process = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert process.returncode == 1
    assert process.stderr.count("\n") == 1 and "pip install 'calvora[plot]'" in process.stderr


# ---- user errors ---------------------------------------------------------------------

@pytest.mark.parametrize("argv, status, message", [
    (["{ref}", "{missing}"], 1, "no such file"),
    (["{ref}", "{short}"], 1, "the signal has 128 values and the error 5"),
    (["{ref}", "{err}", "--channels", "5"], 1, "5 channels do not divide the 128 values"),
    (["{ref}", "{err}", "--channels", "0"], 1, "0 channels do not divide"),
    (["{ref}", "{err}", "--axis", "2"], 1, "axis 2 is out of range"),
    (["{ref_txt}", "{words}"], 1, "not a one-column file of numbers"),
    (["{ref}", "{garbage_npy}"], 1, "not a readable .npy file"),
    (["{ref}", "{ref}", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (["{ref}"], 2, "the following arguments are required: ERR"),
    (["{ref}", "{err}", "--channels", "x"], 2, "invalid int value: 'x'"),
    (["{ref}", "{err}", "--channels", "2", "--axis", "0"], 2, "cannot be used together"),
    (["{ref}", "{err}", "--format", "xml"], 2, "invalid choice: 'xml'"),
    (["compare", "{missing}", "{missing}"], 1, "no such folder"),
    (["compare", "{empty_dir}", "{empty_dir}"], 1, "no file in common"),
])
def test_user_errors_end_with_one_line_and_a_status(capsys, files, tmp_path, argv, status, message):
    (tmp_path / "words.txt").write_text("signal\n1\n2\n")
    np.save(tmp_path / "short.npy", np.zeros(5, np.float32))
    (tmp_path / "garbage.npy").write_bytes(b"not numpy at all")
    (tmp_path / "empty_dir").mkdir()
    names = dict(files, missing=str(tmp_path / "absent.npy"), short=str(tmp_path / "short.npy"),
                 words=str(tmp_path / "words.txt"), garbage_npy=str(tmp_path / "garbage.npy"),
                 empty_dir=str(tmp_path / "empty_dir"))
    argv = [a.format(**names) for a in argv]
    try:
        code = cli.main(argv)
    except SystemExit as exit:
        code = exit.code
    captured = capsys.readouterr()
    assert code == status
    assert captured.err.count("\n") == 1 and message in captured.err
    assert captured.err.startswith("calvora-snr") and "Traceback" not in captured.err


@pytest.mark.parametrize("command", [["calvora-snr"], [sys.executable, "-m", "calvora"]])
def test_the_console_script_and_python_m(files, command):
    executable = os.path.join(os.path.dirname(sys.executable), "calvora-snr")
    if command == ["calvora-snr"]:
        if not os.path.exists(executable):
            pytest.skip("console script not installed next to this interpreter")
        command = [executable]
    process = subprocess.run(command + [files["ref"], files["err"], "--format", "csv"], capture_output=True,
                             text=True)
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines()[0].split(",") == FIELDS
    help_text = subprocess.run(command + ["--help"], capture_output=True, text=True).stdout
    assert "compare" in help_text and "--channels" in help_text and "--format" in help_text
