#pragma once
#include "kxm/pyvalue.h"

namespace kxm {

// Creates the KX class for the module; a new reference, or nullptr with an error set.
PyObject* create_kx_type(PyObject* module);

}  // namespace kxm
