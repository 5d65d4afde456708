/*
 * Holds the constant table describing the module functions: name, parameter names, parameter
 * count, docstring (null where there is none) and entry function. function_spec returns a row by
 * its Fn value, and the binder uses that row's names and count to place arguments and word its
 * errors. Rows must stay in the order of Fn, because the lookup is a plain index and nothing
 * compares a row's name with its enumerator.
 */
#include "function_table.hpp"

#include "functions.hpp"

namespace snr {
namespace {

// Adjacent literals are joined with nothing between them, so a line of text ends only where \n is
// written; the piece ending in "same " runs straight on into "function".
constexpr const char kGetVectorStatsDoc[] =
    " simple stats for given vector.\n"
    "\n"
    "    * stats are: mean, variance, avg of square\n"
    "    * use global caceh to accelerate. because different modes are checked against each other. same "
    "function on same input will be called multiple times.\n"
    "\n"
    "    # TODO: use lru_cache?\n"
    "\n"
    "    ";

constexpr const char kPerChannelV2Doc[] =
    "Calculate snr on a per channel basis.\n"
    "    version 2: sig / err are numpy arrays\n"
    "    ";

constexpr const char kCalSnrParametersDoc[] =
    "Calculate snr on a per layer basis.\n"
    "\n"
    "    Args:\n"
    "      sig (array): the signal to measure.\n"
    "      err (array): the error\n"
    "      snr_cache (dict): snr calculation is computing intense, try to cache.\n"
    "      sig_key (str): a unique key for this sig.\n"
    "      err_key (str): a unique key for this err.\n"
    "\n"
    "    Returns:\n"
    "      Parameters for ostrel snr analysis.\n"
    "    ";

constexpr const char kPerChannelDoc[] =
    " calculate snr on a per channel basis.\n"
    "    ";

// Indexed by Fn: the order in which start-up binds the functions.
constexpr FunctionSpec kFunctions[kFunctionCount] = {
    {"load_txt", {"filename"}, 1, nullptr, load_txt_entry},
    {"get_vector_stats", {"sig_list", "result_cache", "sig_name"}, 3, kGetVectorStatsDoc, get_vector_stats_entry},
    {"cal_snr", {"sigma_float", "sigma_err"}, 2, nullptr, cal_snr_entry},
    {"cal_emnr", {"sigma_err", "avg_err"}, 2, nullptr, cal_emnr_entry},
    {"cal_smnr", {"sigma_err", "avg_sig"}, 2, nullptr, cal_smnr_entry},
    {"cal_snr_parameters_per_channel_v2",
     {"sig", "err", "snr_cache", "sig_key", "err_key", "ch_idx"},
     6,
     kPerChannelV2Doc,
     cal_snr_parameters_per_channel_v2_entry},
    {"cal_snr_parameters",
     {"sig", "err", "snr_cache", "sig_key", "err_key"},
     5,
     kCalSnrParametersDoc,
     cal_snr_parameters_entry},
    {"cal_snr_parameters_per_channel",
     {"sig", "err", "snr_cache", "sig_key", "err_key", "n_c"},
     6,
     kPerChannelDoc,
     cal_snr_parameters_per_channel_entry},
};

}  // namespace

// `id` must name a real function: Fn::count equals the table's size and would index one past its
// end. The row has static storage, so the returned reference stays valid.
const FunctionSpec& function_spec(Fn id) { return kFunctions[index_of(id)]; }

}  // namespace snr
