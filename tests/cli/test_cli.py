"""calvora-snr: the pair forms, options and usage, report formats, the
quality gate, the plot, exit statuses, interruption and memory, through
main() and through real subprocesses."""

import csv
import importlib.util
import io
import json
import math
import os
import signal
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import calvora
from calvora import snr_lib
from calvora.report import RECORD_FIELDS
from conftest import anonymous_peak_kib, html_payload, run_cli, same_bits

FIELDS = list(RECORD_FIELDS)
REPORT_FIELDS = FIELDS + ["snr_var"]
CALVORA_SNR = os.path.join(os.path.dirname(sys.executable), "calvora-snr")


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




def json_rows(capsys, *argv):
    status, out, err = run_cli(capsys, *argv, "--format", "json")
    assert status == 0, err
    return json.loads(out)


def record_of(row):
    return tuple(row[field] for field in FIELDS)


def variance_snr(record):
    return snr_lib.cal_snr(record[5], record[6])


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
    assert len(rows) == 1 and list(rows[0]) == REPORT_FIELDS
    assert same_bits(record_of(rows[0]), expected)
    assert rows[0]["snr_var"] == variance_snr(expected)


def test_the_table_names_every_field_and_csv_keeps_every_bit(capsys, files):
    status, table, _ = run_cli(capsys, files["ref"], files["err"])
    assert status == 0
    assert [line.split()[0] for line in table.splitlines()] == REPORT_FIELDS
    status, text, _ = run_cli(capsys, files["ref"], files["err"], "--format", "csv")
    header, row = list(csv.reader(io.StringIO(text)))
    assert header == REPORT_FIELDS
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


def test_nan_is_written_as_nan_in_json(capsys, tmp_path):
    empty = tmp_path / "empty.npy"
    np.save(empty, np.zeros(0, np.float32))
    status, out, _ = run_cli(capsys, str(empty), str(empty), "--format", "json")
    assert status == 0 and '"snr": NaN' in out
    assert all(math.isnan(v) for v in json.loads(out)[0].values())


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_two_archives_give_a_row_per_key(capsys, tmp_path):
    rng = np.random.default_rng(4)
    ref = {"conv": rng.standard_normal((3, 5)).astype(np.float32), "fc": rng.standard_normal(7).astype(np.float32)}
    out = {key: (value + np.float32(0.1)).astype(np.float32) for key, value in ref.items()}
    np.savez(tmp_path / "ref.npz", **ref)
    np.savez_compressed(tmp_path / "out.npz", **out)
    rows = json_rows(capsys, "--as-output", str(tmp_path / "ref.npz"), str(tmp_path / "out.npz"))
    assert sorted(row["layer"] for row in rows) == ["conv", "fc"]
    for row in rows:
        r = ref[row["layer"]].reshape(-1)
        expected = snr_lib.cal_snr_parameters(r, np.subtract(out[row["layer"]].reshape(-1), r, dtype=np.float32), {},
                                              "s", "e")
        assert same_bits(record_of(row), expected)


# ---- the quality gate and --top -----------------------------------------------------------

@pytest.fixture
def graded(tmp_path):
    """Layers of about 40, 20 and 0 dB, and one whose snr is NaN (empty)."""
    rng = np.random.default_rng(9)
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
    for name, noise in (("good", 0.01), ("fair", 0.1), ("poor", 1.0)):
        ref = rng.standard_normal(4000).astype(np.float32)
        np.save(tmp_path / "ref" / f"{name}.npy", ref)
        np.save(tmp_path / "test" / f"{name}.npy", (ref + noise * rng.standard_normal(4000)).astype(np.float32))
    return str(tmp_path / "ref"), str(tmp_path / "test")


@pytest.mark.parametrize("threshold, status", [("-10", 0), ("10", 3), ("30", 3)])
def test_fail_below_sets_status_3_after_the_whole_report(capsys, graded, threshold, status):
    code, out, _ = run_cli(capsys, "compare", *graded, "--fail-below", threshold, "--format", "csv")
    assert code == status
    assert len(out.splitlines()) == 4  # the report is whole either way


def test_a_nan_snr_fails_the_gate_and_an_error_takes_precedence(capsys, graded):
    ref_dir, test_dir = graded
    np.save(os.path.join(ref_dir, "empty.npy"), np.zeros(0, np.float32))
    np.save(os.path.join(test_dir, "empty.npy"), np.zeros(0, np.float32))
    assert run_cli(capsys, "compare", ref_dir, test_dir, "--fail-below", "-100")[0] == 3
    with open(os.path.join(ref_dir, "broken.npy"), "wb") as handle:
        handle.write(b"\x93NUMPY")
    with open(os.path.join(test_dir, "broken.npy"), "wb") as handle:
        handle.write(b"\x93NUMPY")
    assert run_cli(capsys, "compare", ref_dir, test_dir, "--fail-below", "-100")[0] == 1


