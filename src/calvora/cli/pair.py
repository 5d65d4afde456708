"""`calvora-snr SIG ERR` and `calvora-snr --as-output REF OUT`: one signal
and its error, or one reference and the compared output (two archives:
key by key)."""

from calvora.cli import args
from calvora.cli.output import show_rows
from calvora.dumps import CompareError, Options, compare_pair, compare_runs, is_archive
from calvora.report import ReportError

ERRORS = (CompareError, ReportError)

COMMAND = args.Command(
    "pair", "a pair of dumps",
    positionals=[("sig", dict(metavar="SIG", help="the signal (the reference)")),
                 ("err", dict(metavar="ERR", help="its error, or with --as-output the compared output"))],
    flags=[args.Option("--as-output", action="store_true", default=False,
                       help="ERR is the compared output; the error is ERR - SIG, in float32")],
    groups=[args.PER_CHANNEL, args.RAW_DTYPE, args.REPORT, args.GATE, args.THREADS],
    usage="{prog} [options] SIG ERR\n       {prog} --as-output [options] REF OUT",
    description="Signal-to-noise figures of a signal and its error, or with --as-output of a reference and the "
                "compared output.",
    epilog="Vectors are .npy, .npz, .pb, .safetensors, .bin or .raw files, or one-column text files; two "
           "archives are compared key by key.")

_RAW_FORMATS = (".bin", ".raw")


def check(arguments):
    if not any(str(path).lower().endswith(_RAW_FORMATS) for path in (arguments.sig, arguments.err)):
        args.refuse(arguments, ["raw_dtype"], "is for .bin and .raw files, and neither SIG nor ERR is one")


def run(arguments, note):
    options = Options(channels=arguments.channels, axis=arguments.axis, raw_dtype=arguments.raw_dtype,
                      threads=arguments.jobs)
    error_given = not arguments.as_output
    if is_archive(arguments.sig) and is_archive(arguments.err):
        # Two archives: a signal (or reference) and an error (or output) per key.
        rows = compare_runs(arguments.sig, arguments.err, options, note, error_given=error_given)
    else:
        rows = compare_pair(arguments.sig, arguments.err, options, error_given=error_given, note=note)
    return show_rows(rows, arguments, note, compared=[arguments.sig, arguments.err])
