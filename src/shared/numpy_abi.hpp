// numpy's binary interface, checked at start-up without numpy's headers.
#pragma once

namespace snr {

// Imports numpy.core._multiarray_umath and checks its C-API table: the ABI
// version this module is built for (numpy 1.x), an interface feature level
// of at least 14 (numpy 1.20) and little-endian byte order. Any failure,
// numpy's absence included, raises ImportError "numpy.core.multiarray failed
// to import", with the underlying exception as its context.
bool check_numpy_abi();

}  // namespace snr
