// The sync exchange against an in-process server: progress messages, the stop
// flag, the watcher, and what the finaliser does with a file it cannot place.
#include <gtest/gtest.h>

#include "support/scripted_server.h"
#include "support/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "kxclib/sync.h"
#include "kxclib/sync_download.h"
#include "kxproto/envelope.h"
#include "kxlib/base64.h"
#include "kxlib/file_stream.h"
#include "kxlib/platform/net.h"
#include "sync_list_bytes.h"

namespace {

namespace fs = std::filesystem;
using kxclib::SyncProgress;

// Each test gets a fresh temporary folder with an empty "ws" folder for downloads.
class SyncExchange : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "ws");
    }
    void TearDown() override {
        // Joins the script thread first, so it no longer uses the folder when it is cleaned.
        server_.reset();
        // Gives the owner write permission on every entry, so TempDir's removal after this can
        // delete entries left read-only.
        for (auto& e : fs::recursive_directory_iterator(dir_))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    }

    // A local path as the server names it: with "/", as the client sends its paths.
    std::string ws(const std::string& name) const { return (dir_ / "ws" / name).generic_string(); }

    // A list of n downloads named f1..fn, never synced before.
    std::string list_of(int n) const {
        kxtest::ListBytes b;
        b.u64(static_cast<std::uint64_t>(n));
        for (int i = 1; i <= n; ++i) {
            std::string name = "f" + std::to_string(i);
            // Version i, no modification time, no size (outer tag 0), and hash "h".
            b.i64(i).text("//p/" + name).text(ws(name)).tag(1).i64(i).tag(0).tag(0).tag(1).tag(1).text("h");
        }
        return kxlib::encode_base64(b.bytes);
    }

    // Serves one connection: the list, the flags, then file i as "content i";
    // before_file(i) runs ahead of each announcement.
    std::string start_server(int n, std::function<void(int, kxlib::Connection&)> before_file = {}) {
        // Built here so the script thread gets its own copy of the list text.
        std::string list = list_of(n);
        fs::path source = dir_ / "source";
        server_.emplace([n, list, source, before_file](kxtest::ScriptedConnection& c) {
            // The client's request, then the list, then one message that is recorded but not
            // checked.
            ASSERT_TRUE(c.request());
            ASSERT_TRUE(c.reply(kxproto::MsgKind::Recv, list));
            ASSERT_TRUE(c.message());  // skip flags
            for (int i = 1; i <= n; ++i) {
                if (before_file) before_file(i, c.conn);
                // Each file is announced by its number, then its content is sent compressed;
                // either step failing means the client has gone, and the script stops.
                if (!c.reply(kxproto::MsgKind::Recv, std::to_string(i))) return;
                // The source is rewritten for each file, so file i holds "content i".
                std::ofstream(source, std::ios::binary | std::ios::trunc) << "content " << i;
                if (!c.send_file(source.string())) return;
            }
            // Records the client's remaining envelopes until it closes, so the script ends only
            // with the connection.
            c.drain();
        });
        return server_->address();
    }

    static std::vector<SyncProgress> drain(kxlib::Receiver<SyncProgress>& progress) {
        std::vector<SyncProgress> seen;
        while (auto p = progress.recv()) seen.push_back(*p);
        return seen;
    }

    static std::string describe(const std::vector<SyncProgress>& seen) {
        std::string text;
        for (const auto& p : seen)
            text += p.finished ? "finished " : std::to_string(p.done) + "/" + std::to_string(p.total) + " ";
        return text;
    }

    kxtest::TempDir dir_{"kx_sync"};
    std::optional<kxtest::ScriptedServer> server_;
};

TEST_F(SyncExchange, ProgressCountsEveryFileThenFinishes) {
    auto [sink, progress] = kxlib::make_channel<SyncProgress>();
    kxclib::SyncOptions options;
    options.path_list = {"//p/..."};
    options.progress = std::move(sink);
    kxclib::Identity id{start_server(3), "alice", "ws1", "", ""};

    auto result = kxclib::sync(id, options);
    // Dropping the sink lets drain below reach the end of the channel.
    options.progress.reset();

    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 3u);
    EXPECT_EQ((*result)[2].local, ws("f3"));
    // A report before any file, one per file, then the finished mark.
    EXPECT_EQ(describe(drain(progress)), "0/3 1/3 2/3 3/3 finished ");
}

TEST_F(SyncExchange, StopFlagEndsTheSyncBeforeTheNextFile) {
    std::atomic<bool> stop{false};
    auto address = start_server(3, [&](int i, kxlib::Connection& conn) {
        // Once the first file is placed (its time report arrived), ask to stop.
        if (i == 2) {
            // Before announcing file 2, waits for one envelope from the client (its report on file
            // 1), so stop is set only after file 1 is placed.
            ASSERT_TRUE(kxproto::recv_msg(conn));
            stop = true;
        }
    });
    kxclib::SyncOptions options;
    options.path_list = {"//p/..."};
    options.stop = &stop;
    kxclib::Identity id{address, "alice", "ws1", "", ""};

    auto result = kxclib::sync(id, options);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "get stop signal");
    EXPECT_TRUE(fs::exists(ws("f1")));
    EXPECT_FALSE(fs::exists(ws("f3")));
    // A stopped sync leaves no ".kxt" temporary file behind.
    for (auto& e : fs::directory_iterator(dir_ / "ws"))
        EXPECT_EQ(e.path().string().find(".kxt"), std::string::npos) << e.path();
}

