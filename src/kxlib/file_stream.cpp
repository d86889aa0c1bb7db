#include "kxlib/file_stream.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "kxlib/platform/platform.h"
#include "kxlib/span_pipe.h"
#include "kxlib/worker.h"

namespace kxlib {

namespace {

// Decoded bytes are collected up to this size before each file write.
constexpr std::size_t out_size = 256 * 1024;
// A stream hands its writes to a second thread once it has decoded this much,
// so that small files do not each start a thread.
constexpr std::uint64_t write_behind_from = 4 * out_size;
// Buffers between the decoding and the writing thread.
constexpr std::size_t write_behind_depth = 4;

// Files from this size on are compressed by zstd's own threads while the
// caller reads, hashes and sends; smaller ones are not worth the threads.
constexpr std::uint64_t threaded_compression_from = 4 << 20;
constexpr unsigned max_compression_workers = 4;
// The samples that tell whether a file compresses, and the share of their
// size that level 1 must save for zstd's threads to be worth it.
constexpr std::size_t sample_size = 128 * 1024;
constexpr std::size_t worth_saving_per_16 = 1;
// A head start's output is held in chunks of this size.
constexpr std::size_t held_chunk = 1 << 20;

// Whether level 1 saves anything worth having on samples from the file's
// start and middle; the file is left at its start. Contents that are already
// compressed (media, archives) come out as stored blocks, where zstd's
// threads only add copies: they are compressed on the reading thread instead.
Result<bool> looks_compressible(platform::File& file, std::uint64_t file_size) {
    std::unique_ptr<char[]> sample(new char[sample_size]);
    std::unique_ptr<char[]> packed(new char[ZSTD_COMPRESSBOUND(sample_size)]);
    // A sample that cannot be had counts as compressing: reading the content
    // reports the fault where it always has.
    auto saves = [&](std::uint64_t offset) {
        if (!file.seek(offset)) return true;
        auto used = file.read_full(sample.get(), sample_size);
        if (!used) return true;
        std::size_t out = ZSTD_compress(packed.get(), ZSTD_COMPRESSBOUND(sample_size), sample.get(), *used, 1);
        return ZSTD_isError(out) || out <= *used - *used * worth_saving_per_16 / 16;
    };
    bool compresses = saves(0) || saves(file_size / 2);
    KX_CHECK(file.seek(0));
    return compresses;
}

Result<int> upload_compression_workers(platform::File& file, std::uint64_t file_size) {
    if (file_size < threaded_compression_from || !KX_TRY(looks_compressible(file, file_size))) return 0;
    unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, max_compression_workers));
}

// How the writing thread puts a large download in its file. Writes through
// the file cache are the fast way where fresh cache pages are cheap. Where
// they are not (a virtual machine whose host takes back the memory its guest
// frees pays a fault on the host for each), such writes crawl at a fraction
// of what decoding produces and burn the processor doing it, while writes
// that bypass the cache go at the device's speed from buffers that stay in
// place. The writer measures its writes in windows: writes through the cache
// by the processor time they take (waiting for a core is not their cost),
// the others by the time they take; the first write after a change of way
// is not counted. While writes through the cache are slower than decoding,
// it bypasses the cache unless that was slower still; it keeps whichever way
// was faster and tries the other again now and then, waiting twice as long
// each time. The bytes in the file are the same either way.
class AdaptiveWriter {
public:
    AdaptiveWriter(platform::File& file, std::uint64_t offset) : file_(file), offset_(offset) {}
    AdaptiveWriter(const AdaptiveWriter&) = delete;
    AdaptiveWriter& operator=(const AdaptiveWriter&) = delete;
    // The file is left writing through the cache, as it was found.
    ~AdaptiveWriter() { (void)use_cache_bypass(false); }

