/*
 * Builds Python objects from C++ values for the method results. Each builder returns a new
 * reference, or nullptr with a Python error set. py_tuple, DictBuilder::set and
 * ListBuilder::append steal the objects passed in and release them even on failure, so a call like
 * d.set(key, py_str(x)) needs no check in between. The builders remember their first failure and
 * give nullptr from release(). SharedValues caches equal values within one result.
 */
#include "kxm/pyvalue.h"

#include <cstdint>
#include <unordered_map>

#include "kxlib/timefmt.h"

namespace kxm {

PyObject* py_str(std::string_view text) {
    // With "replace", invalid UTF-8 bytes become U+FFFD instead of failing the whole conversion.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}
PyObject* py_int(std::int64_t value) { return PyLong_FromLongLong(value); }
PyObject* py_uint(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
PyObject* py_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }
PyObject* py_none() { Py_RETURN_NONE; }
PyObject* py_opt_str(const std::optional<std::string>& text) { return text ? py_str(*text) : py_none(); }

namespace {
// Distinct values remembered per kind; past this, values are made one by one.
constexpr std::size_t shared_values_kept = 4096;
}  // namespace

// Drops the one reference each cache entry holds; objects already handed out keep their own
// references.
SharedValues::~SharedValues() {
    for (auto* made : {&times_, &integers_})
        for (auto& [key, object] : *made) Py_DECREF(object);
}

template <class Make>
PyObject* SharedValues::shared(std::unordered_map<std::int64_t, PyObject*>& made, std::int64_t key, Make&& make) {
    // On a hit, the caller gets a new reference to the object already made for that key.
    if (auto found = made.find(key); found != made.end()) {
        Py_INCREF(found->second);
        return found->second;
    }
    PyObject* object = make();
    // Entries are stored only while the map has fewer than shared_values_kept; past that, values
    // are still returned but made each time. A stored object gets an extra reference owned by the
    // map, and a failed make() is never cached.
    if (object && made.size() < shared_values_kept) {
        made.emplace(key, object);
        Py_INCREF(object);
    }
    return object;
}

PyObject* SharedValues::time_text(std::int64_t ms) {
    return shared(times_, ms, [&] { return py_str(kxlib::local_time_text(ms)); });
}

PyObject* SharedValues::integer(std::int64_t value) {
    return shared(integers_, value, [&] { return py_int(value); });
}

PyObject* SharedValues::unsigned_integer(std::uint64_t value) {
    // Values above INT64_MAX cannot be keys of the int64 map, so they are made fresh. Smaller ones
    // share integers_, meaning unsigned 5 and signed 5 give the same object.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return py_uint(value);
    return integer(static_cast<std::int64_t>(value));
}

PyObject* py_str_list(const std::vector<std::string>& items) {
    ListBuilder list(items.size());
    for (const auto& item : items) list.append(py_str(item));
    return list.release();
}

PyObject* py_int_list(const std::vector<std::int64_t>& items) {
    ListBuilder list(items.size());
    for (auto item : items) list.append(py_int(item));
    return list.release();
}

// All items are checked first. If any is null or PyTuple_New fails, every non-null item is
// released; otherwise SetItem steals each one in order.
PyObject* py_tuple(std::initializer_list<PyObject*> items) {
    bool ok = true;
    for (PyObject* item : items) ok = ok && item;
    PyObject* tuple = ok ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        if (tuple) PyTuple_SetItem(tuple, i++, item);
        else Py_XDECREF(item);
    }
    return tuple;
}

namespace {

// Keys are string literals: each is made and interned once per process, then
// found by its address, so building many records creates no key strings.
PyObject* interned_key(const char* key) {
    // The last keys seen, by address, before the table of all of them.
    struct Recent {
        const char* key = nullptr;
        PyObject* name = nullptr;
    };
    static Recent recent[64];
    // The shift keeps the top 6 bits of the product, giving an index from 0 to 63 for the 64
    // slots. A collision simply overwrites the slot, and the map below remains the full record.
    Recent& slot = recent[(reinterpret_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> 58];
    if (slot.key == key) return slot.name;
    static std::unordered_map<const char*, PyObject*> keys;
    auto found = keys.find(key);
    PyObject* name = found != keys.end() ? found->second : PyUnicode_InternFromString(key);
    if (!name) return nullptr;
    // The map owns the only reference and never releases it, so the name returned is borrowed and
    // callers must not release it.
    if (found == keys.end()) keys.emplace(key, name);  // kept for the life of the process
    slot = {key, name};
    return name;
}

}  // namespace

DictBuilder::DictBuilder() : dict_(PyDict_New()) { failed_ = !dict_; }

// value is taken into owned at once, so it is released on every path, including after an earlier
// failure. PyDict_SetItem takes its own reference, and a null value marks the builder failed.
void DictBuilder::set(const char* key, PyObject* value) {
    PyRef owned(value);
    if (failed_) return;
    PyObject* name = owned ? interned_key(key) : nullptr;
    if (!name || PyDict_SetItem(dict_.get(), name, owned.get()) != 0) failed_ = true;
}

// On failure, returning nullptr lets PyRef free the partial dict.
PyObject* DictBuilder::release() { return failed_ ? nullptr : dict_.release(); }

ListBuilder::ListBuilder(std::size_t reserve)
    : list_(PyList_New(static_cast<Py_ssize_t>(reserve))), reserved_(reserve) {
    failed_ = !list_;
}

// A null item or an earlier failure releases the item and leaves the builder failed.
void ListBuilder::append(PyObject* item) {
    if (failed_ || !item) {
        Py_XDECREF(item);
        failed_ = true;
        return;
    }
    // Within the reserved size, SetItem fills a preallocated empty slot and steals the item.
    // Beyond it, Append takes its own reference and owned drops this one. With reserve 2, the
    // third item is appended.
    if (count_ < reserved_) {
        PyList_SetItem(list_.get(), static_cast<Py_ssize_t>(count_++), item);  // steals item
        return;
    }
    PyRef owned(item);
    if (PyList_Append(list_.get(), owned.get()) != 0) failed_ = true;
    else ++count_;
}

// For example, with reserve 5 and three items appended, slots 3 to 5 are removed and Python sees a
// list of length 3.
PyObject* ListBuilder::release() {
    if (failed_) return nullptr;
    // Slots reserved but never filled are dropped before Python sees the list.
    if (count_ < reserved_ && PyList_SetSlice(list_.get(), static_cast<Py_ssize_t>(count_),
                                              static_cast<Py_ssize_t>(reserved_), nullptr) != 0)
        return nullptr;
    return list_.release();
}

// If making the message itself fails, the error from that failure is what stays set; nullptr is
// returned either way.
PyObject* raise(const kxlib::Error& text) {
    if (PyErr_Occurred()) return nullptr;
    PyRef message(py_str(text));
    if (message) PyErr_SetObject(PyExc_Exception, message.get());
    return nullptr;
}

}  // namespace kxm
