// The Python type Stream of calvora._engine: the records of arrays fed
// piece by piece, in two passes over the same pieces.
//
//   Stream(records, chunk, strict, error_given)
//   stream.feed(reference, second)    2-D float32 C-contiguous arrays of
//       shape (records, n): row c is the next n values of record c
//   stream.end_pass()                  after the first pass, then the second
//   stream.result() -> [row per record], as Batch.result's rows
#pragma once

#include "shared/ref.hpp"

namespace snr::engine {

OwnedRef make_stream_type(PyObject* module);

}  // namespace snr::engine