    Status write(const char* bytes, std::size_t size) {
        constexpr std::size_t align = platform::cache_bypass_alignment;
        const bool aligned = offset_ % align == 0 && size % align == 0 &&
                             reinterpret_cast<std::uintptr_t>(bytes) % align == 0;
        const bool was_bypassing = bypassing_;
        if (!use_cache_bypass(bypass_ && aligned)) bypass_ = false;
        const bool timed = bypassing_ == was_bypassing;
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t start_cpu = platform::thread_cpu_ns();
        Status written = file_.write_all(bytes, size);
        if (!written && bypassing_) {
            // A file system may refuse such writes only when they come: the
            // rest goes through the cache, this one again from its start.
            bypass_ = false;
            bypass_unavailable_ = true;
            if (!use_cache_bypass(false)) return written;
            KX_CHECK(file_.seek(offset_));
            written = file_.write_all(bytes, size);
        }
        KX_CHECK(written);
        offset_ += size;
        if (!timed) return {};
        window_bytes_ += size;
        if (bypassing_) window_time_ += std::chrono::steady_clock::now() - start;
        else window_time_ += std::chrono::nanoseconds(platform::thread_cpu_ns() - start_cpu);
        if (window_bytes_ >= window_size) end_window();
        return {};
    }

private:
    // Bytes timed together before the way of writing is reconsidered.
    static constexpr std::uint64_t window_size = 4 << 20;
    // Writes through the cache that take more processor time than this rate
    // (bytes per second) allows hold decoding back; they usually go at
    // several times it.
    static constexpr double slow_cached_rate = 1e9;
    static constexpr int first_retry_after = 8;  // windows

    // Switches the file's writes; false when bypassing cannot be had.
    bool use_cache_bypass(bool on) {
        if (on == bypassing_) return true;
        if (!file_.bypass_cache(on)) {
            if (on) bypass_unavailable_ = true;
            return !on;
        }
        bypassing_ = on;
        return true;
    }

    void choose(bool bypass, bool retry) {
        if (retry) retry_after_ *= 2;
        bypass_ = bypass;
        windows_in_way_ = 0;
    }

    void end_window() {
        const double seconds = std::chrono::duration<double>(window_time_).count();
        const double rate = seconds > 0 ? static_cast<double>(window_bytes_) / seconds : slow_cached_rate * 1e3;
        window_bytes_ = 0;
        window_time_ = {};
        const bool due = ++windows_in_way_ >= retry_after_;
        if (!bypassing_) {
            cached_rate_ = rate;
            if (bypass_unavailable_ || rate >= slow_cached_rate) return;
            const bool bypass_faster = bypass_rate_ == 0 || bypass_rate_ > rate;
            if (bypass_faster || due) choose(true, !bypass_faster);
            return;
        }
        bypass_rate_ = rate;
        if (rate < cached_rate_ || due) choose(false, rate >= cached_rate_);
    }

    platform::File& file_;
    std::uint64_t offset_;              // where the next write goes
    bool bypass_ = false;               // the way chosen for aligned writes
    bool bypassing_ = false;            // the way the file writes now
    bool bypass_unavailable_ = false;
    std::uint64_t window_bytes_ = 0;
    std::chrono::steady_clock::duration window_time_{};
    double cached_rate_ = 0, bypass_rate_ = 0;  // bytes per second in the last window of each; 0: not tried
    int windows_in_way_ = 0;
    int retry_after_ = first_retry_after;
};

// offset: the bytes already in the file.
Status write_spans(SpanPipe& pipe, platform::File& file, std::uint64_t offset) {
    DrainQuit quit(pipe);
    AdaptiveWriter writer(file, offset);
    while (Span* span = pipe.take_full()) {
        KX_CHECK(writer.write(span->bytes.get(), span->used));
        pipe.put_empty(span);
    }
    return {};
}

}  // namespace

void FileCompressor::FreeCCtx::operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }

