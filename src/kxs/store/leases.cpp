#include "kxs/store/leases.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

std::string_view kind_text(LeaseKind kind) { return kind == LeaseKind::Pin ? "pin" : "have"; }

}  // namespace

WriteScope lease_scope(LeaseKind kind, const std::vector<std::string>& keys) {
    WriteScope scope = WriteScope::narrow();
    for (const std::string& key : keys) scope.lease(kind_text(kind), key);
    return scope;
}

Result<bool> take_exclusive_lease(Tx& tx, const Lease& lease, std::int64_t now) {
    const std::string kind(kind_text(lease.kind));
    KX_CHECK(tx.exec("DELETE FROM leases WHERE kind = ? AND key = ? AND expires <= ?", {kind, lease.key, now}));
    KX_CHECK(tx.exec("INSERT INTO leases (kind, key, owner, holder, expires) SELECT ?, ?, ?, ?, ? "
                     "WHERE NOT EXISTS (SELECT 1 FROM leases WHERE kind = ? AND key = ?)",
                     {kind, lease.key, lease.owner, lease.holder, lease.expires, kind, lease.key}));
    return tx.changes() == 1;
}

Status take_shared_lease(Tx& tx, const Lease& lease) {
    return tx.exec("INSERT INTO leases (kind, key, owner, holder, expires) VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (kind, key, owner, holder) DO UPDATE SET expires = excluded.expires",
                   {std::string(kind_text(lease.kind)), lease.key, lease.owner, lease.holder, lease.expires});
}

Result<std::vector<Lease>> live_leases(Tx& tx, LeaseKind kind, std::string_view key, std::int64_t now) {
    auto rows = KX_TRY(tx.query("SELECT owner, holder, expires FROM leases WHERE kind = ? AND key = ? AND expires > ?",
                                {std::string(kind_text(kind)), std::string(key), now}));
    std::vector<Lease> leases;
    leases.reserve(rows.size());
    for (const Row& r : rows) leases.push_back({kind, std::string(key), r.text(0), r.integer(1), r.integer(2)});
    return leases;
}

Status renew_leases(Tx& tx, std::string_view owner, std::int64_t expires) {
    return tx.exec("UPDATE leases SET expires = ? WHERE owner = ?", {expires, std::string(owner)});
}

Status release_leases(Tx& tx, std::string_view owner, std::int64_t holder) {
    return tx.exec("DELETE FROM leases WHERE owner = ? AND holder = ?", {std::string(owner), holder});
}

Status release_owner_leases(Tx& tx, std::string_view owner) {
    return tx.exec("DELETE FROM leases WHERE owner = ?", {std::string(owner)});
}

Status drop_expired_leases(Tx& tx, std::int64_t now) {
    return tx.exec("DELETE FROM leases WHERE expires <= ?", {now});
}

Status drop_all_leases(Tx& tx) { return tx.exec("DELETE FROM leases"); }

}  // namespace kxs::store
