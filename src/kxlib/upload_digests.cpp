#include "kxlib/upload_digests.h"

#include <cstdint>
#include <utility>

#include "kxlib/platform/file.h"
#include "kxlib/span_pipe.h"
#include "kxlib/worker.h"

namespace kxlib {

namespace {

// Below this size one thread digests the file: a second is not worth starting.
constexpr std::uint64_t two_threads_from = 4 << 20;
constexpr std::size_t span_size = 256 * 1024;
constexpr std::size_t pipe_depth = 4;

// Fills the span with reads until it is full or the file ends.
Status fill_span(platform::File& file, Span& span) {
    while (span.used < span.capacity) {
        std::size_t n = KX_TRY(file.read(span.bytes.get() + span.used, span.capacity - span.used));
        if (n == 0) {
            span.last = true;
            break;
        }
        span.used += n;
    }
    return {};
}

}  // namespace

Result<DigestsForUpload> digest_for_upload(const std::string& path, std::size_t hold_limit) {
    auto file = KX_TRY(platform::File::open_read(path));
    auto size = KX_TRY(file.size());
    DigestsForUpload out;
    if (size < two_threads_from) {
        file = platform::File();
        out.digests = KX_TRY(upload_digests(path));
        return out;
    }

    if (hold_limit > 0) out.head_start = KX_TRY(FileCompressor::start_upload(size));
    ContentHasher content;
    SpanPipe pipe(pipe_depth, span_size);
    // BLAKE3 and the head start, on the second thread; raw_so_far is taken
    // where the feeding stops, so it covers exactly the bytes fed.
    auto second = KX_TRY(Worker<void>::start(
        [&]() -> Status {
            DrainQuit quit(pipe);
            bool feeding = out.head_start.has_value();
            while (Span* span = pipe.take_full()) {
                content.update(span->bytes.get(), span->used);
                if (feeding) {
                    KX_CHECK(out.head_start->feed(span->bytes.get(), span->used));
                    if (out.head_start->held() >= hold_limit) {
                        feeding = false;
                        out.raw_so_far = content;
                    }
                }
                pipe.put_empty(span);
            }
            if (feeding) {
                out.raw_so_far = content;
                KX_CHECK(out.head_start->end_fed());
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
            if (!span) break;  // the second thread failed
            read = fill_span(file, *span);
            object.update(span->bytes.get(), span->used);
            count += span->used;
            const bool last = span->last;
            pipe.put_full(span);
            if (!read || last) break;
        }
    }
    KX_CHECK(second->wait());
    KX_CHECK(read);
    if (count != size) return fail("failed to read all file's bytes");
    out.digests = UploadDigests{object.text(), content.text()};
    return out;
}

}  // namespace kxlib
