#include "kxclib/submit.h"

#include "kxlib/records.h"
#include "kxlib/log.h"
#include "kxm/methods/methods.h"
#include "kxm/progress.h"

namespace kxm::methods {
namespace {

// The texts of an error written as a JSON array of strings, none of them
// escaped; nothing for any other error text.
std::optional<std::vector<std::string>> error_list(const std::string& text) {
    if (text.find('\\') != std::string::npos) return std::nullopt;
    auto items = kxlib::json::decode_json<std::vector<std::string>>(text);
    if (!items) return std::nullopt;
    return std::move(*items);
}

// A list of server errors goes to the log line by line and raises "got errors".
PyObject* raise_submit_error(const std::string& text) {
    if (PyErr_Occurred()) return nullptr;  // what stopped it: see raise()
    auto items = error_list(text);
    if (!items) return raise(text);
    for (const auto& item : *items) kxlib::log::error("kxm::func::submit", item);
    return raise("got errors");
}

}  // namespace

KX_METHOD(submit) {
    PythonWatcher watcher;
    if (!watcher.ok()) return nullptr;
    auto result = kxclib::submit(id, args.texts("path_list"), args.text("desc"), args.text("rgx"),
                                 args.integer("pending"), args.flag("ignore_version"), &watcher);
    if (!result) return raise_submit_error(result.error());
    DictBuilder dict;
    dict.set("change", py_int(result->change));
    dict.set("file_list", py_str_list(result->path_list));
    return dict.release();
}

}  // namespace kxm::methods
