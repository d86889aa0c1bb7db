/*
 * Keeps the metadata schema version in the meta table's 'schema_version' row and decides from it
 * whether a root may be used. create_schema runs every migration in the caller's transaction and
 * then inserts the current version. read_schema_version parses that row and rejects any database
 * whose value is missing or unreadable. read_known_version opens its own read transaction and also
 * rejects versions newer than schema_version; both require_ checks and upgrade_schema start from
 * it. upgrade_schema applies each newer migration in its own write transaction, checking the
 * stored version again before every step.
 */
#include "kxs/store/schema.h"

#include <charconv>

#include "kxs/store/migrations.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

// Runs in the same transaction as the migration it records, so the step and its version number
// commit together or not at all.
Status set_version(Tx& tx, std::int64_t version) {
    return tx.exec("UPDATE meta SET value = ? WHERE key = 'schema_version'", {std::to_string(version)});
}

std::string newer_text(const std::string& root, std::int64_t version) {
    return root + " has schema version " + std::to_string(version) + ", made by a newer kxs; this kxs knows versions up to " +
           std::to_string(schema_version);
}

Result<std::int64_t> read_known_version(MetaStore& meta, const std::string& root) {
    auto tx = KX_TRY(meta.read());
    std::int64_t version = KX_TRY(read_schema_version(*tx, root));
    // A version equal to or below schema_version passes; older roots are left to the caller to
    // accept or refuse.
    if (version > schema_version) return kxlib::fail(newer_text(root, version));
    return version;
}

}  // namespace

Status create_schema(Tx& tx) {
    for (const store::Migration& step : store::migrations()) KX_CHECK(step.apply(tx));
    return tx.exec("INSERT INTO meta (key, value) VALUES ('schema_version', ?)", {std::to_string(schema_version)});
}

Result<std::int64_t> read_schema_version(Tx& tx, const std::string& root) {
    auto version = tx.query_one("SELECT value FROM meta WHERE key = 'schema_version'");
    std::int64_t number = 0;
    // A failed query or an absent row leaves number at 0; text such as "5x" parses only partly and
    // is reset to 0 too.
    if (version && *version) {
        std::string text = (*version)->text(0);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size()) number = 0;
    }
    // Zero and negative values, including a parsed "-1", all mean the database is not a root.
    if (number <= 0) return kxlib::fail(root + " is not a kxs repository root");
    return number;
}

Status require_current_schema(MetaStore& meta, const std::string& root) {
    std::int64_t version = KX_TRY(read_known_version(meta, root));
    // For example, a stored 3 against schema_version 5 fails here with the upgrade command, while
    // 5 passes.
    if (version < schema_version)
        return kxlib::fail(root + " has schema version " + std::to_string(version) + " and this kxs needs version " +
                           std::to_string(schema_version) + ": run kxs upgrade --root " + root + " first");
    return {};
}

Status require_known_schema(MetaStore& meta, const std::string& root) {
    KX_CHECK(read_known_version(meta, root));
    return {};
}

Result<SchemaUpgrade> upgrade_schema(MetaStore& meta, const std::string& root,
                                     void (*step)(std::int64_t version, std::string_view summary)) {
    SchemaUpgrade upgrade;
    upgrade.from = KX_TRY(read_known_version(meta, root));
    upgrade.to = upgrade.from;
    for (const store::Migration& migration : store::migrations()) {
        // For example, from version 3 the steps numbered 1 to 3 are skipped and 4 and 5 run.
        if (migration.version <= upgrade.to) continue;
        auto tx = KX_TRY(meta.write());
        // Reading again inside the write transaction catches another process that committed a step
        // after the previous check.
        if (KX_TRY(read_schema_version(*tx, root)) != upgrade.to)
            return kxlib::fail(root + " was upgraded by another process meanwhile; run kxs upgrade again");
        if (step) step(migration.version, migration.summary);
        KX_CHECK(migration.apply(*tx));
        KX_CHECK(set_version(*tx, migration.version));
        KX_CHECK(tx->commit());
        // Advanced only after the commit, so after a failed step the root keeps every step
        // committed before it.
        upgrade.to = migration.version;
    }
    return upgrade;
}

}  // namespace kxs::store
