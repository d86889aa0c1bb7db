#include "kxs/check.h"

#include <set>

#include "kxlib/platform/platform.h"
#include "kxs/depot/upload.h"

namespace kxs {

using kxlib::Result;
namespace {

namespace fs = kxlib::platform;

// The blob files under objects/: two hex digits of fan-out, then the digest.
// Files left in objects/tmp by an interrupted request are reported too.
Result<std::set<std::string>> stored_blobs(const std::string& objects, std::vector<std::string>& problems) {
    std::set<std::string> found;
    for (const fs::DirEntry& fan : KX_TRY(fs::list_dir(objects))) {
        std::string dir = fs::join(objects, fan.name);
        if (fan.kind != fs::FileKind::Directory) {
            problems.push_back("stray file in the content store: " + dir);
            continue;
        }
        for (const fs::DirEntry& entry : KX_TRY(fs::list_dir(dir))) {
            if (fan.name == "tmp") problems.push_back("leftover temporary content: " + fs::join(dir, entry.name));
            else if (!entry.name.starts_with(fan.name)) problems.push_back("misplaced content: " + fs::join(dir, entry.name));
            else found.insert(entry.name);
        }
    }
    return found;
}

}  // namespace

Result<std::vector<std::string>> check_repository(Repository& repo) {
    std::vector<std::string> problems;
    auto tx = KX_TRY(repo.meta->read());
    auto integrity = KX_TRY(tx->query("PRAGMA integrity_check"));
    for (const Row& r : integrity)
        if (r.text(0) != "ok") problems.push_back("metadata: " + r.text(0));
    auto foreign = KX_TRY(tx->query("PRAGMA foreign_key_check"));
    for (const Row& r : foreign) problems.push_back("metadata: dangling reference in table " + r.text(0));

    // Every stored content must decompress to the bytes its name promises.
    std::set<std::string> stored = KX_TRY(stored_blobs(fs::join(repo.root, "objects"), problems));
    for (const std::string& digest : stored)
        if (auto ok = verify_blob(*repo.blobs, digest); !ok)
            problems.push_back("content " + digest + " is damaged: " + ok.error());

    // Every revision and shelved file with content must find it.
    std::set<std::string> referenced;
    auto refs = KX_TRY(tx->query(
        "SELECT f.path, r.rev, r.digest FROM revisions r JOIN files f ON f.id = r.file_id WHERE r.digest IS NOT NULL"));
    for (const Row& r : refs) {
        referenced.insert(r.text(2));
        if (!stored.contains(r.text(2)))
            problems.push_back("revision " + r.text(0) + "#" + std::to_string(r.integer(1)) + " has no content " +
                               r.text(2));
    }
    auto shelved = KX_TRY(tx->query(
        "SELECT f.path, s.change_id, s.digest FROM shelved s JOIN files f ON f.id = s.file_id WHERE s.digest IS NOT NULL"));
    for (const Row& r : shelved) {
        referenced.insert(r.text(2));
        if (!stored.contains(r.text(2)))
            problems.push_back("shelved file " + r.text(0) + " of change " + std::to_string(r.integer(1)) +
                               " has no content " + r.text(2));
    }
    std::set<std::string> rows;
    for (const Row& r : KX_TRY(tx->query("SELECT digest FROM blobs"))) rows.insert(r.text(0));
    for (const std::string& digest : rows)
        if (!stored.contains(digest)) problems.push_back("content row without a stored content: " + digest);
    for (const std::string& digest : stored)
        if (!referenced.contains(digest)) problems.push_back("unreferenced content: " + digest);
    return problems;
}

}  // namespace kxs
