"""`calvora-snr compare REF TEST`: every layer that two runs (folders or
archives) both hold."""

from calvora import report
from calvora.cli import args
from calvora.cli.output import show_rows
from calvora.dumps import CompareError, Options, compare_runs
from calvora.report import ReportError

ERRORS = (CompareError, ReportError)

COMMAND = args.Command(
    "compare", "comparing the layers of two runs",
    positionals=[("ref", dict(metavar="REF", help="the reference run: a folder or an archive")),
                 ("test", dict(metavar="TEST", help="the compared run, of the same kind"))],
    groups=[args.MATCH, args.PER_CHANNEL, args.RAW_DTYPE, args.REPORT, args.GATE, args.THREADS],
    usage="{prog} [options] REF TEST",
    description="Compare the layers dumped by two runs: two folders (walked recursively; a layer is a file's "
                "path without extension, or FILE/KEY for an array of an archive) or two archives (.npz, "
                ".safetensors; a layer is an array). The error of a layer is the test output less the "
                "reference, in float32. One row per layer, worst snr_var first.")


class Progress(report.ProgressBar):
    """The progress of a comparison, counting bytes and layers."""

    def __init__(self):
        super().__init__(unit="B", unit_scale=True, unit_divisor=1024, delay=0.5, desc="comparing")

    def __call__(self, layers_done, bytes_read, layers, total_bytes):
        if not self.enabled:
            return
        bar = self.bar(total_bytes)
        bar.set_postfix_str(f"{layers_done}/{layers} layers", refresh=False)
        bar.update(max(0, min(bytes_read, bar.total) - bar.n))


def check(arguments):
    pass


def run(arguments, note):
    options = Options(channels=arguments.channels, axis=arguments.axis, match=arguments.match,
                      raw_dtype=arguments.raw_dtype, threads=arguments.jobs)
    progress = Progress()
    try:
        rows = compare_runs(arguments.ref, arguments.test, options, note, progress)
    finally:
        progress.close()
    return show_rows(rows, arguments, note, compared=[arguments.ref, arguments.test])
