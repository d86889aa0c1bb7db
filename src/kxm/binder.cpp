/*
 * Binds the positional and keyword arguments of a Python call to a Method's parameter catalogue,
 * producing an Args whose values follow the catalogue's order. bind_args places positional objects
 * by index and keyword values, which follow them in args, by name. It then rejects surplus,
 * duplicate, unknown and missing arguments with TypeErrors. Each given object goes through convert
 * for its parameter's Kind, absent parameters take default_value, and conversion TypeErrors are
 * reworded by prefix_type_error to name the argument.
 */
#include "kxm/binder.h"

#include <optional>
#include <string>

namespace kxm {
namespace {

std::string type_name(PyObject* obj) {
    // A name that cannot be obtained or encoded falls back to "object" with the error cleared,
    // because the caller is about to raise its own TypeError.
    PyRef name(PyType_GetName(Py_TYPE(obj)));
    const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!s) {
        PyErr_Clear();
        return "object";
    }
    return s;
}

bool type_error(PyObject* obj, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to %s", type_name(obj).c_str(), target);
    return false;
}

bool to_integer(PyObject* obj, std::int64_t& out) {
    // PyNumber_Index takes ints and objects with __index__ but refuses floats. A value beyond long
    // long leaves PyLong_AsLongLong's -1 with an error set.
    PyRef index(PyNumber_Index(obj));
    if (!index) return false;
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

template <class Item, class Convert> bool to_list(PyObject* obj, std::vector<Item>& out, Convert convert) {
    // A str is itself a sequence of one-character strings, so it is refused before the sequence
    // check.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a string cannot be taken as a list");
        return false;
    }
    if (!PySequence_Check(obj)) return type_error(obj, "a sequence");
    PyRef iter(PyObject_GetIter(obj));
    if (!iter) return false;
    while (PyRef item{PyIter_Next(iter.get())}) {
        Item value{};
        if (!convert(item.get(), value)) return false;
        out.push_back(std::move(value));
    }
    // A null from PyIter_Next means either the end or an error; the error indicator tells which.
    return !PyErr_Occurred();
}

bool convert(PyObject* obj, Kind kind, ArgValue& out) {
    switch (kind) {
        case Kind::Text: {
            std::string s;
            if (!convert_text(obj, s)) return false;
            out = std::move(s);
            return true;
        }
        case Kind::OptText: {
            std::optional<std::string> s;
            // None is the only way to give the absent value; any other object must be a str.
            if (obj != Py_None) {
                std::string t;
                if (!convert_text(obj, t)) return false;
                s = std::move(t);
            }
            out = std::move(s);
            return true;
        }
        case Kind::Integer: {
            std::int64_t v = 0;
            if (!to_integer(obj, v)) return false;
            out = v;
            return true;
        }
        case Kind::Flag:
            // Only a real bool passes; 0 and 1 are refused.
            if (!PyBool_Check(obj)) return type_error(obj, "a boolean");
            out = obj == Py_True;
            return true;
        case Kind::TextList: {
            std::vector<std::string> items;
            if (!to_list(obj, items, convert_text)) return false;
            out = std::move(items);
            return true;
        }
        case Kind::IntegerList: {
            std::vector<std::int64_t> items;
            if (!to_list(obj, items, to_integer)) return false;
            out = std::move(items);
            return true;
        }
    }
    return false;
}

ArgValue default_value(const Param& p) {
    switch (p.kind) {
        case Kind::Text: return std::string(p.text_default);
        case Kind::OptText: return std::optional<std::string>();
        case Kind::Integer: return p.integer_default;
        case Kind::Flag: return p.flag_default;
        case Kind::TextList: return std::vector<std::string>();
        case Kind::IntegerList: return std::vector<std::int64_t>();
    }
    return std::string();
}

// Replaces a TypeError from converting an argument by one prefixed with the
// argument's name, keeping the original error's cause.
void prefix_type_error(const char* name) {
    // Other errors, such as an OverflowError from to_integer, are left unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef type_ref(type), exc(value), traceback_ref(traceback);
    PyRef text(exc ? PyObject_Str(exc.get()) : nullptr);
    if (!text) {
        PyErr_Restore(type_ref.release(), exc.release(), traceback_ref.release());
        return;
    }
    PyRef cause(PyException_GetCause(exc.get()));
    // For example, "'int' object cannot be converted to a string" becomes "argument 'x': 'int'
    // object cannot be converted to a string".
    PyRef message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    PyRef replacement(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!replacement) return;
    if (cause) PyException_SetCause(replacement.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // One name is quoted alone, two are joined by "and", and three or more read 'a', 'b',
            // and 'c'.
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

}  // namespace

bool convert_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return type_error(obj, "a string");
    Py_ssize_t size = 0;
    // The size is passed on, so embedded NUL characters are kept.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool bind_args(const Method& method, const std::string& label, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Args& out) {
    const auto& params = method.params;
    const std::size_t n = params.size();
    std::size_t required = 0;
    for (const auto& p : params) required += p.required ? 1 : 0;

    if (static_cast<std::size_t>(nargs) > n) {
        const char* were = nargs == 1 ? "was" : "were";
        // With no optional parameters the count is exact; otherwise the message gives the range
        // from the required count to all parameters.
        if (required == n)
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", label.c_str(), n,
                         nargs, were);
        else
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                         label.c_str(), required, n, nargs, were);
        return false;
    }

    std::vector<PyObject*> given(n, nullptr);
    for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];

    Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        const char* name = key ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
        if (!name) return false;
        std::size_t index = n;
        for (std::size_t i = 0; i < n; ++i)
            if (std::string_view(params[i].name) == name) index = i;
        if (index == n) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", label.c_str(), name);
            return false;
        }
        // A slot already filled by a positional argument or an earlier keyword is a duplicate.
        if (given[index]) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", label.c_str(), name);
            return false;
        }
        // Keyword values follow the nargs positional ones in args, in the order of kwnames.
        given[index] = args[nargs + k];
    }

    std::vector<const char*> missing;
    // All missing names are gathered, so the message lists every one at once.
    for (std::size_t i = 0; i < n; ++i)
        if (params[i].required && !given[i]) missing.push_back(params[i].name);
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", label.c_str(), missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str());
        return false;
    }

    out.values.clear();
    out.values.reserve(n);
    out.names.clear();
    for (const auto& p : params) out.names.emplace_back(p.name);
    for (std::size_t i = 0; i < n; ++i) {
        // Only optional parameters can still be unfilled here, since missing required ones were
        // rejected above.
        if (!given[i]) {
            out.values.push_back(default_value(params[i]));
            continue;
        }
        ArgValue value;
        if (!convert(given[i], params[i].kind, value)) {
            prefix_type_error(params[i].name);
            return false;
        }
        out.values.push_back(std::move(value));
    }
    return true;
}

}  // namespace kxm
