// What a crash leaves in a repository root, and who may remove it: the lock
// file that tells whether a process serves the root, and the age rule that
// spares whatever an upload in flight may rely on.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>

#include "kxlib/platform/platform.h"
#include "kxs/leftovers.h"
#include "kxs/store/root_lock.h"

namespace {

namespace fs = std::filesystem;

void age(const fs::path& path, std::chrono::minutes by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

TEST(RootLock, TellsWhetherAProcessServesTheRoot) {
    kxtest::TempDir dir("kxs_root_lock");
    auto serving = kxs::store::RootLock::open(dir.string());
    auto other = kxs::store::RootLock::open(dir.string());
    ASSERT_TRUE(serving && other);

    // Alone: exclusive, and the others wait or are refused.
    ASSERT_EQ(serving->exclusive_unless_served(), true);
    EXPECT_EQ(other->try_exclusive(), false);
    const std::int64_t before = kxlib::platform::now_ms();
    ASSERT_TRUE(serving->join_serving());
    EXPECT_EQ(other->try_exclusive(), false);
    EXPECT_EQ(other->exclusive_unless_served(), false);
    auto earliest = other->earliest_join();
    ASSERT_TRUE(earliest && *earliest);
    EXPECT_GE(**earliest, before);

    // A second serving process adds its time; the earliest stays.
    ASSERT_TRUE(other->join_serving());
    auto both = other->earliest_join();
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, *earliest);

    // Gone (its handle closed, as when the process dies), it no longer counts.
    serving = std::unexpected<kxlib::Error>("closed");
    ASSERT_TRUE(other->release());
    auto next = kxs::store::RootLock::open(dir.string());
    ASSERT_EQ(next->exclusive_unless_served(), true);
    // Holding it exclusive forgets the times of the processes gone.
    ASSERT_TRUE(next->join_serving());
    auto last = next->earliest_join();
    ASSERT_TRUE(last && *last);
    EXPECT_GE(**last, **earliest);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(std::ifstream(dir / "serve.lock").rdbuf()), {}, '\n'), 1);
}

class CrashLeftovers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kxs::store::init_repository(root_.string(), "admin", "admin-pw"));
        auto repo = kxs::store::open_repository(root_.string());
        ASSERT_TRUE(repo) << repo.error();
        repo_ = std::move(*repo);
    }

    // A content stored the way an upload stores it, nothing referring to it.
    std::string store(const std::string& digest, std::chrono::minutes old = {}) {
        auto writer = repo_.blobs->begin();
        EXPECT_TRUE(writer && (*writer)->write("x", 1) && (*writer)->commit(digest));
        if (old.count()) age(root_ / "objects" / digest.substr(0, 2) / digest, old);
        return digest;
    }
    std::string temporary(const std::string& name, std::chrono::minutes old = {}) {
        fs::create_directories(root_ / "objects" / "tmp");
        std::ofstream(root_ / "objects" / "tmp" / name) << "partial";
        if (old.count()) age(root_ / "objects" / "tmp" / name, old);
        return name;
    }
    // Contents published together, as an upload publishes them; returns the note.
    std::string publish(const std::vector<std::string>& digests) {
        std::vector<kxs::store::SealedBlob> batch;
        for (const std::string& digest : digests) {
            auto writer = repo_.blobs->begin();
            EXPECT_TRUE(writer && (*writer)->write("x", 1) && (*writer)->seal());
            batch.push_back({std::move(*writer), digest});
        }
        auto note = repo_.blobs->publish(batch);
        EXPECT_TRUE(note) << note.error();
        return *note;
    }
    void exec(const std::string& sql) {
        auto tx = repo_.meta->write();
        ASSERT_TRUE(tx && (*tx)->exec(sql) && (*tx)->commit()) << sql;
    }
    std::vector<std::string> notes() {
        std::vector<std::string> names;
        auto notes = repo_.blobs->unsettled_notes();
        EXPECT_TRUE(notes);
        for (const auto& n : *notes) names.push_back(n.name);
        return names;
    }
    kxs::Leftovers find(kxs::Horizon horizon) {
        auto tx = repo_.meta->read();
        auto refs = kxs::load_content_refs(**tx);
        auto listing = repo_.blobs->list();
        EXPECT_TRUE(refs && listing);
        auto found = kxs::find_leftovers(*repo_.blobs, *listing, *refs, horizon);
        EXPECT_TRUE(found) << found.error();
        return *found;
    }

    kxtest::TempDir dir_{"kxs_leftovers"};
    fs::path root_ = dir_ / "repo";
    kxs::store::Repository repo_;
};

