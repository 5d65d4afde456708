"""`calvora-snr onnx`: a float model against its quantised form, tensor by
tensor; one QDQ model, each quantise/dequantise pair alone; or the stored
weights. Which of the three is told by the models given and --weights, and
an option that the mode does not use is a usage error."""

import json

from calvora.cli import args
from calvora.cli.output import show_rows
from calvora.common import first_line
from calvora.onnx import Model, ModelError, SampleError, compare_rows, quantisation_noise_rows, weight_rows
from calvora.report import RANKED_BY, ReportError
from calvora.onnx.samples import InputSpec, chosen_samples
from calvora.onnx.sessions import plain_session

ERRORS = (ModelError, SampleError, ReportError)

COMMAND = args.Command(
    "onnx", "comparing ONNX models",
    positionals=[("models", dict(metavar="MODEL", nargs="+",
                                 help="the float model and its quantised form, or one QDQ model"))],
    groups=[args.SAMPLES, args.MODEL_RUNS, args.MODEL_ROWS, args.LOCAL, args.AXIS, args.REPORT, args.GATE,
            args.MODEL_THREADS],
    flags=[args.SENSITIVITY_MODE],
    usage="{prog} [options] FLOAT_MODEL QUANT_MODEL (--inputs SAMPLE.npz ... | --random N)\n"
          "       {prog} [options] QDQ_MODEL (--inputs SAMPLE.npz ... | --random N)\n"
          "       {prog} --weights [options] FLOAT_MODEL QUANT_MODEL\n"
          "       {prog} --sensitivity [cumulative] [options] FLOAT_MODEL QUANT_MODEL (--inputs ... | --random N)",
    description="Compare an ONNX model with its quantised form, layer by layer: both run in ONNX Runtime (CPU) on "
                "the same samples, their intermediate tensors exposed. One row per tensor that both models have, in "
                "graph order: the float values against the quantised ones. With one QDQ model: the noise of each "
                "quantise/dequantise pair alone (the samples, --axis, --per-sample and the report options apply). "
                "With --weights: the stored weights (no samples; --axis, --sort and the report options apply). With "
                "--local (two models): beside each row's figures, those of the tensor's local value, which tell "
                "where the error comes from.",
    epilog="--sensitivity is the sensitivity command: see its --help.")

# What each mode does not use, and why.
_NOT_WITH_ONE_MODEL = (["no_optimize", "stream", "map", "local"],
                       "is for comparing two models; one QDQ model runs once, unoptimised, for the noise of each "
                       "quantise/dequantise pair alone")
_NOT_WITH_WEIGHTS = (["inputs", "random", "seed", "dim", "no_optimize", "stream", "map", "per_sample", "local"],
                     "does nothing with --weights, which reads the stored weights and runs no model")


def sensitivity_argv(argv):
    """`argv` of `onnx ... --sensitivity [MODE] ...` as that of the
    sensitivity command, or None when it holds no --sensitivity."""
    rewritten, found = [], False
    tokens = iter(argv)
    for token in tokens:
        if token == "--":
            rewritten += [token, *tokens]
            break
        if token == "--sensitivity" or token.startswith("--sensitivity="):
            found = True
            mode = token.partition("=")[2] or None
            if mode is None:
                following = next(tokens, None)
                if following in ("ranking", "cumulative"):
                    mode = following
                elif following is not None:
                    rewritten.append(following)
            if mode == "cumulative":
                rewritten.append("--cumulative")
            elif mode not in (None, "ranking"):
                rewritten.append(f"--sensitivity={mode}")  # refused by the parser, naming it
            continue
        rewritten.append(token)
    return rewritten if found else None


def check(arguments):
    if len(arguments.models) > 2:
        arguments.parser.error(f"one or two models, not {len(arguments.models)}")
    if arguments.weights:
        if len(arguments.models) != 2:
            arguments.parser.error("--weights compares a float model with its quantised form: give both")
        args.refuse(arguments, *_NOT_WITH_WEIGHTS)
        _check_sort(arguments)
        return
    if len(arguments.models) == 1:
        args.refuse(arguments, *_NOT_WITH_ONE_MODEL)
    check_samples(arguments)
    _check_sort(arguments)


def _check_sort(arguments):
    if arguments.sort == "local" and not arguments.local:
        arguments.parser.error("--sort local goes with --local: it ranks the rows by their local figures")


def check_samples(arguments):
    """The samples options of a command that runs models."""
    for dest in ("seed", "dim"):
        args.require(arguments, dest, "random", "it shapes the samples that --random makes")


def samples_of(arguments, model, optimize=True):
    """The samples that the command line asks for, to run `model` on."""
    return chosen_samples(lambda: InputSpec.of_session(plain_session(model, optimize)), arguments.inputs,
                          arguments.random, arguments.seed, dict(arguments.dim))


def read_mapping(path):
    """--map's {float tensor name: quantised tensor name}."""
    try:
        with open(path) as handle:
            mapping = json.load(handle)
    except OSError as error:
        raise ModelError(f"{path}: cannot be read ({error.strerror or error})") from None
    except ValueError as error:
        raise ModelError(f"{path}: not JSON ({first_line(error)})") from None
    if not isinstance(mapping, dict) or not all(isinstance(k, str) and isinstance(v, str) for k, v in mapping.items()):
        raise ModelError(f"{path}: not an object from float tensor names to quantised tensor names")
    return mapping


def rows_of(arguments, models, note):
    """The rows of the mode asked for, and the number of samples run."""
    sort = arguments.sort
    if arguments.weights:
        return weight_rows(*models, axis=arguments.axis, sort=sort, threads=arguments.jobs), None
    optimize = not arguments.no_optimize
    samples = samples_of(arguments, models[0], optimize)
    if len(models) == 1:
        return quantisation_noise_rows(models[0], samples, axis=arguments.axis, per_sample=arguments.per_sample,
                                       sort=sort, threads=arguments.jobs), len(samples)
    mapping = read_mapping(arguments.map) if arguments.map else None
    rows = compare_rows(*models, samples, axis=arguments.axis, optimize=optimize, stream=arguments.stream,
                        per_sample=arguments.per_sample, mapping=mapping, sort=sort, threads=arguments.jobs,
                        local=arguments.local, note=note)
    return rows, len(samples)


def run(arguments, note):
    models = [Model(path) for path in arguments.models]
    rows, samples = rows_of(arguments, models, note)
    # The weights' rows follow their readers in the graph but are no depth
    # series: they are drawn as bars.
    graph_order = arguments.sort == "graph" and not arguments.weights
    # --top keeps the worst by the figure that --sort ranks by.
    ranked_by = RANKED_BY.get(arguments.sort, "snr_var")
    return show_rows(rows, arguments, note, compared=arguments.models, graph_order=graph_order, samples=samples,
                     ranked_by=ranked_by)
