"""The readers of each dump format: what they find, what they refuse, what
they say when an extra is missing, and a fuzz of every reader over
corrupted and truncated files: always that layer's row or error, never a
crash, a hang or a traceback."""

import io
import json
import math
import os
import tempfile
import zipfile

import numpy as np
import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

from calvora.dumps import FileArray, UnreadableLayer, compare_runs
from calvora.dumps import formats as sources
from conftest import run_python


def test_npy_headers_of_every_version_and_order_are_read_in_place(tmp_path):
    values = np.arange(24, dtype=">f8").reshape(2, 3, 4)
    for version in ((1, 0), (2, 0), (3, 0)):
        path = tmp_path / f"v{version[0]}.npy"
        with open(path, "wb") as handle:
            np.lib.format.write_array(handle, np.asfortranarray(values), version=version)
        array = sources.read_npy(str(path))
        assert isinstance(array, FileArray) and array.fortran_order
        assert array.shape == (2, 3, 4) and array.dtype == np.dtype(">f8")
        assert np.array_equal(array.load(), values)


def npy_with_header(text, version=1, values=b""):
    """A .npy file of the dict literal `text`, padded as numpy pads it."""
    prefix = 10 if version == 1 else 12
    body = text.encode("latin1")
    body += b" " * (-(prefix + len(body) + 1) % 64) + b"\n"
    length = len(body).to_bytes(2 if version == 1 else 4, "little")
    return b"\x93NUMPY" + bytes([version, 0]) + length + body + values


def numpy_reads(data):
    """What numpy's own reader makes of a .npy header: (dtype, fortran
    order, shape), or None where it refuses it."""
    handle = io.BytesIO(data)
    try:
        version = np.lib.format.read_magic(handle)
        read = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
        shape, fortran_order, dtype = read(handle)
    except Exception:  # numpy raises ValueError, SyntaxError and others for bad headers
        return None
    return dtype, fortran_order, shape


HEADER_SPELLINGS = {
    "as numpy writes it": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }",
    "keys in another order": "{'shape': (2, 3), 'descr': '<f4', 'fortran_order': False}",
    "double quotes": '{"descr": "<f4", "fortran_order": False, "shape": (2, 3)}',
    "no spacing": "{'descr':'<f4','fortran_order':False,'shape':(2,3)}",
    "much spacing": "{ 'descr' :  '<f4' ,\t'fortran_order' : True , 'shape' : ( 2 , 3 , ) , }",
    "one dimension": "{'descr': '>i2', 'fortran_order': False, 'shape': (6,), }",
    "no dimension": "{'descr': '<f4', 'fortran_order': False, 'shape': (), }",
    "a header longer than the first read": "{'descr': '<f4', 'fortran_order': False, 'shape': (2," + " " * 600 + "3)}",
    "more dimensions than numpy holds": "{'descr': '<f4', 'fortran_order': False, 'shape': (" + "1, " * 40 + "6), }",
    "a key missing": "{'descr': '<f4', 'shape': (2, 3), }",
    "a key twice": "{'descr': '<f4', 'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }",
    "a key of no .npy file": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), 'extra': 1, }",
    "a list for the shape": "{'descr': '<f4', 'fortran_order': False, 'shape': [2, 3], }",
    "a negative extent": "{'descr': '<f4', 'fortran_order': False, 'shape': (-2, 3), }",
    "a structured dtype": "{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (6,), }",
    "an order that is no bool": "{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 3), }",
    "no dict": "['<f4', False, (2, 3)]",
    "a dict left open": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), ",
    "text after the dict": "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), } junk",
    "an unknown dtype": "{'descr': '<q9', 'fortran_order': False, 'shape': (2, 3), }",
}


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("case", sorted(HEADER_SPELLINGS))
def test_one_header_parser_reads_what_numpys_reader_reads_in_every_kind_of_file(tmp_path, case, version):
    """Every spelling of a header that numpy's reader takes is read as it
    reads it, in a .npy file and in a stored or compressed .npz member;
    what it refuses, or what holds no numbers, is that layer's error."""
    data = npy_with_header(HEADER_SPELLINGS[case], version, values=bytes(range(48)) * 4)
    expected = numpy_reads(data)
    readable = expected is not None and expected[0].kind in "biuf" and 0 < len(expected[2]) <= 32 and \
        min(expected[2]) >= 0
    (tmp_path / "x.npy").write_bytes(data)
    for compression in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        with zipfile.ZipFile(tmp_path / f"x{compression}.npz", "w", compression) as archive:
            archive.writestr("x.npy", data)
    readers = [lambda: sources.read_npy(str(tmp_path / "x.npy"))] + [
        sources.archive_members(str(tmp_path / f"x{compression}.npz"))[0].read
        for compression in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)]
    for read in readers:
        if not readable:
            with pytest.raises(UnreadableLayer, match="not a readable .npy file|single number|not numbers|dimensions"):
                read()
            continue
        array = read()
        assert (array.dtype, getattr(array, "fortran_order", expected[1]), array.shape) == expected
        values = np.asarray(array.load())
        assert values.tobytes(order="A") == data[len(data) - 192:][:values.nbytes]