TEST_F(CrashLeftovers, OnlyWhatWasUnusedSinceTheHorizon) {
    using namespace std::chrono_literals;
    const std::string old_content = store("aa01", 60min), fresh_content = store("bb02");
    const std::string refreshed = store("cc03", 60min);
    temporary("old", 60min);
    temporary("fresh");
    ASSERT_EQ(repo_.blobs->refresh(refreshed), true);
    EXPECT_EQ(repo_.blobs->refresh("dd04"), false);
    const kxs::Horizon horizon = kxlib::platform::now_ms() - 10 * 60 * 1000;

    kxs::Leftovers found = find(horizon);
    EXPECT_EQ(found.contents, std::vector<std::string>{old_content});
    ASSERT_EQ(found.temporaries.size(), 1u);
    EXPECT_EQ(found.temporaries[0].name, "old");

    kxs::Removal removal = kxs::remove_leftovers(repo_, found, horizon);
    EXPECT_TRUE(removal.failures.empty());
    EXPECT_EQ(removal.removed.size(), 2u);
    EXPECT_FALSE(repo_.blobs->contains(old_content));
    EXPECT_TRUE(repo_.blobs->contains(fresh_content) && repo_.blobs->contains(refreshed));

    // With the root held exclusive, nothing is in flight: all of it goes.
    found = find(kxs::whole_past);
    EXPECT_EQ(found.contents, (std::vector<std::string>{fresh_content, refreshed}));
    removal = kxs::remove_leftovers(repo_, found, kxs::whole_past);
    EXPECT_EQ(removal.removed.size(), 3u);
    auto listing = repo_.blobs->list();
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->contents.empty() && listing->temporaries.empty() && listing->strays.empty());
}

TEST_F(CrashLeftovers, RemovalSparesAContentUsedMeanwhile) {
    using namespace std::chrono_literals;
    const std::string digest = store("ee05", 60min);
    const kxs::Horizon horizon = kxlib::platform::now_ms() - 10 * 60 * 1000;
    kxs::Leftovers found = find(horizon);
    ASSERT_EQ(found.contents, std::vector<std::string>{digest});
    // An upload finds it present after the listing: it stays.
    ASSERT_EQ(repo_.blobs->refresh(digest), true);
    EXPECT_TRUE(kxs::remove_leftovers(repo_, found, horizon).removed.empty());
    EXPECT_TRUE(repo_.blobs->contains(digest));
    EXPECT_EQ(repo_.blobs->remove_unused_since(digest, horizon), false);
    EXPECT_EQ(repo_.blobs->remove_unused_since("ff06", horizon), false);
}

// A crash between publishing contents and the commit that refers to them, or
// between a committed drop and the removal, leaves notes: settling them
// removes what nothing refers to, reading the notes and never the store.
TEST_F(CrashLeftovers, SettlingTheNotesRemovesWhatACrashLeft) {
    using namespace std::chrono_literals;
    const std::string crashed = publish({"aa01", "bb02"});  // bb02 committed all the same
    exec("INSERT INTO blobs (digest, size, stored_size, time) VALUES ('bb02', 1, 1, 0), ('cc03', 1, 1, 0)");
    exec("INSERT INTO files (path) VALUES ('//p/b')");
    exec("INSERT INTO changes (status, user_id, time) VALUES (1, (SELECT MIN(id) FROM users), 0)");
    exec("INSERT INTO revisions (file_id, rev, change_id, action, digest, size, time, user_id) "
         "SELECT f.id, 1, c.id, 'add', 'bb02', 1, 0, c.user_id FROM files f, changes c");
    auto dropped = repo_.blobs->note_unsettled({"cc03"});  // its content removed, the row not yet
    ASSERT_TRUE(dropped);
    const std::string unnoted = store("ee05", 60min);
    for (const std::string& note : {crashed, *dropped})
        age(root_ / "objects" / "unsettled" / note, 60min);
    age(root_ / "objects" / "aa" / "aa01", 60min);
    const std::string young = publish({"dd04"});  // a serving process may be about to commit it

    kxs::Removal removal = kxs::settle_notes(repo_, kxlib::platform::now_ms() - 10 * 60 * 1000);
    EXPECT_TRUE(removal.failures.empty());
    std::sort(removal.removed.begin(), removal.removed.end());
    EXPECT_EQ(removal.removed, (std::vector<std::string>{"removed content row without a stored content: cc03",
                                                         "removed unreferenced content: aa01"}));
    EXPECT_FALSE(repo_.blobs->contains("aa01"));
    EXPECT_TRUE(repo_.blobs->contains("bb02") && repo_.blobs->contains("dd04") && repo_.blobs->contains(unnoted));
    EXPECT_EQ(notes(), std::vector<std::string>{young});
    auto tx = repo_.meta->read();
    EXPECT_EQ((*(*tx)->query_one("SELECT COUNT(*) FROM blobs"))->integer(0), 1);
    tx->reset();

    // Alone, the horizon is the whole past; the content no note names is for kxs check.
    removal = kxs::settle_notes(repo_, kxs::whole_past);
    EXPECT_EQ(removal.removed, std::vector<std::string>{"removed unreferenced content: dd04"});
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(find(kxs::whole_past).contents, std::vector<std::string>{unnoted});
}

}  // namespace
