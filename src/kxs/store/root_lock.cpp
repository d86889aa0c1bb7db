/*
 * Wraps the root's serve.lock file and, when the metadata store provides one, its serving gate.
 * try_exclusive, lock_shared and release act on the gate when there is one, otherwise on the file.
 * exclusive_ records whether this process last obtained the lock exclusive; join_serving uses it
 * to decide whether to clear old join times. The file always keeps the join times that
 * earliest_join reads.
 */
#include "kxs/store/root_lock.h"

#include <charconv>

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace fs = kxlib::platform;

Result<RootLock> RootLock::open(const std::string& root, MetaStore* meta) {
    auto file = fs::LockFile::open(fs::join(root, "serve.lock"));
    if (!file) return kxlib::fail("cannot open the lock file of " + root + ": " + file.error());
    std::unique_ptr<ServingGate> gate;
    if (meta) gate = KX_TRY(meta->serving_gate());
    return RootLock(std::move(*file), std::move(gate));
}

Result<bool> RootLock::try_exclusive() {
    if (gate_) exclusive_ = KX_TRY(gate_->try_exclusive());
    else exclusive_ = KX_TRY(file_.try_lock_exclusive());
    return exclusive_;
}

Status RootLock::lock_shared() { return gate_ ? gate_->lock_shared() : file_.lock_shared(); }

Result<bool> RootLock::exclusive_unless_served() {
    if (KX_TRY(try_exclusive())) return true;
    // Shared comes once no one holds it exclusive; converting then fails only
    // while another process holds it shared, that is, serves the root.
    KX_CHECK(lock_shared());
    if (KX_TRY(try_exclusive())) return true;
    KX_CHECK(release());
    return false;
}

Status RootLock::join_serving() {
    // Clearing happens only under the exclusive hold, when no other process is serving.
    if (exclusive_) KX_CHECK(file_.clear());
    KX_CHECK(lock_shared());
    exclusive_ = false;
    return file_.append(std::to_string(fs::now_ms()) + "\n");
}

Status RootLock::release() {
    exclusive_ = false;
    return gate_ ? gate_->unlock() : file_.unlock();
}

Result<std::optional<std::int64_t>> RootLock::earliest_join() {
    std::string text = KX_TRY(file_.read_all());
    std::optional<std::int64_t> earliest;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without its newline is ignored, and so is any line that does not parse fully
        // as a number. For "1700\n17x\n900\n", the result is 900.
        if (end == std::string::npos) break;  // a line still being written
        std::int64_t ms = 0;
        auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, ms);
        if (ec == std::errc() && ptr == text.data() + end && (!earliest || ms < *earliest)) earliest = ms;
        at = end + 1;
    }
    return earliest;
}

}  // namespace kxs::store
