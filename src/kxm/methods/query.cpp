/*
 * Handlers for listing, finding and history. ls turns the entries returned by kxclib into full
 * path strings, while find and history shape each record into a dict. Every handler builds its
 * query struct from arguments read by name before calling kxclib.
 */
#include "kxclib/find.h"
#include "kxclib/history.h"
#include "kxclib/ls.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(ls) {
    kxclib::LsQuery query{.path_list = args.texts("path_list"),
                          .ls_dir = args.flag("ls_dir"),
                          .recur = args.flag("recur"),
                          .include_deleted = args.flag("include_deleted"),
                          .rgx = args.text("rgx")};
    // Each path is joined in one reused buffer on its way to Python.
    return shape_or_raise(kxclib::ls_entries(id, query), [&](const std::vector<kxclib::LsEntry>& entries) {
        // The list is sized in advance from listed_count, given the same recur flag.
        // for_each_listed then supplies each path as dir, name and suffix parts.
        ListBuilder list(kxclib::listed_count(entries, query.recur));
        std::string path;
        kxclib::for_each_listed(entries, query.ls_dir, query.recur,
                                [&](std::string_view dir, std::string_view name, std::string_view suffix) {
                                    // assign overwrites the previous path in place, keeping the
                                    // buffer's capacity, so the Python string is built before the
                                    // next call overwrites it.
                                    path.assign(dir).append(name).append(suffix);
                                    list.append(py_str(path));
                                });
        return list.release();
    });
}

KX_METHOD(find) {
    kxclib::FindQuery query{.name = args.text("name"),
                            .path = args.text("path"),
                            .include_deleted = args.flag("include_deleted"),
                            .rgx = args.text("rgx"),
                            .max_number = args.integer("max_number"),
                            .descending = args.flag("descending")};
    return shape_or_raise(kxclib::find(id, query), [](const std::vector<kxproto::FindItem>& items) {
        return py_list_of(items, [](const kxproto::FindItem& item) {
            DictBuilder d;
            d.set("file", py_str(item.path));
            // latest_is_deleted is included, since include_deleted can let deleted files into the
            // results.
            d.set("latest_is_deleted", py_bool(item.latest_is_deleted));
            return d.release();
        });
    });
}

KX_METHOD(history) {
    kxclib::HistoryQuery query{.file = args.text("file"),
                               .max_number = args.integer("max_number"),
                               .offset = args.integer("offset"),
                               .descending = args.flag("descending")};
    return shape_or_raise(kxclib::history(id, query), [](const kxproto::HistoryInfo& info) {
        // Each version dict repeats info.file; the lambda captures info by reference for that.
        return py_list_of(info.history_version, [&](const kxproto::FileHistoryVersion& v) {
            DictBuilder d;
            d.set("file", py_str(info.file));
            d.set("version", py_int(v.version));
            // The op field is exposed under the key "action".
            d.set("action", py_opt_str(v.op));
            d.set("change", v.change ? py_int(*v.change) : py_none());
            // A missing time becomes an empty string rather than None, unlike change and size.
            d.set("time", py_str(v.time ? kxlib::local_time_text(*v.time) : std::string()));
            d.set("submitted_user", py_opt_str(v.submitted_user));
            d.set("size", v.size ? py_int(*v.size) : py_none());
            d.set("description", py_opt_str(v.desc));
            return d.release();
        });
    });
}

}  // namespace kxm::methods
