#include "kxclib/sync_download.h"

#include <zstd.h>
#include <zstd_errors.h>

#include "kxlib/platform/downloads.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::fail;
using kxlib::Status;
namespace platform = kxlib::platform;

Status Downloader::receive(kxlib::Connection& conn, const std::string& temp_path, const std::string& target,
                           std::optional<std::int64_t> declared_size) {
    if (!sink_.ready()) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    if (declared_size && *declared_size < 0)
        return fail(target + " -- declared size " + std::to_string(*declared_size) + " is negative, refused");
    std::optional<std::uint64_t> max_size;
    std::string too_large;
    if (declared_size) {
        max_size = static_cast<std::uint64_t>(*declared_size);
        too_large = target + " -- content is larger than its declared size of " + std::to_string(*declared_size) +
                    " bytes, refused";
    }
    sink_.start(KX_TRY(platform::create_download(temp_path)), max_size, std::move(too_large));
    Status received = kxlib::recv_file(conn, sink_);
    if (received) received = sink_.finish();
    if (!received && sink_.fault() == kxlib::ContentFault::TooShort) received = fail(target + " -- " + received.error());
    if (!received) {
        sink_.abandon();  // closed before it is removed
        (void)platform::remove_file(temp_path);
    }
    return received;
}

}  // namespace kxclib
