#include "kxlib/file_stream.h"

#include <zstd.h>
#include <zstd_errors.h>

namespace kxlib {

namespace {

// Decoded bytes are collected up to this size before each file write.
constexpr std::size_t out_size = 256 * 1024;

}  // namespace

void FileCompressor::FreeCCtx::operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }

Result<FileCompressor> FileCompressor::open(const std::string& path, bool hash_raw) {
    FileCompressor source;
    source.file_ = KX_TRY(platform::File::open_read(path));
    source.cctx_.reset(ZSTD_createCCtx());
    if (!source.cctx_) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    std::size_t rc = ZSTD_CCtx_setParameter(source.cctx_.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
    source.block_.reset(new char[block_size]);
    if (hash_raw) source.hasher_.emplace();
    return source;
}

Result<FileCompressor> FileCompressor::open_with_workers(const std::string& path, bool hash_raw, int workers) {
    FileCompressor source = KX_TRY(open(path, hash_raw));
    // A zstd built without threads refuses the setting and keeps compressing in place.
    (void)ZSTD_CCtx_setParameter(source.cctx_.get(), ZSTD_c_nbWorkers, workers);
    return source;
}

Result<std::size_t> FileCompressor::read(char* buf, std::size_t cap) {
    ZSTD_outBuffer out{buf, cap, 0};
    while (out.pos < out.size && !stream_ended_) {
        if (block_pos_ == block_used_ && !file_ended_) {
            block_used_ = KX_TRY(file_.read(block_.get(), block_size));
            block_pos_ = 0;
            if (block_used_ == 0) {
                file_ended_ = true;
            } else {
                if (hasher_) hasher_->update(block_.get(), block_used_);
                raw_size_ += block_used_;
            }
        }
        ZSTD_inBuffer in{block_.get(), block_used_, block_pos_};
        std::size_t left = ZSTD_compressStream2(cctx_.get(), &out, &in, file_ended_ ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
        block_pos_ = in.pos;
        if (file_ended_ && left == 0) stream_ended_ = true;
    }
    return out.pos;
}

std::optional<std::string> FileCompressor::raw_digest() const {
    if (!hasher_ || !stream_ended_) return std::nullopt;
    return hasher_->text();
}

void FileDecompressor::FreeDCtx::operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }

FileDecompressor::FileDecompressor(platform::File file)
    : file_(std::move(file)), dctx_(ZSTD_createDCtx()), out_(new char[out_size]) {}

Result<FileDecompressor> FileDecompressor::create(const std::string& path) {
    return FileDecompressor(KX_TRY(platform::File::create_new(path)));
}

FileDecompressor::FileDecompressor() : FileDecompressor(platform::File()) {}

void FileDecompressor::start(platform::File file, std::optional<std::uint64_t> max_size, std::string too_large) {
    if (dctx_) ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
    file_ = std::move(file);
    out_used_ = 0;
    frame_open_ = false;
    produced_ = 0;
    max_size_ = max_size;
    too_large_ = std::move(too_large);
}

void FileDecompressor::abandon() {
    out_used_ = 0;
    file_ = platform::File();
}

FileDecompressor::~FileDecompressor() {
    // What was received before a failure still reaches the file.
    if (file_.is_open()) (void)flush();
}

Status FileDecompressor::write(const char* data, std::size_t size) {
    if (size == 0) return {};
    return pump(data, size);
}

Status FileDecompressor::pump(const char* data, std::size_t size) {
    if (!dctx_) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    ZSTD_inBuffer in{data, size, 0};
    bool out_full = false;
    while (in.pos < in.size || out_full) {
        if (out_used_ == out_size) KX_CHECK(flush());
        ZSTD_outBuffer out{out_.get() + out_used_, out_size - out_used_, 0};
        std::size_t consumed = in.pos;
        std::size_t hint = ZSTD_decompressStream(dctx_.get(), &out, &in);
        if (ZSTD_isError(hint)) return fail(ZSTD_getErrorName(hint));
        out_used_ += out.pos;
        produced_ += out.pos;
        // Checked before anything past the cap reaches the file.
        if (max_size_ && produced_ > *max_size_) return fail(too_large_);
        out_full = out.pos == out.size;
        // 0 means a frame has been decoded and fully handed out. A call that
        // moved nothing (after a frame ended) only hints at the next frame.
        if (in.pos != consumed || out.pos != 0) frame_open_ = hint != 0;
    }
    return {};
}

Status FileDecompressor::flush() {
    if (out_used_ == 0) return {};
    KX_CHECK(file_.write_all(out_.get(), out_used_));
    out_used_ = 0;
    return {};
}

Status FileDecompressor::finish() {
    if (frame_open_) return fail("incomplete frame");
    KX_CHECK(flush());
    return file_.close();
}

}  // namespace kxlib
