#pragma once
// The upload phase that submit and shelve_add end with: digest every file,
// announce the object digests and learn which contents the server holds, send
// each missing content zstd-compressed with a verdict on whether the file
// stayed unchanged, and read the server's final reply.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxclib/identity.h"
#include "kxclib/progress.h"

namespace kxclib {

// One file of the phase, in the order the server named the files.
struct UploadEntry {
    std::optional<std::string> local_path;
    std::optional<std::string> object_digest;
    std::optional<std::string> content_digest;
    std::optional<bool> present;  // set from the server's present list
};

// Where the two callers of the phase differ in texts and rules.
struct UploadVariant {
    std::string_view command;
    std::string_view log_target;
    std::string_view hash_lock_message;
    std::string_view changed_message;
    // Entries without a local file stay in the list, as null digests.
    bool keeps_missing_files = false;
    // The present list may hold null.
    bool accepts_null_present = false;
    // Writes the "send_file --> " trace line before each content.
    bool traces_send = false;
};

inline constexpr UploadVariant submit_upload{
    .command = "submit",
    .log_target = "kxclib::submit",
    .hash_lock_message = "hash lock issue, you can try later or contact user locking files.",
    .changed_message = "local file is changed during submit.",
    .traces_send = true,
};

inline constexpr UploadVariant shelve_upload{
    .command = "shelve_add",
    .log_target = "kxclib::shelve",
    .hash_lock_message = "hash lock issue, you can try later or contact the user locking files.",
    .changed_message = "local file is changed during shelving.",
    .keeps_missing_files = true,
    .accepts_null_present = true,
};

// What the calling command adds around each file.
struct UploadHooks {
    // The "Send" detail announcing entry i, or nothing when it is not announced.
    std::function<std::optional<std::string>(std::size_t i, const UploadEntry& entry)> announcement;
    // Runs after each walked entry (sent or already present); may be empty.
    std::function<kxlib::Status(const UploadEntry& entry)> after_file;
    // Asked between files while they are digested, and told the progress
    // before each file is announced and after the last one was sent; it may
    // stop the phase at any of those points, all before the final reply, so
    // that the server records nothing of it.
    Watcher* watcher = nullptr;
};

// Large contents begin compressing while the files are digested, holding
// their output in memory until the server says which it wants; this bounds
// what all of one phase's head starts hold: a sixteenth of the memory the
// process may use (see platform::memory_limit), at most 512 MiB.
std::size_t default_head_start_budget();

// Runs the phase on the open connection; returns the detail of the final
// "Recv" reply, undecoded.
kxlib::Result<std::string> upload_files(kxlib::Connection& conn, std::vector<UploadEntry>& entries,
                                        const UploadVariant& variant, const UploadHooks& hooks,
                                        std::size_t head_start_budget = default_head_start_budget());

// The same, with the final reply decoded as T.
template <class T>
kxlib::Result<T> upload_files_as(kxlib::Connection& conn, std::vector<UploadEntry>& entries,
                                 const UploadVariant& variant, const UploadHooks& hooks) {
    std::string detail = KX_TRY(upload_files(conn, entries, variant, hooks));
    return kxproto::decode_json<T>(detail);
}

}  // namespace kxclib