Result<FileCompressor> FileCompressor::with_workers(int workers) {
    FileCompressor source;
    source.cctx_.reset(ZSTD_createCCtx());
    if (!source.cctx_) return fail(ZSTD_getErrorString(ZSTD_error_memory_allocation));
    std::size_t rc = ZSTD_CCtx_setParameter(source.cctx_.get(), ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
    // A zstd built without threads refuses the setting and keeps compressing in place.
    if (workers > 0) (void)ZSTD_CCtx_setParameter(source.cctx_.get(), ZSTD_c_nbWorkers, workers);
    source.block_.reset(new char[block_size]);
    return source;
}

Result<FileCompressor> FileCompressor::open(const std::string& path, bool hash_raw) {
    return open_with_workers(path, hash_raw, 0);
}

Result<FileCompressor> FileCompressor::open_with_workers(const std::string& path, bool hash_raw, int workers) {
    FileCompressor source = KX_TRY(with_workers(workers));
    source.file_ = KX_TRY(platform::File::open_read(path));
    if (hash_raw) source.hasher_.emplace();
    return source;
}

Result<FileCompressor> FileCompressor::open_for_upload(const std::string& path) {
    auto file = KX_TRY(platform::File::open_read(path));
    auto size = KX_TRY(file.size());
    FileCompressor source = KX_TRY(with_workers(KX_TRY(upload_compression_workers(file, size))));
    source.file_ = std::move(file);
    source.hasher_.emplace();
    return source;
}

Result<FileCompressor> FileCompressor::start_upload(platform::File& file, std::uint64_t file_size) {
    return with_workers(KX_TRY(upload_compression_workers(file, file_size)));
}

// Compresses the bytes (and with end, ends the stream) with the output going
// to the end of the held chunks.
Status FileCompressor::compress_into_held(const char* data, std::size_t size, bool end) {
    ZSTD_inBuffer in{data, size, 0};
    std::size_t left = 0;
    do {
        std::size_t offset = held_size_ % held_chunk;
        if (offset == 0 && held_size_ / held_chunk == held_.size()) held_.emplace_back(new char[held_chunk]);
        ZSTD_outBuffer out{held_.back().get() + offset, held_chunk - offset, 0};
        left = ZSTD_compressStream2(cctx_.get(), &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
        held_size_ += out.pos;
    } while (in.pos < in.size || (end && left != 0));
    return {};
}

Status FileCompressor::feed(const char* data, std::size_t size) {
    KX_CHECK(compress_into_held(data, size, false));
    raw_size_ += size;
    return {};
}

Status FileCompressor::end_fed() {
    KX_CHECK(compress_into_held(nullptr, 0, true));
    file_ended_ = stream_ended_ = true;
    cctx_.reset();
    return {};
}

Status FileCompressor::continue_from_file(const std::string& path, const ContentHasher& raw_so_far) {
    hasher_ = raw_so_far;
    if (stream_ended_) return {};
    file_ = KX_TRY(platform::File::open_read(path));
    return file_.seek(raw_size_);
}

// Copies held output into buf; each chunk is freed once it has been read.
std::size_t FileCompressor::read_held(char* buf, std::size_t cap) {
    std::size_t copied = 0;
    while (copied < cap && held_read_ < held_size_) {
        std::size_t chunk = held_read_ / held_chunk;
        std::size_t offset = held_read_ % held_chunk;
        std::size_t n = std::min({cap - copied, held_chunk - offset, held_size_ - held_read_});
        std::memcpy(buf + copied, held_[chunk].get() + offset, n);
        copied += n;
        held_read_ += n;
        if (held_read_ % held_chunk == 0 || held_read_ == held_size_) held_[chunk].reset();
    }
    return copied;
}

Result<std::size_t> FileCompressor::read(char* buf, std::size_t cap) {
    ZSTD_outBuffer out{buf, cap, held() > 0 ? read_held(buf, cap) : 0};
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

struct FileDecompressor::WriteBehind {
    SpanPipe pipe{write_behind_depth, out_size, Span::Align::Page};
    platform::File file;  // the stream's file while the writing thread has it
    std::unique_ptr<Worker<void>> writer;
    Span* current = nullptr;  // the buffer being decoded into
};

void FileDecompressor::EndWriteBehind::operator()(WriteBehind* behind) const {
    behind->pipe.fill_done();
    (void)behind->writer->wait();
    delete behind;
}

FileDecompressor::FileDecompressor(platform::File file)
    : file_(std::move(file)), out_(new char[out_size]), out_buf_(out_.get()) {
    (void)verifier_.start({.size = std::nullopt, .digest = std::nullopt, .frame_required = false});
}

Result<FileDecompressor> FileDecompressor::create(const std::string& path) {
    return FileDecompressor(KX_TRY(platform::File::create_new(path)));
}

FileDecompressor::FileDecompressor() : FileDecompressor(platform::File()) {}

void FileDecompressor::start(platform::File file, std::optional<std::uint64_t> declared_size, std::string too_large) {
    (void)stop_write_behind();
    (void)verifier_.start({.size = declared_size, .digest = std::nullopt, .frame_required = false});
    file_ = std::move(file);
    out_used_ = 0;
    fault_.reset();
    too_large_ = std::move(too_large);
}

void FileDecompressor::abandon() {
    (void)stop_write_behind();
    out_used_ = 0;
    file_ = platform::File();
}

FileDecompressor::~FileDecompressor() {
    // What was received before a failure still reaches the file.
    (void)stop_write_behind();
    if (file_.is_open()) (void)flush();
}

Status FileDecompressor::write(const char* data, std::size_t size) {
    if (size == 0) return {};
    return pump(data, size);
}

Status FileDecompressor::pump(const char* data, std::size_t size) {
    std::size_t pos = 0;
    bool out_full = false;
    while (pos < size || out_full) {
        if (out_used_ == out_size) KX_CHECK(hand_out());
        std::size_t room = out_size - out_used_;
        // Nothing past the declared size reaches the file: the step that
        // would decode it fails. A fault of the writing thread concerns
        // earlier bytes, so it is the one reported.
        auto decoded = verifier_.decode(data, size, pos, out_buf_ + out_used_, room);
        if (!decoded) {
            KX_CHECK(stop_write_behind());
            return fail(describe(decoded.error()));
        }
        out_used_ += *decoded;
        out_full = *decoded == room;
    }
    return {};
}

Error FileDecompressor::describe(const ContentProblem& problem) {
    fault_ = problem.fault;
    switch (problem.fault) {
        case ContentFault::NotZstd: return problem.decoder_text;
        case ContentFault::TooLarge: return too_large_;
        case ContentFault::Incomplete: return "incomplete frame";
        case ContentFault::TooShort:
            return "content of " + std::to_string(verifier_.decoded()) + " bytes is shorter than its declared size of " +
                   std::to_string(*verifier_.expected().size) + " bytes";
        case ContentFault::WrongDigest: break;
    }
    return "content does not match its digest";
}

// A full buffer leaves for the file: through the writing thread, started
// once the stream is large enough, or written here.
Status FileDecompressor::hand_out() {
    if (!behind_ && verifier_.decoded() >= write_behind_from && file_.is_open()) start_write_behind();
    if (!behind_) return flush();
    behind_->current->used = out_used_;
    behind_->pipe.put_full(behind_->current);
    behind_->current = behind_->pipe.take_empty();
    if (!behind_->current) {  // the writing thread failed
        out_used_ = 0;
        return stop_write_behind();
    }
    out_buf_ = behind_->current->bytes.get();
    out_used_ = 0;
    return {};
}

void FileDecompressor::start_write_behind() {
    std::unique_ptr<WriteBehind> behind(new WriteBehind);
    WriteBehind* raw = behind.get();
    raw->current = raw->pipe.take_empty();
    raw->file = std::move(file_);
    const std::uint64_t in_file = verifier_.decoded() - out_used_;
    auto writer = Worker<void>::start([raw, in_file] { return write_spans(raw->pipe, raw->file, in_file); },
                                      "the file writer thread");
    if (!writer) {  // no thread to be had: the writes stay here
        file_ = std::move(raw->file);
        return;
    }
    raw->writer = std::move(*writer);
    // The buffer filled so far goes first.
    std::memcpy(raw->current->bytes.get(), out_buf_, out_used_);
    out_buf_ = raw->current->bytes.get();
    behind_.reset(behind.release());
}

// Waits for the writing thread to write what it was handed, takes the file
// back and keeps the bytes decoded since in out_, as if every write had been
// made here; the writing thread's fault, if any.
Status FileDecompressor::stop_write_behind() {
    if (!behind_) return {};
    if (out_used_ > 0) std::memcpy(out_.get(), out_buf_, out_used_);
    out_buf_ = out_.get();
    behind_->pipe.fill_done();
    Status written = behind_->writer->wait();
    file_ = std::move(behind_->file);
    delete behind_.release();
    return written;
}

Status FileDecompressor::settle() { return stop_write_behind(); }

Status FileDecompressor::flush() {
    if (out_used_ == 0) return {};
    KX_CHECK(file_.write_all(out_buf_, out_used_));
    out_used_ = 0;
    return {};
}

Status FileDecompressor::finish() {
    platform::File file = KX_TRY(finish_open());
    return file.close();
}

Result<platform::File> FileDecompressor::finish_open() {
    KX_CHECK(stop_write_behind());
    if (auto checked = verifier_.finish(); !checked) return fail(describe(checked.error()));
    KX_CHECK(flush());
    return std::move(file_);
}

}  // namespace kxlib
