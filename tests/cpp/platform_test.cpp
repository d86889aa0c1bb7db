/*
 * Exercises the kxlib platform layer through its public calls: creating, listing, reading,
 * renaming and removing files under non-ASCII names, toggling read-only state, mixing cached and
 * cache-bypassing writes, last-write times, error text, host and configuration lookups, and
 * duplicated sockets. The PlatformTest fixture gives each test a fresh temporary folder root_ and
 * a non-ASCII subfolder path dir_, which a test creates itself when it needs it. The put and get
 * helpers write and read small whole files through platform::File. Results are expected-like
 * values: truthy on success, with error() text otherwise, which the assertions stream out on
 * failure.
 */
#include <gtest/gtest.h>

#include "support/file_system.h"
#include "support/temp_dir.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <regex>
#include <string>

#include "kxlib/platform/file.h"
#include "kxlib/platform/net.h"
#include "kxlib/platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace platform = kxlib::platform;

class PlatformTest : public ::testing::Test {
protected:
    // Writes bytes to path through File::create and closes it. A failing ASSERT here returns only
    // from put, so the calling test keeps running but is already marked failed.
    void put(const std::string& path, const std::string& bytes) {
        auto file = platform::File::create(path);
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->write_all(bytes.data(), bytes.size()));
        ASSERT_TRUE(file->close());
    }
    // Makes a single read of at most 64 bytes, which is enough for the short contents the tests
    // store. Failures come back as text starting with "error: ", so an EXPECT_EQ on the contents
    // shows the failure message instead of aborting the test.
    std::string get(const std::string& path) {
        auto file = platform::File::open_read(path);
        if (!file) return "error: " + file.error();
        std::string out(64, '\0');
        auto n = file->read(out.data(), out.size());
        if (!n) return "error: " + n.error();
        out.resize(*n);
        return out;
    }

    // Declared before dir_ so it is constructed first: members initialise in declaration order,
    // and dir_'s initializer reads root_.string().
    kxtest::TempDir root_{"kx_platform"};
    std::string dir_ = platform::join(root_.string(), "sub \xC3\xA9");  // "sub é"
};

// "ünï-文件-😀.txt": two-, three- and four-byte UTF-8 sequences.
const std::string kName = "\xC3\xBCn\xC3\xAF-\xE6\x96\x87\xE4\xBB\xB6-\xF0\x9F\x98\x80.txt";

// Writes three bytes under a name mixing multi-byte UTF-8 sequences, inside a non-ASCII folder. It
// then checks that listing, metadata, reading and file_name all give back the same UTF-8 bytes.
// The listing holds exactly one entry because the folder was just made.
TEST_F(PlatformTest, NonAsciiNamesRoundTrip) {
    ASSERT_TRUE(platform::create_dirs(dir_));
    const std::string path = platform::join(dir_, kName);
    put(path, "abc");

    auto entries = platform::list_dir(dir_);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, kName);
    EXPECT_EQ((*entries)[0].kind, platform::FileKind::File);

    auto info = platform::file_info(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->kind, platform::FileKind::File);
    EXPECT_EQ(info->size, 3u);
    EXPECT_EQ(get(path), "abc");
    EXPECT_EQ(platform::file_name(path), kName);
}

// a and b share the non-ASCII tail, so the rename is checked on such names too. rename_replace
// overwrites the existing b: afterwards a is gone and b holds a's "new" contents.
TEST_F(PlatformTest, ReadOnlyStateTogglesAndRenameReplaces) {
    const std::string a = platform::join(root_.string(), "a" + kName);
    const std::string b = platform::join(root_.string(), "b" + kName);
    put(a, "new");
    put(b, "old");

    ASSERT_TRUE(platform::set_read_only(a, true));
    EXPECT_TRUE(platform::file_info(a)->read_only);
    ASSERT_TRUE(platform::set_read_only(a, true));  // already so: nothing changes
    ASSERT_TRUE(platform::set_read_only(a, false));
    EXPECT_FALSE(platform::file_info(a)->read_only);

    ASSERT_TRUE(platform::rename_replace(a, b));
    EXPECT_FALSE(platform::exists(a));
    EXPECT_EQ(get(b), "new");
    ASSERT_TRUE(platform::remove_file(b));
    EXPECT_FALSE(platform::exists(b));
}

// create_new with true yields a file that file_info reports as read-only once closed, yet its
// handle still accepts the write. modified_ms is read from the open handle before close, and it is
// bounded on both sides with 2000 ms of slack.
TEST_F(PlatformTest, ReadOnlyFileIsWrittenThroughItsHandleWhichTellsItsWriteTime) {
    const std::string path = platform::join(root_.string(), "ro" + kName);
    const std::int64_t before = platform::now_ms();
    auto file = platform::File::create_new(path, true);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write_all("made", 4));
    auto written = file->modified_ms();
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(file->close());
    auto info = platform::file_info(path);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->read_only);
    // On POSIX the time is final once written; Windows may settle it at the close.
    EXPECT_GE(*written, before - 2000);
    // Compared with the stored time after close, since that is the value any later reader sees.
    EXPECT_LE(*written, info->mtime_ms + 2000);
    EXPECT_EQ(get(path), "made");
    EXPECT_FALSE(platform::File::create_new(path, true));  // it exists now
    ASSERT_TRUE(platform::remove_file(path));
}

