#include "kxclib/privilege.h"
#include "kxclib/workspace.h"
#include "kxlib/timefmt.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {
namespace {

PyObject* privilege_dict(const kxclib::PrivilegeQueryItem& p) {
    DictBuilder d;
    d.set("id", py_int(p.id));
    d.set("group_name", py_str(p.group_name));
    d.set("permission", py_str(p.permission));
    d.set("path", py_str(p.path));
    d.set("comment", py_str(p.comment));
    d.set("user", py_str(p.user));
    d.set("host", py_str(p.host));
    d.set("time", py_str(kxlib::local_time_text(p.time)));
    return d.release();
}

PyObject* workspace_dict(const kxlib::WorkspaceItem& w) {
    DictBuilder d;
    d.set("name", py_str(w.name));
    d.set("root", py_str(w.root));
    d.set("mapping", py_str(w.mapping));
    d.set("description", py_str(w.description));
    d.set("lock", py_bool(w.lock == 1));
    d.set("user", py_str(w.user));
    d.set("host", py_str(w.host));
    d.set("time", py_str(kxlib::local_time_text(w.time)));
    return d.release();
}

}  // namespace

KX_METHOD(privilege_add) {
    kxclib::PrivilegeFields fields{args.text(0), args.text(1), args.text(2), args.text(3)};
    return text_result(kxclib::privilege_add(id, fields));
}

KX_METHOD(privilege_edit) {
    kxclib::PrivilegeFields fields{args.text(1), args.text(2), args.text(3), args.text(4)};
    return text_result(kxclib::privilege_edit(id, args.integer(0), fields));
}

KX_METHOD(privilege_delete_by_id) { return text_result(kxclib::privilege_delete_by_id(id, args.integer(0))); }

KX_METHOD(privilege_query_by_id) {
    return shape_or_raise(kxclib::privilege_query_by_id(id, args.integer(0)), privilege_dict);
}

KX_METHOD(privilege_list) {
    (void)args;
    return shape_or_raise(kxclib::privilege_list(id), [](const std::vector<kxclib::PrivilegeQueryItem>& r) {
        return py_list_of(r, privilege_dict);
    });
}

KX_METHOD(workspace_add) {
    kxclib::WorkspaceFields fields{args.text(1), args.text(2), args.text(3), args.integer(4)};
    return text_result(kxclib::workspace_add(id, args.text(0), fields));
}

KX_METHOD(workspace_delete) { return text_result(kxclib::workspace_delete(id, args.text(0))); }

KX_METHOD(workspace_edit) {
    kxclib::WorkspaceFields fields{args.text(2), args.text(3), args.text(4), args.integer(5)};
    return text_result(kxclib::workspace_edit(id, args.text(0), args.text(1), fields));
}

KX_METHOD(workspace_query) { return shape_or_raise(kxclib::workspace_query(id, args.text(0)), workspace_dict); }

KX_METHOD(workspace_list) {
    kxclib::WorkspaceListQuery query{args.integer(0), args.integer(1), args.flag(2)};
    return shape_or_raise(kxclib::workspace_list(id, query), [](const std::vector<kxlib::WorkspaceItem>& r) {
        return py_list_of(r, workspace_dict);
    });
}

}  // namespace kxm::methods
