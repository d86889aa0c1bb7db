// Temporary download files: which leftovers count as abandoned downloads of
// an earlier process, and the name a new download takes beside them.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kxclib/local_paths.h"
#include "kxlib/platform/downloads.h"
#include "support/file_system.h"

#ifdef _WIN32
#include "kxlib/platform/win32.h"
#endif

namespace {

namespace fs = std::filesystem;

class Leftovers : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A file written an hour before this process started.
    std::string old_file(const std::string& name) {
        std::ofstream(path(name)) << "left over";
        age(name);
        return path(name);
    }
    void age(const std::string& name) {
        auto before_start = std::chrono::milliseconds(since_start()) + std::chrono::hours(1);
        kxtest::set_write_time(path(name), fs::file_time_type::clock::now() - before_start);
    }
    static std::int64_t since_start() {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
        return now - *kxlib::platform::process_start_ms();
    }
    static std::int64_t started() { return *kxlib::platform::process_start_ms(); }

    kxtest::TempDir dir_{"kx_leftovers"};
};

TEST_F(Leftovers, ProcessStartIsInThePast) {
    auto start = kxlib::platform::process_start_ms();
    ASSERT_TRUE(start);
    EXPECT_GE(since_start(), 0);
}

TEST_F(Leftovers, OnlyAnOldRegularFileThatNothingHoldsIsRemoved) {
    EXPECT_TRUE(kxlib::platform::remove_abandoned_download(old_file("old.kxt"), started()));
    EXPECT_FALSE(fs::exists(path("old.kxt")));

    std::ofstream(path("fresh.kxt")) << "written by this process";
    EXPECT_FALSE(kxlib::platform::remove_abandoned_download(path("fresh.kxt"), started()));

    {
        auto held = kxlib::platform::create_download(path("held.kxt"));
        ASSERT_TRUE(held) << held.error();
        age("held.kxt");
        EXPECT_FALSE(kxlib::platform::remove_abandoned_download(path("held.kxt"), started()));
    }
    {
        std::ifstream reader(path("held.kxt"));
        EXPECT_FALSE(kxlib::platform::remove_abandoned_download(path("held.kxt"), started()));
    }
    // Once nothing has it open, the same file is a leftover.
    EXPECT_TRUE(kxlib::platform::remove_abandoned_download(path("held.kxt"), started()));

    fs::create_directory(path("dir.kxt"));
    age("dir.kxt");
    EXPECT_FALSE(kxlib::platform::remove_abandoned_download(path("dir.kxt"), started()));

    EXPECT_FALSE(kxlib::platform::remove_abandoned_download(path("missing.kxt"), started()));
    EXPECT_TRUE(fs::is_directory(path("dir.kxt")));
    EXPECT_TRUE(fs::exists(path("fresh.kxt")));
}

TEST_F(Leftovers, ALinkIsNeverRemoved) {
    std::string target = old_file("target");
    if (!kxtest::make_symlink(target, path("link.kxt"))) GTEST_SKIP() << "this system makes no symbolic links";
    EXPECT_FALSE(kxlib::platform::remove_abandoned_download(path("link.kxt"), started()));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(path("link.kxt")));
}

TEST_F(Leftovers, TemporaryPathClearsLeftoversAndTakesTheFirstFreeName) {
    // a.kxt: the user's (newer than the process); a.kxt0 and a.kxt2: abandoned; a.kxt1: held.
    std::ofstream(path("a.kxt")) << "mine";
    old_file("a.kxt0");
    auto held = kxlib::platform::create_download(path("a.kxt1"));
    ASSERT_TRUE(held);
    age("a.kxt1");
    old_file("a.kxt2");

    EXPECT_EQ(kxclib::temporary_path(path("a")), path("a.kxt0"));
    EXPECT_TRUE(fs::exists(path("a.kxt")));
    EXPECT_FALSE(fs::exists(path("a.kxt0")));
    EXPECT_TRUE(fs::exists(path("a.kxt1")));
    EXPECT_FALSE(fs::exists(path("a.kxt2")));

    // Nothing in the way: the plain name, looked up once.
    EXPECT_EQ(kxclib::temporary_path(path("b")), path("b.kxt"));
}

TEST_F(Leftovers, ANewDownloadTakesTheFirstFreeNameItCanCreate) {
    std::ofstream(path("a.kxt")) << "mine";
    auto first = kxclib::create_temporary_download(path("a"), true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->path, path("a.kxt0"));

    auto plain = kxclib::create_temporary_download(path("b"), false);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->path, path("b.kxt"));

    auto nowhere = kxclib::create_temporary_download(path("missing/c"), false);
    ASSERT_FALSE(nowhere);
}

#ifdef _WIN32
// A reader that only looks at a leftover's attributes (a directory listing, a
// virus scanner) does not stop its removal, but keeps its name taken until it
// lets go: the download goes to the next free name.
TEST_F(Leftovers, ANewDownloadPassesOverALeftoverStillOpenElsewhere) {
    auto leftover = kxlib::platform::win32::wide_path(old_file("a.kxt"));
    ASSERT_TRUE(leftover);
    HANDLE looker = ::CreateFileW(leftover->c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    ASSERT_NE(looker, INVALID_HANDLE_VALUE);
    auto created = kxclib::create_temporary_download(path("a"), true);
    ::CloseHandle(looker);
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(created->path == path("a.kxt") || created->path == path("a.kxt0")) << created->path;
}
#endif

}  // namespace
