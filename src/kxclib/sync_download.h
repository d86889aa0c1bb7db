#pragma once
// Receives file contents of one sync into new temporary files. One
// decompressor (its zstd context and output buffer) and one receiving buffer
// serve every file of the call, so that many small files do not each pay for
// setting them up.
#include <cstdint>
#include <optional>
#include <string>

#include "kxlib/error.h"
#include "kxlib/file_stream.h"
#include "kxlib/network.h"
#include "kxlib/span_pipe.h"

namespace kxclib {

// A content received whole into its temporary file, which is closed.
struct ReceivedFile {
    std::string temp_path;
    std::int64_t written_ms = 0;  // the temporary file's last-write time
    std::uint64_t size = 0;       // decoded bytes
};

class Downloader {
public:
    Downloader() = default;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Receives one file content for `target` into a new temporary file next
    // to it (target + ".kxt", or the first free name after it), created
    // read-only for sync to place as it is. Only a complete stream that
    // passed the framing checks is kept: on any failure the temporary file is
    // removed. With a declared size the decoded content must be exactly that
    // long: the receive stops as soon as it grows past it, and a shorter
    // content fails at its end. `target` names the file in those errors.
    kxlib::Result<ReceivedFile> receive(kxlib::Connection& conn, const std::string& target,
                                        std::optional<std::int64_t> declared_size);

private:
    kxlib::FileDecompressor sink_;
    kxlib::Span first_{kxlib::receive_span_size};
};

}  // namespace kxclib
