/*
 * Builds a write scope's key list. add() appends each key and notes when one arrives out of order,
 * and keys() then sorts and deduplicates once, on the first read after that. files() adds one File
 * key per id, and lease() folds its kind and key into one 32-bit Lease key.
 */
#include "kxs/store/write_scope.h"

#include <algorithm>

namespace kxs::store {

WriteScope& WriteScope::add(Kind kind, std::int32_t value) {
    Key key{kind, value};
    // An immediate repeat of the last key is simply dropped. Any other key not greater than the
    // last clears sorted_, for example File 5 added after File 9.
    if (!keys_.empty() && !(keys_.back() < key)) {
        if (keys_.back() == key) return *this;
        sorted_ = false;
    }
    keys_.push_back(key);
    return *this;
}

const std::vector<WriteScope::Key>& WriteScope::keys() const {
    if (!sorted_) {
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
        sorted_ = true;
    }
    return keys_;
}

WriteScope& WriteScope::files(const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) file(id);
    return *this;
}

WriteScope& WriteScope::lease(std::string_view kind, std::string_view key) {
    // FNV-1a over "kind:key": the same value in every process.
    std::uint32_t hash = 2166136261u;
    auto mix = [&](std::string_view text) {
        for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    };
    mix(kind);
    mix(":");
    mix(key);
    return add(Kind::Lease, static_cast<std::int32_t>(hash));
}

}  // namespace kxs::store
