// The file blob store's folders: the temporaries' folder and the fan-out
// folders are made when first needed, and again when something removed them;
// the notes of contents published but not yet settled.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kxs/store/blob_store.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string, so an
// EXPECT_EQ against the expected text then fails.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a fresh temporary folder and a store rooted at its "objects" subfolder. Only that
// root exists beforehand, so any "tmp" or fan-out folder the tests find was made by the store.
class FileBlobStoreFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is made here, while "tmp" and the two-character fan-out folders are left for
        // the store to create.
        fs::create_directories(objects_);
        auto store = kxs::store::open_file_blob_store(objects_.string());
        ASSERT_TRUE(store) << store.error();
        store_ = std::move(*store);
    }

    // Writes the bytes through a fresh writer, seals it, and pairs it with a digest the caller
    // chooses; the digest is not computed from the bytes. Tests pick names such as "ab01", whose
    // first two characters choose the fan-out folder "ab".
    kxs::store::SealedBlob sealed(const std::string& digest, const std::string& bytes) {
        auto writer = store_->begin();
        // EXPECT rather than ASSERT is used because ASSERT cannot return from a function that
        // yields a value.
        EXPECT_TRUE(writer) << writer.error();
        EXPECT_TRUE((*writer)->write(bytes.data(), bytes.size()));
        EXPECT_TRUE((*writer)->seal());
        return {std::move(*writer), digest};
    }

    kxtest::TempDir dir_{"kxs_blob_store"};
    fs::path objects_ = dir_ / "objects";
    std::unique_ptr<kxs::store::BlobStore> store_;
};

TEST_F(FileBlobStoreFolders, PublishPlacesContentsWhetherOrNotTheirFolderExists) {
    std::vector<kxs::store::SealedBlob> batch;
    batch.push_back(sealed("ab01", "first"));
    batch.push_back(sealed("ab02", "second"));  // same fan-out folder, made by the first
    batch.push_back(sealed("cd03", "third"));
    // Publishing takes the sealed blobs out of the batch, which the next line checks by finding
    // the vector empty.
    ASSERT_TRUE(store_->publish(batch));
    EXPECT_TRUE(batch.empty());
    // "ab01" and "ab02" share the folder "ab", so the second must be placed into a folder the
    // first one made.
    EXPECT_EQ(read_all(objects_ / "ab" / "ab01"), "first");
    EXPECT_EQ(read_all(objects_ / "ab" / "ab02"), "second");
    EXPECT_EQ(read_all(objects_ / "cd" / "cd03"), "third");

    // A fan-out folder removed meanwhile (its last content cleaned up) is made again.
    fs::remove_all(objects_ / "cd");
    batch.push_back(sealed("cd04", "fourth"));
    ASSERT_TRUE(store_->publish(batch));
    EXPECT_EQ(read_all(objects_ / "cd" / "cd04"), "fourth");
    // After publishing, no sealed temporary remains in "tmp", because each was moved to its place.
    EXPECT_TRUE(fs::is_empty(objects_ / "tmp"));
}

TEST_F(FileBlobStoreFolders, BeginMakesTheTemporariesFolderAgainWhenItWasRemoved) {
    std::vector<kxs::store::SealedBlob> batch;
    batch.push_back(sealed("ef05", "fifth"));
    ASSERT_TRUE(store_->publish(batch));
    // With "tmp" gone, the sealed() call below has to begin a writer in a folder that no longer
    // exists.
    fs::remove_all(objects_ / "tmp");
    batch.push_back(sealed("ef06", "sixth"));
    ASSERT_TRUE(store_->publish(batch));
    EXPECT_EQ(read_all(objects_ / "ef" / "ef06"), "sixth");
}

TEST_F(FileBlobStoreFolders, AnInvalidDigestIsRefusedAndNothingIsPlaced) {
    std::vector<kxs::store::SealedBlob> batch;
    // If "../x" were used as a path it would point outside the objects folder.
    batch.push_back(sealed("../x", "bytes"));
    EXPECT_FALSE(store_->publish(batch));
    EXPECT_FALSE(fs::exists(objects_ / ".." / "x"));
}

TEST_F(FileBlobStoreFolders, APublishLeavesANoteOfItsContentsUntilSettled) {
    // A few blobs are flushed one by one, more with the whole file system: both write the note.
    std::size_t stored = 0;
    // Two rounds are run, 2 blobs and then 20. stored carries over between them because list()
    // also sees the contents from earlier rounds, so it expects 2 and then 22.
    for (int count : {2, 20}) {
        std::vector<kxs::store::SealedBlob> batch;
        std::vector<std::string> digests;
        for (int i = 0; i < count; ++i) {
            // The count is used as a suffix to keep the two rounds' digests apart: "a10002" in the
            // first round, "a100020" in the second.
            digests.push_back("a" + std::to_string(1000 + i) + std::to_string(count));
            batch.push_back(sealed(digests.back(), "bytes"));
        }
        auto note = store_->publish(batch);
        ASSERT_TRUE(note && !note->empty()) << note.error();
        auto notes = store_->unsettled_notes();
        // Exactly one note is expected because the previous round settled its own.
        ASSERT_TRUE(notes && notes->size() == 1u);
        EXPECT_EQ((*notes)[0].name, *note);
        // The note lists the digests in the order they were published.
        EXPECT_EQ((*notes)[0].digests, digests);
        auto listing = store_->list();
        ASSERT_TRUE(listing);
        EXPECT_TRUE(listing->strays.empty() && listing->temporaries.empty());
        EXPECT_EQ(listing->contents.size(), stored += digests.size());
        // Settling drops the note, so the next round again starts with no notes.
        ASSERT_TRUE(store_->settle(*note));
        EXPECT_TRUE(store_->unsettled_notes()->empty());
    }
    std::vector<kxs::store::SealedBlob> none;
    // An empty batch leaves no note, and publish returns an empty name.
    EXPECT_EQ(store_->publish(none), std::string());
}

TEST_F(FileBlobStoreFolders, ANoteCutShortNamesNothing) {
    auto whole = store_->note_unsettled({"ab01", "cd02"});
    ASSERT_TRUE(whole);
    std::string text = read_all(objects_ / "unsettled" / *whole);
    // Rewrites the note under the name "cut" with its last two bytes dropped.
    std::ofstream(objects_ / "unsettled" / "cut", std::ios::binary) << text.substr(0, text.size() - 2);
    auto notes = store_->unsettled_notes();
    ASSERT_TRUE(notes && notes->size() == 2u);
    const std::vector<std::string> named{"ab01", "cd02"}, nothing;
    // The whole note lists both digests, while the cut one lists none rather than a partial list.
    for (const kxs::store::UnsettledNote& n : *notes) EXPECT_EQ(n.digests, n.name == "cut" ? nothing : named);
    // Both a digest and a note name containing ".." are refused.
    EXPECT_FALSE(store_->note_unsettled({"../x"}));
    EXPECT_FALSE(store_->settle("../cut"));
}

}  // namespace
