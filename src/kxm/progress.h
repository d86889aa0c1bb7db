#pragma once
// Progress and Ctrl-C for the long methods (sync, submit, shelve_add,
// shelve_get). kxm.progress(callback) chooses, for the current context (a
// thread, or an asyncio task), a callable that the long methods call with a
// kxm.Progress at most ten times a second, and once more when their work is
// done; used as a context manager it restores the previous choice on exit.
// Whether or not a callback is chosen, a SIGINT seen at a safe point stops
// the method there and it raises KeyboardInterrupt.
#include <chrono>

#include "kxclib/progress.h"
#include "kxm/pyvalue.h"

namespace kxm {

// Adds kxm.progress and kxm.Progress to the module; false with a Python error set.
bool add_progress(PyObject* module);

// One method call's watcher: runs the interpreter's signal handlers and the
// chosen callback on the calling thread, with the interpreter lock held.
class PythonWatcher : public kxclib::Watcher {
public:
    // The callback chosen for the current context, if any; check ok() after.
    PythonWatcher();
    bool ok() const { return ok_; }

    kxlib::Status at_safe_point(const kxclib::Progress* progress) override;

private:
    bool report(const kxclib::Progress& progress);

    PyRef callback_;
    bool ok_ = false;
    bool reported_ = false;
    std::chrono::steady_clock::time_point last_report_;
};

}  // namespace kxm
