#include "kxclib/lock.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(lock) {
    return shape_or_raise(kxclib::lock(id, args.texts(0), args.integers(1), args.text(2)),
                          [](const std::vector<std::string>& texts) { return py_str_list(texts); });
}

KX_METHOD(unlock) {
    return shape_or_raise(kxclib::unlock(id, args.texts(0), args.integers(1), args.flag(2), args.text(3)),
                          [](const std::vector<std::string>& texts) { return py_str_list(texts); });
}

}  // namespace kxm::methods