@pytest.mark.parametrize("threshold, status", [("19", 0), ("21", 3)])
@pytest.mark.parametrize("form", ["compare", "pair"])
def test_the_gate_reads_snr_var_not_the_offset_sensitive_snr(capsys, tmp_path, form, threshold, status):
    """A signal of 3000 plus unit noise, an error of spread 0.1: snr_var is
    20 dB, while snr, whose spreads cancel, says 23."""
    rng = np.random.default_rng(3)
    ref = (3000 + rng.standard_normal(4096)).astype(np.float32)
    out = (ref + rng.standard_normal(4096) * 0.1).astype(np.float32)
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
    np.save(tmp_path / "ref" / "offset.npy", ref)
    np.save(tmp_path / "test" / "offset.npy", out)
    argv = ["compare", str(tmp_path / "ref"), str(tmp_path / "test")] if form == "compare" else \
        ["--as-output", str(tmp_path / "ref" / "offset.npy"), str(tmp_path / "test" / "offset.npy")]
    page = tmp_path / "gate.html"
    code, out_text, _ = run_cli(capsys, *argv, "--format", "json", "--fail-below", threshold, "--html", str(page))
    [row] = json.loads(out_text)
    assert row["snr"] > 22 and 19.5 < row["snr_var"] < 20.5
    assert code == status and f'"failBelow":{float(threshold)!r}' in page.read_text()


def test_top_prints_only_the_worst_rows(capsys, graded):
    rows = json_rows(capsys, "compare", *graded, "--top", "2")
    assert [row["layer"] for row in rows] == ["poor", "fair"]
    assert run_cli(capsys, "compare", *graded, "--top", "0")[0] == 2


# ---- usage -----------------------------------------------------------------------------

@pytest.mark.parametrize("argv, status, message", [
    (["{ref}", "{missing}"], 1, "no such file"),
    (["{ref}", "{short}"], 1, "the signal has 128 values and the error 5"),
    (["{ref}", "{err}", "--channels", "5"], 1, "5 channels do not divide the 128 values"),
    (["{ref}", "{err}", "--channels", "0"], 2, "must be at least 1, not 0"),
    (["{ref}", "{err}", "--channels", "-5"], 2, "must be at least 1, not -5"),
    (["{ref}", "{err}", "--axis", "2"], 1, "axis 2 is out of range"),
    (["{ref_txt}", "{words}"], 1, "not a one-column file of numbers"),
    (["{ref}", "{garbage_npy}"], 1, "not a readable .npy file"),
    (["{ref}", "{complex}"], 1, "complex values (complex64), which are not supported"),
    (["{ref}", "{ref}", "--bogus"], 2, "calvora-snr: error: unrecognized arguments: --bogus"),
    (["{ref}"], 2, "calvora-snr: error: the following arguments are required: ERR"),
    (["{ref}", "{err}", "--channels", "x"], 2, "invalid int value: 'x'"),
    (["{ref}", "{err}", "--channels", "2", "--axis", "0"], 2, "not allowed with argument --channels"),
    (["{ref}", "{err}", "--format", "xml"], 2, "invalid choice: 'xml'"),
    (["{ref}", "{err}", "--jobs", "0"], 2, "must be at least 1"),
    (["compare", "{missing}", "{missing}"], 1, "no such file or folder"),
    (["compare", "{empty_dir}", "{empty_dir}"], 1, "no layer in common"),
    (["compare", "{empty_dir}"], 2, "calvora-snr compare: error: the following arguments are required: TEST"),
    (["compare", "{empty_dir}", "{empty_dir}", "--as-output"], 2, "calvora-snr compare: error: unrecognized"),
])
def test_user_errors_end_with_one_line_and_a_status(capsys, files, tmp_path, argv, status, message):
    (tmp_path / "words.txt").write_text("signal\n1\n2\n")
    np.save(tmp_path / "short.npy", np.zeros(5, np.float32))
    np.save(tmp_path / "complex.npy", np.zeros(128, np.complex64))
    (tmp_path / "garbage.npy").write_bytes(b"not numpy at all")
    (tmp_path / "empty_dir").mkdir()
    names = dict(files, missing=str(tmp_path / "absent.npy"), short=str(tmp_path / "short.npy"),
                 words=str(tmp_path / "words.txt"), garbage_npy=str(tmp_path / "garbage.npy"),
                 complex=str(tmp_path / "complex.npy"), empty_dir=str(tmp_path / "empty_dir"))
    code, _, err = run_cli(capsys, *[a.format(**names) for a in argv])
    assert code == status
    assert err.count("\n") == 1 and message in err, err
    assert err.startswith("calvora-snr") and "Traceback" not in err


