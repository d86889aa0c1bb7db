/*
 * Stores leases as rows of the leases table, keyed by kind text, key, owner and holder. An
 * exclusive lease first clears the expired rows of its key and then inserts only if no row for the
 * key is left. Shared leases are inserted in sorted, batched multi-row statements that refresh the
 * expiry of rows already present. A lease counts as live only while its expiry is after now, the
 * same boundary the deletes use.
 */
#include "kxs/store/leases.h"

#include <algorithm>

#include "kxs/store/row_record.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// Any kind other than Pin maps to "have"; these texts are what the kind column and the write
// scopes hold.
std::string_view kind_text(LeaseKind kind) { return kind == LeaseKind::Pin ? "pin" : "have"; }

}  // namespace

WriteScope lease_scope(LeaseKind kind, const std::vector<std::string>& keys) {
    WriteScope scope = WriteScope::narrow();
    for (const std::string& key : keys) scope.lease(kind_text(kind), key);
    return scope;
}

Result<bool> take_exclusive_lease(Tx& tx, const Lease& lease, std::int64_t now) {
    const std::string kind(kind_text(lease.kind));
    // An expiry of exactly now counts as expired, which matches the strict greater-than in
    // live_leases.
    KX_CHECK(tx.exec("DELETE FROM leases WHERE kind = ? AND key = ? AND expires <= ?", {kind, lease.key, now}));
    KX_CHECK(tx.exec("INSERT INTO leases (kind, key, owner, holder, expires) SELECT ?, ?, ?, ?, ? "
                     "WHERE NOT EXISTS (SELECT 1 FROM leases WHERE kind = ? AND key = ?)",
                     {kind, lease.key, lease.owner, lease.holder, lease.expires, kind, lease.key}));
    // The insert writes a row only when no row of the key remains, even one of the same owner and
    // holder, so one changed row means the lease was taken.
    return tx.changes() == 1;
}

Status take_shared_lease(Tx& tx, const Lease& lease) {
    return take_shared_leases(tx, lease.kind, {lease.key}, lease.owner, lease.holder, lease.expires);
}

Status take_shared_leases(Tx& tx, LeaseKind kind, const std::vector<std::string>& keys, std::string_view owner,
                          std::int64_t holder, std::int64_t expires) {
    // Each key once (a statement may not change one row twice), in key order:
    // the rows go into the index side by side, and two writers taking the same
    // keys wait for each other row by row, never in a circle.
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const std::string kind_name(kind_text(kind));
    const std::string owner_name(owner);
    // Keys go in batches of batch_rows, with five parameters per row, and an empty key list runs
    // no statement. For example, keys {"b","a","b"} become "a","b", which is one statement of two
    // rows when batch_rows is at least 2.
    for (std::size_t start = 0; start < sorted.size(); start += batch_rows) {
        std::size_t end = std::min(sorted.size(), start + batch_rows);
        std::string sql = "INSERT INTO leases (kind, key, owner, holder, expires) VALUES ";
        SqlParams params;
        params.reserve((end - start) * 5);
        for (std::size_t i = start; i < end; ++i) {
            sql += i == start ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
            params.emplace_back(kind_name);
            params.emplace_back(std::string(sorted[i]));
            params.emplace_back(owner_name);
            params.emplace_back(holder);
            params.emplace_back(expires);
        }
        // When the same owner and holder already hold a key, taking it again only moves its
        // expiry.
        sql += " ON CONFLICT (kind, key, owner, holder) DO UPDATE SET expires = excluded.expires";
        KX_CHECK(tx.exec(sql, params));
    }
    return {};
}

Result<std::vector<Lease>> live_leases(Tx& tx, LeaseKind kind, std::string_view key, std::int64_t now) {
    auto rows = KX_TRY(tx.query("SELECT owner, holder, expires FROM leases WHERE kind = ? AND key = ? AND expires > ?",
                                {std::string(kind_text(kind)), std::string(key), now}));
    std::vector<Lease> leases;
    leases.reserve(rows.size());
    for (const Row& r : rows) leases.push_back({kind, std::string(key), r.text(0), r.integer(1), r.integer(2)});
    return leases;
}

// Touches every row of the owner, of any kind or holder, including expired rows that have not been
// dropped yet.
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
