"""Running the analysis's runs in worker processes, not threads: ONNX
Runtime holds Python's global lock while it builds a session, which is most
of a run's time. Each worker loads both models and the weights once, and
runs the lists of points it is handed; every outcome is the same bits as in
this process. A bypassed graph is one that no one has run before, and ONNX
Runtime's optimisers can crash on it: in a worker, that costs the one run,
never the analysis. A fresh worker takes the worker's place and runs that
task again without ONNX Runtime's NHWC transformer (where the crashes come
from), where that changes no bit of the fully quantised model's outputs;
otherwise, or if that crashes too, the task's outcome says that it crashed."""

import os
import pickle
import queue
import signal
import subprocess
import sys
import tempfile
import threading

import numpy as np

from calvora.onnx.bypass import Runs
from calvora.onnx.model import Model, ModelError, onnx_modules

# A worker process beyond the first is worth starting for this much work, in
# seconds of runs: its start (an interpreter that imports onnxruntime) takes
# about one.
WORKER_SECONDS = 1.0

# What a worker holds besides the models and samples: an interpreter with
# numpy, onnx and onnxruntime loaded (about 100 MiB, measured).
WORKER_BASE_BYTES = 128 << 20


def _model_source(model):
    """How a worker loads `model`: by path, or from its bytes."""
    if model.path is not None:
        return (model.path, None, model.name)
    return (None, model.proto.SerializeToString(), model.name)


def _load(source):
    path, data, name = source
    if path is not None:
        return Model(path, name=name)
    onnx, _ = onnx_modules()
    return Model(onnx.load_from_string(data), name=name)


# A worker is this interpreter started afresh on this module: not a fork of
# this process (whose threads a fork would not carry), nor multiprocessing's
# spawn or forkserver (which import the caller's main script again, and
# with it whatever it runs at its top level). It reads the parent's
# sys.path, then the setup of the runs, then tasks (a list of points to
# bypass, and whether ONNX Runtime's NHWC transformer runs), each answered
# with its outcome, all pickled, until its input ends.
_BOOTSTRAP = ("import pickle, sys; sys.path[:] = pickle.load(sys.stdin.buffer); "
              "from calvora.onnx.workers import worker_main; worker_main()")


def worker_main():
    """The loop of a worker process (see _BOOTSTRAP)."""
    source = sys.stdin.buffer
    # The answers go on the pipe that stdout was; whatever else writes to
    # stdout (a library's message) goes to stderr, never into them.
    channel = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    try:
        float_source, quant_source, feeds, reference, names = pickle.load(source)
        try:
            runs = Runs(_load(float_source), _load(quant_source), feeds, reference, names)
        except ModelError as error:
            _answer(channel, (False, str(error)))
            return
        _answer(channel, (True, None))
        while True:
            try:
                indices, nhwc = pickle.load(source)
            except EOFError:
                return
            _answer(channel, runs.outcome(indices, nhwc))
    except (KeyboardInterrupt, BrokenPipeError):  # the parent is stopping, or gone
        pass


def _answer(channel, value):
    pickle.dump(value, channel, protocol=pickle.HIGHEST_PROTOCOL)
    channel.flush()


class WorkerFailure(Exception):
    """A worker process that stopped answering; the message says how it ended."""


class WorkerCrash(WorkerFailure):
    """A worker process that a signal of its own faults ended while it ran a
    task: the task's graph crashed ONNX Runtime."""


# The signals of a process's own faults, as opposed to those that stop it
# from outside (SIGKILL from the kernel's out-of-memory killer, SIGTERM).
_FAULTS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT}


