"""The records of compared tensors over a pipeline's samples (see
calvora.onnx.runs), made without holding the samples' values.

A :class:`Tensor` is a float tensor (the signal) and its sides: the
values compared with it (the quantised model's value, and with local
values the rewired model's local value), each a :class:`Side` with a
record of its own. The record of a side is that of the float values
against the side's values less the float ones (the error, in float32),
each sample's values flattened in C order (or cut per channel along an
axis), then concatenated in sample order.

The records are made in two passes over the samples through the engine's
stream (sums and means, then deviations from the means), in numpy's
summation order across the concatenation, so that they are the same bits
as the concatenated values measured in memory. The sides of a tensor share
its signal: the float values are read, converted and cut once per sample
for all of them. A third pass, for the sides whose figures numpy's own
calls must give (a NaN, an overflow), keeps only their values, and runs
only the captures that they read.
"""

import math

import numpy as np

from calvora import engine
from calvora.engine import ArraySource, Comparison, Layout, LayerFailure
from calvora.report import error_row, local_figures, record_rows


def float32(values):
    return np.asarray(values, dtype=np.float32)


def _layout(shape, axis):
    """Per channel along `axis` for a tensor with at least axis + 1
    dimensions, else the whole tensor."""
    if axis is not None and len(shape) > axis >= -len(shape) and shape[axis] > 0:
        return Layout.of(shape, axis=axis), False
    return Layout.whole(math.prod(shape)), True


def _cut(shape, axis):
    """How one sample's values of `shape` split into records: ("whole", 1);
    ("channels", C), C channels along `axis`, each channel's pieces of all
    samples one record; or ("rows", n) when `axis` is the first, along
    which the samples are concatenated: each of the sample's n rows is a
    record of its own."""
    shape = shape or (1,)  # a scalar per sample is one value, in a row of its own
    if axis is None or not len(shape) > axis >= -len(shape):
        return "whole", 1
    if axis % len(shape) == 0:
        return "rows", shape[0]
    return ("channels", shape[axis]) if shape[axis] > 0 else ("whole", 1)


def _pieces(values, cut, axis):
    """A sample's values as the rows the stream takes: (1, n) for a whole
    tensor, (channels, n) per channel."""
    if cut == "whole":
        return np.ascontiguousarray(values.reshape(1, -1))
    return np.ascontiguousarray(np.moveaxis(values, axis, 0).reshape(values.shape[axis], -1))


class Side:
    """One value compared with a tensor's float values: read at `at`
    ((capture index, name)) through `source` (a matching.Source), and what
    the samples have made of its record so far."""

    __slots__ = ("at", "source", "error", "stream", "rows", "sample_outcomes", "kept", "records", "again")

    def __init__(self, capture, source):
        self.at = (capture, source.name)
        self.source = source
        self.error = None
        self.stream = self.records = None
        self.rows = []  # cut along the first axis: each sample's own records
        self.sample_outcomes = []  # with --per-sample: (sample, the engine's outcome, whole)
        self.kept = []  # on the third pass: the values' pieces
        self.again = False

    def floats(self, values):
        """The side's value in one sample's `values` as float32 (integers
        dequantized), or the reason it cannot be compared."""
        output = np.asarray(values[self.at[0]][self.at[1]])
        if self.source.quantisation is None and output.dtype.kind in "biu":
            return f"the quantised model's {self.source.name} holds {output.dtype} values, with no scale and " \
                   f"zero point to read them by"
        return self.source.value(output)

    def codes(self, values):
        """The side's value in `values` as integer codes that the stream
        dequantizes as it reads them (a _Codes), or None where it takes
        float32 values (see floats)."""
        output = np.asarray(values[self.at[0]][self.at[1]])
        quantisation = self.source.quantisation
        reading = None if quantisation is None else quantisation.code_reading(output)
        return None if reading is None else _Codes(output, *reading)

    def fail(self, reason):
        self.error = reason
        self.stream = self.records = None
        self.rows, self.sample_outcomes, self.kept = [], [], []


class _Codes:
    """Integer codes, and the zero point and scale that read them."""

    __slots__ = ("array", "zero_point", "scale")

    def __init__(self, array, zero_point, scale):
        self.array, self.zero_point, self.scale = array, zero_point, scale

    @property
    def shape(self):
        return self.array.shape


