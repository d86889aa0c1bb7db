#include "kxlib/upload_digests.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "kxlib/platform/file.h"
#include "kxlib/platform/platform.h"
#include "kxlib/span_pipe.h"
#include "kxlib/worker.h"

namespace kxlib {

namespace {

// Below this size one thread digests the file: more are not worth starting.
constexpr std::uint64_t more_threads_from = 4 << 20;
constexpr std::size_t span_size = 256 * 1024;
constexpr std::size_t pipe_depth = 4;

// The head start: its own read of the file, at a low priority so that it only
// takes what the digests leave of the machine, fed to the compressor until it
// holds hold_limit bytes or the digests are done. What it read is hashed on
// its own: if the file changes between this read and the digests' read, the
// content sent no longer matches the content digest and the upload's verdict
// says so.
Status run_head_start(const std::string& path, std::size_t hold_limit, const std::atomic<bool>& digests_done,
                      FileCompressor& compressor, ContentHasher& raw) {
    platform::lower_thread_priority();  // before zstd starts its threads from here
    auto file = KX_TRY(platform::File::open_read(path));
    std::unique_ptr<char[]> buf(new char[span_size]);
    while (compressor.held() < hold_limit && !digests_done.load(std::memory_order_relaxed)) {
        std::size_t n = KX_TRY(file.read_full(buf.get(), span_size));
        if (n == 0) return compressor.end_fed();
        raw.update(buf.get(), n);
        KX_CHECK(compressor.feed(buf.get(), n));
    }
    return {};
}

}  // namespace

Result<DigestsForUpload> digest_for_upload(const std::string& path, std::size_t hold_limit) {
    auto file = KX_TRY(platform::File::open_read(path));
    auto size = KX_TRY(file.size());
    DigestsForUpload out;
    if (size < more_threads_from) {
        file = platform::File();
        out.digests = KX_TRY(upload_digests(path));
        return out;
    }

    std::atomic<bool> digests_done{false};
    std::unique_ptr<Worker<void>> head_start;
    if (hold_limit > 0) {
        out.head_start = KX_TRY(FileCompressor::start_upload(file, size));
        head_start = KX_TRY(Worker<void>::start(
            [&] { return run_head_start(path, hold_limit, digests_done, *out.head_start, out.raw_so_far); },
            "the head start thread"));
    }

    // SHA-512 here, BLAKE3 on a second thread, from one read of the file.
    ContentHasher content;
    SpanPipe pipe(pipe_depth, span_size);
    auto blake = KX_TRY(Worker<void>::start(
        [&]() -> Status {
            DrainQuit quit(pipe);
            while (Span* span = pipe.take_full()) {
                content.update(span->bytes.get(), span->used);
                pipe.put_empty(span);
            }
            return {};
        },
        "the digest thread"));
    ObjectHasher object(size);
    std::uint64_t count = 0;
    Status read;
    {
        FillDone done(pipe);
        for (;;) {
            Span* span = pipe.take_empty();
            if (!span) break;
            auto n = file.read_full(span->bytes.get(), span->capacity);
            if (!n) read = std::unexpected(std::move(n.error()));
            span->used = n.value_or(0);
            object.update(span->bytes.get(), span->used);
            count += span->used;
            pipe.put_full(span);
            if (!read || span->used == 0) break;
        }
    }
    digests_done = true;
    KX_CHECK(blake->wait());
    if (head_start) {
        // A head start that failed is only lost time: the content is then read anew.
        if (!head_start->wait()) out.head_start.reset();
    }
    KX_CHECK(read);
    if (count != size) return fail("failed to read all file's bytes");
    out.digests = UploadDigests{object.text(), content.text()};
    return out;
}

}  // namespace kxlib
