#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <zstd.h>

#include "kxclib/upload.h"
#include "kxlib/platform/net.h"

namespace {

namespace fs = std::filesystem;

// Far larger than what the compressor and the sockets hold in flight, zstd's
// worker buffers included.
constexpr std::size_t file_size = 48 << 20;
constexpr std::size_t edit_at = 32 << 20;
constexpr std::size_t restore_after = 44 << 20;

void overwrite(const fs::path& path, std::size_t offset, const std::string& bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void shrink_buffers(const kxlib::Connection& conn) {
    int size = 16384;
    setsockopt(conn.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Takes the uploaded content and, when asked, edits the file once the first
// bytes arrived (while the rest is still being read for sending) and, when
// asked, puts the original bytes back before the sending ends.
class EditingSink : public kxlib::ByteSink {
public:
    EditingSink(fs::path path, std::string original, bool edit, bool restore)
        : path_(std::move(path)), original_(std::move(original)), edit_(edit), restore_(restore) {}

    kxlib::Status write(const char* data, std::size_t size) override {
        compressed_.append(data, size);
        received_ += size;
        if (edit_ && !edited_ && received_ >= 64 * 1024) {
            overwrite(path_, edit_at, std::string(4096, 'X'));
            edited_ = true;
        }
        if (restore_ && edited_ && !restored_ && received_ >= restore_after) {
            overwrite(path_, edit_at, original_.substr(edit_at, 4096));
            restored_ = true;
        }
        return {};
    }

    std::string decompressed() const {
        std::string out(file_size + 1, '\0');
        std::size_t n = ZSTD_decompress(out.data(), out.size(), compressed_.data(), compressed_.size());
        if (ZSTD_isError(n)) return ZSTD_getErrorName(n);
        out.resize(n);
        return out;
    }

private:
    fs::path path_;
    std::string original_;
    std::string compressed_;
    bool edit_;
    bool restore_;
    bool edited_ = false;
    bool restored_ = false;
    std::size_t received_ = 0;
};

struct Case {
    const char* name;
    std::size_t head_start_budget;
    bool edit;
    bool restore;
    char verdict;
};

// The verdict covers the bytes that went out, not only the file as it is
// after sending: a file edited while it is read for sending and then restored
// is still reported changed. With a head start (part of the content
// compressed while the file was digested) an edit is caught wherever it falls.
TEST(Upload, VerdictCoversTheBytesSent) {
    constexpr std::size_t head_start = 64 << 20;
    const Case cases[] = {
        {"untouched", 0, false, false, 0x00},
        {"untouched, with a head start", head_start, false, false, 0x00},
        {"edited and restored while read for sending", 0, true, true, 0x01},
        {"edited, with a head start", head_start, true, false, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const kxtest::TempDir dir{"kx_upload_test"};
        const fs::path path = dir / "file";
        std::string original(file_size, '\0');
        std::mt19937_64 random(42);
        for (auto& byte : original) byte = static_cast<char>(random());
        std::ofstream(path, std::ios::binary).write(original.data(), static_cast<std::streamsize>(original.size()));

        auto pair = kxlib::platform::socket_pair();
        ASSERT_TRUE(pair) << pair.error();
        kxlib::Connection client = std::move(pair->first), server = std::move(pair->second);
        shrink_buffers(client);
        shrink_buffers(server);

        std::vector<kxclib::UploadEntry> entries{{path.string(), {}, {}, {}}};
        kxclib::UploadHooks hooks{[](std::size_t, const kxclib::UploadEntry&) { return std::nullopt; }, {}};
        kxlib::Result<std::string> result;
        std::thread uploader(
            [&] { result = kxclib::upload_files(client, entries, kxclib::submit_upload, hooks, c.head_start_budget); });

        ASSERT_TRUE(kxlib::recv_content(server));  // the digest list
        ASSERT_TRUE(kxproto::send_msg(server, kxproto::MsgKind::Ok, ""));
        ASSERT_TRUE(kxproto::send_msg(server, kxproto::MsgKind::Recv, "[false]"));
        EditingSink sink(path, original, c.edit, c.restore);
        ASSERT_TRUE(kxlib::recv_file(server, sink));
        auto verdict = kxlib::recv_content(server);
        ASSERT_TRUE(verdict);
        EXPECT_EQ(*verdict, std::string(1, c.verdict));
        // The uploader waits for the final reply only after an "unchanged" verdict.
        if (*verdict == std::string(1, '\0')) ASSERT_TRUE(kxproto::send_msg(server, kxproto::MsgKind::Recv, "done"));
        uploader.join();

        if (c.verdict == 0x00) {
            EXPECT_EQ(result.value_or(""), "done");
            EXPECT_TRUE(sink.decompressed() == original);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "local file is changed during submit.");
        }
    }
}

}  // namespace