class Tensor:
    """One float tensor being compared: its name, operator, where its float
    values are ((capture index, name)), its sides (the quantised model's
    value first, the one its row stands or falls by) and how its samples
    cut into records."""

    __slots__ = ("name", "op", "reference_at", "sides", "error", "cut", "records", "shape", "kept")

    def __init__(self, name, op, source, sides=(0, 1)):
        self.name, self.op = name, op
        self.reference_at = (sides[0], name)
        self.sides = [] if source is None else [Side(sides[1], source)]
        self.error = None
        self.cut = self.records = self.shape = None
        self.kept = []

    @property
    def source(self):
        """Where the quantised model holds the tensor's value."""
        return self.sides[0].source

    def add_side(self, capture, source):
        self.sides.append(Side(capture, source))

    def reads(self):
        return [self.reference_at] + [side.at for side in self.sides]

    def rereads(self):
        """What the third pass reads: the float values, and the sides taken again."""
        return [self.reference_at] + [side.at for side in self.sides if side.again]

    def live_sides(self):
        return [side for side in self.sides if side.error is None]

    def fail(self, reason):
        self.error = reason
        self.kept = []
        for side in self.sides:
            side.fail(reason)

    def fail_side(self, side, reason):
        """A side that cannot be compared: the whole tensor's failure when it
        is the quantised model's value."""
        if side is self.sides[0]:
            self.fail(reason)
        else:
            side.fail(reason)

    def take(self, shape, axis):
        """Checks a sample's shape against the samples before; the reason it
        cannot be compared, or None."""
        cut, records = _cut(shape, axis)
        if self.cut is None:
            self.cut, self.records, self.shape = cut, records, shape
        elif cut != self.cut:
            return f"its samples have shapes {self.shape} and {shape}, which axis {axis} cuts differently"
        elif cut == "channels" and records != self.records:
            return f"its samples have {self.records} and {records} channels along axis {axis}"
        return None

    def outputs(self, values, shape, check_shapes, codes=False):
        """[(side, its float32 values)] of one sample's `values`, for the
        sides still compared (with `codes`, integer codes as _Codes where
        the stream can read them so); a side whose value cannot be read
        (or, with `check_shapes`, has another shape than the float
        values') fails."""
        found = []
        for side in self.live_sides():
            output = side.codes(values) if codes else None
            if output is None:
                output = side.floats(values)
            if check_shapes and not isinstance(output, str) and output.shape != shape:
                output = f"the two models give shapes {shape} and {output.shape}" if side is self.sides[0] else \
                    f"its local value has shape {output.shape}, the float model's {shape}"
            if isinstance(output, str):
                self.fail_side(side, output)
                if self.error is not None:
                    return []
                continue
            found.append((side, output))
        return found


def _rows(tensor, records, whole, **extra):
    return record_rows(records, whole, tensor=tensor.name, op=tensor.op, **extra)


def _one_record(reference, output, layout):
    """The engine's records of one array pair cut by `layout`, or a LayerFailure."""
    [outcome] = engine.run([Comparison(ArraySource(reference), ArraySource(output), layout)], 1)
    return outcome


def _outcome(reference, output, axis):
    """The engine's records of one array pair (per channel along `axis`
    where it has one, or a LayerFailure), and whether it is measured whole."""
    layout, whole = _layout(reference.shape, axis)
    return _one_record(reference, output, layout), whole


def measure(items, threads, quiet=False):
    """[(tensor, reference array, output array, axis, extra fields)] ->
    rows, through the engine; with `quiet`, numpy's warnings kept quiet
    (else as the caller filters them: no thread but the caller's may
    change the filters)."""
    comparisons, layouts = [], []
    for tensor, reference, output, axis, extra in items:
        layout, whole = _layout(reference.shape, axis)
        comparisons.append(Comparison(ArraySource(reference), ArraySource(output), layout))
        layouts.append(whole)
    outcomes = engine.run(comparisons, threads, quiet=quiet)
    rows = []
    for (tensor, _, _, _, extra), whole, outcome in zip(items, layouts, outcomes):
        if isinstance(outcome, LayerFailure):
            rows.append(error_row(str(outcome), tensor=tensor.name, op=tensor.op, **extra))
        else:
            rows.extend(_rows(tensor, outcome, whole, **extra))
    return rows


