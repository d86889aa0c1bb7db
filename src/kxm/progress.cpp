/*
 * Implements kxm.progress, kxm.Progress and the PythonWatcher that the long methods use.
 * add_progress runs once at module init and creates the ContextVar, the Progress struct-sequence
 * type and the scope type. kxm.progress(callback) sets the variable at once and returns a scope
 * whose __exit__ resets it with the saved token. Each long method builds a PythonWatcher, which
 * reads the variable once. kxclib then calls at_safe_point, which checks signals and forwards
 * progress to the callback through report, throttled by report_interval except for the finished
 * report.
 */
#include "kxm/progress.h"

namespace kxm {
namespace {

using namespace std::chrono_literals;

// The minimum gap between two unfinished reports to the callback; 100ms gives at most ten per
// second.
constexpr auto report_interval = 100ms;

// Made once, when the module is initialised (once per process).
PyObject* chosen = nullptr;         // contextvars.ContextVar("kxm.progress", default=None)
// Null until add_progress runs; make_progress builds each kxm.Progress from it.
PyObject* progress_type = nullptr;  // kxm.Progress
// This type is never added to the module, so its instances come only from progress().
PyObject* scope_type = nullptr;     // what kxm.progress() returns

// The field order here is the index order make_progress fills, from 0 to 4.
PyStructSequence_Field progress_fields[] = {
    {"command", "the method: \"sync\", \"submit\", \"shelve_add\" or \"shelve_get\""},
    {"files_done", "files finished so far"},
    {"files_total", "files the call takes"},
    {"bytes_done", "content bytes received or sent so far"},
    {"bytes_total", "content bytes to receive or send, or None when the server does not say (shelve_get)"},
    {nullptr, nullptr},
};

// The 5 is the number of visible fields, matching the five entries before the sentinel.
PyStructSequence_Desc progress_desc = {
    "kxm.Progress",
    "How far a long method got: files and content bytes done and in total.",
    progress_fields,
    5,
};

// ------------------------------------------------------------ the scope

struct ScopeObject {
    // The scope keeps the token so __exit__ can hand it back to ContextVar.reset.
    PyObject_HEAD
    PyObject* token;  // of the ContextVar.set() that made it; none once reset
};

ScopeObject* as_scope(PyObject* self) { return reinterpret_cast<ScopeObject*>(self); }

// Instances of a heap type hold a reference to their type, so the type is released last, after
// tp_free.
void scope_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(as_scope(self)->token);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

PyObject* scope_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// The token is cleared before reset is called, so a second __exit__ does nothing. Returning False
// lets any exception from the with body propagate.
PyObject* scope_exit(PyObject* self, PyObject*) {
    if (PyObject* token = as_scope(self)->token) {
        as_scope(self)->token = nullptr;
        PyRef reset(PyObject_CallMethod(chosen, "reset", "O", token));
        Py_DECREF(token);
        if (!reset) return nullptr;
    }
    Py_RETURN_FALSE;
}

PyMethodDef scope_methods[] = {
    {"__enter__", scope_enter, METH_NOARGS, nullptr},
    {"__exit__", scope_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot scope_slots[] = {
    {Py_tp_doc, const_cast<char*>("The choice made by kxm.progress(); leaving a with block on it restores the one before.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(scope_dealloc)},
    {Py_tp_methods, scope_methods},
    {0, nullptr},
};

PyType_Spec scope_spec = {"kxm.ProgressScope", sizeof(ScopeObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          scope_slots};

// ------------------------------------------------------------ kxm.progress

PyObject* progress(PyObject*, PyObject* callback) {
    if (callback != Py_None && !PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "progress() argument must be callable or None");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(scope_type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef scope(alloc(type, 0));
    if (!scope) return nullptr;
    // The choice is set here, not in __enter__, so calling kxm.progress(cb) without a with block
    // already takes effect.
    as_scope(scope.get())->token = PyObject_CallMethod(chosen, "set", "O", callback);
    // If set() fails, the scope is dropped with a null token, which scope_dealloc handles through
    // Py_XDECREF.
    if (!as_scope(scope.get())->token) return nullptr;
    return scope.release();
}

PyMethodDef progress_def = {
    "progress", progress, METH_O,
    "progress(callback, /)\n--\n\n"
    "Call callback(kxm.Progress) while sync, submit, shelve_add and shelve_get run,\n"
    "between files, at most ten times a second and once more when done; None stops it.\n"
    "Takes effect at once for the current thread (context); as a context manager\n"
    "(with kxm.progress(callback): ...) it restores the previous choice on exit.\n"
    "A callback that raises stops the method at that point; the exception propagates."};

// With default None, get() returns None in any context where nothing was chosen.
PyObject* make_context_var() {
    PyRef contextvars(PyImport_ImportModule("contextvars"));
    if (!contextvars) return nullptr;
    PyRef var_type(PyObject_GetAttrString(contextvars.get(), "ContextVar"));
    PyRef args(Py_BuildValue("(s)", "kxm.progress"));
    PyRef kwargs(Py_BuildValue("{s:O}", "default", Py_None));
    // One check covers all three steps. PyRef releases whichever did succeed, and the first error
    // stays set.
    if (!var_type || !args || !kwargs) return nullptr;
    return PyObject_Call(var_type.get(), args.get(), kwargs.get());
}

// All five items are made first. A null item clears complete, but the loop still stores the
// others, which SetItem steals, so nothing leaks. The half-filled object is then freed by PyRef.
// An absent bytes_total, as from shelve_get, becomes None.
PyObject* make_progress(const kxclib::Progress& p) {
    PyRef obj(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(progress_type)));
    if (!obj) return nullptr;
    PyObject* items[] = {
        py_str(p.command), py_uint(p.files_done), py_uint(p.files_total), py_uint(p.bytes_done),
        p.bytes_total ? py_uint(*p.bytes_total) : py_none(),
    };
    bool complete = true;
    for (Py_ssize_t i = 0; i < 5; ++i) {
        if (!items[i]) complete = false;
        else PyStructSequence_SetItem(obj.get(), i, items[i]);  // steals
    }
    return complete ? obj.release() : nullptr;
}

}  // namespace

// chosen is made first because both progress() and PythonWatcher read it. A false return leaves a
// Python error set for init to raise.
bool add_progress(PyObject* module) {
    chosen = make_context_var();
    if (!chosen) return false;
    progress_type = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&progress_desc));
    if (!progress_type || PyModule_AddObjectRef(module, "Progress", progress_type) != 0) return false;
    scope_type = PyType_FromModuleAndSpec(module, &scope_spec, nullptr);
    if (!scope_type) return false;
    PyRef name(PyModule_GetNameObject(module));
    if (!name) return false;
    PyRef fn(PyCFunction_NewEx(&progress_def, module, name.get()));
    return fn && PyModule_AddObjectRef(module, "progress", fn.get()) == 0;
}

// The callback is read once, so a choice changed during a method call does not affect that call.
// ok_ becomes true only if get() succeeded, and a None result leaves callback_ empty.
PythonWatcher::PythonWatcher() {
    PyRef callback(PyObject_CallMethod(chosen, "get", nullptr));
    if (!callback) return;
    if (callback.get() != Py_None) callback_ = std::move(callback);
    ok_ = true;
}

bool PythonWatcher::report(const kxclib::Progress& progress) {
    auto now = std::chrono::steady_clock::now();
    // The first report always goes through, and so does a finished one. Otherwise, reports at 0ms,
    // 40ms and 120ms send the first and third; the second is skipped because only 40ms has passed.
    if (reported_ && !progress.finished && now - last_report_ < report_interval) return true;
    reported_ = true;
    last_report_ = now;
    PyRef value(make_progress(progress));
    if (!value) return false;
    // A false return means the callback raised; its exception stays set, so raise() keeps it as
    // the cause.
    PyRef result(PyObject_CallFunctionObjArgs(callback_.get(), value.get(), nullptr));
    return static_cast<bool>(result);
}

// It returns an empty Status to let the method go on, or an Error that stops it.
kxlib::Status PythonWatcher::at_safe_point(const kxclib::Progress* progress) {
    using kxlib::ErrorKind;
    // Once the work is done, a Ctrl-C is left to the interpreter, which sees
    // it as soon as the method returns.
    const bool finished = progress && progress->finished;
    // PyErr_CheckSignals runs the interpreter's handlers. If a handler such as the default SIGINT
    // one raises, the work stops as Cancelled, with that exception left set.
    if (!finished && PyErr_CheckSignals() != 0) return kxlib::fail(kxlib::Error("interrupted", ErrorKind::Cancelled));
    // A null progress means only signals are checked here. A callback that raises gives Cancelled
    // while work remains, or Other once the work is finished.
    if (progress && callback_ && !report(*progress))
        return kxlib::fail(kxlib::Error("stopped by the progress callback",
                                        finished ? ErrorKind::Other : ErrorKind::Cancelled));
    return {};
}

}  // namespace kxm
