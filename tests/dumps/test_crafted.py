"""Crafted dumps of every format, drawn by hypothesis: headers that give
any dtype, shape, extent, order or nesting, archives of crafted members,
tensors of any element type and dimensions, values of any length. Beside a
good layer, each run must give a row per layer, the crafted one its figures
or its one-line error, and never a traceback or a signal."""

import importlib.util
import io
import json
import os
import warnings
import tempfile
import zipfile

import numpy as np
from hypothesis import HealthCheck, example, given, settings, strategies as st

from calvora.dumps import compare_runs

DESCRS = ["<f4", ">f8", "<f2", "|u1", "|i1", "<i8", ">u4", "|b1", "<f16", "<c8", "|O", "|V8", "<U4", "<M8[s]",
          "<q9", "", "f4", "=f4", "<bfloat16"]
EXTENTS = st.one_of(st.integers(0, 6), st.sampled_from([10 ** 13, 2 ** 62, 2 ** 63, -1, 10 ** 30]))


def spelt(value):
    """A Python literal of `value`, spelt as some writer might."""
    if isinstance(value, tuple):
        return "(" + ", ".join(map(spelt, value)) + ("," if len(value) == 1 else "") + ")"
    return repr(value)


@st.composite
def npy_files(draw):
    entries = {
        "descr": draw(st.one_of(st.sampled_from(DESCRS), st.just([("a", "<f4")]), st.text(max_size=6))),
        "fortran_order": draw(st.one_of(st.booleans(), st.sampled_from([0, "False", None]))),
        "shape": draw(st.one_of(st.lists(EXTENTS, max_size=4).map(tuple), st.just((1,) * 40),
                                st.just(((2,), 3)), st.lists(EXTENTS, max_size=2))),
    }
    keys = draw(st.permutations(list(entries)))
    keys = keys[:draw(st.integers(len(keys) - 1, len(keys)))]  # a key may be missing
    text = "{" + ", ".join(f"{key!r}: {spelt(entries[key])}" for key in keys)
    text += draw(st.sampled_from([", }", "}", ", 'extra': 1}", "", "} trailing"]))
    version = draw(st.sampled_from([1, 2, 3, 9]))
    body = text.encode("utf-8")
    prefix = 10 if version == 1 else 12
    body += b" " * (-(prefix + len(body) + 1) % 64) + b"\n"
    length = len(body).to_bytes(2 if version == 1 else 4, "little")
    values = draw(st.binary(max_size=96))
    return b"\x93NUMPY" + bytes([version, 0]) + length + body + values


def nested(depth):
    return "[" * depth + "]" * depth


@st.composite
def safetensors_files(draw):
    kinds = st.sampled_from(["F32", "F16", "BF16", "F64", "I8", "U8", "I64", "BOOL", "F8_E4M3", "F8_E5M2", "C64",
                             "??", 7, None])
    header = {}
    for key in draw(st.lists(st.text(min_size=1, max_size=5), min_size=1, max_size=3, unique=True)):
        header[key] = draw(st.one_of(
            st.fixed_dictionaries({"dtype": kinds, "shape": st.lists(EXTENTS, max_size=3),
                                   "data_offsets": st.lists(st.integers(-4, 80), min_size=0, max_size=3)}),
            st.just("not an entry"), st.just({"dtype": "F32", "shape": [[2]], "data_offsets": [0, 8]})))
    text = draw(st.one_of(st.just(json.dumps(header)), st.integers(900, 4000).map(nested),
                          st.just("{\"a\": " + nested(3000) + "}"), st.text(max_size=20)))
    data = text.encode("utf-8")
    length = draw(st.one_of(st.just(len(data)), st.integers(0, 2 ** 64 - 1)))
    return length.to_bytes(8, "little") + data + draw(st.binary(max_size=96))


