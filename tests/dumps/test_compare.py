"""Comparing two runs: folders walked recursively, archives, every format on
both sides, layers that cannot be compared (each named, the others compared
all the same), files that change while they are read, notes, ordering, and
calvora.compare_folders."""

import json
import math
import os
import warnings

import numpy as np
import pytest

import calvora
from calvora import snr_lib
from calvora.common import ComparisonNote
from calvora.dumps import CompareError, Options, compare_runs
from calvora.report import RECORD_FIELDS
from conftest import run_cli, run_python, same_bits

FIELDS = list(RECORD_FIELDS)


def expected_record(reference, output):
    r = np.asarray(reference, np.float32).reshape(-1)
    o = np.asarray(output, np.float32).reshape(-1)
    return snr_lib.cal_snr_parameters(r, np.subtract(o, r, dtype=np.float32), {}, "s", "e")


def record_of(row):
    return tuple(row[field] for field in FIELDS)




# ---- writers of every format --------------------------------------------------------------

def write_npy(path, values):
    np.save(path, values)


def write_fortran_npy(path, values):
    np.save(path, np.asfortranarray(values.reshape(values.shape[0], -1)))


def write_text(path, values):
    np.savetxt(path, values.reshape(-1), fmt="%.9g")


def write_raw(path, values):
    values.astype("<f4").tofile(path)


def write_pb(path, values):
    pytest.importorskip("onnx")
    from onnx import numpy_helper
    with open(path, "wb") as handle:
        handle.write(numpy_helper.from_array(values, name="t").SerializeToString())


def write_safetensors(path, values):
    safetensors_numpy = pytest.importorskip("safetensors.numpy")
    safetensors_numpy.save_file({"t": np.ascontiguousarray(values)}, str(path))


def write_npz(path, values):
    np.savez(path, t=values)


def write_compressed_npz(path, values):
    np.savez_compressed(path, t=values)


WRITERS = {
    ".npy": write_npy, "fortran .npy": write_fortran_npy, ".txt": write_text, ".bin": write_raw, ".pb": write_pb,
    ".safetensors": write_safetensors, ".npz": write_npz, "compressed .npz": write_compressed_npz,
}


def suffix_of(kind):
    return kind.split()[-1]


def layer_name(kind, stem):
    return f"{stem}/t" if suffix_of(kind) in (".npz", ".safetensors") else stem


SINGLE = [".npy", "fortran .npy", ".txt", ".bin", ".pb"]
ARCHIVES = [".safetensors", ".npz", "compressed .npz"]
# Every format on either side, against others of its kind (a single array,
# or an archive, whose layers are named FILE/KEY).
FORMAT_PAIRS = sorted({(a, b) for kinds in (SINGLE, ARCHIVES) for a in kinds for b in kinds[:2] + kinds[-1:]} |
                      {(b, a) for kinds in (SINGLE, ARCHIVES) for a in kinds for b in kinds[:2] + kinds[-1:]})


@pytest.mark.parametrize("ref_kind, test_kind", FORMAT_PAIRS)
def test_every_format_reads_on_either_side(tmp_path, ref_kind, test_kind):
    rng = np.random.default_rng(len(ref_kind) * 7 + len(test_kind))
    reference = rng.standard_normal((6, 50)).astype(np.float32)
    output = (reference + 0.05 * rng.standard_normal(reference.shape)).astype(np.float32)
    for run, kind, values in (("ref", ref_kind, reference), ("test", test_kind, output)):
        (tmp_path / run).mkdir()
        WRITERS[kind](tmp_path / run / f"layer{suffix_of(kind)}", values)
    ref_shape = (6, 50) if ref_kind not in (".txt", ".bin") else (300,)
    test_shape = (6, 50) if test_kind not in (".txt", ".bin") else (300,)
    rows = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"))
    assert len(rows) == 1
    if ref_shape != test_shape:
        assert "differ in shape" in rows[0]["error"]
    else:
        assert same_bits(record_of(rows[0]), expected_record(reference, output))


def test_raw_dtype_chooses_the_values_of_bin_files(tmp_path):
    rng = np.random.default_rng(1)
    reference = (rng.standard_normal(1001) * 20).astype(np.int16)
    output = (reference + rng.integers(-2, 3, 1001)).astype(np.int16)
    for run, values in (("ref", reference), ("test", output)):
        (tmp_path / run).mkdir()
        values.astype("<i2").tofile(tmp_path / run / "layer.raw")
    [row] = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), Options(raw_dtype="int16"))
    assert same_bits(record_of(row), expected_record(reference, output))
    [row] = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), Options(raw_dtype="float64"))
    assert "not a whole number of float64 values" in row["error"]


# ---- a run with bad layers ----------------------------------------------------------------------

