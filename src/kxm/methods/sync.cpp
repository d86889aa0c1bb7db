#include "kxclib/sync.h"
#include "kxm/methods/methods.h"

namespace kxm::methods {

// sync(path_list, change_list, force, rgx): one {"arc", "local", "version"}
// dict per placed file, in processing order.
KX_METHOD(sync) {
    kxclib::SyncOptions options;
    options.path_list = args.texts("path_list");
    options.change_list = args.integers("change_list");
    options.force = args.flag("force");
    options.rgx = args.text("rgx");
    return shape_or_raise(kxclib::sync(id, options), [](const kxclib::SyncResult& placed) {
        ListBuilder list(placed.size());
        for (const auto& entry : placed) {
            DictBuilder d;
            d.set("arc", py_str(entry.arc));
            d.set("local", py_str(entry.local));
            d.set("version", py_str(entry.version));
            list.append(d.release());
        }
        return list.release();
    });
}

}  // namespace kxm::methods
