"""Running models on samples with tensors exposed, a few samples at once.

A :class:`Capture` is one model's capture session (see
calvora.onnx.sessions), its graph outputs checked against a plain
session's on the first sample; a :class:`FedCapture` is one whose feed is
made from an earlier capture's values of the same sample (the rewired
model of the local values takes the float model's), and a
:class:`PartedCapture` one made of the captures of a model's parts that
share no computed tensor, run side by side. A :class:`Pipeline`
runs its captures on a sequence of samples and hands each sample's values
to a consumer, a batch of items at a time (an item is whatever the
consumer makes of some of the values: a tensor's record, say). Each item
gets the samples in the order of the sequence, so that sums made from them
come out in that order; different items go on at once, so that several
samples are consumed side by side. A batch is a few consecutive items of
the same captures, some BATCH_BYTES of their values: few enough calls
that the consumer's threads seldom queue for the interpreter lock between
them, and small enough that the next sample's batches follow closely.

Every session runs on one thread; the parallelism is that of the samples:
the captures of one sample run side by side (a fed capture right after the
one it is fed from, on its thread, a PartedCapture's parts on threads of
their own), and up to K samples at once (each of K workers takes the next
sample as it ends one), never more threads at once than those allowed.
The items that read the same captures form a group, consumed as soon as
those captures are done, beside the runs still going (with local values,
the tensors that have none read only the float model's and the quantised
model's values, and go while the local run is fed). A run of the pipeline
runs only the captures that its items read (and those they are fed from). What a run holds is the values
of every tensor it exposes until they are consumed, so K is at most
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
BATCH_BYTES = 32 << 20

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
    the others (`fused_away` those of them that the deployed graph no
    longer has), `types` ONNX Runtime's element type of each output, and
    `first` its values on the first sample, from the check, until a
    pipeline takes them.

    With `beside` (a sessions.Beside), the check's runs (the plain
    session's, which the capture's outputs are compared with, and the
    capture's own) go on beside whatever is built meanwhile: the capture
    session, and with `finish` false whatever the caller builds before it
    calls finish(). Until then `names` are those asked for, and `types`
    are known."""

    source = None  # fed from no other capture
    runs = 1  # sessions run at once on a sample

    def __init__(self, model, names, optimize, first_sample, beside=None, finish=True):
        self.model = model
        # Exposing only the model's own outputs changes nothing: no check, one session.
        own = set(names) <= set(model.outputs)
        plain = sessions.plain_session(model, optimize) if own else sessions.output_session(model, optimize)
        self.inputs = InputSpec.of_session(plain)
        self._feed = check_sample(first_sample, self.inputs, 0)
        expected = None if own else sessions.PendingRun(plain, self._feed, beside)
        try:
            self._pending = sessions.PendingCapture(model, names, optimize, self._feed, expected, beside,
                                                    session=plain if own else None)
        except BaseException:
            if expected is not None:
                expected.wait()
            raise
        del plain  # a run beside holds the session only as long as it needs it
        self.names = self._pending.names
        self.types = sessions.output_types(self._pending.session)
        self._kept = None
        if finish:
            self.finish()

    def wait(self):
        """Waits for the check's runs, without judging them."""
        if self._pending is not None:
            self._pending.wait()

    def finish(self):
        """Judges the check (at once, if it is done)."""
        pending, self._pending = self._pending, None
        if pending is None:
            return
        try:
            checked = pending.checked()
        finally:
            pending.wait()
        asked = pending.names  # left_out names each tensor once
        self.session, self.names, self.first = checked.session, checked.names, Values(checked.first, self._feed)
        self._feed = None  # the first values hold what they need of it
        exposed = set(self.names)
        self.left_out = [name for name in asked if name not in exposed]
        self.fused_away = frozenset(checked.fused_away)
        self.types = sessions.output_types(self.session)
        if self._kept is not None:
            self.keep_only(self._kept)

    def run(self, sample, index, options=None, fed_from=None):
        """{name: value} of the exposed tensors for `sample`, the samples'
        `index`-th (SampleError when it does not fit the model); `fed_from`,
        the values of the capture this one is fed from (see FedCapture)."""
        feed = check_sample(sample, self.inputs, index)
        return Values(zip(self.names, sessions.run(self.session, feed, self.names, options)), feed)

    def keep_only(self, names):
        """Exposes only `names` (of those exposed) from now on (once the
        check is judged, if it is not yet)."""
        if self._pending is not None:
            self._kept = list(names)
            return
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
    (an earlier one) on the same sample: of them it reads `fed` (names),
    into its graph inputs `fed_inputs`. `first_feed` is the first sample's
    feed, on which it is checked."""

    def __init__(self, model, names, optimize, first_feed, source, feed, fed, fed_inputs, beside=None, finish=True):
        self.source, self.make_feed, self.fed = source, feed, list(fed)
        self.fed_inputs = frozenset(fed_inputs)
        super().__init__(model, names, optimize, first_feed, beside, finish)

    def finish(self):
        unfinished = self._pending is not None
        super().finish()
        if unfinished:
            self.first.feed = self.own_part(self.first.feed)

    def run(self, sample, index, options=None, fed_from=None):
        values = super().run(self.make_feed(sample, fed_from), index, options)
        values.feed = self.own_part(values.feed)
        return values

    def own_part(self, feed):
        """What the values must hold of their feed: the sample's own inputs.
        The values fed from the other capture (which only quantisers read,
        so that no output lies in their memory) go when its values do."""
        return {name: value for name, value in feed.items() if name not in self.fed_inputs}


class PartedCapture:
    """One capture made of `parts`, FedCaptures of the parts of one model
    that share no computed tensor (see Model.parts), all fed from the same
    capture (their checks judged here, so that each went on while the later
    parts were built): on each sample they run side by side (`runs` of them
    at once), and their values, `names` and `first` are those of one
    capture. A failure of one part is raised once every part has ended."""

    def __init__(self, parts):
        from concurrent.futures import ThreadPoolExecutor
        self.parts = list(parts)
        for part in self.parts:
            part.finish()
        self.runs = len(self.parts)
        self.source = self.parts[0].source
        self.fed = list(dict.fromkeys(name for part in self.parts for name in part.fed))
        self.first = self._merged([part.take_first() for part in self.parts])
        # One set of helpers for all the samples in flight: a set for each
        # measured no faster, and held more memory (their runs' at once).
        self._helpers = ThreadPoolExecutor(self.runs - 1, thread_name_prefix="calvora-part")

    @property
    def names(self):
        return [name for part in self.parts for name in part.names]

    @staticmethod
    def _merged(values):
        merged = Values({}, {})
        for part in values:
            merged.update(part)
            merged.feed.update(part.feed)
        return merged

    def run(self, sample, index, options=None, fed_from=None):
        pending = [self._helpers.submit(part.run, sample, index, options, fed_from) for part in self.parts[1:]]
        try:
            values = [self.parts[0].run(sample, index, options, fed_from)]
        finally:
            failures = [future.exception() for future in pending]  # waits for every part
        for failure in failures:
            if failure is not None:
                raise failure
        return self._merged(values + [future.result() for future in pending])

    def take_first(self):
        first, self.first = self.first, None
        return first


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

    def done(self, items, position):
        with self.condition:
            for item in items:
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

    @property
    def same_shapes(self):
        """Whether every sample has the same input shapes: those of models
        whose inputs have no dynamic dimension (a capture fed from another
        takes the shapes of that one's values)."""
        return all(isinstance(dimension, int) for capture in self.captures if capture.source is None
                   for spec in capture.inputs for dimension in spec.shape)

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
        consume(position, sample, batch, values, threads) for every item in
        turn, in batches (lists) of items, `values` one dict per capture and
        `threads` the most that the call may run at once. Each item
        sees the positions in order. `reads(item)` names the (capture index,
        name) that the item reads: a value is dropped once no item left
        reads it. A value may lie in the memory of its sample, which lives
        only as long as the sample's values: what is kept beyond the call
        must be copied. A failure of any call stops the rest and is
        raised. With no item, nothing runs."""
        visits = list(visits)
        if visits and items:
            _Run(self, visits, items, reads, consume).run()


def item_groups(items, reads):
    """The items' indices grouped by the captures they read, each group in
    item order, the groups in order of their first item: [(captures, indices)]."""
    groups = {}
    for index, item in enumerate(items):
        groups.setdefault(frozenset(capture for capture, _ in reads(item)), []).append(index)
    return list(groups.items())


class _Run:
    """One Pipeline.run: its workers, the helpers of each worker (that run
    a sample's other captures, and the groups of items ready while the
    sample's captures still run), and the turns of the items."""

    def __init__(self, pipeline, visits, items, reads, consume):
        _, ort = onnx_modules()
        self.captures, self.samples = pipeline.captures, pipeline.samples
        self.visits, self.items, self.reads, self.consume = visits, items, reads, consume
        self.options = ort.RunOptions()
        self.options.log_severity_level = 4  # a run ended early by a failure elsewhere says nothing
        self.uses = collections.Counter(key for item in items for key in reads(item))
        self.needed = self.needed_captures()
        for k in self.needed:  # what a fed capture reads stays until its feed is made
            capture = self.captures[k]
            if capture.source is not None:
                self.uses.update((capture.source, name) for name in capture.fed)
        self.chains = chains(self.captures, self.needed)
        self.groups = item_groups(items, reads)
        # A sample's threads: one per chain (as many as the most runs at once
        # of its captures), and one per group that may be consumed while a
        # chain still runs (the last ones wait for no run).
        threads = sum(max(self.captures[k].runs for k in chain) for chain in self.chains) + len(self.groups) - 1
        self.at_once, side_by_side = pipeline.schedule(len(visits), threads)
        self.turns = _Turns(len(items), self.options)
        self.taking, self.taken = threading.Lock(), 0
        # numpy's error state and buffer size are the calling thread's own,
        # and decide figures: every worker and helper takes them.
        self.numpy_settings = np.geterr(), np.getbufsize()
        self.pools = None
        if side_by_side:
            from concurrent.futures import ThreadPoolExecutor
            self.pools = [ThreadPoolExecutor(threads - 1, thread_name_prefix=f"calvora-run-{slot}",
                                             initializer=self.take_numpy_settings) for slot in range(self.at_once)]
        # A batch may be consumed on the sample's share of the threads, less
        # those it has already (its worker and helpers, which wait meanwhile).
        own = 1 + (threads - 1 if side_by_side else 0)
        self.batch_threads = 1 + max(0, pipeline.threads // self.at_once - own)

    def needed_captures(self):
        """The captures that the items read, and those they are fed from."""
        needed = {capture for capture, _ in self.uses}
        for index in reversed(range(len(self.captures))):  # a capture is fed from an earlier one
            if index in needed and self.captures[index].source is not None:
                needed.add(self.captures[index].source)
        return needed

    def take_numpy_settings(self):
        error_state, buffer_size = self.numpy_settings
        np.seterr(**error_state)
        np.setbufsize(buffer_size)

    def run(self):
        try:
            if self.at_once == 1:  # on the calling thread
                for position in range(len(self.visits)):
                    self.consume_sample(position, 0)
            else:
                self.run_workers()
        except _Aborted:  # a helper failed: its failure is the run's
            if self.turns.failure is None:
                raise
            raise self.turns.failure from None
        finally:
            for pool in self.pools or ():
                pool.shutdown(wait=True)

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
        self.take_numpy_settings()
        try:
            # The next position goes to whichever worker is free first: the
            # first sample's values are at hand, and the workers' runs differ.
            for position in iter(self.next_position, None):
                self.consume_sample(position, slot)
        except _Aborted:
            pass
        except BaseException as failure:  # handed to the calling thread, which raises it
            self.turns.stop(failure)

    def next_position(self):
        """The next position that no worker has taken, or None."""
        with self.taking:
            position, self.taken = self.taken, self.taken + 1
        return position if position < len(self.visits) else None

    def consume_sample(self, position, slot):
        _Sample(self, position, None if self.pools is None else self.pools[slot]).run()


class _Sample:
    """One visit of a sample: its captures' values, which captures are done,
    the groups of items taken, and the tasks handed to the helpers. Each
    chain writes only its own captures' values; each group reads only
    captures that are done."""

    def __init__(self, run, position, pool):
        self.owner, self.position, self.pool = run, position, pool
        self.index = run.visits[position]
        self.values = [{} for _ in run.captures]
        self.left = collections.Counter(run.uses)
        self.done, self.taken = set(), set()
        self.condition = threading.Condition()
        self.outstanding = 0
        self.failure = None

    def run(self):
        owner = self.owner
        needed = [owner.captures[k] for k in owner.needed]
        if self.position == 0 and self.index == 0 and all(capture.first is not None for capture in needed):
            for k in owner.needed:
                self.values[k] = owner.captures[k].take_first()
            self.done.update(owner.needed)
            for group in self.ready():
                self.consume_group(group)
            return
        try:
            sample = owner.samples[self.index]
            for chain in owner.chains[1:]:
                self.hand_over(self.run_chain, chain, sample)
            self.run_chain(owner.chains[0], sample)
        except _Aborted:
            raise
        except BaseException as failure:
            owner.turns.stop(failure)  # the tasks handed over stop at their next turn or run
            raise
        finally:
            self.wait()
        if self.failure is not None:
            raise self.failure

    def hand_over(self, task, *arguments):
        """Runs task(*arguments) on a helper, or here without one."""
        if self.pool is None:
            task(*arguments)
            return
        with self.condition:
            self.outstanding += 1
        self.pool.submit(self.helped, task, arguments)

    def helped(self, task, arguments):
        try:
            task(*arguments)
        except _Aborted:
            pass
        except BaseException as failure:
            with self.condition:
                if self.failure is None:
                    self.failure = failure
            self.owner.turns.stop(failure)
        finally:
            with self.condition:
                self.outstanding -= 1
                self.condition.notify_all()

    def wait(self):
        """Waits for the tasks handed over (Ctrl-C stops them and waits too)."""
        with self.condition:
            try:
                while self.outstanding:
                    self.condition.wait(_JOIN_SLICE)
            except BaseException:
                self.owner.turns.stop()
                while self.outstanding:
                    self.condition.wait(_JOIN_SLICE)
                raise

    def run_chain(self, chain, sample):
        """Runs the captures of `chain` in order; each group of items that a
        capture makes ready is consumed here, or by a helper while the chain
        goes on."""
        owner = self.owner
        for position, k in enumerate(chain):
            capture = owner.captures[k]
            fed_from = None if capture.source is None else self.values[capture.source]
            self.values[k] = capture.run(sample, self.index, owner.options, fed_from)
            with self.condition:
                self.done.add(k)
                if capture.source is not None:
                    self.release([(capture.source, name) for name in capture.fed])
            ready = self.ready()
            last = position == len(chain) - 1
            for group in ready[:-1] if last else ready:
                self.hand_over(self.consume_group, group)
            if last and ready:
                self.consume_group(ready[-1])

    def ready(self):
        """The groups whose captures are all done, not taken before: taken now."""
        with self.condition:
            numbers = [number for number, (captures, _) in enumerate(self.owner.groups)
                       if number not in self.taken and captures <= self.done]
            self.taken.update(numbers)
        return [self.owner.groups[number] for number in numbers]

    def release(self, keys):
        """Drops the values that no item left, nor a feed, reads (under the condition)."""
        for key in keys:
            self.left[key] -= 1
            if self.left[key] == 0:
                self.values[key[0]].pop(key[1], None)

    def consume_group(self, group):
        owner, values = self.owner, self.values
        for batch in self.batches(group[1]):
            for index in batch:
                owner.turns.wait(index, self.position)
            items = [owner.items[index] for index in batch]
            try:
                owner.consume(self.position, self.index, items, values, owner.batch_threads)
            finally:
                owner.turns.done(batch, self.position)
            with self.condition:
                for item in items:
                    self.release(owner.reads(item))

    def batches(self, indices):
        """The group's item indices, in order, cut into batches of about
        BATCH_BYTES of the values that they read."""
        owner, values = self.owner, self.values
        batch, size = [], 0
        for index in indices:
            batch.append(index)
            size += sum(getattr(values[k].get(name), "nbytes", 0) for k, name in owner.reads(owner.items[index]))
            if size >= BATCH_BYTES:
                yield batch
                batch, size = [], 0
        if batch:
            yield batch