BAD_KINDS = {
    "truncated_header": b"\x93NUMPY\x01\x00v\x00{'descr': '<f4', 'fortr",
    "wrong_magic": b"\x89PNG\r\n\x1a\n" + bytes(120),
    "words": "signal\n1.0\nnot a number\n",
}


@pytest.fixture
def run_pair(tmp_path):
    """Two runs with good layers (one nested) and one of each bad kind."""
    rng = np.random.default_rng(5)
    ref_dir, test_dir = tmp_path / "ref", tmp_path / "test"
    good = {}
    for name, noise in (("conv1", 1e-3), ("block/conv2", 1e-1), ("fc", 1e-2)):
        reference = rng.standard_normal((4, 30)).astype(np.float32)
        output = (reference + noise * rng.standard_normal(reference.shape)).astype(np.float32)
        good[name] = (reference, output)
        for folder, values in ((ref_dir, reference), (test_dir, output)):
            (folder / os.path.dirname(name)).mkdir(parents=True, exist_ok=True)
            np.save(folder / f"{name}.npy", values)
    for folder in (ref_dir, test_dir):
        (folder / "truncated_header.npy").write_bytes(BAD_KINDS["truncated_header"])
        (folder / "wrong_magic.npy").write_bytes(BAD_KINDS["wrong_magic"])
        (folder / "words.txt").write_text(BAD_KINDS["words"])
        np.save(folder / "objects.npy", np.array([1, "a"], dtype=object), allow_pickle=True)
        (folder / "notes.md").write_text("not a layer")
        os.mkfifo(folder / "pipe.npy")
        os.symlink("..", folder / "block" / "loop")
    np.save(ref_dir / "shapes.npy", np.zeros(4, np.float32))
    np.save(test_dir / "shapes.npy", np.zeros(5, np.float32))
    return str(ref_dir), str(test_dir), good


BAD_LAYERS = {
    "truncated_header": "not a readable .npy file",
    "wrong_magic": "not a readable .npy file",
    "words": "not a one-column file of numbers",
    "objects": "holds object, not numbers",
    "shapes": "differ in shape: (4,) and (5,)",
}


def check_good_rows(rows, good):
    measured = [row for row in rows if "error" not in row]
    assert [row["layer"] for row in measured] == ["block/conv2", "fc", "conv1"]  # worst snr_var first
    for row in measured:
        assert same_bits(record_of(row), expected_record(*good[row["layer"]]))
        assert row["snr_var"] == snr_lib.cal_snr(row["sig_variance"], row["err_variance"])


def test_bad_layers_are_named_and_the_others_compared(capsys, run_pair):
    ref_dir, test_dir, good = run_pair
    status, out, err = run_cli(capsys, "compare", ref_dir, test_dir, "--format", "json")
    assert status == 1
    rows = json.loads(out)
    errors = {row["layer"]: row for row in rows if "error" in row}
    assert set(errors) == set(BAD_LAYERS)
    for name, message in BAD_LAYERS.items():
        assert set(errors[name]) == {"layer", "error"} and message in errors[name]["error"]
        assert "\n" not in errors[name]["error"]
        assert sum(line.startswith(f"calvora-snr: {name}: ") for line in err.splitlines()) == 1
    check_good_rows(rows, good)
    assert "pipe.npy (named pipe)" in err and "notes.md" in err and "loop" in err
    assert "Traceback" not in err


@pytest.mark.parametrize("form", ["csv", "table"])
def test_bad_layers_in_csv_and_table(capsys, run_pair, form):
    ref_dir, test_dir, good = run_pair
    status, out, err = run_cli(capsys, "compare", ref_dir, test_dir, "--format", form)
    assert status == 1
    lines = out.splitlines()
    if form == "csv":
        import csv
        header, *rows = list(csv.reader(lines))
        assert header == ["layer"] + FIELDS + ["snr_var", "error"]
        by_layer = {row[0]: dict(zip(header, row)) for row in rows}
        assert all(by_layer[name]["error"] for name in BAD_LAYERS)
        assert all(by_layer[name]["error"] == "" and by_layer[name]["snr"] for name in good)
    else:
        for name in BAD_LAYERS:
            assert any(line.startswith(name) and "not compared:" in line for line in lines)
        assert lines[0].split()[:3] == ["layer", "snr_var", "snr"]


def test_match_keeps_the_layers_whose_names_match(run_pair):
    ref_dir, test_dir, good = run_pair
    rows = compare_runs(ref_dir, test_dir, Options(match=["block/*", "fc"]))
    assert [row["layer"] for row in rows] == ["block/conv2", "fc"]
    with pytest.raises(CompareError, match="no layer in common that matches nothing"):
        compare_runs(ref_dir, test_dir, Options(match=["nothing"]))


