"""Running models on samples with tensors exposed, a few samples at once.

A :class:`Capture` is one model's capture session (see
calvora.onnx.sessions), its graph outputs checked against a plain
session's on the first sample; a :class:`FedCapture` is one whose feed is
made from an earlier capture's values of the same sample (the rewired
model of the local values takes the float model's). A :class:`Pipeline`
runs its captures on a sequence of samples and hands each sample's values to a consumer, item by
item (an item is whatever the consumer makes of some of the values: a
tensor's record, say). Each item gets the samples in the order of the
sequence, so that sums made from them come out in that order; different
items go on at once, so that several samples are consumed side by side.

Every session runs on one thread; the parallelism is that of the samples:
the captures of one sample run side by side (a fed capture right after the
one it is fed from, on its thread), and up to K samples at once, never
more runs at once than the threads allowed. A run of the pipeline runs only
the captures that its items read (and those they are fed from). What a run holds is the
values of every tensor it exposes until they are consumed, so K is at most
SAMPLES_AT_ONCE, and at most as many samples as fit in MEMORY_BUDGET
(measured on the first sample): memory is a few samples' values whatever
the number of samples (more at once measured no faster on real models: the
runs and the reading of their values share the memory's bandwidth). A
sample's values are dropped item by item as they are consumed.
"""

import collections
import threading

import numpy as np

from calvora.onnx import sessions
from calvora.onnx.model import onnx_modules
from calvora.onnx.samples import InputSpec, check_sample

# Samples in flight at most, and the bytes of exposed values that they may
# hold (one sample runs alone when it takes more than half of them).
SAMPLES_AT_ONCE = 2
MEMORY_BUDGET = 512 << 20

_JOIN_SLICE = 0.05  # how long the calling thread waits at a time, so that Ctrl-C is heard


class Values(dict):
    """One run's values, by name. ONNX Runtime hands back a graph input
    exposed as an output (and what merely aliases it) in the memory of the
    sample it was fed, without holding that sample: the values hold it."""

    __slots__ = ("feed",)

    def __init__(self, values, feed):
        super().__init__(values)
        self.feed = feed


class Capture:
    """A model's capture session of `names` on the samples: `names` the
    tensors it exposes (those whose exposure changes nothing), `left_out`
    the others, `types` ONNX Runtime's element type of each output, and
    `first` its values on the first sample, from the check, until a
    pipeline takes them."""

    source = None  # fed from no other capture

    def __init__(self, model, names, optimize, first_sample):
        self.model = model
        names = list(dict.fromkeys(names))  # left_out names each tensor once
        plain = sessions.plain_session(model, optimize)
        self.inputs = InputSpec.of_session(plain)
        feed = check_sample(first_sample, self.inputs, 0)
        expected = sessions.run(plain, feed)
        del plain  # its memory is not needed beside the capture session's
        checked = sessions.checked_capture(model, names, optimize, feed, expected=expected)
        self.session, self.names, self.first = checked.session, checked.names, Values(checked.first, feed)
        exposed = set(self.names)
        self.left_out = [name for name in names if name not in exposed]
        self.types = sessions.output_types(self.session)

    def run(self, sample, index, options=None, fed_from=None):
        """{name: value} of the exposed tensors for `sample`, the samples'
        `index`-th (SampleError when it does not fit the model); `fed_from`,
        the values of the capture this one is fed from (see FedCapture)."""
        feed = check_sample(sample, self.inputs, index)
        return Values(zip(self.names, sessions.run(self.session, feed, self.names, options)), feed)

    def keep_only(self, names):
        """Exposes only `names` (of those exposed) from now on."""
        self.names = [name for name in self.names if name in set(names)]
        if self.first is not None:
            self.first = Values({name: self.first[name] for name in self.names}, self.first.feed)

    def take_first(self):
        """The first sample's values, once (None after that)."""
        first, self.first = self.first, None
        return first


