"""calvora-snr: which layers and channels of a model lost the most.

Point it at the outputs that two runs of a model dumped (say the float model
and its quantised simulation) and it prints the signal-to-noise record of
each layer, worst first, computed by the comparison engine on every core.

    calvora-snr SIG ERR                     one signal and its error
    calvora-snr --as-output REF OUT         one reference and the compared output
    calvora-snr compare REF TEST            every layer of two runs (folders or archives)

Exit status: 0, or 1 when something could not be compared (a usage error is
2), or 3 when --fail-below finds a row below its threshold.
"""

import os

# The command line never multiplies matrices with numpy, so OpenBLAS's pool
# of a thread per core, started as numpy loads, would only cost start-up
# time (a third of it for a small run). Set before numpy is imported; a
# setting of the user's own stands.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import gc  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402

from calvora import compare, report  # noqa: E402
from calvora.capture import ModelError  # noqa: E402
from calvora.samples import SampleError  # noqa: E402
from calvora.sources import RAW_DTYPES, is_archive  # noqa: E402

SUBCOMMANDS = ("compare", "onnx", "pair")


class Parser(argparse.ArgumentParser):
    """argparse, with usage errors reported in one line."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _add_report_options(parser):
    parser.add_argument("--format", choices=sorted(report.FORMATS), default="table",
                        help="output format (default: table)")
    parser.add_argument("--plot", metavar="FILE.png", help="also draw the snr of every row as a bar chart")
    parser.add_argument("--html", metavar="FILE.html",
                        help="also write the report as one self-contained HTML file, to browse and share")
    parser.add_argument("--jobs", type=_positive, metavar="N",
                        help="threads to compare with, several layers at once (default: all cores)")
    parser.add_argument("--fail-below", type=float, metavar="DB",
                        help="exit with status 3 when any row's snr is below DB or is NaN")
    parser.add_argument("--top", type=_positive, metavar="K", help="print only the K worst rows")


def _add_common_options(parser):
    per_channel = parser.add_mutually_exclusive_group()
    per_channel.add_argument("--channels", type=int, metavar="N",
                             help="one row per channel: the values cut into N equal consecutive blocks")
    per_channel.add_argument("--axis", type=int, metavar="A",
                             help="one row per channel, the channels along axis A of the arrays")
    _add_report_options(parser)
    parser.add_argument("--raw-dtype", choices=RAW_DTYPES, default="float32",
                        help="the values of .bin and .raw files, little-endian (default: float32)")


def _dimension(text):
    name, _, size = text.partition("=")
    try:
        value = int(size)
    except ValueError:
        value = -1
    if not name or value < 0:
        raise argparse.ArgumentTypeError(f"expected NAME=SIZE, not {text!r}")
    return name, value


def _add_onnx_parser(commands, prog):
    models = commands.add_parser(
        "onnx", prog=f"{prog} onnx",
        usage=f"{prog} onnx [options] FLOAT_MODEL QUANT_MODEL (--inputs SAMPLE.npz ... | --random N)\n"
              f"       {prog} onnx [options] QDQ_MODEL (--inputs SAMPLE.npz ... | --random N)\n"
              f"       {prog} onnx --weights [options] FLOAT_MODEL QUANT_MODEL",
        description="Compare an ONNX model with its quantised form, layer by layer: both run in ONNX Runtime "
                    "(CPU) on the same samples, their intermediate tensors exposed. One row per tensor that "
                    "both models have, in graph order: the float values against the quantised ones. With one "
                    "QDQ model: the noise of each quantise/dequantise pair alone.")
    models.add_argument("models", metavar="MODEL", nargs="+", help="the float model and its quantised form, or "
                        "one QDQ model")
    samples = models.add_mutually_exclusive_group()
    samples.add_argument("--inputs", action="append", metavar="SAMPLE.npz", default=[],
                         help="a sample: one array per model input, under its name; or a folder of them "
                              "(repeatable)")
    samples.add_argument("--random", type=_positive, metavar="N",
                         help="N samples of standard-normal values of the declared input shapes")
    models.add_argument("--seed", type=int, default=0, metavar="S", help="the seed of --random (default: 0)")
    models.add_argument("--dim", type=_dimension, action="append", default=[], metavar="NAME=SIZE",
                        help="the size of a dynamic input dimension, for --random (repeatable)")
    models.add_argument("--no-optimize", action="store_true",
                        help="run both models without graph optimisations and expose every tensor (the float "
                             "simulation); by default they run as a plain session does, and only the tensors "
                             "that survive its optimisations are compared")
    models.add_argument("--sort", choices=("graph", "snr"), default="graph",
                        help="graph order (default), or worst snr_var first")
    models.add_argument("--axis", type=int, metavar="A",
                        help="one row per channel along axis A, for every tensor of at least A+1 dimensions")
    models.add_argument("--weights", action="store_true",
                        help="compare the float model's weights with their stored quantised values instead")
    models.add_argument("--stream", action="store_true",
                        help="keep only running sums: run the samples twice, memory bounded by one sample")
    models.add_argument("--per-sample", action="store_true", help="also one row per tensor and sample")
    models.add_argument("--map", metavar="FILE.json",
                        help="pairs of tensor names, {float name: quantised name}, added to those matched by name")
    models.add_argument("--sensitivity", nargs="?", const="ranking", choices=("ranking", "cumulative"),
                        help="one run of the quantised model per quantisation point, that point bypassed: the "
                             "output SNR it gains; 'cumulative' then bypasses them one by one in ranking order")
    models.add_argument("--target", type=float, metavar="DB",
                        help="with --sensitivity cumulative: stop at the first step whose output SNR reaches DB "
                             "and name the points to keep in float")
    models.add_argument("--exclusions", metavar="FILE.json",
                        help="with --target: write the nodes to keep in float as quantize_static's nodes_to_exclude")
    _add_report_options(models)
    return models

def build_parser(prog):
    parser = Parser(
        prog=prog,
        usage=f"{prog} [options] SIG ERR\n       {prog} --as-output [options] REF OUT\n"
              f"       {prog} compare [options] REF TEST\n       {prog} onnx [options] FLOAT_MODEL QUANT_MODEL ...",
        description="Signal-to-noise figures of computed signals against their references, per layer and "
                    "per channel.",
        epilog=f"Run '{prog} compare --help' for comparing the layers of two runs, '{prog} onnx --help' for "
               "comparing ONNX models.",
    )
    commands = parser.add_subparsers(dest="command", metavar="{compare,onnx}", parser_class=Parser)
    parser.commands = commands.choices

    pair = commands.add_parser(
        "pair", prog=prog, usage=f"{prog} [options] SIG ERR\n       {prog} --as-output [options] REF OUT",
        description="Signal-to-noise figures of a signal and its error, or with --as-output of a reference "
                    "and the compared output.",
        epilog="Vectors are .npy, .npz, .pb, .safetensors, .bin or .raw files, or one-column text files.")
    pair.add_argument("sig", metavar="SIG", help="the signal (the reference)")
    pair.add_argument("err", metavar="ERR", help="its error, or with --as-output the compared output")
    pair.add_argument("--as-output", action="store_true",
                      help="ERR is the compared output; the error is ERR - SIG, in float32")
    _add_common_options(pair)

    runs = commands.add_parser(
        "compare", prog=f"{prog} compare",
        description="Compare the layers dumped by two runs: two folders (walked recursively; a layer is a "
                    "file's path without extension, or FILE/KEY for an array of an archive) or two "
                    "archives (.npz, .safetensors; a layer is an array). The error of a layer is the test "
                    "output less the reference, in float32. One row per layer, worst snr_var first.")
    runs.add_argument("ref", metavar="REF", help="the reference run: a folder or an archive")
    runs.add_argument("test", metavar="TEST", help="the compared run, of the same kind")
    runs.add_argument("--match", action="append", metavar="GLOB", default=[],
                      help="compare only the layers whose names match (repeatable)")
    _add_common_options(runs)
    _add_onnx_parser(commands, prog)
    return parser


def parse(argv, prog):
    argv = list(argv)
    command = [prog] + argv
    if not argv or argv[0] not in SUBCOMMANDS + ("-h", "--help"):
        argv.insert(0, "pair")  # the form without a subcommand: SIG ERR
    parser = build_parser(prog)
    arguments, unknown = parser.parse_known_args(argv)
    if unknown:
        # Named by the subcommand's own program and usage.
        parser.commands[arguments.command].error(f"unrecognized arguments: {' '.join(unknown)}")
    arguments.command_line = command
    return arguments


class Progress(report.ProgressBar):
    """The progress of a comparison, counting bytes and layers."""

    def __init__(self):
        super().__init__(unit="B", unit_scale=True, unit_divisor=1024, delay=0.5, desc="comparing")

    def __call__(self, layers_done, bytes_read, layers, total_bytes):
        if not self.enabled:
            return
        bar = self._bar(total_bytes)
        bar.set_postfix_str(f"{layers_done}/{layers} layers", refresh=False)
        bar.update(max(0, min(bytes_read, bar.total) - bar.n))


def _options(arguments):
    return compare.Options(channels=arguments.channels, axis=arguments.axis,
                           match=getattr(arguments, "match", ()), raw_dtype=arguments.raw_dtype,
                           threads=arguments.jobs)


def run(arguments, prog):
    """Prints the report; returns the exit status."""
    def note(message):
        print(f"{prog}: {message}", file=sys.stderr)

    if arguments.command == "onnx" and (arguments.sensitivity or arguments.target is not None or
                                        arguments.exclusions):
        from calvora import sensitivity_report
        return sensitivity_report.run(arguments, note)
    if arguments.command == "onnx":
        from calvora import onnx
        facts = {}
        rows = onnx.command_rows(
            arguments.models, inputs=arguments.inputs, random=arguments.random, seed=arguments.seed,
            dims=dict(arguments.dim), optimize=not arguments.no_optimize, sort=arguments.sort, axis=arguments.axis,
            weights=arguments.weights, stream=arguments.stream, per_sample=arguments.per_sample,
            mapping_file=arguments.map, threads=arguments.jobs, note=note, facts=facts)
        return _report(rows, arguments, graph_order=arguments.sort == "graph" and not arguments.weights, note=note,
                       compared=arguments.models, samples=facts.get("samples"))
    options = _options(arguments)
    if arguments.command == "compare":
        progress = Progress()
        try:
            rows = compare.compare_runs(arguments.ref, arguments.test, options, note, progress)
        finally:
            progress.close()
        compared = [arguments.ref, arguments.test]
    elif is_archive(arguments.sig) and is_archive(arguments.err):
        # Two archives: a signal (or reference) and an error (or output) per key.
        rows = compare.compare_runs(arguments.sig, arguments.err, options, note,
                                    error_given=not arguments.as_output)
        compared = [arguments.sig, arguments.err]
    else:
        rows = compare.compare_pair(arguments.sig, arguments.err, options, error_given=not arguments.as_output,
                                    note=note)
        compared = [arguments.sig, arguments.err]
    return _report(rows, arguments, note=note, compared=compared)


def _report(rows, arguments, graph_order=False, note=None, compared=(), samples=None):
    """Prints the rows (and draws them); returns the exit status."""
    for row in rows:
        if "error" in row and note is not None:
            note(f"{report.row_name(row)}: {row['error']}")
    shown = compare.worst_rows(rows, arguments.top) if arguments.top else rows
    sys.stdout.write(report.FORMATS[arguments.format](shown))
    sys.stdout.flush()
    if arguments.plot:
        report.plot(shown, arguments.plot, graph_order=graph_order and not arguments.top)
    if arguments.html:
        # A pair's rows have no name of their own: the page names them after the file compared.
        named = [row if "layer" in row or "tensor" in row else dict(row, layer=compared[-1]) for row in rows]
        report.write_html(named, arguments.html, compared=compared, command=arguments.command_line,
                          samples=samples, fail_below=arguments.fail_below)
    if report.has_errors(rows):
        return 1
    if arguments.fail_below is not None and any(_below(row, arguments.fail_below) for row in rows):
        return 3
    return 0


def _below(row, threshold):
    snr = row["snr"]
    return math.isnan(snr) or snr < threshold


def main(argv=None, prog="calvora-snr"):
    if argv is None:
        # Run as the program: what the imports made lives until exit, so
        # the collector need not walk it again at every full collection (a
        # folder of thousands of dumps would pay tens of milliseconds).
        gc.freeze()
    arguments = parse(sys.argv[1:] if argv is None else argv, prog)
    try:
        return run(arguments, prog)
    except (compare.CompareError, report.ReportError, ModelError, SampleError) as error:
        print(f"{prog}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 1


if __name__ == "__main__":
    sys.exit(main())
