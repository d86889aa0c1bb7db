/*
 * Receives one file content per call into a new temporary file, reusing the Downloader's
 * decompressor and first receive span across calls. The decompressor is started on the file, fed
 * by recv_file, then finished to hand the file back for closing. Any failure abandons the
 * decompressor and removes the temporary file before the error is returned.
 */
#include "kxclib/sync_download.h"

#include <zstd.h>
#include <zstd_errors.h>

#include "kxclib/local_paths.h"
#include "kxlib/platform/downloads.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::fail;
using kxlib::Result;
using kxlib::Status;
namespace platform = kxlib::platform;

Result<ReceivedFile> Downloader::receive(kxlib::Connection& conn, const std::string& target,
                                         std::optional<std::int64_t> declared_size) {
    if (!sink_.ready()) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    // A negative declared size is refused before any temporary file exists.
    if (declared_size && *declared_size < 0)
        return fail(target + " -- declared size " + std::to_string(*declared_size) + " is negative, refused");
    std::optional<std::uint64_t> max_size;
    std::string too_large;
    if (declared_size) {
        // The cast is sound because negatives were refused above; the decompressor stops the
        // receive once decoded content passes this limit.
        max_size = static_cast<std::uint64_t>(*declared_size);
        too_large = target + " -- content is larger than its declared size of " + std::to_string(*declared_size) +
                    " bytes, refused";
    }
    TemporaryDownload created = KX_TRY(create_temporary_download(target, true));
    platform::File file = std::move(created.file);
    ReceivedFile received{std::move(created.path)};
    sink_.start(std::move(file), max_size, std::move(too_large));
    Status done = kxlib::recv_file(conn, sink_, first_);
    if (done) {
        if (auto written = sink_.finish_open()) {
            file = std::move(*written);
            auto closed = platform::close_download(file, received.temp_path);
            if (closed) received.written_ms = *closed;
            else done = fail(closed.error());
        } else {
            done = fail(written.error());
        }
    }
    // Only a too-short content gets the target prepended, e.g. declared 100 bytes but 80 received;
    // other errors pass through unchanged.
    if (!done && sink_.fault() == kxlib::ContentFault::TooShort) done = fail(target + " -- " + done.error());
    if (!done) {
        sink_.abandon();  // closed before it is removed
        file = platform::File();
        (void)platform::remove_file(received.temp_path);
        return fail(done.error());
    }
    // The decoded byte count comes from the decompressor, read only after a full success.
    received.size = sink_.size();
    return received;
}

}  // namespace kxclib
