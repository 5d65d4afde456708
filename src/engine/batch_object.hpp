// The Python type Batch of calvora._engine: layers to compare, run on
// several threads with the interpreter lock released.
//
//   Batch(threads, chunk, strict)
//   batch.add(reference, second, error_given, outer, records, inner) -> index
//       reference, second: ("memory", object, dtype_str), an object that
//       exports a buffer; or ("file", path, offset, dtype_str, shape,
//       fortran_order, identity), identity (device, inode, size, mtime_ns)
//       or None
//   batch.wait(timeout) -> True once every layer is done
//   batch.progress() -> (layers done, bytes read)
//   batch.cancel()
//   batch.result(index) -> (error or None, [row per record])
//       a row: the ten figures of the record, then snr_var; None where
//       numpy's calls must give the statistics; or the two statistics
//       triples where only the figures need numpy's log10 call
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/decibels.hpp"
#include "layer_job.hpp"
#include "record_state.hpp"
#include "shared/ref.hpp"

namespace snr::engine {

// The records as Python sees them, one row each: the ten figures then
// snr_var; None where numpy's calls must give the statistics; the two
// statistics triples where only the figures need numpy's log10 call.
OwnedRef result_rows(const std::vector<RecordState>& states);

// numpy's float64 log10 loop (empty if numpy has none that this module can
// call), for every batch and stream; set once, as the module starts.
void set_numpys_log10(const kernels::Log10Loop& log10);
// The settings of a new batch or stream: the calling thread's
// floating-point control bits, numpy's log10 loop.
PassSettings pass_settings(std::ptrdiff_t chunk, bool strict);

OwnedRef make_batch_type(PyObject* module);

}  // namespace snr::engine
