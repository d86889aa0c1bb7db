#pragma once
// Binds Python call arguments to a catalogue method's parameters (by position
// and keyword) and converts each by its kind. On failure a Python exception is
// set and false is returned; nothing else has happened.
#include <string>

#include "kxm/catalogue.h"
#include "kxm/pyvalue.h"

namespace kxm {

// Vectorcall layout: args[0..nargs) positional, then one value per kwnames item.
// label is how messages name the callable, e.g. "KX.add()".
bool bind_args(const Method& method, const std::string& label, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Args& out);

// The text kind: a str (subclasses included) as UTF-8.
bool convert_text(PyObject* obj, std::string& out);

}  // namespace kxm
