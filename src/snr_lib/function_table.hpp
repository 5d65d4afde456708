// The table of the module's functions: names, parameters, docstrings and
// entry points. Start-up binds them into the namespace in table order.
#pragma once

#include <array>

#include "frame.hpp"

namespace snr {

constexpr int kMaxParameters = 6;

struct FunctionSpec {
    const char* name;
    std::array<const char*, kMaxParameters> parameters;
    int parameter_count;
    const char* doc;  // nullptr: the function has no docstring
    PyCFunctionWithKeywords entry;
};

const FunctionSpec& function_spec(Fn id);

}  // namespace snr
