/*
 * Reverts the files selected by paths, pending lists and rgx, optionally only those unchanged, and
 * returns one tuple per reverted file: its first part as str and its second as str or None.
 */
#include "kxclib/revert.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(revert) {
    kxclib::RevertQuery query{.path_list = args.texts("path_list"),
                              .pending_list = args.integers("pending_list"),
                              .rgx = args.text("rgx"),
                              .unchanged = args.flag("unchanged")};
    return shape_or_raise(kxclib::revert(id, query), [](const std::vector<kxclib::RevertedFile>& reverted) {
        return py_list_of(reverted, [](const kxclib::RevertedFile& file) {
            return py_tuple({py_str(file.first), py_opt_str(file.second)});
        });
    });
}

}  // namespace kxm::methods
