#include "kxclib/local_paths.h"

#include <cstdint>

#include "kxlib/platform/platform.h"
#include "kxlib/text.h"

namespace kxclib {

kxlib::Status check_client_path(std::string_view path) {
    if (kxlib::has_parent_component(path))
        return kxlib::fail(std::string(path) + " -- client path contains a \"..\" component, refused");
    return {};
}

std::string temporary_path(const std::string& path) {
    std::string candidate = path + ".kxt";
    for (std::uint64_t n = 0; kxlib::platform::link_info(candidate).has_value(); ++n)
        candidate = path + ".kxt" + std::to_string(n);
    return candidate;
}

}  // namespace kxclib