class FedCapture(Capture):
    """A capture whose feed for a sample is `feed(sample, values)`, made
    from `values`, those of the capture at index `source` of the pipeline
    (an earlier one) on the same sample; `first_feed` is the first sample's
    feed, on which it is checked."""

    def __init__(self, model, names, optimize, first_feed, source, feed):
        super().__init__(model, names, optimize, first_feed)
        self.source, self.make_feed = source, feed

    def run(self, sample, index, options=None, fed_from=None):
        return super().run(self.make_feed(sample, fed_from), index, options)


def chains(captures, needed):
    """The captures that `needed` (their indices) takes, as chains run one
    after the other on one thread: each capture fed from no other, then
    those fed from it (or from one before them in the chain)."""
    found = []
    for index in sorted(needed):
        if captures[index].source is None:
            chain = [index]
            chain += [other for other in sorted(needed) if captures[other].source in chain and other not in chain]
            found.append(chain)
    return found


def first_sample_bytes(captures):
    """What the exposed values of one sample take, in all captures."""
    return sum(value.nbytes for capture in captures for value in (capture.first or {}).values())


class _Aborted(Exception):
    """Another thread failed, or the caller was interrupted: stop."""


class _Turns:
    """Whose turn each item is: the position in the sequence that it takes
    next. Also the first failure of any thread, which stops them all."""

    def __init__(self, items, options):
        self.next = [0] * items
        self.condition = threading.Condition()
        self.failure = None
        self.stopped = False
        self.options = options

    def wait(self, item, position):
        with self.condition:
            while self.next[item] != position and not self.stopped:
                self.condition.wait()
            if self.stopped:
                raise _Aborted()

    def done(self, item, position):
        with self.condition:
            self.next[item] = position + 1
            self.condition.notify_all()

    def stop(self, failure=None):
        with self.condition:
            if failure is not None and self.failure is None and not self.stopped:
                self.failure = failure
            self.stopped = True
            self.options.terminate = True  # runs under way end early
            self.condition.notify_all()


