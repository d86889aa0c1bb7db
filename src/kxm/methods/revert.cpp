#include "kxclib/revert.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(revert) {
    kxclib::RevertQuery query{args.texts("path_list"), args.integers("pending_list"), args.text("rgx"), args.flag("unchanged")};
    return shape_or_raise(kxclib::revert(id, query), [](const std::vector<kxclib::RevertedFile>& reverted) {
        ListBuilder list(reverted.size());
        for (const auto& [arc, op] : reverted) list.append(py_tuple({py_str(arc), py_opt_str(op)}));
        return list.release();
    });
}

}  // namespace kxm::methods
