#pragma once
// Leases: what a request of one server process holds for a while and every
// process sharing the database must respect (an upload's pin on a content, a
// sync's hold on a workspace's have-list). A lease is a row naming its holder
// (the process's random token and a number of that process) and an expiry. The
// process renews its leases while it holds them; once a lease has expired (its
// process died or hung), anyone may take over its key.
//
// Taking an exclusive lease reads and then inserts: the write transaction it
// runs in must exclude other writers (SQLite's BEGIN IMMEDIATE does).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxs/store/meta_store.h"

namespace kxs::store {

enum class LeaseKind {
    Pin,   // key: an object digest; shared by every upload that named it
    Have,  // key: a workspace id; exclusive, from a sync's file list to its have-list
};

struct Lease {
    LeaseKind kind = LeaseKind::Pin;
    std::string key;
    std::string owner;          // the holding process's token
    std::int64_t holder = 0;    // which of that process's holders
    std::int64_t expires = 0;   // milliseconds since the Unix epoch
};

// The scope of a write transaction that takes leases of the kind on the keys
// (and may end the process's own leases).
WriteScope lease_scope(LeaseKind kind, const std::vector<std::string>& keys);

// Takes the lease unless another holder's live lease holds its key; leases of
// the key that expired go first. False when the key is taken.
kxlib::Result<bool> take_exclusive_lease(Tx& tx, const Lease& lease, std::int64_t now);
// Adds a lease on a key other holders may hold too.
kxlib::Status take_shared_lease(Tx& tx, const Lease& lease);
// The same for many keys of one holder, with multi-row statements.
kxlib::Status take_shared_leases(Tx& tx, LeaseKind kind, const std::vector<std::string>& keys, std::string_view owner,
                                 std::int64_t holder, std::int64_t expires);
// The leases of the key that have not expired.
kxlib::Result<std::vector<Lease>> live_leases(Tx& tx, LeaseKind kind, std::string_view key, std::int64_t now);
// Moves the expiry of every lease of the owner.
kxlib::Status renew_leases(Tx& tx, std::string_view owner, std::int64_t expires);
// Ends the leases of one holder.
kxlib::Status release_leases(Tx& tx, std::string_view owner, std::int64_t holder);
// Ends every lease of the owner (a process that stops).
kxlib::Status release_owner_leases(Tx& tx, std::string_view owner);
// Forgets every lease that expired (what processes that died left).
kxlib::Status drop_expired_leases(Tx& tx, std::int64_t now);
// Forgets every lease: for a process that knows no other uses the database.
kxlib::Status drop_all_leases(Tx& tx);

}  // namespace kxs::store
