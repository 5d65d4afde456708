"""What the local values (calvora.onnx.local) cost on the real-model corpus
(YOLOv8n and the PP-OCRv4 text detector, QDQ and QOperator: tests/real_models.py),
measured on the same samples, side by side in one run.

Run by hand: ``.venv/bin/python bench/local_bench.py [--samples N] [--rounds N]``.
Every session runs on one intra-op thread, as the comparison runs them. Per
sample (the best of the rounds, runs alternating):

- plain: the quantised model as given;
- deployed: the same with every integer activation exposed (what the
  comparison's quantised side runs);
- local: the rewired model with every local value exposed, fed the float
  values (what --local adds);
- float: the float model, unoptimised, every tensor that the comparison and
  the feeds need exposed.

It prints local over plain, local over deployed, and the inference of a
comparison with the local run over one without it ((float + deployed +
local) / (float + deployed)). Peak memory is that of two whole processes
(ru_maxrss from os.wait4) that run every sample through float and deployed,
the second through local too, each sample's values dropped before the next.

    python bench/local_bench.py memory MODEL KIND without|with SAMPLES

is one such process.

    python bench/local_bench.py commands [--rounds N]

measures the whole command instead: ``calvora-snr onnx FLOAT QUANT --inputs
samples/`` with and without --local, in the default mode and with
--no-optimize, both models, QDQ and QOperator, as whole processes (wall time,
the best of N alternating rounds, default 2; peak memory, ru_maxrss, the
largest; CPU time, user and system, the least), and prints with over without
against the goals (time at most 1.5, peak memory at most 1.25), and the CPU
time's ratio beside them (wall time varies with the load of a shared machine).
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))


def session(proto, optimize=True):
    import onnxruntime as ort
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    options.log_severity_level = 3
    if not optimize:
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    return ort.InferenceSession(proto.SerializeToString(), options, providers=["CPUExecutionProvider"])


def exposed(proto, names):
    import onnx
    copy = onnx.ModelProto()
    copy.CopyFrom(proto)
    have = {value.name for value in copy.graph.output}
    for name in dict.fromkeys(names):
        if name not in have:
            copy.graph.output.append(onnx.ValueInfoProto(name=name))
            have.add(name)
    return copy


class Case:
    """The sessions of one quantised model and the float model."""

    def __init__(self, model, kind, count):
        import numpy as np
        import real_models
        from calvora.onnx import local, matching
        from calvora.onnx.model import Model
        paths = real_models.corpus().models[model]
        self.float_model, self.quant = Model(paths.float), Model(getattr(paths, kind))
        self.samples = [dict(np.load(path)) for path in paths.sample_files(count)]
        started = time.perf_counter()
        self.local = local.local_model(self.float_model, self.quant)
        self.rewiring_seconds = time.perf_counter() - started
        integers = [name for name, _ in self.quant.tensors() 
                    if matching.output_quantisation(self.quant, name) is not None]
        wanted = list(self.local.sources) + self.local.float_tensors()
        self.sessions = {
            "plain": session(self.quant.proto),
            "deployed": session(exposed(self.quant.proto, integers)),
            "local": session(exposed(self.local.proto, [s.name for s in self.local.sources.values()])),
            "float": session(exposed(self.float_model.proto, wanted), optimize=False),
        }
        names = [output.name for output in self.sessions["float"].get_outputs()]
        self.float_values = lambda sample: dict(zip(names, self.sessions["float"].run(None, sample)))

    def feeds(self, name):
        if name != "local":
            return self.samples
        return [self.local.feed(sample, self.float_values(sample)) for sample in self.samples]

    def run(self, name, feeds):
        started = time.perf_counter()
        for feed in feeds:
            self.sessions[name].run(None, feed)
        return (time.perf_counter() - started) / len(feeds)


def timing(model, kind, count, rounds):
    case = Case(model, kind, count)
    feeds = {name: case.feeds(name) for name in case.sessions}
    best = {name: float("inf") for name in case.sessions}
    for _ in range(rounds):
        for name in case.sessions:
            best[name] = min(best[name], case.run(name, feeds[name]))
    whole = (best["float"] + best["deployed"] + best["local"]) / (best["float"] + best["deployed"])
    times = "  ".join(f"{name} {seconds * 1e3:6.1f} ms" for name, seconds in best.items())
    print(f"{model:<10} {kind:<10} {times}  rewiring {case.rewiring_seconds * 1e3:.0f} ms")
    print(f"{'':<21} local/plain {best['local'] / best['plain']:.2f}  local/deployed "
          f"{best['local'] / best['deployed']:.2f}  inference with local / without {whole:.2f} (goal for the whole "
          f"run: at most 1.5)")


def memory(model, kind, mode, count):
    case = Case(model, kind, count)
    for sample in case.samples:
        values = case.float_values(sample)
        case.sessions["deployed"].run(None, sample)
        if mode == "with":
            case.sessions["local"].run(None, case.local.feed(sample, values))
        del values


def peak_mib(argv):
    """The peak resident memory of `argv` run to its end. Spawned, not
    forked: a forked child's peak counts the parent's pages it was made from."""
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed")
    return usage.ru_maxrss / 1024


TIME_GOAL, MEMORY_GOAL = 1.5, 1.25


def whole_runs(commands, rounds):
    """{name: (wall seconds, peak MiB, CPU seconds)} of each command, run in
    alternating rounds: the least wall and CPU time, the largest peak. CPU
    time (user and system, all threads) says what the work costs on a
    machine that others share, where wall time varies with their load."""
    sys.path.insert(0, HERE)
    import onnx_bench
    best = {}
    for _ in range(rounds):
        for name, argv in commands.items():
            with open(os.devnull, "w") as sink:
                start = time.perf_counter()
                pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, sink.fileno(), 1),
                                                                              (os.POSIX_SPAWN_DUP2, sink.fileno(), 2)])
                _, status, usage = os.wait4(pid, 0)
                seconds = time.perf_counter() - start
            if os.waitstatus_to_exitcode(status) != 0:
                return None
            measured = (seconds, usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime)
            known = best.get(name, (float("inf"), 0.0, float("inf")))
            best[name] = (min(known[0], measured[0]), max(known[1], measured[1]), min(known[2], measured[2]))
    return best


def commands(rounds):
    """The whole command with and without --local, side by side (see the module's doc)."""
    sys.path.insert(0, HERE)
    import onnx_bench
    models = onnx_bench.corpus()
    print(f"corpus: {models.folder}; best of {rounds} alternating rounds")
    met = []
    for name, paths in (("YOLOv8n", models.yolov8n), ("PP-OCRv4 det", models.ppocr_det)):
        for kind in ("qdq", "qoperator"):
            for mode, options in (("default", []), ("--no-optimize", ["--no-optimize"])):
                base = onnx_bench.onnx_command(paths.float, getattr(paths, kind), paths.samples, *options)
                label = f"{name} {kind} {mode}"
                runs = whole_runs({"without": base, "with": base + ["--local"]}, rounds)
                if runs is None:
                    print(f"{label:<37} failed")
                    continue
                (wall, peak, cpu), (local_wall, local_peak, local_cpu) = runs["without"], runs["with"]
                time_ratio, memory_ratio = local_wall / wall, local_peak / peak
                met += [time_ratio <= TIME_GOAL, memory_ratio <= MEMORY_GOAL]
                print(f"{label:<37} time {wall:5.2f} s -> {local_wall:5.2f} s: {time_ratio:.2f} "
                      f"({'met' if time_ratio <= TIME_GOAL else 'NOT MET'})   peak {peak:5.0f} -> "
                      f"{local_peak:5.0f} MiB: {memory_ratio:.2f} ({'met' if memory_ratio <= MEMORY_GOAL else 'NOT MET'})"
                      f"   CPU {cpu:5.2f} s -> {local_cpu:5.2f} s: {local_cpu / cpu:.2f}", flush=True)
    print(f"{sum(met)} of {len(met)} goals met (time with --local / without <= {TIME_GOAL}, "
          f"peak memory <= {MEMORY_GOAL})")


def main(argv=None):
    arguments = sys.argv[1:] if argv is None else argv
    if arguments[:1] == ["commands"]:
        parser = argparse.ArgumentParser(prog="local_bench.py commands")
        parser.add_argument("--rounds", type=int, default=2)
        commands(parser.parse_args(arguments[1:]).rounds)
        return 0
    if arguments[:1] == ["memory"]:
        model, kind, mode, count = arguments[1:]
        memory(model, kind, mode, int(count))
        return 0
    parser = argparse.ArgumentParser(prog="local_bench.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args(arguments)
    cases = [(model, kind) for model in ("yolov8n", "ppocr-det") for kind in ("qdq", "qoperator")]
    for model, kind in cases:
        peaks = {mode: peak_mib([sys.executable, os.path.abspath(__file__), "memory", model, kind, mode,
                                 str(options.samples)]) for mode in ("without", "with")}
        print(f"{model:<10} {kind:<10} peak without local {peaks['without']:6.0f} MiB, with {peaks['with']:6.0f} MiB: "
              f"{peaks['with'] / peaks['without']:.2f} (goal for the whole run: at most 1.25)")
    for model, kind in cases:
        timing(model, kind, options.samples, options.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
