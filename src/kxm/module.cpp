// Module initialisation: the config folder, the process log, the KX class,
// the function hash and the progress opt-in.
#include "kxlib/digest.h"
#include "kxlib/log.h"
#include "kxlib/platform/platform.h"
#include "kxm/binder.h"
#include "kxm/catalogue.h"
#include "kxm/kx_type.h"
#include "kxm/progress.h"

namespace kxm {
namespace {

constexpr std::uint64_t log_threshold = 104857600;

constexpr const char* module_doc =
    "A Python module for Kavex client.\n"
    "compatible with kxs v1.3.0\n"
    "User guide: docs/user-guide.md (in the kxm source tree)";

// Binds the fast-call arguments against hash_function()'s signature into a. It then computes the
// digest of file_path by method inside guarded, so a C++ exception becomes a Python one and a
// digest error is raised through raise().
PyObject* hash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args a;
    if (!bind_args(hash_function(), "hash()", args, nargs, kwnames, a)) return nullptr;
    return guarded([&] {
        return shape_or_raise(kxlib::file_digest(a.text("file_path"), a.text("method")),
                              [](const std::string& d) { return py_str(d); });
    });
}

// hash has the fastcall-with-keywords signature. The cast through void(*)() stores it as
// PyCFunction, and METH_FASTCALL | METH_KEYWORDS tells Python how to call it. ml_doc is filled in
// by init.
PyMethodDef hash_def = {"hash", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hash)),
                        METH_FASTCALL | METH_KEYWORDS, nullptr};

// An m_size of 0 means the module keeps no per-module state; everything lives in globals such as
// initialized.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kxm", module_doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Set once logging has started, so any later PyInit_kxm in the same process fails with
// ImportError.
bool initialized = false;

// PyModule_AddObject steals value only on success, so on failure the value is released here. On
// success the name is also appended to __all__. A false return leaves a Python error set.
bool add_public(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    if (PyModule_AddObject(module, name, value) != 0) {
        Py_DECREF(value);
        return false;
    }
    PyRef text(PyUnicode_FromString(name));
    return text && PyList_Append(all, text.get()) == 0;
}

PyObject* init() {
    if (initialized) {
        PyErr_SetString(PyExc_ImportError, "kxm may be initialized only once per process");
        return nullptr;
    }
    auto dir = kxlib::platform::config_dir();
    if (!dir) {
        PyErr_SetString(PyExc_ImportError, "failed to get config dir");
        return nullptr;
    }
    // Logging starts before the module object exists. A failure here leaves initialized false, so
    // a later import may try again.
    if (!kxlib::platform::create_dirs(*dir, true) ||
        !kxlib::log::start_log(kxlib::platform::join(*dir, "kxm.log"), log_threshold)) {
        PyErr_SetString(PyExc_ImportError, "failed to initialize log");
        return nullptr;
    }
    // Set before the module is built, so even if a later step fails, a second import is refused.
    initialized = true;

    PyRef module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    PyRef all(PyList_New(0));
    // PyModule_AddObjectRef does not steal, so all stays valid here and later appends land in the
    // list the module holds.
    if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) != 0) return nullptr;
    PyObject* type = create_kx_type(module.get());
    if (!type || !add_public(module.get(), all.get(), "KX", type)) return nullptr;
    // The doc must be in hash_def before PyCFunction_NewEx, which reads ml_doc from the def.
    hash_def.ml_doc = hash_function().doc;
    PyRef name(PyModule_GetNameObject(module.get()));
    if (!name) return nullptr;
    PyObject* fn = PyCFunction_NewEx(&hash_def, module.get(), name.get());
    if (!fn || !add_public(module.get(), all.get(), "hash", fn)) return nullptr;
    // Beside the published names: the opt-in to progress reports.
    if (!add_progress(module.get())) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace kxm

// Python's import entry point for the extension.
PyMODINIT_FUNC PyInit_kxm() { return kxm::init(); }
