"""`calvora-snr onnx --sensitivity`: the sensitivity analysis of a model
pair, printed as a table, CSV or JSON, drawn as bars of gain per point,
and the points to keep in float written for quantize_static."""

import json
import math
import sys

from calvora import report, sensitivity
from calvora.capture import Model, ModelError
from calvora.sensitivity import FIELDS

STEP_FIELDS = ("step", "tensor", "kind", "output_snr", "output_snr_with_mean")


def _samples(arguments, model):
    from calvora.samples import chosen_samples
    return chosen_samples(model, arguments.inputs, arguments.random, arguments.seed, dict(arguments.dim))


def _table(result):
    baseline = result.baseline
    lines = [f"baseline (fully quantised): output_snr {baseline['snr']:.6g} dB, "
             f"output_snr_with_mean {baseline['snr_with_mean']:.6g} dB"]
    lines.append(_aligned(FIELDS, result.rows, left=("tensor", "kind", "op")))
    if result.steps is not None:
        lines.append("")
        lines.append("bypassed one by one, in ranking order:")
        lines.append(_aligned(STEP_FIELDS, result.steps, left=("tensor", "kind")))
    if result.keep is not None:
        lines.append(f"keep in float to reach the target: {', '.join(point.tensor for point in result.keep)}")
    return "\n".join(lines) + "\n"


def _aligned(columns, rows, left):
    cells = [[report.cell(row.get(column)) for column in columns] for row in rows]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]

    def line(texts):
        return "  ".join(t.ljust(w) if c in left else t.rjust(w) for t, w, c in zip(texts, widths, columns)).rstrip()

    return "\n".join([line(columns)] + [line(texts) for texts in cells])


def _json(result):
    document = {"baseline": result.baseline, "rows": result.rows}
    if result.steps is not None:
        document["cumulative"] = result.steps
    if result.keep is not None:
        document["keep"] = [point.tensor for point in result.keep]
    return json.dumps(document, indent=2) + "\n"


def _csv(result):
    import csv
    import io
    columns = ("step",) + FIELDS
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(columns)
    baseline = {"kind": "baseline", "output_snr": result.baseline["snr"],
                "output_snr_with_mean": result.baseline["snr_with_mean"]}
    # The writer gives None as an empty cell and a float as its repr.
    writer.writerows([row.get(c) for c in columns] for row in [baseline] + result.rows + (result.steps or []))
    return buffer.getvalue()


def plot(result, path):
    """Horizontal bars of gain per point, largest on top (needs matplotlib)."""
    plt = report.pyplot()
    rows = result.rows[:60]
    figure, axes = plt.subplots(figsize=(8.0, max(3.0, 0.25 * len(rows) + 1.5)))
    try:
        gains = [row["gain"] if math.isfinite(row["gain"]) else 0.0 for row in rows]
        positions = range(len(rows))[::-1]  # largest on top
        axes.barh(list(positions), gains, color=["#2ca02c" if g > 0 else "#7f7f7f" for g in gains])
        axes.set_yticks(list(positions))
        axes.set_yticklabels([f"{row['tensor']} ({row['kind']})" for row in rows], fontsize=7)
        axes.set_xlabel("output SNR gained by bypassing the point (dB)")
        axes.set_title(f"Sensitivity per quantisation point (baseline {result.baseline['snr']:.1f} dB)")
        figure.tight_layout()
        figure.savefig(path)
    except OSError as error:
        raise report.ReportError(f"{path}: cannot write the plot ({error.strerror or error})") from None
    finally:
        plt.close(figure)


def _write_exclusions(result, path, note):
    if result.keep is None:
        raise ModelError("no step reaches the target, so there is nothing to write to --exclusions")
    names, unnamed = result.exclusions
    if unnamed:
        note(f"{unnamed} of the nodes that read the points to keep have no name, so quantize_static cannot exclude "
             "them by name")
    try:
        with open(path, "w") as handle:
            json.dump(names, handle, indent=2)
            handle.write("\n")
    except OSError as error:
        raise ModelError(f"{path}: cannot be written ({error.strerror or error})") from None


class _Progress(report.ProgressBar):
    def __init__(self):
        super().__init__(unit="run", desc="sensitivity")

    def __call__(self, done, total):
        if self.enabled:
            bar = self._bar(total)
            bar.update(done - bar.n)


def run(arguments, note):
    """Prints the analysis; returns the exit status."""
    if len(arguments.models) != 2:
        raise ModelError("--sensitivity compares a float model with its quantised form: give both")
    if (arguments.target is not None or arguments.exclusions) and arguments.sensitivity == "ranking":
        raise ModelError("--target and --exclusions go with --sensitivity cumulative")
    if arguments.exclusions and arguments.target is None:
        raise ModelError("--exclusions needs --target: the points to keep are those the target asks for")
    float_model, quant_model = (Model(path) for path in arguments.models)
    progress = _Progress()
    samples = _samples(arguments, float_model)
    try:
        result = sensitivity.analyse(float_model, quant_model, samples,
                                     cumulative=arguments.sensitivity == "cumulative", target=arguments.target,
                                     threads=arguments.jobs, progress=progress, note=note)
    finally:
        progress.close()
    if arguments.exclusions:
        _write_exclusions(result, arguments.exclusions, note)
    if arguments.target is not None and result.keep is None:
        note(f"no step reaches {arguments.target:g} dB: bypassing every point gives "
             f"{result.steps[-1]['output_snr']:.6g} dB")
    sys.stdout.write({"table": _table, "csv": _csv, "json": _json}[arguments.format](result))
    sys.stdout.flush()
    if arguments.plot:
        plot(result, arguments.plot)
    if arguments.html:
        report.write_html(result.rows, arguments.html, compared=arguments.models, command=arguments.command_line,
                          samples=len(samples), baseline=result.baseline, cumulative=result.steps,
                          kind="sensitivity")
    return 0