@st.composite
def npz_files(draw):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for index in range(draw(st.integers(1, 3))):
            name = draw(st.sampled_from([f"m{index}.npy", f"m{index}", f"dir/m{index}.npy"]))
            compression = draw(st.sampled_from([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED]))
            archive.writestr(zipfile.ZipInfo(name), draw(npy_files()), compress_type=compression)
    return buffer.getvalue()


@st.composite
def pb_files(draw):
    import onnx
    tensor = onnx.TensorProto()
    tensor.data_type = draw(st.integers(0, 25))
    tensor.dims.extend(draw(st.lists(st.one_of(st.integers(0, 6), st.sampled_from([10 ** 12, -3])), max_size=3)))
    tensor.raw_data = draw(st.binary(max_size=96))
    return tensor.SerializeToString()


def text_files():
    lines = st.one_of(st.floats(allow_nan=True, allow_infinity=True).map(repr), st.sampled_from(
        ["", "nan", "1e400", "-0", "x", "1,2", "  3  ", "\x00", "1e-400"]))
    return st.lists(lines, max_size=12).map(lambda found: "\n".join(found).encode("utf-8", "surrogatepass"))


FORMATS = {
    ".npy": npy_files(), ".safetensors": safetensors_files(), ".npz": npz_files(),
    ".bin": st.binary(max_size=97), ".raw": st.binary(max_size=97), ".txt": text_files(),
}
if importlib.util.find_spec("onnx") is not None:  # .pb tensors need the onnx extra
    FORMATS[".pb"] = pb_files()
GOOD = np.linspace(-2, 2, 24, dtype=np.float32)


@st.composite
def crafted(draw):
    suffix = draw(st.sampled_from(sorted(FORMATS)))
    return suffix, draw(FORMATS[suffix])


@settings(max_examples=300, deadline=20_000, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                   HealthCheck.too_slow])
@given(crafted(), st.booleans())
# A member named with a line feed, whose error row and notes stay one line each.
@example((".safetensors", b'9\x00\x00\x00\x00\x00\x00\x00{"\\n": {"dtype": "F32", "shape": [], "data_offsets": []}}'),
         False)
@example((".safetensors", b'9\x00\x00\x00\x00\x00\x00\x00{"\\n": {"dtype": "F32", "shape": [], "data_offsets": []}}'),
         True)
# A uint4 tensor of 6e12 elements in two bytes: onnx unpacks it into an array
# of that size, whose allocation fails (an error row, not an abort).
@example((".pb", b"\x08\x80\xa0\x94\xa5\x8d\x1d\x08\x06\x10\x15J\x02\x01\x02"), True)
def test_a_crafted_dump_is_its_rows_and_the_others_are_compared(tmp_path, case, both_sides):
    suffix, data = case
    folder = tmp_path / os.path.basename(tempfile.mkdtemp(dir=tmp_path))
    for run in ("ref", "test"):
        (folder / run).mkdir(parents=True)
        np.save(folder / run / "fine.npy", GOOD)
    (folder / "test" / f"layer{suffix}").write_bytes(data)
    # The same crafted file on both sides is read all the way; against a
    # plain layer it meets the comparison's own checks.
    (folder / "ref" / f"layer{suffix}").write_bytes(data if both_sides else GOOD.tobytes())
    notes = []
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # what the command line would print besides its notes
        rows = compare_runs(str(folder / "ref"), str(folder / "test"), note=notes.append)
    by_layer = {}
    for row in rows:
        by_layer.setdefault(row["layer"], []).append(row)
    assert "error" not in by_layer.pop("fine")[0]
    archive = suffix in (".npz", ".safetensors")
    assert all(name == "layer" or (archive and name.startswith("layer/")) for name in by_layer), by_layer
    if not archive:
        assert list(by_layer) == ["layer"]
    for group in by_layer.values():
        for row in group:
            if "error" in row:
                assert row["error"] and "\n" not in row["error"] and "Traceback" not in row["error"]
            else:
                assert all(isinstance(row[field], float) for field in ("snr", "snr_var", "sig_variance"))
    assert all("\n" not in note for note in notes)
