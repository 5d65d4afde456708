"""The command line's options, in groups that the commands compose: each
command shows and takes the groups it uses, and knows every other option of
the program only to say, when one is given, that it does not apply there.

Every option is parsed without a default (argparse.SUPPRESS), so that what
the user gave is known exactly; the defaults are filled in afterwards.
"""

import argparse

from calvora.dumps import RAW_DTYPES
from calvora.report import FORMATS, SENSITIVITY_ORDERS


class Parser(argparse.ArgumentParser):
    """argparse, with usage errors reported in one line (exit status 2) and
    no abbreviations of options, so that each option is named as given."""

    def __init__(self, **settings):
        super().__init__(allow_abbrev=False, **settings)

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def positive(text):
    """An int of at least 1."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def dimension(text):
    """NAME=SIZE, a size of at least 0."""
    name, _, size = text.partition("=")
    try:
        value = int(size)
    except ValueError:
        value = -1
    if not name or value < 0:
        raise argparse.ArgumentTypeError(f"expected NAME=SIZE, not {text!r}")
    return name, value


class Option:
    """One option: its flags, its default and what argparse takes for it."""

    def __init__(self, *flags, default=None, **settings):
        self.flags, self.default, self.settings = flags, default, settings
        self.dest = settings.get("dest") or flags[0].lstrip("-").replace("-", "_")

    @property
    def flag(self):
        return self.flags[0]

    def add_to(self, container, shown=True):
        settings = dict(self.settings)
        if not shown:
            settings["help"] = argparse.SUPPRESS
        container.add_argument(*self.flags, default=argparse.SUPPRESS, **settings)


class Group:
    """Options that go together; `exclusive` ones take at most one of them."""

    def __init__(self, title, *options, exclusive=False):
        self.title, self.options, self.exclusive = title, options, exclusive

    def add_to(self, parser):
        container = parser.add_argument_group(self.title)
        if self.exclusive:
            container = container.add_mutually_exclusive_group()
        for option in self.options:
            option.add_to(container)


PER_CHANNEL = Group(
    "per channel",
    Option("--channels", type=positive, metavar="N",
           help="one row per channel: the values cut into N equal consecutive blocks"),
    Option("--axis", type=int, metavar="A", help="one row per channel, the channels along axis A of the arrays"),
    exclusive=True)
AXIS = Group(
    "per channel",
    Option("--axis", type=int, metavar="A",
           help="one row per channel along axis A, for every tensor of at least A+1 dimensions"))
RAW_DTYPE = Group(
    "raw files",
    Option("--raw-dtype", choices=RAW_DTYPES, default="float32",
           help="the values of .bin and .raw files, little-endian (default: float32)"))
MATCH = Group(
    "layers",
    Option("--match", action="append", metavar="GLOB", default=[],
           help="compare only the layers whose names match (repeatable)"))
REPORT = Group(
    "report",
    Option("--format", choices=sorted(FORMATS), default="table", help="output format (default: table)"),
    Option("--plot", metavar="FILE.png", help="also draw the report as a chart"),
    Option("--html", metavar="FILE.html",
           help="also write the report as one self-contained HTML file, to browse and share"))
GATE = Group(
    "quality gate",
    Option("--fail-below", type=float, metavar="DB",
           help="exit with status 3 when any row's snr_var is below DB or is NaN"),
    Option("--top", type=positive, metavar="K", help="print only the K worst rows"))
THREADS = Group(
    "threads",
    Option("--jobs", type=positive, metavar="N",
           help="threads to use (default: all cores); the figures do not depend on it"))
WORKERS = Group(
    "workers",
    Option("--jobs", type=positive, metavar="N",
           help="worker processes to run the points in (default: all cores; as many as the work pays for); the "
                "figures do not depend on it"))
MODEL_THREADS = Group(
    "threads",
    Option("--jobs", type=positive, metavar="N",
           help="threads to use (default: all cores): at most N model runs at once, each on one thread; the "
                "figures do not depend on it"))
SAMPLES = Group(
    "samples",
    Option("--inputs", action="append", metavar="SAMPLE.npz", default=[],
           help="a sample: one array per model input, under its name; or a folder of them (repeatable)"),
    Option("--random", type=positive, metavar="N",
           help="N samples of standard-normal values of the declared input shapes"),
    Option("--seed", type=int, default=0, metavar="S", help="with --random: its seed (default: 0)"),
    Option("--dim", type=dimension, action="append", default=[], metavar="NAME=SIZE",
           help="with --random: the size of a dynamic input dimension (repeatable)"))
MODEL_RUNS = Group(
    "running the models",
    Option("--no-optimize", action="store_true", default=False,
           help="run the quantised model too without graph optimisations (the float simulation); by default it "
                "runs as a plain session deploys it, its quantised activations exposed"),
    Option("--stream", action="store_true", default=False,
           help="accepted for compatibility: every comparison keeps only running sums, memory a few samples'"),
    Option("--map", metavar="FILE.json",
           help="pairs of tensor names, {float name: quantised name}, added to those matched by name"))
MODEL_ROWS = Group(
    "rows",
    Option("--weights", action="store_true", default=False,
           help="compare the float model's weights with their stored quantised values instead"),
    Option("--per-sample", action="store_true", default=False, help="also one row per tensor and sample"),
    Option("--sort", choices=("graph", "snr", "local"), default="graph",
           help="graph order (default), worst snr_var first, or (with --local) worst local_snr_var first"))
LOCAL = Group(
    "where the error comes from",
    Option("--local", action="store_true", default=False,
           help="also the local figures of every tensor (local_snr, local_snr_var, local_snr_with_mean): the "
                "quantised model's value of it when every activation quantiser reads the float model's value of "
                "its input, against the float value; a low one is where error is made, not carried"))
SENSITIVITY = Group(
    "sensitivity",
    Option("--cumulative", action="store_true", default=False,
           help="then bypass the points one by one in ranking order, and report the output SNR after each step"),
    Option("--target", type=float, metavar="DB",
           help="with --cumulative: stop at the first step whose output SNR reaches DB and name the points to "
                "keep in float"),
    Option("--exclusions", metavar="FILE.json",
           help="with --target: write the nodes to keep in float as quantize_static's nodes_to_exclude"),
    Option("--sort", choices=SENSITIVITY_ORDERS, default="gain",
           help="the points by gain (default) or by output_snr, largest first"))
SENSITIVITY_GATE = Group(
    "quality gate",
    Option("--fail-below", type=float, metavar="DB",
           help="exit with status 3 when the fully quantised model's output snr_var is below DB or is NaN"),
    Option("--top", type=positive, metavar="K", help="print only the K points first in the order of --sort"))
# The spelling of a sensitivity analysis as a mode of `onnx`.
SENSITIVITY_MODE = Option("--sensitivity", nargs="?", const="ranking", choices=("ranking", "cumulative"),
                          help="the sensitivity analysis of the two models (as the sensitivity command; "
                               "'cumulative' as its --cumulative)")

EVERY_GROUP = (PER_CHANNEL, AXIS, RAW_DTYPE, MATCH, REPORT, GATE, THREADS, SAMPLES, MODEL_RUNS, MODEL_ROWS, LOCAL,
               SENSITIVITY, SENSITIVITY_GATE)


class Command:
    """A command of the program: its positional arguments and the option
    groups it uses. `what` names what it does, for the message that an
    option does not apply to it."""

    def __init__(self, name, what, positionals, groups, usage, description, epilog=None, flags=()):
        self.name, self.what, self.positionals, self.groups = name, what, positionals, groups
        self.usage, self.description, self.epilog = usage, description, epilog
        self.flags = flags  # options of its own, outside the groups

    def options(self):
        return [option for group in self.groups for option in group.options] + list(self.flags)

    def parser(self, prog):
        parser = Parser(prog=prog, usage=self.usage.format(prog=prog), description=self.description,
                        epilog=self.epilog)
        for dest, settings in self.positionals:
            parser.add_argument(dest, **settings)
        for option in self.flags:
            option.add_to(parser)
        for group in self.groups:
            group.add_to(parser)
        own = {flag for option in self.options() for flag in option.flags}
        # Every other option of the program, parsed (so that its value is
        # not taken for a positional argument) only to be refused.
        for option in foreign_options(own):
            option.add_to(parser, shown=False)
        return parser

    def parse(self, argv, prog):
        """The arguments, with `given` (the dests of the options the user
        gave) and every default filled in; a usage error for an option
        of another command."""
        parser = self.parser(prog)
        arguments = parser.parse_args(argv)
        own = {option.dest: option for option in self.options()}
        given = [dest for dest in vars(arguments) if dest not in dict(self.positionals)]
        for dest in given:
            if dest not in own:
                parser.error(f"unrecognized arguments: {flag_of(dest)} (it does not apply to {self.what})")
        for dest, option in own.items():
            if not hasattr(arguments, dest):
                setattr(arguments, dest, option.default)
        arguments.given = frozenset(given)
        arguments.parser = parser
        return arguments


def foreign_options(own_flags):
    """One Option for each flag of the program outside `own_flags`."""
    seen, found = set(own_flags), []
    for option in [option for group in EVERY_GROUP for option in group.options] + [SENSITIVITY_MODE]:
        if option.flag not in seen:
            seen.add(option.flag)
            found.append(option)
    return found


def flag_of(dest):
    return "--" + dest.replace("_", "-")


def refuse(arguments, dests, reason):
    """A usage error for the first of the options `dests` that was given,
    saying why it does nothing here."""
    for dest in dests:
        if dest in arguments.given:
            arguments.parser.error(f"{flag_of(dest)} {reason}")


def require(arguments, dest, needed, what):
    """A usage error when `dest` was given without `needed`."""
    if dest in arguments.given and needed not in arguments.given:
        arguments.parser.error(f"{flag_of(dest)} goes with {flag_of(needed)}: {what}")
