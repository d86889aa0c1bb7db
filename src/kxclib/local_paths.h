#pragma once
// Local paths that the server names for downloads and uploads: which ones are
// refused, and the temporary name a download is written under.
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxclib {

// Refuses a client path with a ".." component ("/" and "\\" both separate).
kxlib::Status check_client_path(std::string_view path);

// path + ".kxt", or path + ".kxt" + N for the first N from 0 under which
// nothing exists (a dangling link counts as something).
std::string temporary_path(const std::string& path);

}  // namespace kxclib
