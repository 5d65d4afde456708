"""The program: which command an argument list asks for, and the one-line
reports of what stops a run."""

import gc
import importlib
import sys

from calvora.cli.args import Parser
from calvora.cli.output import FAILED, INTERRUPTED
from calvora.report import one_line

# The commands by name, each a module of this package imported only when
# asked for (the ONNX commands' imports would slow every start of the
# others); a command line without one is a pair of dumps. Each module's
# ERRORS are what a run of it may end with that is the user's to mend: one
# line, status 1.
COMMANDS = ("compare", "onnx", "sensitivity")


def command(name):
    return importlib.import_module(f"calvora.cli.{name}")


def overview(prog):
    return Parser(
        prog=prog,
        usage=f"{prog} [options] SIG ERR\n       {prog} --as-output [options] REF OUT\n"
              f"       {prog} compare [options] REF TEST\n       {prog} onnx [options] FLOAT_MODEL QUANT_MODEL ...\n"
              f"       {prog} sensitivity [options] FLOAT_MODEL QUANT_MODEL ...",
        description="Signal-to-noise figures of computed signals against their references, per layer and per "
                    "channel.",
        epilog=f"Run '{prog} --as-output --help' for a pair of dumps, '{prog} compare --help' for comparing the "
               f"layers of two runs, '{prog} onnx --help' for comparing ONNX models and '{prog} sensitivity "
               "--help' for which layers to keep in higher precision.")


def parse(argv, prog):
    """The command module and its arguments (with `command_line`)."""
    argv = list(argv)
    command_line = [prog] + argv
    if argv in (["-h"], ["--help"]):
        overview(prog).print_help()
        sys.exit(0)
    if argv and argv[0] in COMMANDS:
        name = argv.pop(0)
        module, command_prog = command(name), f"{prog} {name}"
        if name == "onnx":
            rewritten = module.sensitivity_argv(argv)
            if rewritten is not None:
                module, argv, command_prog = command("sensitivity"), rewritten, f"{prog} onnx --sensitivity"
    else:
        module, command_prog = command("pair"), prog
    arguments = module.COMMAND.parse(argv, command_prog)
    module.check(arguments)
    arguments.command_line = command_line
    return module, arguments


def main(argv=None, prog="calvora-snr"):
    if argv is None:
        # Run as the program: what the imports made lives until exit, so
        # the collector need not walk it again at every full collection (a
        # folder of thousands of dumps would pay tens of milliseconds).
        gc.freeze()
    module, arguments = parse(sys.argv[1:] if argv is None else argv, prog)

    def note(message):
        print(f"{prog}: {one_line(message)}", file=sys.stderr)

    try:
        return module.run(arguments, note)
    except module.ERRORS as error:
        print(f"{prog}: error: {one_line(str(error))}", file=sys.stderr)
        return FAILED
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        return FAILED
