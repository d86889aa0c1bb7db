/*
 * Tests kxlib's logging. It covers the line format and elapsed-time text, LogWriter's
 * size-triggered rotation to the first free number with background packing into .tar.gz, and a
 * Logger that writes Info and above to the file and a console sink. It also covers the bounded
 * wait for a packing job, the packing of leftover rotated files, and the once-only process-wide
 * start_log. Archives are read back with libarchive to check their content and gzip + ustar
 * wrapping. Packing runs on another thread, so tests poll with eventually. start_log installs
 * global state, so its scenarios run in child processes through EXPECT_EXIT.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kxlib/log.h"
#include "kxlib/log_archive.h"
#include "kxlib/log_logger.h"
#include "kxlib/log_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace kxlib;
using namespace kxlib::log;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Waits, bounded, for the packing thread to finish its work.
bool eventually(const std::function<bool()>& done) {
    // Polls every 10 ms for up to 20 s, then tries once more so that work finishing right at the
    // deadline still counts.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// One tar entry as read back: its stored name, data, recorded size and mtime, and whether it is a
// regular file.
struct ArchiveEntry {
    std::string name;
    std::string content;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    bool regular = false;
};

// Every entry of a .tar.gz, read back with libarchive; checks the gzip + ustar wrapping.
std::vector<ArchiveEntry> read_archive(const fs::path& path) {
    std::vector<ArchiveEntry> entries;
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    // The last argument is libarchive's read block size in bytes.
    EXPECT_EQ(archive_read_open_filename(a, path.string().c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        ArchiveEntry e;
        e.name = archive_entry_pathname(entry);
        e.size = archive_entry_size(entry);
        e.mtime = archive_entry_mtime(entry);
        // Any entry that is not a plain file, such as a folder, reads as not regular and fails the
        // checks that use it.
        e.regular = archive_entry_filetype(entry) == AE_IFREG;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.content.append(buf, static_cast<std::size_t>(n));
        entries.push_back(std::move(e));
    }
    // These are checked after reading, once libarchive has detected the filter and the format.
    EXPECT_EQ(archive_filter_code(a, 0), ARCHIVE_FILTER_GZIP);
    EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_TAR_USTAR);
    archive_read_free(a);
    return entries;
}

class LogTest : public ::testing::Test {
protected:

    // threshold is the file size, in bytes, above which a write rotates the file. On failure this
    // records a test failure and returns nullptr.
    std::unique_ptr<LogWriter> open_writer(const std::string& name, std::uint64_t threshold) {
        auto writer = LogWriter::open((dir_ / name).string(), threshold);
        EXPECT_TRUE(writer) << writer.error();
        return writer ? std::move(*writer) : nullptr;
    }

    kxtest::TempDir dir_{"kx_log"};
};

TEST(LogFormat, LineIsTimeLevelBlankMessage) {
    // The fields are year, month, day, hour, minute, second and millisecond; 42 ms prints as
    // ".042".
    const platform::LocalTime t{2024, 3, 1, 9, 5, 7, 42};
    const std::pair<Level, const char*> cases[] = {
        {Level::Error, "--2024-03-01--09:05:07.042--ERROR abc\n"},
        {Level::Warn, "--2024-03-01--09:05:07.042--WARN abc\n"},
        {Level::Info, "--2024-03-01--09:05:07.042--INFO abc\n"},
        {Level::Debug, "--2024-03-01--09:05:07.042--DEBUG abc\n"},
        {Level::Trace, "--2024-03-01--09:05:07.042--TRACE abc\n"},
    };
    // Each level appears in upper case after the time and a space; an empty message still gets its
    // space and newline.
    for (const auto& [level, line] : cases) EXPECT_EQ(format_line(level, t, "abc"), line);
    EXPECT_EQ(format_line(Level::Info, {2023, 12, 31, 23, 59, 59, 0}, ""), "--2023-12-31--23:59:59.000--INFO \n");
}

// The largest unit with a whole part of at least 1 is chosen, and a decimal part is printed only
// as far as needed. So 1500ms gives "1.5s", 12500us gives "12.5ms", 2000000001ns keeps every
// digit, and 61s stays in seconds.
TEST(LogFormat, ElapsedTimeUsesTheLargestWholeUnit) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {1500ms, "1.5s"},         {1s, "1s"},
        {2000000001ns, "2.000000001s"}, {61s, "61s"},
        {12ms, "12ms"},           {12500us, "12.5ms"},
        {1000001ns, "1.000001ms"}, {3us, "3\xC2\xB5s"},
        {3250ns, "3.25\xC2\xB5s"}, {999ns, "999ns"},
        {0ns, "0ns"},
    };
    for (const auto& [elapsed, text] : cases) EXPECT_EQ(elapsed_text(elapsed), text) << elapsed.count();
}

// Only lower-case ".log" is removed, as often as it ends the path. The rotated and archive names
// append the number and their suffixes to the stem.
TEST(LogFormat, StemDropsEveryTrailingLogSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/kxm.log", "/d/kxm"},     {"/d/kxm.log.log", "/d/kxm"}, {"/d/kxm", "/d/kxm"},
        {"/d/kxm.LOG", "/d/kxm.LOG"}, {"/d/kxm.log.txt", "/d/kxm.log.txt"},
    };
    for (const auto& [path, stem] : cases) EXPECT_EQ(log_stem(path), stem) << path;
    EXPECT_EQ(rotated_path("/d/kxm", 12), "/d/kxm_12.log");
    EXPECT_EQ(archive_path("/d/kxm", 12), "/d/kxm_12.log.tar.gz");
}

TEST_F(LogTest, LoggerWritesInfoAndAboveToFileAndConsole) {
    std::string console;
    // The console sink gets the same formatted lines as the file, so the two must end up equal.
    Logger logger(open_writer("kxm.log", 1 << 20), [&](std::string_view line) -> Status {
        console += line;
        return {};
    });
    logger.write(Level::Info, "kxclib::submit", "sending file: /w/a.txt");
    // Trace and Debug are dropped from both outputs, and the module argument does not appear in
    // the written line.
    logger.write(Level::Trace, "kxclib::sync", "hash recheck ok.");
    logger.write(Level::Debug, "kxclib::sync", "debug detail");
    logger.write(Level::Warn, "kxclib::add", "/w/b -- not mapped in workspace.");
    logger.write(Level::Error, "kxm::func::submit", "boom");

    const std::string file = read_file(dir_ / "kxm.log");
    EXPECT_EQ(file, console);
    const std::regex expected(
        "--\\d{4}-\\d\\d-\\d\\d--\\d\\d:\\d\\d:\\d\\d\\.\\d{3}--INFO sending file: /w/a.txt\n"
        "--\\d{4}-\\d\\d-\\d\\d--\\d\\d:\\d\\d:\\d\\d\\.\\d{3}--WARN /w/b -- not mapped in workspace.\n"
        "--\\d{4}-\\d\\d-\\d\\d--\\d\\d:\\d\\d:\\d\\d\\.\\d{3}--ERROR boom\n");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
}

TEST_F(LogTest, FailingConsoleDoesNotStopTheFile) {
    // A failing console is reported on stderr with its error and the line itself, and the file
    // still receives the line.
    Logger logger(open_writer("kxm.log", 1 << 20), [](std::string_view) -> Status { return fail("console gone"); });
    testing::internal::CaptureStderr();
    logger.write(Level::Info, "t", "kept");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read_file(dir_ / "kxm.log").ends_with("--INFO kept\n"));
    EXPECT_NE(err.find("console gone"), std::string::npos) << err;
    EXPECT_NE(err.find("--INFO kept"), std::string::npos) << err;
}

TEST_F(LogTest, RotationMovesTheFileToTheFirstFreeNumberAndPacksIt) {
    struct Case {
        const char* log_name;
        std::vector<const char*> present;  // numbered names taken before the rotation
        const char* rotated;
    };
    // An archive takes its number just as a rotated .log does, so the number skips both.
    // "kxm.log.log" has the stem kxm, so it rotates to kxm_1.log.
    const Case cases[] = {
        {"kxm.log", {}, "kxm_1.log"},
        {"kxm.log", {"kxm_1.log.tar.gz"}, "kxm_2.log"},
        {"kxm.log", {"kxm_1.log.tar.gz", "kxm_2.log"}, "kxm_3.log"},
        {"kxm.log.log", {}, "kxm_1.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotated);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* name : c.present) write_file(dir_ / name, "taken");
        // 90 old bytes plus a 20-byte write exceed the threshold of 100, so the first write
        // rotates the old file away before it is written.
        const std::string old_content(90, 'o');
        write_file(dir_ / c.log_name, old_content);
        const auto old_mtime = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{1700000000s});
        // A fixed mtime lets the check below confirm that the archive entry keeps the rotated
        // file's time, not the time it was packed.
        fs::last_write_time(dir_ / c.log_name, old_mtime);

        auto writer = open_writer(c.log_name, 100);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(std::string(20, 'n')));

        const fs::path rotated = dir_ / c.rotated;
        const fs::path archive = dir_ / (std::string(c.rotated) + ".tar.gz");
        EXPECT_EQ(read_file(dir_ / c.log_name), std::string(20, 'n'));
        // The packing job removes the rotated file once done, so the test takes its absence as the
        // end of packing.
        ASSERT_TRUE(eventually([&] { return !fs::exists(rotated); })) << "rotated file never removed";
        auto entries = read_archive(archive);
        ASSERT_EQ(entries.size(), 1u);
        // The entry is named by the rotated file's name alone, with no folder.
        EXPECT_EQ(entries[0].name, c.rotated);
        EXPECT_TRUE(entries[0].regular);
        EXPECT_EQ(entries[0].size, 90);
        EXPECT_EQ(entries[0].content, old_content);
        EXPECT_EQ(entries[0].mtime, 1700000000);
        for (const char* name : c.present) EXPECT_EQ(read_file(dir_ / name), "taken") << name;
    }
}

TEST_F(LogTest, WritesUpToTheThresholdStayInOneFile) {
    auto writer = open_writer("kxm.log", 10);
    ASSERT_TRUE(writer);
    // A record larger than the threshold goes into the empty file as it is.
    ASSERT_TRUE(writer->write(std::string(20, 'a')));
    // A file that is empty is not rotated, even when one record is larger than the threshold.
    EXPECT_FALSE(fs::exists(dir_ / "kxm_1.log"));
    // "b" on top of 20 bytes exceeds 10, so the file rotates to kxm_1.log and "b" starts the new
    // file.
    ASSERT_TRUE(writer->write("b"));
    EXPECT_EQ(read_file(dir_ / "kxm.log"), "b");
    ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "kxm_1.log"); }));
    EXPECT_EQ(read_archive(dir_ / "kxm_1.log.tar.gz").at(0).content, std::string(20, 'a'));

    auto exact = open_writer("exact.log", 10);
    // 5 + 5 bytes reach 10 without exceeding it, so no rotation happens.
    ASSERT_TRUE(exact->write("12345") && exact->write("67890"));  // reaching the threshold is fine
    EXPECT_EQ(read_file(dir_ / "exact.log"), "1234567890");
    EXPECT_FALSE(fs::exists(dir_ / "exact_1.log"));
}

TEST_F(LogTest, ConcurrentRecordsStayWholeAcrossRotations) {
    std::string console;
    // 600 records of roughly 50 bytes against a 2000-byte threshold force several rotations while
    // four threads write at once.
    Logger logger(open_writer("kxm.log", 2000), [&](std::string_view line) -> Status {
        console += line;  // serialised by the logger's console lock
        return {};
    });
    constexpr int kThreads = 4, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                logger.write(Level::Info, "t", "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();

    // True once no kxm_N.log is left unpacked in the folder.
    auto unpacked = [&] {
        for (const auto& entry : fs::directory_iterator(dir_))
            if (std::regex_match(entry.path().filename().string(), std::regex("kxm_[0-9]+\\.log"))) return false;
        return true;
    };
    ASSERT_TRUE(eventually(unpacked));
    // The live file and every archive are joined; their order does not matter, since lines are
    // only matched and counted.
    std::string all = read_file(dir_ / "kxm.log");
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
        if (!entry.path().string().ends_with(".tar.gz")) continue;
        ++archives;
        for (const auto& e : read_archive(entry.path())) all += e.content;
    }
    // More than one archive shows that the rotations really ran under concurrency.
    EXPECT_GT(archives, 1);
    // Every line must match whole, so two records run together would fail. The count shows that
    // none was lost or doubled, in the files and on the console alike.
    const std::regex line("--[-0-9]{10}--[:0-9]{8}\\.[0-9]{3}--INFO thread [0-3] line [0-9]+");
    for (const std::string& text : {all, console}) {
        std::istringstream lines(text);
        int count = 0;
        for (std::string l; std::getline(lines, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
        EXPECT_EQ(count, kThreads * kLines);
    }
}

TEST_F(LogTest, CompressLogNeedsASourceWithAFileName) {
    // Each of these sources has no file-name part, whether empty, the root, or ending in ".." or
    // ".".
    for (const char* source : {"", "/", "//", "..", "/tmp/..", "/tmp/."}) {
        auto packed = compress_log(source, (dir_ / "out.tar.gz").string());
        ASSERT_FALSE(packed) << source;
        EXPECT_EQ(packed.error(), "Invalid source path");
    }
    // A missing source fails with the system's message, and no output file is left behind.
    auto missing = compress_log((dir_ / "missing.log").string(), (dir_ / "out.tar.gz").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir_ / "out.tar.gz"));
}

#ifndef _WIN32
// The rotated file is a FIFO: the archive job blocks opening it until this
// test opens the other end, so the job is known to be running while the
// first wait times out.
TEST_F(LogTest, ArchiveWaitIsBoundedAndSeesTheJobEnd) {
    const fs::path rotated = dir_ / "kxm_1.log";
    const fs::path archive = dir_ / "kxm_1.log.tar.gz";
    ASSERT_EQ(::mkfifo(rotated.c_str(), 0600), 0);
    compress_in_background(rotated.string(), archive.string());

    // The job is still blocked opening the FIFO, so a 50 ms wait must time out.
    EXPECT_FALSE(wait_for_archive(50ms));
    std::ofstream(rotated, std::ios::binary).close();  // opens the writing end: the job reads an empty file
    // Once the writing end is opened and closed, the job finishes: the wait succeeds, the FIFO is
    // removed and the archive holds one entry.
    EXPECT_TRUE(wait_for_archive(60s));
    EXPECT_FALSE(fs::exists(rotated));
    EXPECT_EQ(read_archive(archive).size(), 1u);
}
#endif

// pack_leftovers walks the numbers from 1 and packs each stem_N.log until it reaches a number with
// neither a rotated file nor an archive. Here 3 is missing, so kxm_4.log is not reached.
TEST_F(LogTest, LeftoversArePackedInOrderUntilAGap) {
    write_file(dir_ / "kxm_1.log", "first");
    write_file(dir_ / "kxm_2.log", "second");
    write_file(dir_ / "kxm_4.log", "beyond the gap");
    std::vector<std::string> printed;
    const std::string stem = (dir_ / "kxm").string();
    ASSERT_TRUE(pack_leftovers(stem + ".log", [&](std::string_view line) { printed.emplace_back(line); }));

    // Two lines per packed file: a start line, then a finish line with the elapsed time.
    ASSERT_EQ(printed.size(), 4u);
    for (int n : {1, 2}) {
        const std::string pair = stem + "_" + std::to_string(n) + ".log -> " + stem + "_" + std::to_string(n) +
                                 ".log.tar.gz";
        EXPECT_EQ(printed[2 * (n - 1)], "start compressing log file " + pair + "\n");
        // regex_replace escapes the regex special characters in the path so that it matches
        // literally.
        EXPECT_TRUE(std::regex_match(printed[2 * n - 1],
                                     std::regex("compress log file " + std::regex_replace(pair, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") +
                                                " -- time: [0-9]+(\\.[0-9]+)?(s|ms|\xC2\xB5s|ns)\n")))
            << printed[2 * n - 1];
    }
    EXPECT_EQ(read_archive(dir_ / "kxm_1.log.tar.gz").at(0).content, "first");
    EXPECT_EQ(read_archive(dir_ / "kxm_2.log.tar.gz").at(0).name, "kxm_2.log");
    EXPECT_FALSE(fs::exists(dir_ / "kxm_1.log"));
    EXPECT_FALSE(fs::exists(dir_ / "kxm_2.log"));
    EXPECT_TRUE(fs::exists(dir_ / "kxm_4.log"));
    EXPECT_FALSE(fs::exists(dir_ / "kxm_4.log.tar.gz"));

    // Archives without their rotated file are stepped over.
    write_file(dir_ / "kxm_3.log", "third");
    printed.clear();
    // On the second pass 1 and 2 exist only as archives and are stepped over, while 3 and 4 are
    // packed, giving four lines again.
    ASSERT_TRUE(pack_leftovers(stem + ".log", [&](std::string_view line) { printed.emplace_back(line); }));
    EXPECT_EQ(printed.size(), 4u);
    EXPECT_FALSE(fs::exists(dir_ / "kxm_4.log"));
    EXPECT_EQ(read_archive(dir_ / "kxm_4.log.tar.gz").at(0).content, "beyond the gap");
}

// start_log installs the process-wide logger once, so it runs in a child process.
int start_log_scenario() {
    // The folder is removed when this function returns, before the child exits.
    const kxtest::TempDir dir{"kx_log_start"};
    const fs::path log_path = dir / "kx" / "kxm.log";
    fs::create_directories(log_path.parent_path());
    write_file(dir / "kx" / "kxm_1.log", "left over");
    int failures = 0;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ++failures;
        }
    };

    testing::internal::CaptureStdout();
    // start_log packs the leftover kxm_1.log first, printing its progress on stdout; then the
    // logger echoes Info lines to stdout and filters out Trace.
    auto started = start_log(log_path.string(), 1000);
    log::info("kxm", "hello");
    log::trace("kxm", "hash recheck ok.");
    const std::string out = testing::internal::GetCapturedStdout();
    check(started.has_value(), "first start_log: " + (started ? std::string() : started.error()));

    const std::string stem = (dir / "kx" / "kxm").string();
    check(out.starts_with("start compressing log file " + stem + "_1.log -> " + stem + "_1.log.tar.gz\ncompress log file " +
                          stem + "_1.log -> " + stem + "_1.log.tar.gz -- time: "),
          "stdout: " + out);
    check(out.ends_with("--INFO hello\n") && out.find("hash recheck") == std::string::npos, "stdout: " + out);
    check(!fs::exists(dir / "kx" / "kxm_1.log") && fs::exists(dir / "kx" / "kxm_1.log.tar.gz"), "leftover packed");
    const std::string file = read_file(log_path);
    check(file.ends_with("--INFO hello\n") && file.find("hash recheck") == std::string::npos, "file: " + file);

    // A second start_log fails and leaves no trace of its own path.
    auto again = start_log((dir / "other.log").string(), 1 << 20);
    check(!again.has_value(), "second start_log fails");
    check(!fs::exists(dir / "other.log"), "second start_log touches nothing");

    // A rotation takes the first free number (1 is archived) and the packing
    // thread reports through the installed logger.
    testing::internal::CaptureStdout();
    // Ten 70-character records against a 1000-byte threshold force a rotation; number 1 is taken
    // by its archive, so the file goes to _2.
    for (int i = 0; i < 10; ++i) log::info("kxm", std::string(70, 'x'));
    const bool packed = eventually([&] { return !fs::exists(stem + "_2.log") && fs::exists(stem + "_2.log.tar.gz"); });
    // Ends the capture and discards what was printed.
    testing::internal::GetCapturedStdout();
    check(packed, "rotated file packed");
    const std::string pair = stem + "_2.log -> " + stem + "_2.log.tar.gz";
    const std::string rotated_log = read_file(log_path);
    // The packing thread reports through the installed logger, so its start and finish lines land
    // as Info records in the new live file.
    check(rotated_log.find("--INFO start compressing log file " + pair + "\n") != std::string::npos &&
              rotated_log.find("--INFO compress log file " + pair + " -- time: ") != std::string::npos,
          "packing lines: " + rotated_log);
    // The number of failed checks becomes the child's exit code, so 0 means every check passed.
    return failures;
}

int start_log_in_missing_folder() {
    const kxtest::TempDir dir{"kx_log_start"};
    const fs::path log_path = dir / "a" / "kx" / "kxm.log";
    testing::internal::CaptureStdout();
    auto started = start_log(log_path.string(), 1 << 20);
    testing::internal::GetCapturedStdout();
    int failures = 0;
    if (!started) std::fprintf(stderr, "start_log: %s\n", started.error().c_str()), ++failures;
    if (!fs::is_regular_file(log_path)) std::fprintf(stderr, "no log file\n"), ++failures;
    // The log's own folder, created by start_log, must be owner-only with permissions exactly
    // 0700.
    if ((fs::status(log_path.parent_path()).permissions() & fs::perms::all) != fs::perms::owner_all)
        std::fprintf(stderr, "log folder is not owner-only\n"), ++failures;
    return failures;
}

TEST(StartLog, PacksLeftoversThenInstallsOnce) {
    // The threadsafe style runs the scenario in a freshly started child. _Exit passes its failure
    // count out as the exit code, which must be 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(start_log_scenario()), testing::ExitedWithCode(0), "");
}

TEST(StartLog, CreatesTheMissingFolders) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(start_log_in_missing_folder()), testing::ExitedWithCode(0), "");
}

}  // namespace
