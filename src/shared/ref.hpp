// Owned and borrowed references to Python objects.
//
// Every signature in this module says who owns what: a function that hands
// back an `OwnedRef` gives the caller a strong reference; a parameter of type
// `BorrowedRef` (or a plain `PyObject*`) is only looked at, never released.
// An empty `OwnedRef` returned from a function means "failed, a Python
// exception is set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace snr {

class BorrowedRef {
public:
    constexpr BorrowedRef(PyObject* object = nullptr) noexcept : object_(object) {}
    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_;
};

class OwnedRef {
public:
    constexpr OwnedRef() noexcept = default;
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : object_(other.release()) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~OwnedRef() { Py_XDECREF(object_); }

    // Takes over a new reference, as returned by most C API calls (null on error).
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    // Adds a strong reference to an object somebody else keeps alive.
    static OwnedRef borrow(BorrowedRef object) noexcept {
        Py_XINCREF(object.get());
        return OwnedRef(object.get());
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    operator BorrowedRef() const noexcept { return BorrowedRef(object_); }

    // Gives the reference to the caller, e.g. as a function's return value.
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject* object = nullptr) noexcept {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

inline OwnedRef steal(PyObject* object) noexcept { return OwnedRef::steal(object); }
inline OwnedRef new_ref(BorrowedRef object) noexcept { return OwnedRef::borrow(object); }

}  // namespace snr
