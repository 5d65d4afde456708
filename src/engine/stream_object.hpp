// The Python type Stream of calvora._engine: the records of arrays fed
// piece by piece, in two passes over the same pieces.
//
//   Stream(records, chunk, strict, error_given, length=-1)    records up
//       to 2**22; length, where known, the values of each record that the
//       first pass gets: the pieces are then summed without keeping their
//       values (a first pass of another length leaves every row to numpy)
//   stream.feed(reference, second)    2-D float32 C-contiguous arrays of
//       shape (records, n): row c is the next n values of record c
//   stream.end_pass()                  after the first pass, then the second
//   stream.result() -> [row per record], as Batch.result's rows
//   feed_streams(feeds, threads)       many streams fed at once (below)
//
// One thread at a time: a call while another thread's feed or end_pass
// runs raises RuntimeError, as do calls out of order (a feed or end_pass
// after both passes, a second pass of more or fewer values than the first,
// result before the end).
#pragma once

#include "shared/ref.hpp"

namespace snr::engine {

OwnedRef make_stream_type(PyObject* module);

// feed_streams(feeds, threads) -> [outcome per feed]: each feed
// (stream, reference, second) as stream.feed takes them, or (stream,
// reference, codes, zero_point, scale) as stream.feed_codes does, every
// stream at most once; the feeds run on up to `threads` threads with the
// interpreter lock released once for all of them. An outcome is None for
// a feed that ran, else the exception that the stream's own call would
// have raised (a feed refused is not run; the others are).
PyObject* feed_streams(PyObject* stream_type, PyObject* args);

}  // namespace snr::engine