def _sample_records(reference, output):
    """The records of a sample's rows along the first axis (its own, whole
    within the sample), or a LayerFailure."""
    reference, output = np.atleast_1d(reference), np.atleast_1d(output)
    return _one_record(reference, output, Layout.of(reference.shape, axis=0))


def _concatenated_records(references, outputs):
    """The records of kept pieces, all samples concatenated in memory: for
    the records whose figures numpy's own calls must give."""
    reference = np.concatenate(references, axis=1)
    output = np.concatenate(outputs, axis=1)
    return _one_record(reference, output, Layout.of(reference.shape, axis=0))


class _Passes:
    """The consumers of a pipeline's runs over `count` samples: the two
    passes of the streams, then the third of the values kept. With
    `same_shapes` (every sample of the same input shapes), each stream is
    told its length from the first sample's pieces, so that it keeps no
    more than a pairwise block of each record's values between samples;
    a tensor whose size still varies has rows of None after the first
    pass, and is taken again. The tensors of a batch are fed to their
    streams in one call."""

    def __init__(self, count, axis, per_sample, same_shapes=False):
        self.count, self.axis, self.per_sample, self.same_shapes = count, axis, per_sample, same_shapes

    def consume(self, position, sample, tensors, values, threads):
        fed = [feed for tensor in tensors for feed in self.feeds(position, sample, tensor, values)]
        outcomes = engine.feed_streams([arguments for _, _, arguments in fed], threads)
        last = position % self.count == self.count - 1
        for (tensor, side, _), outcome in zip(fed, outcomes):
            if side.error is not None:
                continue  # its tensor failed on another side of this batch
            try:
                if outcome is not None:
                    raise outcome
                if last:
                    side.stream.end_pass()
            except (RuntimeError, ValueError):
                # The second run of the samples gave other shapes than the first
                # (a model whose output sizes vary from run to run): no figures.
                tensor.fail_side(side, "its values changed in shape between the two runs of the samples")

    def feeds(self, position, sample, tensor, values):
        """[(tensor, side, what its stream is fed)] of one sample's values."""
        if tensor.error is not None:
            return []
        first_pass = position < self.count
        axis = self.axis
        reference = float32(values[tensor.reference_at[0]][tensor.reference_at[1]])
        # Integer codes go to the streams as they are (dequantized a chunk
        # at a time there, without a float32 copy of every value); the
        # records of a sample and of its rows take float32 values.
        codes = not self.per_sample and _cut(reference.shape, axis)[0] != "rows"
        outputs = tensor.outputs(values, reference.shape, check_shapes=first_pass, codes=codes)
        if tensor.error is not None:
            return []
        if first_pass:
            problem = tensor.take(reference.shape, axis)
            if problem is not None:
                tensor.fail(problem)
                return []
            if self.per_sample:
                for side, output in outputs:
                    side.sample_outcomes.append((sample,) + _outcome(reference, output, axis))
        if tensor.cut == "rows":
            if first_pass:
                self.sample_records(tensor, reference, outputs)
            return []
        # The signal's pieces, made once for every side.
        pieces = _pieces(reference, tensor.cut, axis)
        fed = []
        for side, output in outputs:
            if side.stream is None:
                side.stream = engine.stream(tensor.records,
                                            length=self.count * pieces.shape[1] if self.same_shapes else None)
            if isinstance(output, _Codes):
                arguments = (side.stream, pieces, _pieces(output.array, tensor.cut, axis), output.zero_point,
                             output.scale)
            else:
                arguments = (side.stream, pieces, _pieces(output, tensor.cut, axis))
            fed.append((tensor, side, arguments))
        return fed

    @staticmethod
    def sample_records(tensor, reference, outputs):
        for side, output in outputs:
            outcome = _sample_records(reference, output)
            if isinstance(outcome, LayerFailure):
                tensor.fail_side(side, str(outcome))
                if tensor.error is not None:
                    return
            else:
                side.rows += outcome

    def keep(self, position, sample, tensors, values, threads):
        for tensor in tensors:
            reference = float32(values[tensor.reference_at[0]][tensor.reference_at[1]])
            # Copies: the values may lie in the sample's memory, which goes with them.
            tensor.kept.append(np.array(_pieces(reference, tensor.cut, self.axis)))
            for side in tensor.sides:
                if side.again:
                    side.kept.append(np.array(_pieces(side.floats(values), tensor.cut, self.axis)))