def test_compare_folders_gives_a_dataframe_with_the_error_rows(run_pair):
    pytest.importorskip("pandas")
    ref_dir, test_dir, good = run_pair
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = calvora.compare_folders(ref_dir, test_dir)
    assert list(frame.columns) == ["layer"] + FIELDS + ["snr_var", "error"]
    assert set(frame.loc[frame["error"].notna(), "layer"]) == set(BAD_LAYERS)
    good_rows = frame[frame["error"].isna()]
    assert list(good_rows["layer"]) == ["block/conv2", "fc", "conv1"]
    assert good_rows["snr"].iloc[2] == expected_record(*good["conv1"])[0]
    assert any("notes.md" in str(w.message) for w in caught if w.category is ComparisonNote)


@pytest.mark.parametrize("linked_in", [("ref", "test"), ("ref",)])
@pytest.mark.parametrize("link", ["a", "z"])
def test_a_folder_reached_by_a_link_and_by_its_name_is_compared_once_under_its_real_name(tmp_path, link, linked_in):
    """Whether the link sorts before the folder or after it, and whether one
    run only has it, the layer is named after the folder's real path."""
    for run in ("ref", "test"):
        (tmp_path / run / "real").mkdir(parents=True)
        np.save(tmp_path / run / "real" / "x.npy", np.arange(8, dtype=np.float32) + (run == "test"))
    for run in linked_in:
        os.symlink("real", tmp_path / run / link)
    notes = []
    rows = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), note=notes.append)
    assert [row["layer"] for row in rows] == ["real/x"] and "error" not in rows[0]
    assert any(f"{link}: a symbolic link to real, compared under that name" in note for note in notes)


def test_a_folder_outside_reached_by_two_links_is_compared_once(tmp_path):
    for run in ("ref", "test"):
        (tmp_path / "outside" / run).mkdir(parents=True)
        np.save(tmp_path / "outside" / run / "x.npy", np.arange(8, dtype=np.float32) + (run == "test"))
        (tmp_path / run).mkdir()
        for name in ("one", "two"):
            os.symlink(tmp_path / "outside" / run, tmp_path / run / name)
    notes = []
    rows = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), note=notes.append)
    assert [row["layer"] for row in rows] == ["one/x"]
    assert any("already compared" in note for note in notes)


# ---- layers of more than one file, files that change -------------------------------------------------

def test_two_files_of_one_layer_name_are_that_layers_error(tmp_path):
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
        np.save(tmp_path / run / "x.npy", np.ones(3, np.float32))
        write_text(tmp_path / run / "x.txt", np.ones(3, np.float32))
    [row] = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"))
    assert row["layer"] == "x" and "2 files give this layer name: x.npy, x.txt" in row["error"]


@pytest.mark.parametrize("change", ["shrinks", "is rewritten"])
def test_a_file_that_changes_while_it_is_read_is_that_layers_error(tmp_path, change):
    rng = np.random.default_rng(8)
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
        # Fortran order makes the read slow enough to change the file under it.
        np.save(tmp_path / run / "big.npy", np.asfortranarray(rng.standard_normal((3000, 4000), dtype=np.float32)))
        np.save(tmp_path / run / "small.npy", np.arange(10, dtype=np.float32))
    target = tmp_path / "test" / "big.npy"
    done = []

    def progress(layers_done, bytes_read, layers, total):
        if not done:
            done.append(True)
            if change == "shrinks":
                os.truncate(target, 4096)
            else:
                with open(target, "r+b") as handle:
                    handle.seek(1000)
                    handle.write(b"\x00" * 64)
                os.utime(target, ns=(1, 1))

    rows = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), Options(threads=1), progress=progress)
    by_layer = {row["layer"]: row for row in rows}
    assert done
    assert "error" in by_layer["big"] and ("shrank" in by_layer["big"]["error"] or
                                          "changed" in by_layer["big"]["error"])
    assert "error" not in by_layer["small"]


# ---- notes ------------------------------------------------------------------------------------------

def test_non_finite_values_get_a_note_with_their_counts(tmp_path):
    reference = np.random.default_rng(3).standard_normal(1000).astype(np.float32)
    output = reference.copy()
    output[[1, 5, 7]] = np.nan
    output[[2, 4]] = [np.inf, -np.inf]
    for run, values in (("ref", reference), ("test", output)):
        (tmp_path / run).mkdir()
        np.save(tmp_path / run / "fc3.npy", values)
    notes = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # numpy's RuntimeWarnings never reach the caller
        [row] = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), note=notes.append)
    assert notes == ["fc3: output holds 3 NaN, 2 inf"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert same_bits(record_of(row), expected_record(reference, output))


def test_an_axis_beyond_a_layers_dimensions_gives_its_whole_row_and_a_note(tmp_path):
    rng = np.random.default_rng(4)
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
        np.save(tmp_path / run / "conv.npy", rng.standard_normal((2, 3, 4)).astype(np.float32))
        np.save(tmp_path / run / "softmax.npy", rng.standard_normal(10).astype(np.float32))
    notes = []
    rows = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), Options(axis=1), note=notes.append)
    assert [row.get("channel") for row in rows if row["layer"] == "conv"] == [0, 1, 2]
    assert [set(row) - set(FIELDS) for row in rows if row["layer"] == "softmax"] == [{"layer", "snr_var"}]
    assert notes == ["softmax: has 1 dimension, no axis 1: compared as a whole"]


