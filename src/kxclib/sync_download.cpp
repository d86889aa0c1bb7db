#include "kxclib/sync_download.h"

#include <zstd.h>
#include <zstd_errors.h>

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
    Sink(ZSTD_DCtx* dctx, char* out, platform::File& file) : dctx_(dctx), out_(out), file_(file) {}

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
            out_full = out.pos == out.size;
            // 0: a frame has been decoded and handed out completely. A call
            // that moved nothing after a frame ended only hints at the next one.
            if (in.pos != consumed || out.pos != 0) frame_open_ = hint != 0;
        }
        return {};
    }

    Status finish() {
        if (frame_open_) return fail("incomplete frame");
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
    std::size_t used_ = 0;
    bool frame_open_ = false;
};

Downloader::Downloader() : dctx_(ZSTD_createDCtx()), out_(new char[out_size]) {}

Downloader::~Downloader() { ZSTD_freeDCtx(dctx_); }

Status Downloader::receive(kxlib::Connection& conn, const std::string& temp_path) {
    if (!dctx_) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    platform::File file = KX_TRY(platform::File::create_new(temp_path));
    Sink sink(dctx_, out_.get(), file);
    Status received = kxlib::recv_file(conn, sink);
    if (received) received = sink.finish();
    if (!received) {
        file = platform::File();  // closed before it is removed
        (void)platform::remove_file(temp_path);
    }
    return received;
}

}  // namespace kxclib
