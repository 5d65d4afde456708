"""calvora-snr: which layers and channels of a model lost the most.

Point it at the outputs that two runs of a model dumped (say the float model
and its quantised simulation) and it prints the signal-to-noise record of
each layer, worst first, computed by the comparison engine on every core.

    calvora-snr SIG ERR                     one signal and its error
    calvora-snr --as-output REF OUT         one reference and the compared output
    calvora-snr compare REF_DIR TEST_DIR    every layer dumped in both folders

Vectors are `.npy` files (read in place, a chunk at a time, so a layer
larger than memory is still measured) or one-column text files.
"""

import argparse
import sys
import time

from calvora import compare, report
from calvora.sources import UnreadableLayer


class Progress:
    """A progress bar on stderr, shown only on a terminal and once the work
    has lasted long enough to be worth watching."""

    DELAY = 0.5

    def __init__(self):
        self.start = time.monotonic()
        self.shown = False
        self.enabled = sys.stderr.isatty()

    def __enter__(self):
        return self

    def __call__(self, done, _read, total, _bytes):
        if self.enabled and total and time.monotonic() - self.start >= self.DELAY:
            width = 30
            filled = width * done // total
            sys.stderr.write(f"\r[{'#' * filled}{' ' * (width - filled)}] {done}/{total} layers")
            sys.stderr.flush()
            self.shown = True

    def __exit__(self, *exc):
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
        return False


class Parser(argparse.ArgumentParser):
    """argparse, with usage errors reported in one line."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _add_common_options(parser):
    parser.add_argument("--channels", type=int, metavar="N",
                        help="one row per channel: the values cut into N equal consecutive blocks")
    parser.add_argument("--axis", type=int, metavar="A",
                        help="one row per channel, the channels along axis A of .npy arrays")
    parser.add_argument("--format", choices=sorted(report.FORMATS), default="table",
                        help="output format (default: table)")
    parser.add_argument("--plot", metavar="FILE.png", help="also draw the snr of every row as a bar chart")
    parser.add_argument("--jobs", type=_positive, metavar="N",
                        help="threads to compare with, several layers at once (default: all cores)")


def pair_parser(prog):
    parser = Parser(
        prog=prog,
        usage=f"{prog} [options] SIG ERR\n       {prog} compare [options] REF_DIR TEST_DIR",
        description="Signal-to-noise figures of a signal and its error (see also: compare).",
        epilog="Vectors are .npy files (read in place) or one-column text files. "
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
    if options.command == "compare":
        def note(message):
            print(f"{options.prog}: {message}", file=sys.stderr)
        with Progress() as progress:
            rows = compare.compare_folders(options.ref_dir, options.test_dir, options.channels, options.axis,
                                           options.jobs, note, progress)
    else:
        rows = compare.compare_pair(options.sig, options.err, options.as_output, options.channels, options.axis,
                                    options.jobs)
    sys.stdout.write(report.FORMATS[options.format](rows))
    if options.plot:
        report.plot(rows, options.plot)


def main(argv=None, prog="calvora-snr"):
    options = parse(sys.argv[1:] if argv is None else list(argv), prog)
    try:
        run(options)
    except (compare.CompareError, report.ReportError, UnreadableLayer) as error:
        print(f"{prog}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
