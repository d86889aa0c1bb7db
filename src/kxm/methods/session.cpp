/*
 * Python-facing methods for one connection's session: connect, login, logout, unlock_login and
 * info. Each passes the session id and its named arguments to the matching kxclib call and hands
 * the result to shape_or_raise, which turns an error into a raised Python exception. Success
 * becomes None, the server's text, a one-key dict or a dict of server settings.
 */
#include "kxclib/info.h"
#include "kxclib/session.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(connect) {
    (void)args;
    // The lambda takes no argument, which fits the void-result branch of shape_or_raise, so a
    // successful connect returns None.
    return shape_or_raise(kxclib::connect(id), [] { return py_none(); });
}

KX_METHOD(login) {
    return shape_or_raise(kxclib::login(id, args.text("passwd")), [](const std::string& m) { return py_str(m); });
}

KX_METHOD(logout) {
    (void)args;
    return shape_or_raise(kxclib::logout(id), [](const std::string& m) { return py_str(m); });
}

KX_METHOD(unlock_login) {
    return shape_or_raise(kxclib::unlock_login(id, args.text("name")), [](const kxclib::UnlockLoginReply& r) {
        DictBuilder d;
        // The dict has only one key: "warning" when the reply flags a warning, otherwise "ok".
        // Either key carries the detail text. For example, warning=true with detail "x" gives
        // {"warning": "x"}.
        d.set(r.warning ? "warning" : "ok", py_str(r.detail));
        return d.release();
    });
}

KX_METHOD(info) {
    (void)args;
    return shape_or_raise(kxclib::info(id), [](const kxproto::SerInfo& s) {
        DictBuilder d;
        d.set("ser_version", py_str(s.ser_version));
        d.set("ip_port", py_str(s.ip_port));
        d.set("arc_root", py_str(s.arc_root));
        d.set("hash_data_root", py_str(s.hash_data_root));
        // This key is literal, space included, so Python code must read it as
        // d["login_expired_time minutes"].
        d.set("login_expired_time minutes", py_uint(s.login_expired_time));
        d.set("login_failed_tolerance", py_uint(s.login_failed_tolerance));
        d.set("login_failed_sleep", py_uint(s.login_failed_sleep));
        d.set("password_min_length", py_uint(s.password_min_length));
        d.set("server_online_time", py_str(s.server_online_time));
        return d.release();
    });
}


}  // namespace kxm::methods
