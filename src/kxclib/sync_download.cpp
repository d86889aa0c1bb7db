#include "kxclib/sync_download.h"

#include <zstd.h>
#include <zstd_errors.h>

#include "kxlib/platform/downloads.h"
#include "kxlib/platform/file.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::fail;
using kxlib::Status;
namespace platform = kxlib::platform;

namespace {

// Decoded bytes gather up to this size before each write to the file.
constexpr std::size_t out_size = 256 * 1024;

}  // namespace

// Decompresses the data bytes of one content into the file as they arrive.
class Downloader::Sink : public kxlib::ByteSink {
public:
    Sink(ZSTD_DCtx* dctx, char* out, platform::File& file, const std::string& target,
         std::optional<std::int64_t> declared)
        : dctx_(dctx), out_(out), file_(file), target_(target), declared_(declared) {}

    Status write(const char* data, std::size_t size) override {
        ZSTD_inBuffer in{data, size, 0};
        bool out_full = false;
        while (in.pos < in.size || out_full) {
            if (used_ == out_size) KX_CHECK(flush());
            ZSTD_outBuffer out{out_ + used_, out_size - used_, 0};
            const std::size_t consumed = in.pos;
            std::size_t hint = ZSTD_decompressStream(dctx_, &out, &in);
            if (ZSTD_isError(hint)) return fail(ZSTD_getErrorName(hint));
            used_ += out.pos;
            produced_ += out.pos;
            // Checked before anything past the declared size reaches the file.
            if (declared_ && produced_ > static_cast<std::uint64_t>(*declared_))
                return fail(target_ + " -- content is larger than its declared size of " +
                            std::to_string(*declared_) + " bytes, refused");
            out_full = out.pos == out.size;
            // 0: a frame has been decoded and handed out completely. A call
            // that moved nothing after a frame ended only hints at the next one.
            if (in.pos != consumed || out.pos != 0) frame_open_ = hint != 0;
        }
        return {};
    }

    Status finish() {
        if (frame_open_) return fail("incomplete frame");
        if (declared_ && produced_ != static_cast<std::uint64_t>(*declared_))
            return fail(target_ + " -- content of " + std::to_string(produced_) +
                        " bytes is shorter than its declared size of " + std::to_string(*declared_) + " bytes");
        KX_CHECK(flush());
        return file_.close();
    }

private:
    Status flush() {
        if (used_ == 0) return {};
        KX_CHECK(file_.write_all(out_, used_));
        used_ = 0;
        return {};
    }

    ZSTD_DCtx* dctx_;
    char* out_;
    platform::File& file_;
    const std::string& target_;
    std::optional<std::int64_t> declared_;
    std::size_t used_ = 0;
    std::uint64_t produced_ = 0;
    bool frame_open_ = false;
};

Downloader::Downloader() : dctx_(ZSTD_createDCtx()), out_(new char[out_size]) {}

Downloader::~Downloader() { ZSTD_freeDCtx(dctx_); }

Status Downloader::receive(kxlib::Connection& conn, const std::string& temp_path, const std::string& target,
                           std::optional<std::int64_t> declared_size) {
    if (!dctx_) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    if (declared_size && *declared_size < 0)
        return fail(target + " -- declared size " + std::to_string(*declared_size) + " is negative, refused");
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    platform::File file = KX_TRY(platform::create_download(temp_path));
    Sink sink(dctx_, out_.get(), file, target, declared_size);
    Status received = kxlib::recv_file(conn, sink);
    if (received) received = sink.finish();
    if (!received) {
        file = platform::File();  // closed before it is removed
        (void)platform::remove_file(temp_path);
    }
    return received;
}

}  // namespace kxclib