class Pipeline:
    """Runs `captures` on `samples` (a sequence, each item read once per
    visit), up to K at once (see the module's doc); `threads` is the most
    threads that may run sessions at once."""

    def __init__(self, captures, samples, threads, budget=None):
        self.captures = list(captures)
        self.samples = samples
        self.threads = threads
        self.sample_bytes = first_sample_bytes(self.captures)
        self.budget = MEMORY_BUDGET if budget is None else budget

    def schedule(self, count, chains=None):
        """(samples at once, whether a sample's chains of captures run side
        by side) for `count` visits of `chains` chains (by default, one per
        capture): never more runs at once than the threads."""
        chains = len(self.captures) if chains is None else chains
        fitting = self.budget // self.sample_bytes if self.sample_bytes else SAMPLES_AT_ONCE
        at_once = max(1, min(SAMPLES_AT_ONCE, fitting, count))
        side_by_side = chains > 1 and self.threads >= chains
        per_sample = chains if side_by_side else 1
        return max(1, min(at_once, self.threads // per_sample)), side_by_side

    def run(self, visits, items, reads, consume):
        """For each position of `visits` (sample indices), every capture's
        values of that sample (an empty dict for a capture that no item
        reads, nor any capture fed from it: it does not run); then
        consume(position, sample, item, values) for every item in turn,
        `values` one dict per capture. Each item
        sees the positions in order. `reads(item)` names the (capture index,
        name) that the item reads: a value is dropped once no item left
        reads it. A value may lie in the memory of its sample, which lives
        only as long as the sample's values: what is kept beyond the call
        must be copied. A failure of any call stops the rest and is
        raised."""
        visits = list(visits)
        if visits:
            _Run(self, visits, items, reads, consume).run()


class _Run:
    """One Pipeline.run: its workers, the helpers that run a sample's other
    captures beside it, and the turns of the items."""

    def __init__(self, pipeline, visits, items, reads, consume):
        _, ort = onnx_modules()
        self.captures, self.samples = pipeline.captures, pipeline.samples
        self.visits, self.items, self.reads, self.consume = visits, items, reads, consume
        self.options = ort.RunOptions()
        self.options.log_severity_level = 4  # a run ended early by a failure elsewhere says nothing
        self.uses = collections.Counter(key for item in items for key in reads(item))
        self.needed = self.needed_captures()
        self.chains = chains(self.captures, self.needed)
        self.at_once, side_by_side = pipeline.schedule(len(visits), len(self.chains))
        self.turns = _Turns(len(items), self.options)
        # numpy's error state and buffer size are the calling thread's own,
        # and decide figures: every worker takes them.
        self.numpy_settings = np.geterr(), np.getbufsize()
        self.helpers = None
        if side_by_side:
            from concurrent.futures import ThreadPoolExecutor
            self.helpers = ThreadPoolExecutor(self.at_once * (len(self.chains) - 1),
                                              thread_name_prefix="calvora-run")

    def needed_captures(self):
        """The captures that the items read, and those they are fed from."""
        needed = {capture for capture, _ in self.uses}
        for index in reversed(range(len(self.captures))):  # a capture is fed from an earlier one
            if index in needed and self.captures[index].source is not None:
                needed.add(self.captures[index].source)
        return needed

    def run(self):
        try:
            if self.at_once == 1:  # on the calling thread
                for position in range(len(self.visits)):
                    self.consume_sample(position)
            else:
                self.run_workers()
        finally:
            if self.helpers is not None:
                self.helpers.shutdown(wait=True)

    def run_workers(self):
        workers = [threading.Thread(target=self.work, args=(slot,), name=f"calvora-sample-{slot}", daemon=True)
                   for slot in range(self.at_once)]
        for worker in workers:
            worker.start()
        try:
            for worker in workers:
                while worker.is_alive():
                    worker.join(_JOIN_SLICE)
        except BaseException:  # Ctrl-C, say: the workers stop at their next turn
            self.turns.stop()
            for worker in workers:
                worker.join()
            raise
        if self.turns.failure is not None:
            raise self.turns.failure

    def work(self, slot):
        error_state, buffer_size = self.numpy_settings
        np.seterr(**error_state)
        np.setbufsize(buffer_size)
        try:
            for position in range(slot, len(self.visits), self.at_once):
                self.consume_sample(position)
        except _Aborted:
            pass
        except BaseException as failure:  # handed to the calling thread, which raises it
            self.turns.stop(failure)

    def values_of(self, position):
        index = self.visits[position]
        values = [{} for _ in self.captures]
        needed = [self.captures[k] for k in self.needed]
        if position == 0 and index == 0 and all(capture.first is not None for capture in needed):
            for k in self.needed:
                values[k] = self.captures[k].take_first()
            return values
        sample = self.samples[index]
        if self.helpers is None:
            for chain in self.chains:
                self.run_chain(chain, sample, index, values)
            return values
        others = [self.helpers.submit(self.run_chain, chain, sample, index, values) for chain in self.chains[1:]]
        try:
            self.run_chain(self.chains[0], sample, index, values)
        finally:
            failed = [future.exception() for future in others]
        failed = [failure for failure in failed if failure is not None]
        if failed:
            raise failed[0]
        return values

    def run_chain(self, chain, sample, index, values):
        """Runs the captures of `chain` on the sample, in order, into
        `values` (each chain writes only its own captures' places)."""
        for k in chain:
            capture = self.captures[k]
            fed_from = None if capture.source is None else values[capture.source]
            values[k] = capture.run(sample, index, self.options, fed_from)

    def consume_sample(self, position):
        values = self.values_of(position)
        left = collections.Counter(self.uses)
        for index, item in enumerate(self.items):
            self.turns.wait(index, position)
            try:
                self.consume(position, self.visits[position], item, values)
            finally:
                self.turns.done(index, position)
            for capture, name in self.reads(item):
                left[capture, name] -= 1
                if left[capture, name] == 0:
                    values[capture].pop(name, None)
