#include "kxs/store/root_lock.h"

#include <charconv>

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace fs = kxlib::platform;

Result<RootLock> RootLock::open(const std::string& root) {
    auto file = fs::LockFile::open(fs::join(root, "serve.lock"));
    if (!file) return kxlib::fail("cannot open the lock file of " + root + ": " + file.error());
    return RootLock(std::move(*file));
}

Result<bool> RootLock::try_exclusive() {
    exclusive_ = KX_TRY(file_.try_lock_exclusive());
    return exclusive_;
}

Result<bool> RootLock::exclusive_unless_served() {
    if (KX_TRY(try_exclusive())) return true;
    // Shared comes once no one holds it exclusive; converting then fails only
    // while another process holds it shared, that is, serves the root.
    KX_CHECK(file_.lock_shared());
    if (KX_TRY(try_exclusive())) return true;
    KX_CHECK(file_.unlock());
    return false;
}

Status RootLock::join_serving() {
    if (exclusive_) KX_CHECK(file_.clear());
    KX_CHECK(file_.lock_shared());
    exclusive_ = false;
    return file_.append(std::to_string(fs::now_ms()) + "\n");
}

Status RootLock::release() {
    exclusive_ = false;
    return file_.unlock();
}

Result<std::optional<std::int64_t>> RootLock::earliest_join() {
    std::string text = KX_TRY(file_.read_all());
    std::optional<std::int64_t> earliest;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;  // a line still being written
        std::int64_t ms = 0;
        auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, ms);
        if (ec == std::errc() && ptr == text.data() + end && (!earliest || ms < *earliest)) earliest = ms;
        at = end + 1;
    }
    return earliest;
}

}  // namespace kxs::store
