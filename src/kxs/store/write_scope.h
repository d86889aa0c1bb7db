#pragma once
// What a write transaction may change, for a store whose writers of
// different rows can run side by side (PostgreSQL; SQLite has one writer at
// a time whatever the scope).
//
// The whole store, the default, makes the writer the only one. A narrow
// scope names keys instead: the writer runs beside every other narrow writer
// that holds none of its keys, and never beside a whole-store writer. A
// narrow writer must therefore change only
//   - rows its keys cover (a workspace's opened files, have-list, pending
//     lists; a file's revisions and head; a lease key's leases), and
//   - rows no other writer reads to decide what it writes: its own process's
//     leases, blob rows inserted with ON CONFLICT DO NOTHING, numbers drawn
//     from a sequence.
// Every writer takes its keys in one order (kind, then value), so that two
// writers never wait for each other in a circle. A store may run a writer of
// very many keys alone instead.
#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kxs::store {

class WriteScope {
public:
    // In the order they are taken.
    enum class Kind : std::int32_t { Lease = 1, Workspace = 2, File = 3 };
    struct Key {
        Kind kind;
        std::int32_t value;  // ids and texts folded to 32 bits: a collision only makes two writers wait in turn
        auto operator<=>(const Key&) const = default;
    };

    static WriteScope whole() { return WriteScope(true); }
    static WriteScope narrow() { return WriteScope(false); }

    WriteScope& workspace(std::int64_t id) { return add(Kind::Workspace, fold(id)); }
    WriteScope& file(std::int64_t id) { return add(Kind::File, fold(id)); }
    WriteScope& files(const std::vector<std::int64_t>& ids);
    WriteScope& lease(std::string_view kind, std::string_view key);

    bool is_whole() const { return whole_; }
    // Sorted, each once.
    const std::vector<Key>& keys() const;

private:
    explicit WriteScope(bool whole) : whole_(whole) {}
    static std::int32_t fold(std::int64_t id) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(id) ^ static_cast<std::uint32_t>(id >> 32));
    }
    WriteScope& add(Kind kind, std::int32_t value);

    bool whole_;
    // Keys are appended as they come and sorted once when read: a scope of a
    // million files or digests is built in linear time, not quadratic.
    mutable std::vector<Key> keys_;
    mutable bool sorted_ = true;
};

}  // namespace kxs::store
