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
//
// One thread at a time: a call while another thread's feed or end_pass
// runs raises RuntimeError, as do calls out of order (a feed or end_pass
// after both passes, a second pass of more or fewer values than the first,
// result before the end).
#pragma once

#include "shared/ref.hpp"

namespace snr::engine {

OwnedRef make_stream_type(PyObject* module);

}  // namespace snr::engine