// Records what it is told and stops the sync once two files are in.
class StopAfterTwo : public kxclib::Watcher {
public:
    kxlib::Status at_safe_point(const kxclib::Progress* p) override {
        // A call without progress is let through.
        if (!p) return {};
        // "?" marks a report whose byte total is zero.
        seen += std::to_string(p->files_done) + "/" + std::to_string(p->files_total) +
                (p->bytes_total ? "" : "?") + " ";
        // Returning a Cancelled error ends the sync; the sync's own error then carries this kind.
        if (p->files_done == 2) return kxlib::fail(kxlib::Error("stop", kxlib::ErrorKind::Cancelled));
        return {};
    }
    std::string seen;
};

TEST_F(SyncExchange, WatcherIsToldEachFileAndStopsTheSyncBetweenFiles) {
    StopAfterTwo watcher;
    kxclib::SyncOptions options;
    options.path_list = {"//p/..."};
    options.watcher = &watcher;
    kxclib::Identity id{start_server(4), "alice", "ws1", "", ""};

    auto result = kxclib::sync(id, options);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kxlib::ErrorKind::Cancelled);
    // The watcher is asked before each file; the third call, at 2 done, stops the sync before file
    // 3 is fetched.
    EXPECT_EQ(watcher.seen, "0/4? 1/4? 2/4? ");  // the list declares no sizes
    EXPECT_TRUE(fs::exists(ws("f1")));
    EXPECT_TRUE(fs::exists(ws("f2")));
    EXPECT_FALSE(fs::exists(ws("f3")));
    for (auto& e : fs::directory_iterator(dir_ / "ws"))
        EXPECT_EQ(e.path().string().find(".kxt"), std::string::npos) << e.path();
}

TEST_F(SyncExchange, FailedRenameRemovesTheTemporaryFile) {
    // A folder stands where the file should go.
    fs::create_directories(ws("taken") + "/inside");
    std::string temp = ws("taken.kxt");
    std::ofstream(temp) << "downloaded";
    auto [jobs, queue] = kxlib::make_channel<kxclib::SyncJob>();
    kxproto::SyncFile file;
    file.arc_file = "//p/taken";
    file.cli_file = ws("taken");
    file.hash = "h";
    jobs.send({file, temp, false, {}});
    jobs.close();
    auto pair = kxlib::platform::socket_pair();
    ASSERT_TRUE(pair);
    std::atomic<bool> failed{false};

    // The finaliser returns the OS error from the rename, raises the failed flag, removes the
    // temporary file, and leaves the folder as it was.
    auto result = kxclib::run_finaliser(queue, pair->first, nullptr, 1, &failed);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(failed);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::is_directory(ws("taken") + "/inside"));
}

TEST_F(SyncExchange, DownloadsKeepWholeStreamsOnly) {
    // Sizes that end exactly on, just before and just after the decoder's
    // output buffer, and a stream of several frames.
    const std::size_t sizes[] = {0, 1, 256 * 1024, 512 * 1024, 512 * 1024 + 1, 3 * 256 * 1024 - 1};
    kxclib::Downloader downloader;
    for (std::size_t size : sizes) {
        std::string data(size, '\0');
        // Seeded by size, so each size gets the same data on every run.
        std::mt19937 rng(static_cast<unsigned>(size));
        for (auto& c : data) c = static_cast<char>('a' + rng() % 4);
        fs::path source = dir_ / "source";
        std::ofstream(source, std::ios::binary | std::ios::trunc) << data;
        auto pair = kxlib::platform::socket_pair();
        ASSERT_TRUE(pair);
        // The compressed stream is sent from the other end on its own thread while receive reads
        // it here.
        std::thread sender([&] {
            auto compressor = kxlib::FileCompressor::open(source.string());
            ASSERT_TRUE(compressor);
            ASSERT_TRUE(kxlib::send_file(pair->second, *compressor));
        });
        // receive writes into the name with ".kxt" added and reports the byte count and the time
        // it wrote.
        auto received = downloader.receive(pair->first, ws("d"), static_cast<std::int64_t>(size));
        sender.join();
        ASSERT_TRUE(received) << size << ": " << received.error();
        const std::string& temp = received->temp_path;
        EXPECT_EQ(temp, ws("d.kxt"));
        EXPECT_EQ(received->size, size);
        auto info = kxlib::platform::file_info(temp);
        ASSERT_TRUE(info);
        // The file's modification time must equal the time receive reported.
        EXPECT_EQ(info->mtime_ms, received->written_ms) << size;
        std::string got;
        {
            std::ifstream in(temp, std::ios::binary);  // closed before the removal below
            got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // Comparing a bool keeps a mismatch from printing up to 768 KiB of data.
        EXPECT_EQ(got == data, true) << size;
        // Removed so the next size starts without a leftover temporary file.
        fs::remove(temp);
    }
}

}  // namespace