class _Worker:
    """A worker process, asked one task at a time."""

    def __init__(self, setup):
        environment = dict(os.environ)
        environment.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's BLAS is idle there: no threads for it
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([sys.executable, "-c", _BOOTSTRAP], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors, env=environment)
        self.setup, self.started = setup, False

    def _start(self):
        """Sends the setup (a pipe takes it only as fast as the worker,
        once its imports are done, reads it: so each worker's thread sends
        its own), and reads whether the worker could set up its runs."""
        try:
            pickle.dump(list(sys.path), self.process.stdin)
            pickle.dump(self.setup, self.process.stdin, protocol=pickle.HIGHEST_PROTOCOL)
            self.process.stdin.flush()
        except OSError:  # it ended at once: its answer says how
            pass
        self.setup = None
        ok, message = self._read()
        if not ok:
            raise ModelError(message)
        self.started = True

    def ask(self, task, nhwc=True):
        """The outcome of `task`; ModelError when the worker could not set
        up its runs, WorkerFailure when it ended (WorkerCrash when `task`
        crashed it)."""
        if not self.started:
            self._start()
        try:
            pickle.dump((task, nhwc), self.process.stdin, protocol=pickle.HIGHEST_PROTOCOL)
            self.process.stdin.flush()
        except (OSError, ValueError):  # ValueError: the runner closed the pipe, stopping
            raise self._ended() from None
        return self._read()

    def _read(self):
        try:
            return pickle.load(self.process.stdout)
        except (EOFError, OSError, ValueError, pickle.UnpicklingError):
            raise self._ended() from None

    def _ended(self):
        """The failure of a worker that stopped answering, once it has ended."""
        status = self.process.wait()
        if self.started and -status in _FAULTS:
            name = signal.Signals(-status).name
            return WorkerCrash(f"ONNX Runtime crashed on this bypass (its worker process ended by {name})")
        self.errors.seek(0)
        lines = [line for line in self.errors.read().decode("utf-8", "replace").splitlines() if line.strip()]
        why = f": {lines[-1].strip()}" if lines else ""
        return WorkerFailure(f"a worker process of the sensitivity analysis ended (status {status}){why}")

    def end_input(self):
        """Its input ends, so it returns."""
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def close(self):
        self.end_input()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.errors.close()


class _Pending:
    """Tasks handed to the workers; each outcome arrives on `done` as (the
    task's index, the outcome), or (None, the error) when a worker fails."""

    def __init__(self, tasks):
        self.tasks, self.done = tasks, queue.Queue()


class Runner:
    """Runs lists of points to bypass in `jobs` worker processes (one at
    least, so that a crash costs only its run), each driven by a thread of
    this one that only waits on its pipes; in this process only where no
    interpreter can be started. Every outcome is the same bits either way.
    `without_nhwc` lists the tasks measured without ONNX Runtime's NHWC
    transformer."""

    def __init__(self, runs, float_model, quant, jobs):
        self.runs, self.workers = runs, []
        self.setup = (_model_source(float_model), _model_source(quant), runs.feeds, runs.reference, runs.names)
        self.lock, self.closed = threading.Lock(), False
        self.nhwc_optional = None  # known at the first crash
        self.without_nhwc = []
        try:
            for _ in range(max(1, jobs)):
                self.workers.append(_Worker(self.setup))
        except OSError:  # no interpreter to start (an embedded Python): this process runs them all
            self.close()
            self.workers, self.closed = [], False
        except BaseException:
            self.close()
            raise

    def start(self, tasks):
        """Hands `tasks` (lists of point indices) to the workers."""
        pending = _Pending(tasks)
        if self.workers:
            order, lock = iter(enumerate(tasks)), threading.Lock()
            for slot in range(len(self.workers)):
                threading.Thread(target=_drive, args=(self, slot, order, lock, pending.done), daemon=True).start()
        return pending

    def after_crash(self, slot, task, crash):
        """The outcome of `task`, which crashed the worker at `slot`, from a
        fresh worker without the NHWC transformer where that is sound; and
        the worker that takes the next tasks (None once closing)."""
        worker = self.replace(slot)
        if worker is None or not self.without_nhwc_is_sound():
            return (False, str(crash)), worker
        try:
            outcome = worker.ask(task, nhwc=False)
        except WorkerCrash:
            return (False, str(crash)), self.replace(slot)
        if outcome[0]:
            with self.lock:
                self.without_nhwc.append(task)
        return outcome, worker

    def without_nhwc_is_sound(self):
        with self.lock:
            if self.nhwc_optional is None:
                self.nhwc_optional = self.runs.nhwc_changes_nothing()
            return self.nhwc_optional

    def replace(self, slot):
        """A fresh worker in place of the one at `slot`, which crashed (none
        once the runner is closing). The worker, or None."""
        with self.lock:
            if self.closed:
                return None
            crashed = self.workers[slot]
            try:
                self.workers[slot] = worker = _Worker(self.setup)
            except OSError as error:  # the crashed one is left to close()
                raise WorkerFailure(f"cannot start a worker process in place of one that crashed ({error})") from None
        crashed.close()
        return worker

    def outcomes(self, pending, advance):
        """The outcome of each of the `pending` tasks, in their order."""
        results = [None] * len(pending.tasks)
        for count in range(len(pending.tasks)):
            if self.workers:
                index, outcome = pending.done.get()
                if index is None:
                    raise outcome if isinstance(outcome, ModelError) else ModelError(str(outcome))
            else:
                index, outcome = count, self.runs.outcome(pending.tasks[count])
            results[index] = outcome
            advance(1)
        return results

    def close(self):
        with self.lock:
            self.closed = True
            workers = list(self.workers)
        for worker in workers:  # all of them end at once
            worker.end_input()
        for worker in workers:
            worker.close()