// Mixes cached and cache-bypassing writes on one handle and checks that the file holds them in the
// order written: one block of 'a', four of 'b', two of 'c', then 123 bytes of 'd', for a total of
// 7 * block + 123 bytes.
TEST_F(PlatformTest, WritesBypassingTheCacheJoinTheCachedOnesInOrder) {
    const std::string path = platform::join(root_.string(), "direct.kxt");
    auto file = platform::File::create_new(path, true);
    ASSERT_TRUE(file) << file.error();
    constexpr std::size_t block = platform::cache_bypass_alignment;
    // A buffer of four blocks aligned to block, freed with the matching aligned operator delete[].
    // The bypassed writes below use only this buffer and whole multiples of block.
    std::unique_ptr<char[], void (*)(char*)> aligned(
        static_cast<char*>(::operator new[](4 * block, std::align_val_t{block})),
        [](char* p) { ::operator delete[](p, std::align_val_t{block}); });
    std::string expected;
    // Shadows the fixture's put. It fills the first size bytes of the aligned buffer, writes them,
    // and appends the same bytes to expected; size must not exceed 4 * block.
    auto put = [&](std::size_t size, char fill) {
        std::memset(aligned.get(), fill, size);
        ASSERT_TRUE(file->write_all(aligned.get(), size));
        expected.append(size, fill);
    };
    put(block, 'a');  // through the cache
    if (auto on = file->bypass_cache(true); !on) GTEST_SKIP() << "no cache bypass here: " << on.error();
    put(4 * block, 'b');
    put(2 * block, 'c');
    ASSERT_TRUE(file->bypass_cache(false));
    put(123, 'd');  // a tail of any length goes through the cache again
    ASSERT_TRUE(file->close());
    // Reads the file back with std::ifstream, outside the library, so the check does not depend on
    // File's own read path.
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(platform::remove_file(path));
}

// For each kind of object already at `to`, rename_if_absent must succeed as a call and report true
// only when nothing was there. In every other case `from` stays where it was, and an existing file
// keeps its old contents.
TEST_F(PlatformTest, RenameIfAbsentNeverReplaces) {
    enum class Target { Nothing, File, Folder, DanglingLink };
    for (Target target : {Target::Nothing, Target::File, Target::Folder, Target::DanglingLink}) {
        // Labels failures with the case's index: 0 nothing, 1 file, 2 folder, 3 dangling link.
        SCOPED_TRACE(static_cast<int>(target));
        const std::string from = platform::join(root_.string(), "from");
        const std::string to = platform::join(root_.string(), "to");
        put(from, "new");
        switch (target) {
            case Target::Nothing: break;
            case Target::File: put(to, "old"); break;
            case Target::Folder: ASSERT_TRUE(platform::create_dirs(to)); break;
            case Target::DanglingLink:
                // A link to a missing path: the name is taken even though its target is absent,
                // and the test expects it to count as present. Where no link can be made, the case
                // is dropped with continue.
                if (!kxtest::make_symlink(platform::join(root_.string(), "missing"), to)) continue;
                break;
        }

        auto renamed = platform::rename_if_absent(from, to);

        ASSERT_TRUE(renamed) << renamed.error();
        EXPECT_EQ(*renamed, target == Target::Nothing);
        EXPECT_EQ(platform::exists(from), target != Target::Nothing);
        if (target == Target::Nothing) EXPECT_EQ(get(to), "new");
        if (target == Target::File) EXPECT_EQ(get(to), "old");
        // Cleanup ignores errors so the next case starts without from and to; remove_all also
        // removes a folder or the link itself.
        std::error_code ignored;
        fs::remove_all(fs::path(from), ignored);
        fs::remove_all(fs::path(to), ignored);
    }
}

// Checks that mtime_ms uses the same scale and epoch as now_ms by bracketing the stored time
// between clock readings taken around the write.
TEST_F(PlatformTest, LastWriteTimeIsMillisecondsSinceTheEpoch) {
    const std::string path = platform::join(root_.string(), "t");
    const std::int64_t before = platform::now_ms();
    put(path, "x");
    const std::int64_t after = platform::now_ms();
    auto info = platform::file_info(path);
    ASSERT_TRUE(info);
    // File systems keep coarser times than the clock: allow their rounding.
    EXPECT_GE(info->mtime_ms, before - 2000);
    EXPECT_LE(info->mtime_ms, after + 2000);
}

// A missing file yields a message ending in " (os error N)" with a decimal code. A path with an
// embedded NUL is refused with fixed text.
TEST_F(PlatformTest, FailuresCarryTheSystemCode) {
    auto missing = platform::file_info(platform::join(root_.string(), "missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::regex_match(missing.error(), std::regex(".+ \\(os error [0-9]+\\)"))) << missing.error();
    // Built with length 3 so the NUL and the 'b' after it stay in the path instead of the string
    // ending at the NUL.
    auto nul = platform::file_info(std::string("a\0b", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
}

// config_dir may be unavailable on a host, which skips the test. When it is present, it must be an
// absolute path whose last component is kx.
TEST(PlatformIdentity, HostNameAndConfigFolder) {
    auto host = platform::host_name();
    ASSERT_TRUE(host) << host.error();
    EXPECT_FALSE(host->empty());
    auto config = platform::config_dir();
    if (!config) GTEST_SKIP() << "no configuration folder here: " << config.error();
    EXPECT_EQ(platform::file_name(*config), "kx");
    EXPECT_TRUE(platform::is_absolute_path(*config)) << *config;
}

// After first is closed, its duplicate can still write into the connection and second reads the
// same four bytes. So the duplicate reaches the same connection, and closing one handle leaves the
// other usable.
TEST(PlatformSocket, DuplicateSharesTheConnection) {
    auto pair = platform::socket_pair();
    ASSERT_TRUE(pair) << pair.error();
    auto copy = pair->first.duplicate();
    ASSERT_TRUE(copy) << copy.error();
    pair->first.close();
    ASSERT_TRUE(copy->write_all("ping", 4));
    char got[4];
    ASSERT_TRUE(pair->second.read_exact(got, 4));
    EXPECT_EQ(std::string(got, 4), "ping");
}

}  // namespace
