#pragma once
// Building Python results from C++ values, and raising command failures.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kxlib/error.h"

namespace kxm {

// An owned reference, released when dropped.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* obj) : obj_(obj) {}
    PyRef(PyRef&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(obj_);
            obj_ = o.obj_;
            o.obj_ = nullptr;
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(obj_); }
    PyObject* get() const { return obj_; }
    PyObject* release() {
        PyObject* o = obj_;
        obj_ = nullptr;
        return o;
    }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// New references; nullptr with a Python error set on failure.
PyObject* py_str(std::string_view text);
PyObject* py_int(std::int64_t value);
PyObject* py_uint(std::uint64_t value);
PyObject* py_bool(bool value);
PyObject* py_none();
PyObject* py_opt_str(const std::optional<std::string>& text);  // None when absent
PyObject* py_str_list(const std::vector<std::string>& items);
PyObject* py_int_list(const std::vector<std::int64_t>& items);
// A tuple of the given new references (stolen; nullptr items fail the whole tuple).
PyObject* py_tuple(std::initializer_list<PyObject*> items);

// A dict filled in insertion order; set() steals the value. Keys are string
// literals, interned once per process.
class DictBuilder {
public:
    DictBuilder();
    void set(const char* key, PyObject* value);
    PyObject* release();  // the dict, or nullptr with the first error set

private:
    PyRef dict_;
    bool failed_ = false;
};

// A list filled in order; append() steals the item. The list is made with
// room for `reserve` items; slots left unfilled are dropped on release.
class ListBuilder {
public:
    explicit ListBuilder(std::size_t reserve = 0);
    void append(PyObject* item);
    PyObject* release();

private:
    PyRef list_;
    std::size_t reserved_ = 0;
    std::size_t count_ = 0;
    bool failed_ = false;
};

// Equal immutable values within one large result (time texts, numbers) made
// once and shared: many entries of a reply carry the same change, time or
// size, and every separate Python object costs its own header and rounding.
// Remembers a bounded number of distinct values; new references.
class SharedValues {
public:
    SharedValues() = default;
    SharedValues(const SharedValues&) = delete;
    SharedValues& operator=(const SharedValues&) = delete;
    ~SharedValues();

    // The local time text of a millisecond time (see kxlib::local_time_text).
    PyObject* time_text(std::int64_t ms);
    PyObject* integer(std::int64_t value);
    PyObject* unsigned_integer(std::uint64_t value);

private:
    template <class Make> PyObject* shared(std::unordered_map<std::int64_t, PyObject*>& made, std::int64_t key, Make&& make);

    std::unordered_map<std::int64_t, PyObject*> times_;
    std::unordered_map<std::int64_t, PyObject*> integers_;
};

// A list of shape(item) for every item, in order.
template <class T, class F> PyObject* py_list_of(const std::vector<T>& items, F&& shape) {
    ListBuilder list(items.size());
    for (const auto& item : items) list.append(shape(item));
    return list.release();
}

// Raises the built-in Exception with the text as its only argument; returns
// nullptr. A Python exception already set (a KeyboardInterrupt that stopped
// the command, or one raised by its progress callback) is the cause of the
// failure and is kept instead.
PyObject* raise(const kxlib::Error& text);

// Runs body, turning a C++ exception that escapes it (an allocation refused,
// a broken invariant) into a Python exception instead of ending the process.
template <class F> PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal error");
        return nullptr;
    }
}

// Shapes a command result: its value through shape, its error through raise.
template <class T, class F> PyObject* shape_or_raise(kxlib::Result<T>&& result, F&& shape) {
    if (!result) return raise(result.error());
    if constexpr (std::is_void_v<T>) return shape();
    else return shape(*result);
}

// A text result as str, or its error raised.
inline PyObject* text_result(kxlib::Result<std::string>&& result) {
    return shape_or_raise(std::move(result), [](const std::string& text) { return py_str(text); });
}

}  // namespace kxm
