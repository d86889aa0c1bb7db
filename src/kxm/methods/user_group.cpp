/*
 * User and group administration methods. Add, delete and edit return the server's reply text
 * through text_result. Query returns one record dict and list returns a list of them, both shaped
 * by group_dict or user_dict. Optional fields are read with opt_text, so arguments the caller
 * leaves out reach kxclib as empty optionals.
 */
#include "kxclib/group.h"
#include "kxclib/user.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {
namespace {

// Builds a group record dict. desc is published under the key "description", and the record's
// user, host and time go to set_origin.
PyObject* group_dict(const kxproto::GroupQueryItem& g) {
    DictBuilder d;
    d.set("name", py_str(g.name));
    d.set("email", py_str(g.email));
    d.set("description", py_str(g.desc));
    d.set("group", py_str(g.group));
    set_origin(d, g.user, g.host, g.time);
    return d.release();
}

// Builds a user record the same way as group_dict, with "fullname" as an extra key.
PyObject* user_dict(const kxproto::UserQueryItem& u) {
    DictBuilder d;
    d.set("name", py_str(u.name));
    d.set("fullname", py_str(u.fullname));
    d.set("email", py_str(u.email));
    d.set("description", py_str(u.desc));
    d.set("group", py_str(u.group));
    set_origin(d, u.user, u.host, u.time);
    return d.release();
}

// Each member stays std::nullopt when the argument is absent, keeping "not given" distinct from an
// empty text.
kxclib::GroupFields group_fields(const Args& args) {
    return {.email = args.opt_text("email"), .desc = args.opt_text("desc"), .groups = args.opt_text("groups")};
}

// new_passwd is read only where the method has it (user_edit).
kxclib::UserFields user_fields(const Args& args, std::optional<std::string> new_passwd) {
    // Designators follow UserFields' declaration order, as C++ requires.
    return {.fullname = args.opt_text("fullname"),
            .passwd = args.opt_text("passwd"),
            .new_passwd = std::move(new_passwd),
            .groups = args.opt_text("groups"),
            .email = args.opt_text("email"),
            .desc = args.opt_text("desc")};
}

}  // namespace

// group_add and group_edit build their optional fields the same way, through group_fields.
KX_METHOD(group_add) { return text_result(kxclib::group_add(id, args.text("grp_name"), group_fields(args))); }
KX_METHOD(group_delete) { return text_result(kxclib::group_delete(id, args.text("grp_name"))); }
KX_METHOD(group_edit) { return text_result(kxclib::group_edit(id, args.text("grp_name"), group_fields(args))); }

// group_dict already takes the reply item, so it serves directly as the shape function.
KX_METHOD(group_query) { return shape_or_raise(kxclib::group_query(id, args.text("grp_name")), group_dict); }

KX_METHOD(group_list) {
    (void)args;
    return shape_or_raise(kxclib::group_list(id),
                          [](const std::vector<kxproto::GroupQueryItem>& r) { return py_list_of(r, group_dict); });
}

KX_METHOD(user_add) {
    // user_add never forwards a new password; only user_edit below reads new_passwd.
    return text_result(kxclib::user_add(id, args.text("username"), user_fields(args, std::nullopt)));
}

KX_METHOD(user_delete) { return text_result(kxclib::user_delete(id, args.text("username"))); }

KX_METHOD(user_edit) {
    return text_result(kxclib::user_edit(id, args.text("username"), user_fields(args, args.opt_text("new_passwd"))));
}

KX_METHOD(user_query) { return shape_or_raise(kxclib::user_query(id, args.text("username")), user_dict); }

KX_METHOD(user_list) {
    (void)args;
    return shape_or_raise(kxclib::user_list(id),
                          [](const std::vector<kxproto::UserQueryItem>& r) { return py_list_of(r, user_dict); });
}

}  // namespace kxm::methods
