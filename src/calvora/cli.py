"""calvora-snr: which layers and channels of a model lost the most.

Point it at the outputs that two runs of a model dumped (say the float model
and its quantised simulation) and it prints the signal-to-noise record of
each layer, worst first, built on calvora.snr_lib with one shared cache per
run.

    calvora-snr SIG ERR                     one signal and its error
    calvora-snr --as-output REF OUT         one reference and the compared output
    calvora-snr compare REF_DIR TEST_DIR    every layer dumped in both folders

Vectors are `.npy` files (memory-mapped, so a layer larger than memory is
still measured) or one-column text files.
"""

import argparse
import csv
import io
import json
import math
import os
import sys
import tempfile
import time

import numpy as np

from calvora import snr_lib

RECORD_FIELDS = (
    "snr", "emnr", "smnr", "sig_square_avg", "err_square_avg",
    "sig_variance", "err_variance", "sig_avg", "err_avg", "snr_with_mean",
)

# Differences larger than this many bytes are written to a temporary file
# rather than held in memory.
IN_MEMORY_LIMIT = 256 * 1024 * 1024
CHUNK = 1 << 20


class UserError(Exception):
    """A mistake in the command line or the input files: reported in one line."""


# ---- reading vectors -------------------------------------------------------------

def load_vector(path):
    """A float32 array from a .npy file (memory-mapped) or a one-column text file."""
    if not os.path.exists(path):
        raise UserError(f"{path}: no such file")
    if os.path.isdir(path):
        raise UserError(f"{path}: is a folder, not a file")
    if path.endswith(".npy"):
        return _load_npy(path)
    try:
        return snr_lib.load_txt(path)
    except ValueError:
        raise UserError(f"{path}: not a one-column file of numbers") from None
    except Exception as error:  # pandas' parser errors have no common base in older releases
        raise UserError(f"{path}: cannot be read as a one-column file of numbers ({_first_line(error)})") from None


def _load_npy(path):
    try:
        array = np.load(path, mmap_mode="r", allow_pickle=False)
    except (ValueError, OSError, EOFError) as error:
        raise UserError(f"{path}: not a readable .npy file ({_first_line(error)})") from None
    if array.dtype.kind not in "fiub":
        raise UserError(f"{path}: holds {array.dtype}, not numbers")
    if array.ndim == 0:
        raise UserError(f"{path}: holds a single number, not a vector")
    if array.dtype == np.float32:
        # A plain view of the mapped file: the statistics then read it in
        # place, at native speed, without copying it into memory.
        return np.asarray(array)
    return np.asarray(array, dtype=np.float32)


def _first_line(error):
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def difference(output, reference, temporary):
    """output - reference in float32, in memory or, when large, in a file."""
    if output.shape != reference.shape:
        raise UserError(f"the two vectors differ in shape: {output.shape} and {reference.shape}")
    if output.nbytes <= IN_MEMORY_LIMIT:
        return np.subtract(output, reference, dtype=np.float32)
    handle = tempfile.NamedTemporaryFile(dir=temporary, suffix=".f32", delete=False)
    handle.close()
    error = np.lib.format.open_memmap(handle.name, mode="w+", dtype=np.float32, shape=output.shape)
    flat_out, flat_ref, flat_err = output.reshape(-1), reference.reshape(-1), error.reshape(-1)
    for start in range(0, flat_err.size, CHUNK):
        stop = start + CHUNK
        np.subtract(flat_out[start:stop], flat_ref[start:stop], out=flat_err[start:stop])
    error.flush()
    return np.asarray(error)


# ---- measuring ---------------------------------------------------------------------

def measure(sig, err, cache, key, channels=None, axis=None):
    """The rows of one comparison: one record, or one per channel."""
    if sig.size != err.size:
        raise UserError(f"the signal has {sig.size} values and the error {err.size}")
    if axis is not None:
        return _measure_along_axis(sig, err, cache, key, axis)
    sig, err = sig.reshape(-1), err.reshape(-1)
    if channels is None:
        record = snr_lib.cal_snr_parameters(sig, err, cache, key + ("sig",), key + ("err",))
        return [dict(zip(RECORD_FIELDS, record))]
    if channels <= 0 or sig.size % channels != 0:
        raise UserError(f"{channels} channels do not divide the {sig.size} values")
    rows = snr_lib.cal_snr_parameters_per_channel(sig, err, cache, key + ("sig",), key + ("err",), channels)
    return [dict(channel=row[0], **dict(zip(RECORD_FIELDS, row[1:]))) for row in rows]