def test_a_stored_npz_member_is_read_in_place_and_a_compressed_one_in_memory(tmp_path):
    values = np.linspace(-1, 1, 1000, dtype=np.float32)
    np.savez(tmp_path / "stored.npz", a=values)
    np.savez_compressed(tmp_path / "packed.npz", a=values)
    [stored] = sources.archive_members(str(tmp_path / "stored.npz"))
    [packed] = sources.archive_members(str(tmp_path / "packed.npz"))
    assert stored.key == packed.key == "a"
    in_place, in_memory = stored.read(), packed.read()
    assert isinstance(in_place, FileArray) and in_place.path.endswith("stored.npz")
    assert np.array_equal(in_place.load(), values) and np.array_equal(in_memory.load(), values)


def test_npz_members_that_hold_pickles_are_refused(tmp_path):
    with zipfile.ZipFile(tmp_path / "pickled.npz", "w") as archive:
        with archive.open("x.npy", "w") as member:
            np.lib.format.write_array(member, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    [member] = sources.archive_members(str(tmp_path / "pickled.npz"))
    with pytest.raises(UnreadableLayer, match="holds object, not numbers"):
        member.read()


@pytest.mark.parametrize("size, dtype, message", [
    (10, "float32", "10 bytes are not a whole number of float32 values"),
    (0, "int8", "holds a single number"),
])
def test_raw_files_of_the_wrong_size(tmp_path, size, dtype, message):
    path = tmp_path / "x.bin"
    path.write_bytes(bytes(size))
    if size == 0:
        # An empty raw file is a layer of no values.
        assert sources.read_raw(str(path), dtype).shape == (0,)
    else:
        with pytest.raises(UnreadableLayer, match=message):
            sources.read_raw(str(path), dtype)


def test_a_tensor_proto_is_read_with_its_dtype(tmp_path):
    pytest.importorskip("onnx")
    from onnx import numpy_helper
    values = np.arange(12, dtype=np.int8).reshape(3, 4)
    (tmp_path / "t.pb").write_bytes(numpy_helper.from_array(values).SerializeToString())
    array = sources.read_tensor_proto(str(tmp_path / "t.pb"))
    assert array.dtype == np.int8 and np.array_equal(array.load(), values)
    (tmp_path / "empty.pb").write_bytes(b"")
    with pytest.raises(UnreadableLayer, match="not an ONNX tensor"):
        sources.read_tensor_proto(str(tmp_path / "empty.pb"))


@pytest.mark.parametrize("module, extension, install", [
    ("onnx", ".pb", "pip install 'calvora[onnx]'"),
])
def test_a_missing_extra_is_that_layers_error_and_says_what_to_install(tmp_path, module, extension, install):
    for run in ("ref", "test"):
        (tmp_path / run).mkdir()
        (tmp_path / run / f"layer{extension}").write_bytes(b"whatever")
        np.save(tmp_path / run / "fine.npy", np.ones(4, np.float32))
    process = run_python(f"""
        import json, sys
        sys.modules[{module!r}] = None
        from calvora.dumps import compare_runs
        rows = compare_runs({str(tmp_path / 'ref')!r}, {str(tmp_path / 'test')!r})
        print(json.dumps(rows))
    """)
    import json
    rows = {row["layer"]: row for row in json.loads(process.stdout.strip().splitlines()[-1])}
    assert "error" not in rows["fine"]
    assert install in rows["layer"]["error"] and "\n" not in rows["layer"]["error"]


SAFETENSORS_TYPES = {"BOOL": np.bool_, "U8": np.uint8, "I8": np.int8, "U16": np.uint16, "I16": np.int16,
                     "F16": np.float16, "U32": np.uint32, "I32": np.int32, "F32": np.float32, "U64": np.uint64,
                     "I64": np.int64, "F64": np.float64}


def safetensors_file(path, tensors, metadata=None):
    """A .safetensors file written here from its format: an 8-byte length,
    a JSON header, then each tensor's little-endian values."""
    header, blobs, offset = {}, [], 0
    for key, (kind, shape, data) in tensors.items():
        header[key] = {"dtype": kind, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    if metadata is not None:
        header["__metadata__"] = metadata
    text = json.dumps(header).encode()
    path.write_bytes(len(text).to_bytes(8, "little") + text + b"".join(blobs))


def test_safetensors_are_read_in_place_of_every_type_without_the_package(tmp_path):
    rng = np.random.default_rng(5)
    tensors, expected = {}, {}
    for kind, dtype in SAFETENSORS_TYPES.items():
        values = (rng.standard_normal((3, 4)) * 50).astype(dtype)
        tensors[kind.lower()] = (kind, values.shape, values.astype(np.dtype(dtype).newbyteorder("<")).tobytes())
        expected[kind.lower()] = values
    safetensors_file(tmp_path / "all.safetensors", tensors, metadata={"format": "pt"})
    process = run_python(f"""
        import json, sys
        sys.modules["safetensors"] = None
        from calvora.dumps import FileArray, archive_members
        found = {{}}
        for member in archive_members({str(tmp_path / "all.safetensors")!r}):
            array = member.read()
            found[member.key] = [isinstance(array, FileArray), array.dtype.str, array.load().tolist()]
        print(json.dumps(found))
    """)
    found = json.loads(process.stdout.strip().splitlines()[-1])
    assert set(found) == set(expected)
    for key, values in expected.items():
        in_place, dtype, loaded = found[key]
        assert in_place and np.dtype(dtype) == values.dtype.newbyteorder("<")
        assert np.array_equal(np.array(loaded, dtype=values.dtype), values)


@pytest.mark.parametrize("header, message", [
    (b"[" * 200_000, "nests too deep"),
    (b"{not json", "not a readable .safetensors file"),
    (b"[1, 2]", "its header is no object"),
    (b"\xff\xfe", "not a readable .safetensors file"),
])
def test_a_safetensors_header_that_does_not_parse_is_the_files_error(tmp_path, header, message):
    path = tmp_path / "bad.safetensors"
    path.write_bytes(len(header).to_bytes(8, "little") + header)
    with pytest.raises(UnreadableLayer, match=message):
        sources.archive_members(str(path))


@pytest.mark.parametrize("entry, message", [
    ({"dtype": "F8_E4M3", "shape": [4], "data_offsets": [0, 4]}, "'F8_E4M3' values, which numpy cannot hold"),
    ({"dtype": "F32", "shape": [4], "data_offsets": [0, 12]}, "span 12 bytes, its shape needs 16"),
    ({"dtype": "F32", "shape": [2, 10 ** 12], "data_offsets": [0, 8 * 10 ** 12]}, "the file is truncated"),
    ({"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}, "gives no shape"),
    ({"dtype": "F32", "shape": [1], "data_offsets": [4, 0]}, "gives no data_offsets"),
    ("F32", "header entry is no object"),
])
def test_a_bad_safetensors_tensor_is_its_error_and_the_others_are_read(tmp_path, entry, message):
    good = np.arange(4, dtype="<f4")
    header = json.dumps({"bad": entry, "good": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}}).encode()
    path = tmp_path / "mixed.safetensors"
    path.write_bytes(len(header).to_bytes(8, "little") + header + good.tobytes())
    members = {member.key: member for member in sources.archive_members(str(path))}
    assert np.array_equal(members["good"].read().load(), good)
    with pytest.raises(UnreadableLayer, match=message):
        members["bad"].read()


# ---- the fuzz ---------------------------------------------------------------------------------------------

def npy_bytes(values):
    buffer = io.BytesIO()
    np.save(buffer, values)
    return buffer.getvalue()


def npz_bytes(values, compressed=False):
    buffer = io.BytesIO()
    (np.savez_compressed if compressed else np.savez)(buffer, a=values, b=values[::-1].copy())
    return buffer.getvalue()


def text_bytes(values):
    return "".join(f"{v:.9g}\n" for v in values.reshape(-1)).encode()


def pb_bytes(values):
    from onnx import numpy_helper
    return numpy_helper.from_array(values).SerializeToString()


def safetensors_bytes(values):
    from safetensors.numpy import save
    return save({"a": values, "b": values[::-1].copy()})


def encoders():
    found = {".npy": npy_bytes, ".npz": npz_bytes, "compressed.npz": lambda v: npz_bytes(v, True),
             ".txt": text_bytes, ".bin": lambda v: v.tobytes()}
    try:
        import onnx  # noqa: F401
        found[".pb"] = pb_bytes
    except ImportError:
        pass
    try:
        import safetensors  # noqa: F401
        found[".safetensors"] = safetensors_bytes
    except ImportError:
        pass
    return found


ENCODERS = encoders()
VALUES = np.linspace(-3, 3, 40, dtype=np.float32).reshape(5, 8)


@st.composite
def damaged(draw):
    kind = draw(st.sampled_from(sorted(ENCODERS)))
    data = bytearray(ENCODERS[kind](VALUES))
    for _ in range(draw(st.integers(1, 4))):
        how = draw(st.sampled_from(["truncate", "flip", "insert", "zero"]))
        at = draw(st.integers(0, max(0, len(data) - 1)))
        if how == "truncate":
            del data[at:]
        elif how == "flip" and data:
            data[at] ^= draw(st.integers(1, 255))
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=16))
        elif data:
            data[at:at + 8] = bytes(len(data[at:at + 8]))
    return kind, bytes(data)


def _descr_numpy_cannot_read():
    """A .npy file whose descr numpy's dtype refuses with a ValueError (a
    format string it cannot split), not the TypeError of an unknown type:
    found by this fuzz."""
    data = npy_bytes(VALUES).replace(b"'descr': '<f4'", b"'descr': '0\x00<f4'", 1)
    return data.replace(b"  \n", b"\n", 1)  # the header keeps its length


@settings(max_examples=400, deadline=10_000, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(damaged())
@example((".npy", _descr_numpy_cannot_read()))
def test_fuzz_a_damaged_file_is_that_layers_error_or_its_figures(tmp_path, case):
    kind, data = case
    suffix = kind.replace("compressed", "")
    folder = tmp_path / os.path.basename(tempfile.mkdtemp(dir=tmp_path))
    for run in ("ref", "test"):
        (folder / run).mkdir(parents=True)
        (folder / run / "fine.npy").write_bytes(npy_bytes(VALUES))
    (folder / "ref" / f"layer{suffix}").write_bytes(ENCODERS[kind](VALUES))
    (folder / "test" / f"layer{suffix}").write_bytes(data)
    rows = compare_runs(str(folder / "ref"), str(folder / "test"))
    by_layer = {row["layer"]: row for row in rows}
    assert "error" not in by_layer.pop("fine")
    for row in by_layer.values():
        if "error" in row:
            assert row["error"] and "\n" not in row["error"] and "Traceback" not in row["error"]
        else:
            assert all(isinstance(row[field], float) for field in ("snr", "snr_var"))
            assert not math.isnan(row["sig_variance"])


def test_bfloat16_checkpoints_are_compared_as_their_float32_widening(tmp_path):
    """bfloat16, which numpy cannot hold: the figures are those of the
    values widened to float32 (the 16 bits as the high half), as layer_snr
    gives them."""
    import calvora
    rng = np.random.default_rng(6)
    widened = {}
    for run, noise in (("ref", 0.0), ("test", 0.02)):
        values = (rng.standard_normal((64, 48)) * 3 + noise).astype(np.float32) if run == "ref" else \
            widened["ref"] + np.float32(noise) * rng.standard_normal((64, 48)).astype(np.float32)
        bits = (values.view(np.uint32) >> 16).astype("<u2")
        widened[run] = (bits.astype(np.uint32) << 16).view(np.float32)
        safetensors_file(tmp_path / f"{run}.safetensors", {"w": ("BF16", bits.shape, bits.tobytes())})
    [row] = compare_runs(str(tmp_path / "ref.safetensors"), str(tmp_path / "test.safetensors"))
    expected = calvora.layer_snr(widened["ref"], widened["test"])
    assert row["layer"] == "w" and tuple(row[f] for f in list(row)[1:11]) == expected
    [member] = sources.archive_members(str(tmp_path / "ref.safetensors"))
    assert np.array_equal(member.read().load(), widened["ref"])