# Models and samples need not exist: a command line that asks for something
# no command does is refused before anything is read.
F, Q, S = "float.onnx", "quant.onnx", "samples/"


@pytest.mark.parametrize("argv, named", [
    (["onnx", F, Q, "--inputs", S, "--sensitivity", "--axis", "1"], "--axis"),
    (["onnx", F, Q, "--inputs", S, "--sensitivity", "--stream"], "--stream"),
    (["onnx", F, Q, "--inputs", S, "--sensitivity", "--weights"], "--weights"),
    (["onnx", F, Q, "--inputs", S, "--sensitivity", "cumulative", "--no-optimize"], "--no-optimize"),
    (["onnx", F, Q, "--inputs", S, "--sensitivity", "--per-sample"], "--per-sample"),
    (["onnx", F, Q, "--inputs", S, "--sensitivity", "--map", "m.json"], "--map"),
    (["sensitivity", F, Q, "--inputs", S, "--sort", "snr"], "--sort"),
    (["onnx", Q, "--inputs", S, "--stream"], "--stream"),
    (["onnx", Q, "--inputs", S, "--no-optimize"], "--no-optimize"),
    (["onnx", Q, "--inputs", S, "--map", "m.json"], "--map"),
    (["onnx", F, Q, "--weights", "--inputs", S], "--inputs"),
    (["onnx", F, Q, "--weights", "--random", "2"], "--random"),
    (["onnx", F, Q, "--weights", "--per-sample"], "--per-sample"),
    (["onnx", F, Q, "--weights", "--stream"], "--stream"),
    (["onnx", F, "--weights"], "--weights"),
    (["onnx", F, Q, "--inputs", S, "--seed", "3"], "--seed"),
    (["onnx", F, Q, "--inputs", S, "--dim", "batch=2"], "--dim"),
    (["onnx", F, Q, "--random", "2", "--channels", "4"], "--channels"),
    (["onnx", F, Q, "--random", "2", "--raw-dtype", "int8"], "--raw-dtype"),
    (["onnx", F, Q, "--random", "2", "--cumulative"], "--cumulative"),
    (["sensitivity", F, Q, "--random", "2", "--target", "30"], "--target"),
    (["sensitivity", F, Q, "--random", "2", "--cumulative", "--exclusions", "keep.json"], "--exclusions"),
    (["compare", "ref/", "test/", "--inputs", S], "--inputs"),
    (["compare", "ref/", "test/", "--sort", "snr"], "--sort"),
    (["ref.npy", "err.npy", "--match", "conv*"], "--match"),
    (["ref.npy", "err.npy", "--raw-dtype", "int8"], "--raw-dtype"),
    (["ref.npy", "err.npy", "--stream"], "--stream"),
])
def test_an_option_that_does_nothing_is_a_usage_error_naming_it(capsys, argv, named):
    status, out, err = run_cli(capsys, *argv)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and named in err and "error" in err, err


@pytest.mark.parametrize("command", [[CALVORA_SNR], [sys.executable, "-m", "calvora"]])
def test_the_console_script_and_python_m(files, command):
    if command == [CALVORA_SNR] and not os.path.exists(CALVORA_SNR):
        pytest.skip("console script not installed next to this interpreter")
    process = subprocess.run(command + [files["ref"], files["err"], "--format", "csv"], capture_output=True,
                             text=True)
    assert process.returncode == 0, process.stderr
    assert process.stdout.splitlines()[0].split(",") == REPORT_FIELDS
    help_text = subprocess.run(command + ["--help"], capture_output=True, text=True).stdout
    assert "compare" in help_text and "SIG ERR" in help_text
    compare_help = subprocess.run(command + ["compare", "--help"], capture_output=True, text=True).stdout
    assert "--match" in compare_help and "--fail-below" in compare_help and "--raw-dtype" in compare_help


@pytest.mark.parametrize("form", ["compare", "pair"])
def test_html_writes_one_self_contained_report_beside_the_output(capsys, graded, files, tmp_path, form):
    path = tmp_path / "report.html"
    argv = ["compare", *graded] if form == "compare" else [files["ref"], files["err"]]
    status, out, _ = run_cli(capsys, *argv, "--format", "csv", "--html", str(path), "--fail-below", "100")
    text = path.read_text()
    assert status == 3 and out.startswith("layer,snr," if form == "compare" else "snr,emnr,")
    assert "calvora-snr" in text and ("poor" in text if form == "compare" else "err.npy" in text)
    assert "http://" not in text and "https://" not in text