def _measure_along_axis(sig, err, cache, key, axis):
    if sig.shape != err.shape:
        raise UserError(f"the signal's shape {sig.shape} differs from the error's {err.shape}")
    if not -sig.ndim <= axis < sig.ndim:
        raise UserError(f"axis {axis} is out of range for an array of {sig.ndim} dimensions")
    # With the channel axis first, entry c selects channel c.
    sig, err = np.moveaxis(sig, axis, 0), np.moveaxis(err, axis, 0)
    index = list(range(sig.shape[0]))
    if not index:
        raise UserError(f"axis {axis} has no channels")
    rows = snr_lib.cal_snr_parameters_per_channel_v2(sig, err, cache, key + ("sig",), key + ("err",), index)
    return [dict(channel=row[0], **dict(zip(RECORD_FIELDS, row[1:]))) for row in rows]


def compare_folders(ref_dir, test_dir, options, cache, temporary):
    for folder in (ref_dir, test_dir):
        if not os.path.isdir(folder):
            raise UserError(f"{folder}: no such folder")
    ref_files, test_files = set(_files(ref_dir)), set(_files(test_dir))
    for folder, only in ((ref_dir, ref_files - test_files), (test_dir, test_files - ref_files)):
        if only:
            print(f"{options.prog}: only in {folder}, not compared: {', '.join(sorted(only))}", file=sys.stderr)
    common = sorted(ref_files & test_files)
    if not common:
        raise UserError(f"{ref_dir} and {test_dir} have no file in common")
    layers = []
    with Progress(len(common)) as progress:
        for name in common:
            reference = load_vector(os.path.join(ref_dir, name))
            output = load_vector(os.path.join(test_dir, name))
            error = difference(output, reference, temporary)
            layer = os.path.splitext(name)[0]
            rows = measure(reference, error, cache, ("layer", name), options.channels, options.axis)
            layers.append([dict(layer=layer, **row) for row in rows])
            progress.step()
    # Worst layer first: by the lowest snr among its rows; a layer of empty
    # vectors (NaN) last.
    layers.sort(key=lambda rows: _worst_first(min((row["snr"] for row in rows), key=_worst_first)))
    return [row for rows in layers for row in rows]


def _files(folder):
    return [name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name))]


def _worst_first(snr):
    return (math.isnan(snr), snr)


class Progress:
    """A progress bar on stderr, shown only on a terminal and once the work
    has lasted long enough to be worth watching."""

    DELAY = 0.5

    def __init__(self, total):
        self.total = total
        self.done = 0
        self.start = time.monotonic()
        self.shown = False
        self.enabled = sys.stderr.isatty()

    def __enter__(self):
        return self

    def step(self):
        self.done += 1
        if self.enabled and time.monotonic() - self.start >= self.DELAY:
            width = 30
            filled = width * self.done // self.total
            sys.stderr.write(f"\r[{'#' * filled}{' ' * (width - filled)}] {self.done}/{self.total} layers")
            sys.stderr.flush()
            self.shown = True

    def __exit__(self, *exc):
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
        return False


# ---- writing rows ----------------------------------------------------------------

def leading_columns(rows):
    return [column for column in ("layer", "channel") if rows and column in rows[0]]


def format_json(rows):
    # json writes floats by repr (exact) and NaN and infinities as NaN and
    # Infinity, which JSON readers of Python and JavaScript accept.
    return json.dumps(rows, indent=2) + "\n"


def format_csv(rows):
    columns = leading_columns(rows) + list(RECORD_FIELDS)
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([repr(row[c]) if isinstance(row[c], float) else row[c] for c in columns])
    return buffer.getvalue()


def _cell(value):
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def format_table(rows):
    leading = leading_columns(rows)
    if len(rows) == 1 and not leading:
        width = max(len(field) for field in RECORD_FIELDS)
        return "".join(f"{field:<{width}}  {rows[0][field]!r}\n" for field in RECORD_FIELDS)
    columns = leading + list(RECORD_FIELDS)
    cells = [[_cell(row[c]) for c in columns] for row in rows]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]
    aligned = lambda line: "  ".join(
        (text.ljust(w) if i < len(leading) else text.rjust(w)) for i, (text, w) in enumerate(zip(line, widths))
    ).rstrip()
    return "\n".join([aligned(columns)] + [aligned(line) for line in cells]) + "\n"


