/*
 * Runs erase on path_list filtered by rgx, and returns the paths processed and the files that
 * could not be deleted, under shorter key names.
 */
#include "kxclib/erase.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(erase) {
    return shape_or_raise(kxclib::erase(id, args.texts("path_list"), args.text("rgx")), [](const kxproto::EraseInfo& info) {
        DictBuilder d;
        d.set("erase_paths", py_str_list(info.process_erasing_path_list));
        d.set("unable_to_delete_files", py_str_list(info.unable_to_deleted_file_list));
        return d.release();
    });
}

}  // namespace kxm::methods
