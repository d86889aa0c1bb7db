/*
 * Turns the server's status reply into a list with one dict per file. Optional members are added
 * only when the item carries them, so dicts in the same list may have different key sets. A single
 * SharedValues lives for the whole list, so equal versions, counts, sizes, changes and time texts
 * across many files share one Python object each.
 */
#include "kxclib/status.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {
namespace {

// Only the members the server sent (present and not null), in a fixed key order.
PyObject* status_dict(const kxproto::StatusItem& item, SharedValues& values) {
    // arc_file is the only member set unconditionally. Every later key depends on its optional
    // being engaged.
    DictBuilder d;
    d.set("arc_file", py_str(item.arc_file));
    if (item.client_file) d.set("client_file", py_str(*item.client_file));
    if (item.self_edit_pending) d.set("self_edit_pending", py_int(*item.self_edit_pending));
    if (item.self_edit_op) d.set("self_edit_op", py_str(*item.self_edit_op));
    if (item.other_edit_pending_list) d.set("other_edit_pending_list", py_int_list(*item.other_edit_pending_list));
    if (item.other_edit_op_list) d.set("other_edit_op_list", py_str_list(*item.other_edit_op_list));
    if (item.self_lock_pending) d.set("self_lock_pending", py_int(*item.self_lock_pending));
    if (item.other_lock_pending) d.set("other_lock_pending", py_int(*item.other_lock_pending));
    if (item.version) d.set("current version", values.integer(*item.version));
    if (item.version_count) d.set("version count", values.integer(*item.version_count));
    // mod_time is a millisecond time, turned into local time text. The text is cached per distinct
    // millisecond value, so files synced at the same instant share one str.
    if (item.mod_time) d.set("sync time", values.time_text(*item.mod_time));
    if (item.hash) d.set("hash", py_str(*item.hash));
    // Sizes go through unsigned_integer: a size up to INT64_MAX reuses the same integer cache as
    // versions and changes, while a larger one is made fresh.
    if (item.size) d.set("size", values.unsigned_integer(*item.size));
    if (item.change) d.set("current_change", values.integer(*item.change));
    if (item.submit_time) d.set("submit_time", values.time_text(*item.submit_time));
    if (item.last_is_deleted) d.set("last_is_deleted", py_bool(*item.last_is_deleted));
    return d.release();
}

}  // namespace

KX_METHOD(status) {
    return shape_or_raise(kxclib::status(id, args.texts("path_list"), args.text("rgx")),
                          [](const std::vector<kxproto::StatusItem>& items) {
                              // values is created inside the shaping lambda, so its cache covers
                              // exactly one status result. Its destructor drops only its own
                              // references after the list already holds the dicts.
                              SharedValues values;
                              return py_list_of(items, [&](const auto& item) { return status_dict(item, values); });
                          });
}

}  // namespace kxm::methods