FORMATS = {"table": format_table, "csv": format_csv, "json": format_json}


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise UserError("--plot needs matplotlib, which is not installed: pip install 'calvora[plot]' "
                        "(or pip install '.[plot]' in a clone)") from None
    labels = [_label(row) for row in rows]
    values = [row["snr"] for row in rows]
    finite = [v for v in values if not math.isnan(v)]
    worst = min(finite) if finite else None
    colours = ["#d62728" if v == worst else "#1f77b4" for v in values]
    figure, axes = plt.subplots(figsize=(max(6.0, 0.35 * len(rows) + 2.0), 4.5))
    axes.bar(range(len(rows)), [v if math.isfinite(v) else 0.0 for v in values], color=colours)
    axes.set_xticks(range(len(rows)))
    axes.set_xticklabels(labels, rotation=60, ha="right", fontsize=8)
    axes.set_ylabel("snr (dB)")
    axes.set_title("SNR per " + ("channel" if "channel" in rows[0] else "layer") + " (worst in red)")
    figure.tight_layout()
    try:
        figure.savefig(path)
    except OSError as error:
        raise UserError(f"{path}: cannot write the plot ({_first_line(error)})") from None
    finally:
        plt.close(figure)


def _label(row):
    parts = [str(row[c]) for c in ("layer", "channel") if c in row]
    return "/".join(parts) if parts else "snr"


# ---- the command line --------------------------------------------------------------

class Parser(argparse.ArgumentParser):
    """argparse, with usage errors reported in one line."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _add_common_options(parser):
    parser.add_argument("--channels", type=int, metavar="N",
                        help="one row per channel: the values cut into N equal consecutive blocks")
    parser.add_argument("--axis", type=int, metavar="A",
                        help="one row per channel, the channels along axis A of .npy arrays")
    parser.add_argument("--format", choices=sorted(FORMATS), default="table",
                        help="output format (default: table)")
    parser.add_argument("--plot", metavar="FILE.png", help="also draw the snr of every row as a bar chart")


def pair_parser(prog):
    parser = Parser(
        prog=prog,
        usage=f"{prog} [options] SIG ERR\n       {prog} compare [options] REF_DIR TEST_DIR",
        description="Signal-to-noise figures of a signal and its error (see also: compare).",
        epilog="Vectors are .npy files (memory-mapped) or one-column text files. "
               f"Run '{prog} compare --help' for comparing folders of layer dumps.",
    )
    parser.add_argument("sig", metavar="SIG", help="the signal (the reference)")
    parser.add_argument("err", metavar="ERR", help="its error, or with --as-output the compared output")
    parser.add_argument("--as-output", action="store_true",
                        help="ERR is the compared output; the error is ERR - SIG, in float32")
    _add_common_options(parser)
    return parser


def compare_parser(prog):
    parser = Parser(
        prog=f"{prog} compare",
        description="Compare the layers dumped by two runs: every file present in both folders under the "
                    "same name is a layer, its error the test output less the reference, in float32. "
                    "One row per layer, worst snr first.",
    )
    parser.add_argument("ref_dir", metavar="REF_DIR", help="the reference run's dumps")
    parser.add_argument("test_dir", metavar="TEST_DIR", help="the compared run's dumps")
    _add_common_options(parser)
    return parser


def parse(argv, prog):
    if argv and argv[0] == "compare":
        options = compare_parser(prog).parse_args(argv[1:])
        options.command = "compare"
    else:
        options = pair_parser(prog).parse_args(argv)
        options.command = "pair"
    if options.channels is not None and options.axis is not None:
        pair_parser(prog).error("--channels and --axis cannot be used together")
    options.prog = prog
    return options


def run(options):
    cache = {}
    with tempfile.TemporaryDirectory(prefix="calvora-") as temporary:
        if options.command == "compare":
            rows = compare_folders(options.ref_dir, options.test_dir, options, cache, temporary)
        else:
            sig = load_vector(options.sig)
            err = load_vector(options.err)
            if options.as_output:
                err = difference(err, sig, temporary)
            rows = measure(sig, err, cache, ("pair",), options.channels, options.axis)
        sys.stdout.write(FORMATS[options.format](rows))
        if options.plot:
            plot(rows, options.plot)


def main(argv=None, prog="calvora-snr"):
    options = parse(sys.argv[1:] if argv is None else list(argv), prog)
    try:
        run(options)
    except UserError as error:
        print(f"{prog}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
