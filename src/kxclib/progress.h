#pragma once
// The seam through which a long command (sync, submit, shelve_add,
// shelve_get) reports how far it got and learns that it should stop. The
// command calls its watcher on its own thread, only at safe points: between
// files, where stopping leaves no partial file and, for an upload, nothing
// the server will record.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kxlib/error.h"

namespace kxclib {

struct Progress {
    std::string_view command;  // "sync", "submit", "shelve_add" or "shelve_get"
    std::uint64_t files_done = 0, files_total = 0;
    std::uint64_t bytes_done = 0;
    std::optional<std::uint64_t> bytes_total;  // absent when the server does not say
    // The last report: the work is done and stopping would change nothing.
    bool finished = false;
};

class Watcher {
public:
    virtual ~Watcher() = default;
    // Called at a safe point, with the progress so far or nothing new to
    // report. A failure stops the command there and becomes its error; a
    // watcher that wants the command stopped fails with ErrorKind::Cancelled.
    virtual kxlib::Status at_safe_point(const Progress* progress) = 0;
};

// Calls the watcher when there is one.
inline kxlib::Status safe_point(Watcher* watcher, const Progress* progress = nullptr) {
    return watcher ? watcher->at_safe_point(progress) : kxlib::Status{};
}

}  // namespace kxclib