def _drive(runner, slot, order, lock, done):
    """The thread of the worker at `slot`: the next task, until none is left."""
    worker = runner.workers[slot]
    while worker is not None:
        with lock:
            item = next(order, None)
        if item is None:
            return
        index, task = item
        try:
            try:
                outcome = worker.ask(task)
            except WorkerCrash as crash:
                outcome, worker = runner.after_crash(slot, task, crash)
        except (WorkerFailure, ModelError) as error:
            done.put((None, error))
            return
        done.put((index, outcome))


# ---- how many workers ------------------------------------------------------------------------

def workers_for(jobs, tasks, seconds, worker_bytes=0, available=None):
    """How many worker processes to give `tasks` runs of about `seconds`
    each: up to `jobs`, each with WORKER_SECONDS of work at least, and no
    more than three quarters of the `available` memory holds at
    `worker_bytes` each; one at least, since the runs never go in this
    process (see Runner). (Which it is changes no figure.)"""
    paid = tasks * seconds / WORKER_SECONDS if WORKER_SECONDS > 0 else tasks
    held = available * 3 // 4 // worker_bytes if available and worker_bytes else jobs
    return max(1, min(jobs, tasks, int(paid), held))


def worker_bytes(runs, float_model, quant):
    """About what a worker holds: an interpreter with onnxruntime, both
    models' weights (the graph, its copy given to the sessions, and what a
    session makes of them), the samples and the float outputs."""
    weights = _initializer_bytes(quant) + sum(value.nbytes for value in runs.shared.float_weights.values())
    samples = sum(np.asarray(value).nbytes for feed in runs.feeds for value in feed.values())
    return WORKER_BASE_BYTES + 3 * weights + samples + runs.reference.nbytes


def _initializer_bytes(model):
    onnx, _ = onnx_modules()
    total = 0
    for tensor in model.proto.graph.initializer:
        try:
            size = np.dtype(onnx.helper.tensor_dtype_to_np_dtype(tensor.data_type)).itemsize
        except (KeyError, TypeError, ValueError):
            size = 4
        total += int(np.prod(tensor.dims, dtype=np.int64)) * size
    return total


def available_memory():
    """The memory the system can give without swapping (bytes), or None
    where it does not say."""
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return None
