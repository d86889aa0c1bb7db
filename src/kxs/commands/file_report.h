#pragma once
// What a file command has to say about single files. When the command did
// something, every line reaches the client as a "Warning" before the reply;
// when it did nothing, the refusals together become its error.
#include <string>
#include <string_view>
#include <vector>

#include "kxs/context.h"
#include "kxs/depot/opened_files.h"

namespace kxs::commands {

struct FileReport {
    std::vector<std::string> lines;     // notes and refusals, in the order met
    std::vector<std::string> refusals;  // files left alone

    void note(std::string text) { lines.push_back(std::move(text)); }
    void refuse(std::string text) {
        lines.push_back(text);
        refusals.push_back(std::move(text));
    }
    // Takes refusals collected elsewhere (selectors, picks).
    void refuse_all(std::vector<std::string> texts) {
        for (std::string& t : texts) refuse(std::move(t));
    }
    kxlib::Status send_warnings(Context& ctx) const;
    // The error of a command that did nothing: the refusals one per line, or
    // `nothing` when there were none.
    kxlib::Error failure(std::string_view nothing) const;
};

// pick_opened with the problems it meets refused in the report.
kxlib::Result<std::vector<store::OpenedFile>> pick_opened_into(store::Tx& tx, const Caller& caller,
                                                               const depot::BoundWorkspace& ws,
                                                               const std::vector<std::string>& paths,
                                                               const std::vector<std::int64_t>& pending_lists,
                                                               const depot::RgxFilter& rgx, FileReport& report,
                                                               const Rights* rights = nullptr);

}  // namespace kxs::commands
