/*
 * Handlers that put files into a pending list (add, edit, delete) or move them between pending
 * lists (pending). Each passes paths and rgx to kxclib and returns a dict with a pending number
 * and the affected files. add and edit produce the same shape, while delete reports each item as
 * an (arc_file, client_file) tuple.
 */
#include "kxclib/add.h"
#include "kxclib/delete.h"
#include "kxclib/edit.h"
#include "kxclib/pending.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

KX_METHOD(add) {
    return shape_or_raise(kxclib::add(id, args.texts("path_list"), args.text("rgx"), args.integer("pending")),
                          [](const kxproto::AddInfo& info) {
                              DictBuilder d;
                              d.set("pending", py_int(info.pending));
                              d.set("files", py_str_list(info.arc_file_list));
                              return d.release();
                          });
}

KX_METHOD(edit) {
    return shape_or_raise(kxclib::edit(id, args.texts("path_list"), args.text("rgx"), args.integer("pending")),
                          [](const kxproto::EditInfo& info) {
                              DictBuilder d;
                              d.set("pending", py_int(info.pending));
                              d.set("files", py_str_list(info.arc_file_list));
                              return d.release();
                          });
}

KX_METHOD(delete_) {
    return shape_or_raise(kxclib::delete_files(id, args.texts("path_list"), args.text("rgx"), args.integer("pending")),
                          [](const kxproto::DeleteInfo& info) {
                              // The list is sized to the item count up front. Each tuple is
                              // (arc_file, client_file), with client_file None when absent.
                              ListBuilder items(info.delete_item_list.size());
                              for (const auto& item : info.delete_item_list)
                                  items.append(py_tuple({py_str(item.arc_file), py_opt_str(item.client_file)}));
                              DictBuilder d;
                              d.set("pending", py_int(info.pending));
                              d.set("deleted_items", items.release());
                              return d.release();
                          });
}

KX_METHOD(pending) {
    // This parameter is "pendinglist", with no underscore, unlike the "pending_list" of other
    // methods.
    return shape_or_raise(
        kxclib::pending(id, args.texts("path_list"), args.integers("pendinglist"), args.integer("new_pending"), args.text("rgx")),
        [](const kxproto::PendingInfo& info) {
            DictBuilder d;
            // The reported pending number comes from new_pending, and the files go under
            // "file_list" rather than "files".
            d.set("pending", py_int(info.new_pending));
            d.set("file_list", py_str_list(info.arc_file_list));
            return d.release();
        });
}

}  // namespace kxm::methods
