#pragma once
// File contents as they travel: read and zstd-compressed on the way out,
// zstd-decompressed into a file on the way in, chunk by chunk.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/content_verifier.h"
#include "kxlib/digest.h"
#include "kxlib/error.h"
#include "kxlib/network.h"
#include "kxlib/platform/file.h"

typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace kxlib {

// Reads a file in 131072-byte blocks through a level-1 zstd compressor and
// yields the compressed stream; each read fills the buffer unless the stream ends.
class FileCompressor : public ByteSource {
public:
    static constexpr std::size_t block_size = 131072;
    static constexpr int level = 1;

    // Opens the file. With hash_raw the file's own bytes are also fed to a
    // content digest as they are read.
    static Result<FileCompressor> open(const std::string& path, bool hash_raw = false);
    // The same, with the compression done by that many background threads of
    // zstd's own while the caller reads; the output is still one level-1 zstd
    // frame. Compresses on the calling thread where zstd has no threads.
    static Result<FileCompressor> open_with_workers(const std::string& path, bool hash_raw, int workers);
    // How uploads read a file: with hash_raw, and on zstd's threads (one per
    // core, at most four) once the file is large enough to be worth them and
    // samples of it compress.
    static Result<FileCompressor> open_for_upload(const std::string& path);

    // A head start on an upload of the open file (left at its start) of
    // file_size bytes, compressed as open_for_upload would: the first bytes
    // come from the caller through
    // feed() while it reads the file for another purpose, and their output
    // is held in memory. continue_from_file() then reopens the file after
    // the bytes fed, and read() yields the held output before the rest.
    static Result<FileCompressor> start_upload(platform::File& file, std::uint64_t file_size);
    Status feed(const char* data, std::size_t size);
    // Ends the stream after the whole file was fed: its output is all held,
    // and zstd's context and threads are let go at once.
    Status end_fed();
    // Compressed bytes held and not yet read.
    std::size_t held() const { return held_size_ - held_read_; }
    // raw_so_far: the content digest state of exactly the bytes fed. After
    // end_fed() nothing is read from the file again.
    Status continue_from_file(const std::string& path, const ContentHasher& raw_so_far);

    Result<std::size_t> read(char* buf, std::size_t cap) override;

    // The content digest of the file bytes read, once the stream has ended
    // (nullopt before, or without hash_raw).
    std::optional<std::string> raw_digest() const;
    // File bytes read so far.
    std::uint64_t raw_size() const { return raw_size_; }

private:
    struct FreeCCtx {
        void operator()(ZSTD_CCtx* ctx) const;
    };
    FileCompressor() = default;
    static Result<FileCompressor> with_workers(int workers);
    std::size_t read_held(char* buf, std::size_t cap);
    Status compress_into_held(const char* data, std::size_t size, bool end);

    platform::File file_;
    std::unique_ptr<ZSTD_CCtx, FreeCCtx> cctx_;
    std::unique_ptr<char[]> block_;
    std::size_t block_used_ = 0;
    std::size_t block_pos_ = 0;
    bool file_ended_ = false;
    bool stream_ended_ = false;
    std::optional<ContentHasher> hasher_;
    std::uint64_t raw_size_ = 0;
    // The head start's output, in chunks; the first held_read_ bytes were read.
    std::vector<std::unique_ptr<char[]>> held_;
    std::size_t held_size_ = 0;
    std::size_t held_read_ = 0;
};

// Decompresses a zstd stream, written in pieces, into an open file, checking
// it as every content is checked (ContentVerifier). finish() must follow the
// last piece; a sink dropped without it still writes out what it has decoded
// so far.
class FileDecompressor : public ByteSink {
public:
    explicit FileDecompressor(platform::File file);
    // Creates a file that must not exist yet and decompresses into it.
    static Result<FileDecompressor> create(const std::string& path);
    // One with no file yet, for start(): its zstd context and output buffer
    // then serve every file it is started on, so that many small files do not
    // each pay for setting them up.
    FileDecompressor();

    FileDecompressor(FileDecompressor&&) noexcept = default;
    FileDecompressor& operator=(FileDecompressor&&) noexcept = default;
    ~FileDecompressor() override;

    Status write(const char* data, std::size_t size) override;
    // Waits until every decoded byte handed to the writing thread is in the
    // file (see below) and reports its fault, if any.
    Status settle() override;
    // Large inputs let zstd decode whole blocks in place instead of
    // gathering them in its own buffer first.
    bool takes_joined_frames() const override { return true; }
    // Checks that the stream ended with a complete frame and, with a declared
    // size, is that long; writes the rest out and closes the file.
    Status finish();
    // The same checks and write-out, with the file handed back open.
    Result<platform::File> finish_open();
    // Decompressed bytes produced so far.
    std::uint64_t size() const { return verifier_.decoded(); }
    // What the last failed check found, if one failed.
    std::optional<ContentFault> fault() const { return fault_; }

    // False when the zstd context could not be had; every write then fails.
    bool ready() const { return verifier_.ready(); }
    // True between frames: what was written so far ends with a whole frame.
    bool frame_complete() const { return verifier_.frame_complete(); }
    // Begins a new stream into file, after the last one was finished or
    // abandoned. With a declared size, a stream that decodes to more fails
    // with too_large before any byte past it reaches the file.
    void start(platform::File file, std::optional<std::uint64_t> declared_size = std::nullopt,
               std::string too_large = {});
    // Closes the file without writing out what is still buffered.
    void abandon();

private:
    // Once a stream has decoded past a few buffers, full buffers are written
    // by a second thread while decoding goes on; each buffer still reaches
    // the file whole and in order, at the point it would have been written.
    struct WriteBehind;
    struct EndWriteBehind {
        void operator()(WriteBehind* behind) const;
    };
    Status pump(const char* data, std::size_t size);
    Error describe(const ContentProblem& problem);
    Status hand_out();
    Status flush();
    void start_write_behind();
    Status stop_write_behind();

    platform::File file_;
    ContentVerifier verifier_;
    std::unique_ptr<char[]> out_;
    char* out_buf_ = nullptr;  // out_, or the buffer lent by the writing thread's pipe
    std::size_t out_used_ = 0;
    std::unique_ptr<WriteBehind, EndWriteBehind> behind_;
    std::optional<ContentFault> fault_;
    std::string too_large_;
};

}  // namespace kxlib
