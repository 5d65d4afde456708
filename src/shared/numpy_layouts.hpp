// numpy 1.x's object layouts (ABI 0x1000009, checked at start-up by
// numpy_abi.hpp): only the leading fields that this project reads, so that
// no numpy header is needed to build it.
#pragma once

#include "shared/ref.hpp"

namespace snr::numpy_layout {

struct ArrayDescr {
    PyObject_HEAD
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char flags;
    int type_num;
    int elsize;
    int alignment;
    void* subarray;
    PyObject* fields;
    PyObject* names;
};

struct ArrayObject {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    ArrayDescr* descr;
    int flags;
};

using InnerLoop = void (*)(char** args, const Py_ssize_t* dimensions, const Py_ssize_t* steps, void* data);

struct UFuncObject {
    PyObject_HEAD
    int nin, nout, nargs;
    int identity;
    InnerLoop* functions;
    void** data;
    int ntypes;
    int reserved1;
    const char* name;
    char* types;
};

constexpr int kFloat = 11;   // NPY_FLOAT
constexpr int kDouble = 12;  // NPY_DOUBLE
constexpr int kCContiguous = 0x0001;
constexpr int kFContiguous = 0x0002;
constexpr int kAligned = 0x0100;

}  // namespace snr::numpy_layout
