/*
 * Handlers for change and pending-list commands. Each reads its arguments by name, calls the
 * matching kxclib function, and passes the result to shape_or_raise with a shaping function. The
 * helpers render optional fields in different ways: change_info_dict and pending_file_dict leave a
 * key out when its value is absent and give time as local time text. change_file_dict always sets
 * desc and time, using None when they are absent, and keeps time as an integer.
 */
#include "kxclib/change.h"
#include "kxlib/timefmt.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {
namespace {

// A status of 1 becomes "submit" and any other present value becomes "pending". Only change is
// always set.
PyObject* change_info_dict(const kxproto::ChangeInfo& info) {
    DictBuilder d;
    d.set("change", py_int(info.change));
    if (info.status) d.set("status", py_str(*info.status == 1 ? "submit" : "pending"));
    if (info.user) d.set("user", py_str(*info.user));
    if (info.host) d.set("host", py_str(*info.host));
    if (info.workspace) d.set("workspace", py_str(*info.workspace));
    if (info.desc) d.set("desc", py_str(*info.desc));
    if (info.time) d.set("time", py_str(kxlib::local_time_text(*info.time)));
    return d.release();
}

// The change number and who made it where: the first keys of both file-list dicts.
void set_change_owner(DictBuilder& d, const kxproto::ChangeHead& head) {
    d.set("change", py_int(head.change));
    d.set("user", py_str(head.user));
    d.set("host", py_str(head.host));
    d.set("workspace", py_str(head.workspace));
}

PyObject* change_file_dict(const kxproto::ChangeFileInfo& info) {
    const kxproto::ChangeHead& head = info.head;
    DictBuilder d;
    set_change_owner(d, head);
    d.set("desc", py_opt_str(head.desc));
    // Unlike the other dicts, time stays a raw integer here, or None.
    d.set("time", head.time ? py_int(*head.time) : py_none());
    // Each file becomes an (arc_file, version, op) tuple, with None for any absent part.
    d.set("change_file_list", py_list_of(info.change_file_list, [](const kxproto::ChangeFileItem& f) {
              return py_tuple({py_opt_str(f.arc_file), f.version ? py_int(*f.version) : py_none(),
                               py_opt_str(f.op)});
          }));
    return d.release();
}

PyObject* pending_file_dict(const kxproto::PendingFileInfo& info) {
    const kxproto::ChangeHead& head = info.head;
    DictBuilder d;
    set_change_owner(d, head);
    // The key here is "description", while change_file_dict uses "desc".
    if (head.desc) d.set("description", py_str(*head.desc));
    if (head.time) d.set("time", py_str(kxlib::local_time_text(*head.time)));
    d.set("file_list", py_str_list(info.file_list));
    return d.release();
}

// Wraps a number list in a dict under a single key; the delete and list handlers name that key
// differently.
PyObject* int_list_dict(const char* key, const std::vector<std::int64_t>& numbers) {
    DictBuilder d;
    d.set(key, py_int_list(numbers));
    return d.release();
}

}  // namespace

KX_METHOD(change_new) {
    // The result is a plain int, not a dict.
    return shape_or_raise(kxclib::change_new(id, args.text("desc")), [](std::int64_t n) { return py_int(n); });
}

// The dict echoes both the updated change numbers and the resulting desc.
KX_METHOD(change_edit) {
    return shape_or_raise(kxclib::change_edit(id, args.integers("change_list"), args.text("desc")),
                          [](const kxclib::ChangeEditResult& r) {
                              DictBuilder d;
                              d.set("updated_changes", py_int_list(r.updated_changes));
                              d.set("desc", py_str(r.desc));
                              return d.release();
                          });
}

KX_METHOD(change_delete) {
    return shape_or_raise(kxclib::change_delete(id, args.integers("change_list")), [](const std::vector<std::int64_t>& r) {
        return int_list_dict("deleted_pending_list", r);
    });
}

KX_METHOD(change_list) {
    // Every query field is read by name. Values the caller leaves out take the catalogue's
    // parameter defaults through the binder.
    kxclib::ChangeListQuery query{.status = args.integer("status"),
                                  .query_user = args.text("query_user"),
                                  .query_workspace = args.text("query_workspace"),
                                  .query_host = args.text("query_host"),
                                  .max_number = args.integer("max_number"),
                                  .offset = args.integer("offset"),
                                  .descending = args.flag("descending")};
    return shape_or_raise(kxclib::change_list(id, query),
                          [](const std::vector<std::int64_t>& r) { return int_list_dict("change_list", r); });
}

// Yields one dict per status record, in the order kxclib returns them.
KX_METHOD(change_list_status) {
    return shape_or_raise(kxclib::change_list_status(id, args.integers("change_list")),
                          [](const std::vector<kxproto::ChangeInfo>& r) { return py_list_of(r, change_info_dict); });
}

KX_METHOD(changelist_query) {
    return shape_or_raise(kxclib::changelist_query(id, args.integers("change_list")),
                          [](const std::vector<kxproto::ChangeFileInfo>& r) {
                              return py_list_of(r, change_file_dict);
                          });
}

// Same pattern as changelist_query, but the input is pending_list and each record goes through
// pending_file_dict.
KX_METHOD(pendinglist_query) {
    return shape_or_raise(kxclib::pendinglist_query(id, args.integers("pending_list")),
                          [](const std::vector<kxproto::PendingFileInfo>& r) {
                              return py_list_of(r, pending_file_dict);
                          });
}

}  // namespace kxm::methods
