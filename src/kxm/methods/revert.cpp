#include "kxclib/revert.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(revert) {
    kxclib::RevertQuery query{args.texts(0), args.integers(1), args.text(2), args.flag(3)};
    return shape_or_raise(kxclib::revert(id, query), [](const std::vector<kxclib::RevertedFile>& reverted) {
        ListBuilder list(reverted.size());
        for (const auto& [arc, op] : reverted) list.append(py_tuple({py_str(arc), py_opt_str(op)}));
        return list.release();
    });
}

}  // namespace kxm::methods