def _streamed(tensors):
    """Each side's stream results taken; the sides whose figures numpy's
    own calls must give are marked to be taken again."""
    for tensor in tensors:
        for side in tensor.live_sides():
            if side.stream is not None:
                side.records, side.stream = side.stream.result(), None
                side.again = any(row is None for row in side.records)
    return [tensor for tensor in tensors if tensor.error is None and any(side.again for side in tensor.sides)]


def _taken_again(tensors, pipeline, count, passes):
    pipeline.run(range(count), tensors, Tensor.rereads, passes.keep)
    for tensor in tensors:
        for side in tensor.sides:
            if side.again:
                outcome = _concatenated_records(tensor.kept, side.kept)
                side.kept, side.again = [], False
                if isinstance(outcome, LayerFailure):
                    tensor.fail_side(side, str(outcome))
                else:
                    side.records = outcome
        tensor.kept = []


def _final(tensor, side):
    """A side's records over all samples (the engine's rows, or a
    LayerFailure), and whether the tensor is measured whole."""
    if tensor.cut == "rows":
        if side.rows:
            return side.rows, False
        # No sample has a row: the record of no values, as of an empty tensor.
        empty = np.zeros(0, np.float32)
        return _outcome(empty, empty, None)
    return engine.complete_rows(side.records), tensor.cut == "whole"


def _with_local(rows, local):
    """The rows with the local figures of `local` (the local side's engine
    rows, one per row; None where there are none)."""
    for index, row in enumerate(rows):
        row.update(local_figures(None if local is None or isinstance(local, LayerFailure) else local[index]))
    return rows


def _tensor_rows(tensor, local):
    """The tensor's rows over all samples, with its local figures when `local`."""
    outcome, whole = _final(tensor, tensor.sides[0])
    if isinstance(outcome, LayerFailure):
        return [error_row(str(outcome), tensor=tensor.name, op=tensor.op)]
    rows = _rows(tensor, outcome, whole)
    if local:
        side = tensor.sides[1] if len(tensor.sides) > 1 and tensor.sides[1].error is None else None
        _with_local(rows, None if side is None else _final(tensor, side)[0])
    return rows


def _sample_rows(tensor, local):
    """The tensor's rows per sample, with its local figures when `local`."""
    side = tensor.sides[1] if local and len(tensor.sides) > 1 and tensor.sides[1].error is None else None
    local_outcomes = {} if side is None else {sample: outcome for sample, outcome, _ in side.sample_outcomes}
    rows = []
    for sample, outcome, whole in tensor.sides[0].sample_outcomes:
        if isinstance(outcome, LayerFailure):
            rows.append(error_row(str(outcome), tensor=tensor.name, op=tensor.op, sample=sample))
            continue
        made = _rows(tensor, outcome, whole, sample=sample)
        rows += _with_local(made, local_outcomes.get(sample)) if local else made
    return rows


def records(tensors, pipeline, count, axis, per_sample, local=False):
    """The rows of every tensor over the `count` samples (none for a tensor
    that fails: its `error` says why), and the rows per sample: two passes
    of the samples through each side's stream (one for the tensors cut
    along the first axis, whose records lie whole in one sample), and the
    third if any side needs it. With `local`, every row has the local
    figures of its tensor's second side (None where it has none, or it
    failed: its `error` says why). The per-sample rows come tensor by
    tensor."""
    passes = _Passes(count, axis, per_sample, pipeline.same_shapes)
    pipeline.run(list(range(count)) * 2, tensors, Tensor.reads, passes.consume)
    again = _streamed(tensors)
    if again:
        _taken_again(again, pipeline, count, passes)
    rows, sample_rows = [], []
    for tensor in tensors:
        if tensor.error is None:
            rows += _tensor_rows(tensor, local)
            sample_rows += _sample_rows(tensor, local)
    return rows, sample_rows
