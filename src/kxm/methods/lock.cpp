/*
 * Lock and unlock both pass paths, pending lists and rgx to kxclib, with unlock also passing
 * force, and each returns the resulting texts as a list of str.
 */
#include "kxclib/lock.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(lock) {
    return shape_or_raise(kxclib::lock(id, args.texts("path_list"), args.integers("pending_list"), args.text("rgx")),
                          [](const std::vector<std::string>& texts) { return py_str_list(texts); });
}

KX_METHOD(unlock) {
    return shape_or_raise(kxclib::unlock(id, args.texts("path_list"), args.integers("pending_list"), args.flag("force"), args.text("rgx")),
                          [](const std::vector<std::string>& texts) { return py_str_list(texts); });
}

}  // namespace kxm::methods
