/*
 * Shelve methods for files kept against a pending number: add, query, delete and fetch them back.
 * shelve_add and shelve_get first build a PythonWatcher and pass it to kxclib, so these longer
 * transfers can report progress and stop on Ctrl-C. shelve_query and shelve_delete run without
 * one. Results come back as path lists, one dict per pending number, or arc/local pairs.
 */
#include "kxclib/shelve.h"
#include "kxclib/shelve_get.h"
#include "kxm/methods/methods.h"
#include "kxm/progress.h"

namespace kxm::methods {

KX_METHOD(shelve_add) {
    // Building the watcher reads the progress callback chosen for this context. If that lookup
    // fails, ok() is false with the Python error already set, and returning nullptr raises it
    // before any server work starts.
    PythonWatcher watcher;
    if (!watcher.ok()) return nullptr;
    return shape_or_raise(kxclib::shelve_add(id, args.integer("pending"), args.texts("path_list"), args.text("rgx"),
                                             &watcher),
                          [](const std::vector<std::string>& files) { return py_str_list(files); });
}

KX_METHOD(shelve_query) {
    return shape_or_raise(kxclib::shelve_query(id, args.integers("pending_list"), args.text("rgx")),
                          [](const std::vector<kxclib::ShelvedFiles>& shelves) {
                              // Each ShelvedFiles is a pair: first is the pending number and
                              // second is its list of shelved paths.
                              return py_list_of(shelves, [](const kxclib::ShelvedFiles& shelf) {
                                  DictBuilder dict;
                                  dict.set("pending", py_int(shelf.first));
                                  dict.set("shelved_files", py_str_list(shelf.second));
                                  return dict.release();
                              });
                          });
}

KX_METHOD(shelve_delete) {
    return shape_or_raise(kxclib::shelve_delete(id, args.integer("pending"), args.texts("path_list"), args.text("rgx")),
                          [](const std::vector<std::string>& files) { return py_str_list(files); });
}

KX_METHOD(shelve_get) {
    PythonWatcher watcher;
    if (!watcher.ok()) return nullptr;
    // shelve_override is passed straight through as a flag. The watcher pointer is only used
    // during this call, while the watcher is still alive on the stack.
    return shape_or_raise(kxclib::shelve_get(id, args.integer("pending"), args.texts("path_list"), args.text("rgx"),
                                             args.flag("shelve_override"), &watcher),
                          [](const std::vector<kxclib::PlacedFile>& placed) {
                              // Each placed file maps its archive path to the local path it was
                              // written to.
                              return py_list_of(placed, [](const kxclib::PlacedFile& file) {
                                  DictBuilder dict;
                                  dict.set("arc", py_str(file.arc));
                                  dict.set("local", py_str(file.local));
                                  return dict.release();
                              });
                          });
}

}  // namespace kxm::methods
