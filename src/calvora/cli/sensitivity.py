"""`calvora-snr sensitivity FLOAT QUANT` (also spelt `calvora-snr onnx FLOAT
QUANT --sensitivity`): the output SNR that bypassing each quantisation
point gains, printed as a table, CSV or JSON, drawn as bars of gain per
point, and the points to keep in float written for quantize_static."""

import json
import sys

from calvora import report
from calvora.cli import args
from calvora.cli.onnx import check_samples, samples_of
from calvora.cli.output import BELOW_THRESHOLD, OK
from calvora.onnx import Model, ModelError, SampleError
from calvora.onnx.analysis import analyse

ERRORS = (ModelError, SampleError, report.ReportError)

COMMAND = args.Command(
    "sensitivity", "a sensitivity analysis",
    positionals=[("float_model", dict(metavar="FLOAT_MODEL", help="the float model")),
                 ("quant_model", dict(metavar="QUANT_MODEL", help="its quantised form (QDQ)"))],
    groups=[args.SAMPLES, args.SENSITIVITY, args.REPORT, args.SENSITIVITY_GATE, args.WORKERS],
    usage="{prog} [options] FLOAT_MODEL QUANT_MODEL (--inputs SAMPLE.npz ... | --random N)\n"
          "       {prog} --cumulative [--target DB [--exclusions FILE.json]] [options] FLOAT_MODEL QUANT_MODEL ...",
    description="Which layers to keep in higher precision: the quantised model runs once per quantisation point, "
                "with only that point bypassed, and the points are ranked by the output SNR that this gains over "
                "the fully quantised model (the baseline).")


def check(arguments):
    check_samples(arguments)
    args.require(arguments, "target", "cumulative", "the target is reached step by step, in the cumulative analysis")
    args.require(arguments, "exclusions", "target", "the points to keep are those the target asks for")


class Progress(report.ProgressBar):
    def __init__(self):
        super().__init__(unit="run", desc="sensitivity")

    def __call__(self, done, total):
        if self.enabled:
            bar = self.bar(total)
            bar.update(done - bar.n)


def _write_exclusions(result, path, note):
    exclusions = result.exclusions
    if exclusions.unread:
        note(f"no node of the float model reads the tensor of {_listed(exclusions.unread)}, so nodes_to_exclude "
             "cannot keep it in float: they are not in the exclusions")
    if exclusions.unnamed:
        note(f"nodes of the float model that read the tensor of {_listed(exclusions.unnamed)} have no name, so "
             "nodes_to_exclude cannot name them: they are not in the exclusions")
    try:
        with open(path, "w") as handle:
            json.dump(exclusions.names, handle, indent=2)
            handle.write("\n")
    except OSError as error:
        raise ModelError(f"{path}: cannot be written ({error.strerror or error})") from None


def _listed(points):
    return ("point " if len(points) == 1 else "points ") + ", ".join(points)


def _shown_rows(result, arguments):
    """The rows in the order of --sort, the first --top of them; the points
    that could not be measured always."""
    return report.ranked_points(result.rows, arguments.sort, arguments.top)


def run(arguments, note):
    float_model, quant_model = Model(arguments.float_model), Model(arguments.quant_model)
    samples = samples_of(arguments, float_model)
    progress = Progress()
    try:
        result = analyse(float_model, quant_model, samples, cumulative=arguments.cumulative, target=arguments.target,
                         threads=arguments.jobs, progress=progress, note=note)
    finally:
        progress.close()
    rows, keep = _shown_rows(result, arguments), result.kept_names()
    text = report.SENSITIVITY_FORMATS[arguments.format](result.baseline, rows, result.steps, keep)
    sys.stdout.write(text)
    sys.stdout.flush()
    if arguments.plot:
        report.plot_sensitivity(result.baseline, rows, arguments.plot)
    compared = [arguments.float_model, arguments.quant_model]
    if arguments.html:
        report.write_html(rows, arguments.html, compared=compared, command=arguments.command_line,
                          samples=len(samples), baseline=result.baseline, cumulative=result.steps,
                          kind="sensitivity")
    if arguments.target is not None and keep is None:
        reached = result.steps[-1]["output_snr"] if result.steps else float("nan")
        message = f"no step reaches {arguments.target:g} dB: bypassing every point gives {reached:.6g} dB"
        if arguments.exclusions:
            raise ModelError(f"{message}, so there is nothing to write to --exclusions")
        note(message)
    if arguments.exclusions:
        _write_exclusions(result, arguments.exclusions, note)
    if arguments.fail_below is not None and report.below(result.baseline["snr_var"], arguments.fail_below):
        note(f"the fully quantised model's output snr_var, {result.baseline['snr_var']:.6g} dB, is below "
             f"{arguments.fail_below:g} dB")
        return BELOW_THRESHOLD
    return OK
