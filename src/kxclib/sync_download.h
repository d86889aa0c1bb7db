#pragma once
// Receives file contents of one sync into new temporary files. One
// decompressor (its zstd context and output buffer) serves every file of the
// call, so that many small files do not each pay for setting them up.
#include <cstdint>
#include <optional>
#include <string>

#include "kxlib/error.h"
#include "kxlib/file_stream.h"
#include "kxlib/network.h"

namespace kxclib {

class Downloader {
public:
    Downloader() = default;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Creates temp_path (which must not exist), receives one file content into
    // it and closes it. Only a complete stream that passed the framing checks
    // is kept: on any failure the temporary file is removed. With a declared
    // size the decoded content must be exactly that long: the receive stops
    // as soon as it grows past it, and a shorter content fails at its end.
    // `target` names the file in those errors.
    kxlib::Status receive(kxlib::Connection& conn, const std::string& temp_path, const std::string& target,
                          std::optional<std::int64_t> declared_size);
    // The decoded size of the last content received.
    std::uint64_t received_size() const { return sink_.size(); }

private:
    kxlib::FileDecompressor sink_;
};

}  // namespace kxclib