# ---- the plot ------------------------------------------------------------------------

def test_plot_is_written_for_a_few_rows_and_for_thousands(capsys, graded, tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "snr.png"
    status, _, err = run_cli(capsys, "compare", *graded, "--plot", str(path))
    assert status == 0, err
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    many = tmp_path / "many"
    rng = np.random.default_rng(2)
    ref = rng.standard_normal((3000, 4)).astype(np.float32)
    np.save(tmp_path / "many_ref.npy", ref)
    np.save(tmp_path / "many_out.npy", (ref + rng.standard_normal(ref.shape) * 0.1).astype(np.float32))
    status, _, err = run_cli(capsys, "--as-output", str(tmp_path / "many_ref.npy"), str(tmp_path / "many_out.npy"),
                             "--axis", "0", "--plot", str(many) + ".png", "--format", "csv")
    assert status == 0 and err == ""
    assert (tmp_path / "many.png").stat().st_size > 1000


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


# ---- interruption, temporary files and memory -------------------------------------------------------------

@pytest.fixture(scope="module")
def large_pair(tmp_path_factory):
    """Two runs of two layers of 48 M float32 (192 MB each), the second in
    Fortran order (read in C order, so far more slowly)."""
    root = tmp_path_factory.mktemp("large")
    rng = np.random.default_rng(3)
    for run in ("ref", "test"):
        (root / run).mkdir()
        values = rng.standard_normal(48_000_000, dtype=np.float32)
        np.save(root / run / "layer.npy", values)
        np.save(root / run / "second.npy", np.asfortranarray(values.reshape(6000, 8000)))
    yield str(root / "ref"), str(root / "test")
    # 768 MB: gone once the module's tests are, not at the session's end.
    shutil.rmtree(root)


def test_ctrl_c_ends_with_status_130_and_leaves_nothing_behind(large_pair, tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    process = subprocess.Popen([sys.executable, "-m", "calvora", "compare", *large_pair, "--jobs", "1"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    # Interrupted once the engine reads the first layer: the slow second
    # one, in Fortran order, is still to come.
    deadline = time.monotonic() + 60
    while "layer.npy" not in open(f"/proc/{process.pid}/maps").read() and time.monotonic() < deadline:
        time.sleep(0.005)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130, err
    assert err.strip().splitlines()[-1].endswith(": interrupted") and "Traceback" not in err
    assert list(scratch.iterdir()) == []


def test_large_layers_are_read_in_place_not_copied(large_pair):
    """Two runs of 2 x 192 MB: a reader that loaded a layer, or wrote its
    difference to memory, would hold hundreds of MiB."""
    peak = anonymous_peak_kib([sys.executable, "-m", "calvora", "compare", *large_pair, "--jobs", "4"])
    assert peak < 96 * 1024, f"{peak / 1024:.0f} MiB"


def test_large_safetensors_are_read_in_place_not_copied(tmp_path):
    """Two checkpoints of 2 x 100 MB: reading the file's bytes would hold
    hundreds of MiB."""
    rng = np.random.default_rng(4)
    paths = []
    for run in ("ref", "test"):
        values = rng.standard_normal(25_000_000, dtype=np.float32)
        header = json.dumps({"a": {"dtype": "F32", "shape": [25_000_000], "data_offsets": [0, 10 ** 8]},
                             "b": {"dtype": "F32", "shape": [5000, 5000], "data_offsets": [10 ** 8, 2 * 10 ** 8]}})
        with open(tmp_path / f"{run}.safetensors", "wb") as handle:
            handle.write(len(header).to_bytes(8, "little") + header.encode())
            values.tofile(handle)
            values[::-1].tofile(handle)
        paths.append(str(tmp_path / f"{run}.safetensors"))
    peak = anonymous_peak_kib([sys.executable, "-m", "calvora", "compare", *paths, "--jobs", "4"])
    assert peak < 96 * 1024, f"{peak / 1024:.0f} MiB"


# ---- dumps that once took the run down --------------------------------------------------------------
# Each case puts one bad layer beside a good one in both runs; the command
# (a real process) must report both, the bad one as its error row (or, for
# what can be compared, its true figures), with no traceback and no signal.

def _npy_of_header(shape_text):
    header = ("{'descr': '<f4', 'fortran_order': False, 'shape': %s, }" % shape_text).encode()
    header += b" " * (-(10 + len(header) + 1) % 64) + b"\n"
    return b"\x93NUMPY\x01\x00" + len(header).to_bytes(2, "little") + header


def _write_long_double(folder, name, offset):
    np.save(folder / f"{name}.npy", np.arange(10, dtype=np.longdouble) + offset)


def _write_compressed_long_double(folder, name, offset):
    np.savez_compressed(folder / f"{name}.npz", x=np.arange(10, dtype=np.longdouble) + offset)


def _write_deep_safetensors(folder, name, offset):
    header = b"[" * 200_000
    (folder / f"{name}.safetensors").write_bytes(len(header).to_bytes(8, "little") + header)


def _write_absurd_extent(folder, name, offset):
    (folder / f"{name}.npy").write_bytes(_npy_of_header("(0, 10000000000000)"))


def _write_undecodable_name(folder, name, offset):
    with open(os.fsencode(folder) + b"/caf\xe9.npy", "wb") as handle:
        np.save(handle, np.arange(10, dtype=np.float32) * (1 + offset))


HOSTILE_DUMPS = {
    # case: (writer, extra arguments, the bad layer's name, its error (None: it has figures))
    "long double": (_write_long_double, [], "bad", None),
    "long double in a compressed archive": (_write_compressed_long_double, [], "bad/x", None),
    "a safetensors header nested too deep": (_write_deep_safetensors, [], "bad", "nests too deep"),
    "an absurd extent per channel": (_write_absurd_extent, ["--axis", "1"], "bad",
                                     "10000000000000 channels and the layer holds no values"),
    "a file name that is no UTF-8": (_write_undecodable_name, [], "caf\\xe9", None),
}


@pytest.mark.parametrize("output", ["json", "csv", "table"])
@pytest.mark.parametrize("case", sorted(HOSTILE_DUMPS))
def test_a_hostile_dump_is_that_layers_row_and_every_output_holds_it(tmp_path, case, output):
    write, extra, bad, error = HOSTILE_DUMPS[case]
    for offset, run in ((0.0, "ref"), (0.25, "test")):
        (tmp_path / run).mkdir()
        np.save(tmp_path / run / "good.npy", np.linspace(-1, 1, 64, dtype=np.float32) * (1 + offset))
        write(tmp_path / run, "bad", offset)
    page, plot = tmp_path / "report.html", tmp_path / "report.png"
    drawn = ["--plot", str(plot)] if importlib.util.find_spec("matplotlib") else []
    process = subprocess.run([sys.executable, "-m", "calvora", "compare", str(tmp_path / "ref"),
                              str(tmp_path / "test"), "--format", output, "--html", str(page), *drawn, *extra],
                             capture_output=True, text=True, timeout=120)
    assert "Traceback" not in process.stderr and process.returncode == (1 if error else 0), process.stderr
    assert sorted(html_payload(page)["values"]["layer"]) == sorted(["good", bad])
    assert not drawn or plot.read_bytes()[:4] == b"\x89PNG"
    if output == "json":
        rows = {row["layer"]: row for row in json.loads(process.stdout)}
    elif output == "csv":
        rows = {row["layer"]: row for row in csv.DictReader(io.StringIO(process.stdout))}
    else:
        rows = {line.split()[0]: line for line in process.stdout.splitlines()[1:]}
    assert set(rows) == {"good", bad}
    if error is None:
        assert "not compared" not in str(rows[bad]) and not (output != "table" and rows[bad].get("error"))
    else:
        assert error in (rows[bad] if output == "table" else rows[bad]["error"])


def test_a_pair_takes_an_archive_member_and_names_the_forms_it_takes(capsys, tmp_path):
    rng = np.random.default_rng(8)
    ref = rng.standard_normal(256).astype(np.float32)
    out = (ref + np.float32(0.05) * rng.standard_normal(256)).astype(np.float32)
    np.savez(tmp_path / "run.npz", conv=ref, fc=ref[:10])
    np.savez_compressed(tmp_path / "one.npz", only=ref)
    np.save(tmp_path / "out.npy", out)
    expected = list(calvora.layer_snr(ref, out))
    for sig in ("run.npz:conv", "one.npz"):
        [row] = json_rows(capsys, "--as-output", str(tmp_path / sig), str(tmp_path / "out.npy"))
        assert same_bits([row[field] for field in FIELDS], expected), sig
    for sig, message in (("run.npz", "holds 2 arrays (conv, fc): name one as"), ("run.npz:nope", "no array 'nope'")):
        status, out_text, err = run_cli(capsys, "--as-output", str(tmp_path / sig), str(tmp_path / "out.npy"))
        assert status == 1 and out_text == "" and message in err and err.count("\n") == 1, err
