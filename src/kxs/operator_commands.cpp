/*
 * Runs the operator's unlock and password reset directly on the repository's metadata store,
 * without going through a server. Both entry points open the root at the current schema with the
 * --root and --db from the Settings. run_passwd first checks in a read transaction that the user
 * exists, then asks for and confirms the password. set_password then hashes it and, in one write
 * transaction, finds the user again, stores the hash, deletes the user's tickets and clears the
 * login lock before committing.
 */
#include "kxs/operator_commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kxlib/platform/platform.h"
#include "kxs/auth/login_policy.h"
#include "kxs/auth/password.h"
#include "kxs/commands/admin_rules.h"
#include "kxs/password_prompt.h"
#include "kxs/store/identity.h"
#include "kxs/store/repository.h"

namespace kxs {
namespace {

// Same stderr format and exit code 1 as main's failed().
int failed(const std::string& text) {
    std::fprintf(stderr, "kxs: %s\n", text.c_str());
    return 1;
}

// The server's lockout setting is not known here: any lock recorded counts.
constexpr std::chrono::milliseconds any_lock = std::chrono::milliseconds::max();

// any_lock makes a lock of any age count as held. An unknown user fails before the commit, while a
// login that was not locked still commits and is reported as not locked.
kxlib::Result<std::string> unlock(store::MetaStore& meta, const std::string& user) {
    // Waits for the server's writers (busy timeout), like a second server would.
    auto tx = KX_TRY(meta.write());
    auto outcome = KX_TRY(auth::clear_login_lock(*tx, user, kxlib::platform::now_ms(), any_lock));
    if (outcome == auth::UnlockOutcome::NoSuchUser) return kxlib::fail("user " + user + " does not exist.");
    KX_CHECK(tx->commit());
    if (outcome == auth::UnlockOutcome::WasNotLocked) return "login of user " + user + " is not locked.";
    return "login of user " + user + " unlocked.";
}

kxlib::Result<std::string> set_password(store::MetaStore& meta, const Settings& settings, const std::string& user,
                                        const std::string& password) {
    // The password rules are checked first, before any hashing or transaction.
    KX_CHECK(commands::check_new_password(settings, password));
    // The hash is computed before the write transaction opens, so the transaction is not held
    // while hashing.
    std::string hash = KX_TRY(auth::hash_password(password));
    auto tx = KX_TRY(meta.write());
    // The user is looked up again inside the write transaction, since it may have been removed
    // after require_user checked it.
    auto account = KX_TRY(store::find_user(*tx, user));
    if (!account) return kxlib::fail("user " + user + " does not exist.");
    store::UserChanges changes;
    changes.password_hash = hash;
    KX_CHECK(store::update_user(*tx, account->id, changes));
    // Ending the sessions deletes the user's tickets in the same transaction as the new hash.
    KX_CHECK(store::delete_user_tickets(*tx, account->id));
    // The unlock outcome is not examined here, so a user who was not locked is no error.
    KX_CHECK(auth::clear_login_lock(*tx, user, kxlib::platform::now_ms(), any_lock));
    KX_CHECK(tx->commit());
    return "password of user " + user + " set; its sessions are ended and its login is unlocked.";
}

// KXS_PASSWORD, or the same password typed twice.
kxlib::Result<std::string> new_password(const std::string& user) {
    auto password = read_password("new password for user " + user + ": ");
    if (!password) return kxlib::fail("no password: set KXS_PASSWORD or run on a terminal");
    // Confirmation is asked only for a typed password; with KXS_PASSWORD set, a second read would
    // return the same value.
    if (std::getenv("KXS_PASSWORD") == nullptr) {
        auto again = read_password("the same password again: ");
        // A failed second read counts as a differing password.
        if (!again || *again != *password) return kxlib::fail("the two passwords differ; nothing changed");
    }
    if (password->empty()) return kxlib::fail("the password is empty; nothing changed");
    return std::move(*password);
}

// Runs before the prompt so that an unknown user fails without being asked for a password.
kxlib::Status require_user(store::MetaStore& meta, const std::string& user) {
    auto tx = KX_TRY(meta.read());
    if (!KX_TRY(store::find_user(*tx, user)))
        return kxlib::fail("user " + user + " does not exist.");
    return {};
}

}  // namespace

int run_unlock(const Settings& settings, const std::string& user) {
    auto repo = store::open_repository(settings.root, store::SchemaCheck::Current, settings.db);
    if (!repo) return failed(repo.error());
    auto done = unlock(*repo->meta, user);
    if (!done) return failed(done.error());
    std::printf("%s\n", done->c_str());
    return 0;
}

int run_passwd(const Settings& settings, const std::string& user) {
    auto repo = store::open_repository(settings.root, store::SchemaCheck::Current, settings.db);
    if (!repo) return failed(repo.error());
    if (auto known = require_user(*repo->meta, user); !known) return failed(known.error());
    auto password = new_password(user);
    if (!password) return failed(password.error());
    auto done = set_password(*repo->meta, settings, user, *password);
    if (!done) return failed(done.error());
    std::printf("%s\n", done->c_str());
    return 0;
}

}  // namespace kxs
