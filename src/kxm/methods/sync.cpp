/*
 * Python sync method: it gathers path_list, change_list, force and rgx into SyncOptions, together
 * with a watcher for progress and Ctrl-C, then turns each placed file into a dict of strings.
 */
#include "kxclib/sync.h"
#include "kxm/methods/methods.h"
#include "kxm/progress.h"

namespace kxm::methods {

// sync(path_list, change_list, force, rgx): one {"arc", "local", "version"}
// dict per placed file, in processing order.
KX_METHOD(sync) {
    // If the context lookup for the progress callback failed, its Python error is already set and
    // nothing is sent to the server.
    PythonWatcher watcher;
    if (!watcher.ok()) return nullptr;
    // C++ designated initializers must appear in the struct's declaration order; reordering these
    // lines would stop the code compiling.
    kxclib::SyncOptions options{.path_list = args.texts("path_list"),
                                .change_list = args.integers("change_list"),
                                .force = args.flag("force"),
                                .rgx = args.text("rgx"),
                                .watcher = &watcher};
    return shape_or_raise(kxclib::sync(id, options), [](const kxclib::SyncResult& placed) {
        return py_list_of(placed, [](const kxclib::SyncResultEntry& entry) {
            DictBuilder d;
            d.set("arc", py_str(entry.arc));
            d.set("local", py_str(entry.local));
            // The version is passed through as text, not converted to an int.
            d.set("version", py_str(entry.version));
            return d.release();
        });
    });
}

}  // namespace kxm::methods
