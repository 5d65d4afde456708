"""The inputs that models are run on: samples read from .npz files (one
array per model input, under the input's name) or made up from the
declared input shapes, and checked against what a model declares."""

import os

import numpy as np

from calvora.common import first_line


class SampleError(Exception):
    """A sample that a model cannot run on; the message says why, in one line."""


# ONNX Runtime's names of tensor element types.
_ORT_TYPES = {
    "tensor(float)": np.float32, "tensor(double)": np.float64, "tensor(float16)": np.float16,
    "tensor(int8)": np.int8, "tensor(uint8)": np.uint8, "tensor(int16)": np.int16, "tensor(uint16)": np.uint16,
    "tensor(int32)": np.int32, "tensor(uint32)": np.uint32, "tensor(int64)": np.int64, "tensor(uint64)": np.uint64,
    "tensor(bool)": np.bool_,
}


class InputSpec:
    """A model input: its name, element type and shape (ints, or the names
    of dynamic dimensions, or None where even that is missing)."""

    def __init__(self, name, dtype, shape):
        self.name, self.dtype, self.shape = name, dtype, tuple(shape)

    @classmethod
    def of_session(cls, session):
        return [cls(node.name, _ORT_TYPES.get(node.type), node.shape) for node in session.get_inputs()]

    def describe(self):
        dims = ", ".join("?" if d is None else str(d) for d in self.shape)
        return f"{np.dtype(self.dtype).name if self.dtype else 'unknown'} ({dims})"


class SampleFiles:
    """Samples in .npz files, each read when it is used: a sequence whose
    item `index` is that file's sample (SampleError when it cannot be
    read), so that memory holds only the samples being run."""

    def __init__(self, files):
        self.files = list(files)

    def __len__(self):
        return len(self.files)

    def __getitem__(self, index):
        return _read_npz(self.files[index])


def read_sample_files(paths):
    """Samples from .npz files, or folders of them (one sample per file, in
    name order), as SampleFiles: each read when it is used."""
    files = []
    for path in paths:
        if os.path.isdir(path):
            found = sorted(name for name in os.listdir(path) if name.endswith(".npz"))
            if not found:
                raise SampleError(f"{path}: holds no .npz sample")
            files.extend(os.path.join(path, name) for name in found)
        else:
            files.append(path)
    return SampleFiles(files)


def _read_npz(path):
    try:
        with np.load(path, allow_pickle=False) as archive:
            return {key: archive[key] for key in archive.files}
    except FileNotFoundError:
        raise SampleError(f"{path}: no such file") from None
    except Exception as error:  # zipfile's, zlib's and numpy's errors share no base class
        raise SampleError(f"{path}: not a readable .npz sample ({first_line(error)})") from None


def random_samples(inputs, count, seed=0, dims=None):
    """`count` samples of standard-normal values (cast to each input's
    type) of the declared shapes; `dims` sizes the dynamic dimensions."""
    dims = dict(dims or {})
    rng = np.random.default_rng(seed)
    shapes = {}
    for spec in inputs:
        shape = []
        for d in spec.shape:
            if isinstance(d, int) and d >= 0:
                shape.append(d)
            elif isinstance(d, str) and d in dims:
                shape.append(dims[d])
            else:
                name = d if isinstance(d, str) else "an unnamed dimension"
                raise SampleError(f"input {spec.name}: {name} is dynamic; give its size with --dim {name}=SIZE"
                                  if isinstance(d, str) else
                                  f"input {spec.name}: has {name}; its shape cannot be made up")
        shapes[spec.name] = tuple(shape)
    return [{spec.name: rng.standard_normal(shapes[spec.name]).astype(spec.dtype or np.float32) for spec in inputs}
            for _ in range(count)]


def check_sample(sample, inputs, index):
    """The feed of one sample, or SampleError naming the input, what is
    expected and what is given."""
    feed = {}
    for spec in inputs:
        if spec.name not in sample:
            raise SampleError(f"sample {index}: lacks input {spec.name}, {spec.describe()}")
        value = np.asarray(sample[spec.name])
        if spec.dtype is not None and value.dtype != np.dtype(spec.dtype):
            raise SampleError(f"sample {index}: input {spec.name} is {value.dtype} {value.shape}, "
                              f"expected {spec.describe()}")
        if len(value.shape) != len(spec.shape) or any(isinstance(d, int) and d >= 0 and d != v
                                                     for d, v in zip(spec.shape, value.shape)):
            raise SampleError(f"sample {index}: input {spec.name} has shape {value.shape}, expected "
                              f"{spec.describe()}")
        feed[spec.name] = value
    return feed


def as_samples(samples):
    """A sequence of samples from one sample (a dict) or any iterable of
    them (SampleFiles stay as they are: read when used)."""
    if isinstance(samples, dict):
        return [samples]
    if not isinstance(samples, SampleFiles):
        samples = list(samples)
    if not samples:
        raise SampleError("no sample to run the models on")
    return samples


def chosen_samples(declared_inputs, inputs=(), random=None, seed=0, dims=None):
    """The samples a command line asks for: `random` made up from the input
    shapes that `declared_inputs()` gives (InputSpecs), else those read
    from the `inputs` files."""
    if random is not None:
        return random_samples(declared_inputs(), random, seed, dims)
    if inputs:
        return read_sample_files(inputs)
    raise SampleError("no samples: give --inputs SAMPLE.npz (or a folder of them), or --random N")
