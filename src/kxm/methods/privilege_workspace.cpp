/*
 * Handlers for privilege and workspace administration. Add, edit and delete return their text
 * through text_result, while queries and lists shape records into dicts. privilege_fields and
 * workspace_fields collect the shared arguments, so add and edit read the same parameter names.
 * Workspace times go through a kxlib::LocalTimeTexts object: a list shares one across all its
 * items, and a single query makes its own.
 */
#include "kxclib/privilege.h"
#include "kxclib/workspace.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {
namespace {

PyObject* privilege_dict(const kxproto::PrivilegeQueryItem& p) {
    DictBuilder d;
    d.set("id", py_int(p.id));
    d.set("group_name", py_str(p.group_name));
    d.set("permission", py_str(p.permission));
    d.set("path", py_str(p.path));
    d.set("comment", py_str(p.comment));
    // set_origin adds the user, host and local time text keys.
    set_origin(d, p.user, p.host, p.time);
    return d.release();
}

// lock becomes True only when the stored value is exactly 1. The times object is passed in so that
// one formatter can serve a whole list.
PyObject* workspace_dict(const kxlib::WorkspaceItem& w, kxlib::LocalTimeTexts& times) {
    DictBuilder d;
    d.set("name", py_str(w.name));
    d.set("root", py_str(w.root));
    d.set("mapping", py_str(w.mapping));
    d.set("description", py_str(w.description));
    d.set("lock", py_bool(w.lock == 1));
    d.set("user", py_str(w.user));
    d.set("host", py_str(w.host));
    d.set("time", py_str(times(w.time)));
    return d.release();
}

// Used by workspace_query, which has no list to share a formatter across.
PyObject* one_workspace_dict(const kxlib::WorkspaceItem& w) {
    kxlib::LocalTimeTexts times;
    return workspace_dict(w, times);
}

kxclib::PrivilegeFields privilege_fields(const Args& args) {
    return {.group_name = args.text("group_name"),
            .permission = args.text("permission"),
            .path = args.text("path"),
            .comment = args.text("comment")};
}

kxclib::WorkspaceFields workspace_fields(const Args& args) {
    // add and edit both take these four fields. name is read separately, and edit also reads
    // new_name.
    return {.root = args.text("root"), .mapping = args.text("mapping"), .desc = args.text("desc"),
            .lock = args.integer("lock")};
}

}  // namespace

KX_METHOD(privilege_add) { return text_result(kxclib::privilege_add(id, privilege_fields(args))); }

KX_METHOD(privilege_edit) {
    return text_result(kxclib::privilege_edit(id, args.integer("id"), privilege_fields(args)));
}

KX_METHOD(privilege_delete_by_id) { return text_result(kxclib::privilege_delete_by_id(id, args.integer("id"))); }

KX_METHOD(privilege_query_by_id) {
    return shape_or_raise(kxclib::privilege_query_by_id(id, args.integer("id")), privilege_dict);
}

// The parameter is unused because this method binds no arguments.
KX_METHOD(privilege_list) {
    (void)args;
    return shape_or_raise(kxclib::privilege_list(id), [](const std::vector<kxproto::PrivilegeQueryItem>& r) {
        return py_list_of(r, privilege_dict);
    });
}

KX_METHOD(workspace_add) { return text_result(kxclib::workspace_add(id, args.text("name"), workspace_fields(args))); }

KX_METHOD(workspace_delete) { return text_result(kxclib::workspace_delete(id, args.text("name"))); }

KX_METHOD(workspace_edit) {
    return text_result(kxclib::workspace_edit(id, args.text("name"), args.text("new_name"), workspace_fields(args)));
}

KX_METHOD(workspace_query) {
    return shape_or_raise(kxclib::workspace_query(id, args.text("name")), one_workspace_dict);
}

KX_METHOD(workspace_list) {
    kxclib::WorkspaceListQuery query{.max_number = args.integer("max_number"),
                                     .offset = args.integer("offset"),
                                     .descending = args.flag("descending")};
    return shape_or_raise(kxclib::workspace_list(id, query), [](const std::vector<kxlib::WorkspaceItem>& r) {
        // One LocalTimeTexts serves every workspace in the list; the lambda captures it by
        // reference.
        kxlib::LocalTimeTexts times;
        return py_list_of(r, [&](const kxlib::WorkspaceItem& w) { return workspace_dict(w, times); });
    });
}

}  // namespace kxm::methods