def test_snr_var_ranks_a_layer_whose_spread_cancels(tmp_path):
    """A signal of 3000 plus unit noise against an error of spread 0.1: the
    float32 spread cancels (snr NaN), the variances give 20 dB."""
    rng = np.random.default_rng(0)
    reference = (3000 + rng.standard_normal(100_000)).astype(np.float32)
    output = (reference + 0.1 * rng.standard_normal(reference.size)).astype(np.float32)
    fine = rng.standard_normal(1000).astype(np.float32)
    for run, values in (("ref", reference), ("test", output)):
        (tmp_path / run).mkdir()
        np.save(tmp_path / run / "offset.npy", values)
        np.save(tmp_path / run / "fine.npy", fine + np.float32(0.001) * (run == "test"))
    rows = compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"))
    offset = rows[0]
    assert offset["layer"] == "offset" and math.isnan(offset["snr"])
    assert abs(offset["snr_var"] - 20.0) < 0.1


def test_the_rows_do_not_depend_on_the_number_of_threads(tmp_path):
    rng = np.random.default_rng(7)
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
    for i, shape in enumerate([(3, 8, 5, 5), (70_001,), (8193,), (2, 4, 3, 1), (2, 0), (40, 40, 4), (300, 300)]):
        reference = rng.standard_normal(shape).astype(np.float32)
        np.save(tmp_path / "ref" / f"layer{i}.npy", reference)
        np.save(tmp_path / "test" / f"layer{i}.npy", (reference + rng.standard_normal(shape) * 0.1 * i)
                .astype(np.float32))
    for axis in (None, 0, -1):
        outputs = [compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), Options(axis=axis, threads=jobs))
                   for jobs in (1, 8)]
        assert json.dumps(outputs[0]) == json.dumps(outputs[1])


@pytest.mark.parametrize("suffix", [".bin", ".raw", ".txt", ".pb", ".npy", ".safetensors"])
def test_the_progress_knows_the_size_of_every_format(tmp_path, suffix):
    if suffix == ".pb":
        pytest.importorskip("onnx")
    values = np.linspace(-1, 1, 1000, dtype=np.float32)
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
        for i in range(3):
            WRITERS.get(suffix, write_raw)(tmp_path / run / f"layer{i}{suffix}", values * (1 + i))
    seen = []
    compare_runs(str(tmp_path / "ref"), str(tmp_path / "test"), progress=lambda *state: seen.append(state))
    layers_done, bytes_read, layers, total = seen[-1]
    assert layers_done == layers == 3
    assert total >= 2 * 3 * values.nbytes * 0.9, seen
    if suffix in (".bin", ".raw", ".npy", ".safetensors"):  # read in place, as the total counts them
        assert bytes_read == total


@pytest.mark.parametrize("suffix", [".npy", ".bin", ".txt", ".pb", ".npz", ".safetensors"])
def test_a_dump_swapped_for_a_named_pipe_after_the_walk_is_skipped_never_waited_on(tmp_path, suffix):
    """The first note comes after both walks and before any read: the test
    swaps a dump for a named pipe there. Opening it must not wait for a
    writer that never comes."""
    if suffix == ".pb":
        pytest.importorskip("onnx")
    values = np.linspace(-1, 1, 100, dtype=np.float32)
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
        WRITERS.get(suffix, write_raw)(tmp_path / run / f"swapped{suffix}", values)
        write_npy(tmp_path / run / "kept.npy", values)
        (tmp_path / run / "notes.md").write_text("a file of no known format, for a note")
    process = run_python(f"""
        import json, os
        from calvora.dumps import compare_runs
        notes = []
        def note(message):
            if not notes:
                path = {str(tmp_path / "test" / f"swapped{suffix}")!r}
                os.remove(path)
                os.mkfifo(path)
            notes.append(message)
        rows = compare_runs({str(tmp_path / "ref")!r}, {str(tmp_path / "test")!r}, note=note)
        print(json.dumps([rows, notes]))
    """)
    rows, notes = json.loads(process.stdout.strip().splitlines()[-1])
    assert [row["layer"] for row in rows] == ["kept"] and "error" not in rows[0]
    assert any("skipped, never read: swapped" in note and "named pipe" in note for note in notes), notes
