/*
 * Keeps contents as files in the objects folder. Each content is written first to a temporary in
 * tmp/ and then renamed to its fan-out path. A writer either commits one content alone (flush,
 * rename, flush the folder) or is sealed and handed to publish. Publish writes a note in
 * unsettled/ listing the digests before placing any of them, and the note stays until settle
 * removes it; unsettled_notes lets a later pass find contents placed but not yet settled. A file's
 * modification time is its last-use mark: refresh touches it, and remove_unused_since checks it
 * again after moving the file aside. Every error leaves marked Internal.
 */
#include <algorithm>
#include <atomic>
#include <set>
#include <string_view>
#include <utility>

#include "kxlib/platform/file.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/root_files.h"
#include "kxs/store/blob_store.h"
#include "kxs/store/file_blob_layout.h"

namespace kxs::store {

using kxlib::Result;
using kxlib::Status;
namespace {

namespace fs = kxlib::platform;

// Up to this many blobs are published with a flush of each and of their
// folders; more with two flushes of the whole file system, which spare
// thousands of flushes but also write out whatever else is pending on it (a
// large file just written in a workspace on the same disk, say).
constexpr std::size_t flush_one_by_one = 16;

// Every failure of the store is the server's own: its words go to the
// server's log, never to a client (see serve_request).
template <class R>
    requires requires(R r) { r.error(); }
// Only a failed result is changed; a success passes through as it is.
R internal(R result) {
    if (!result) result.error().kind = kxlib::ErrorKind::Internal;
    return result;
}
// Lets a lambda body use KX_TRY and KX_CHECK, whose early returns still reach internal() and get
// marked.
template <class F> auto internal(F&& body) -> decltype(body()) { return internal(body()); }

bool is_digest_text(const std::string& digest) {
    // Accepts only lowercase hex of 3 to 256 characters. A digest therefore never holds '/' or
    // '.', and its first two characters name a fan-out folder shorter than the file name.
    if (digest.size() < 3 || digest.size() > 256) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A temporary's or a note's name: one name in its folder, never a path.
bool is_plain_name(const std::string& name) {
    // Keeps fs::join one level inside its folder: no separator, and neither "." nor "..".
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The last line of a whole note: a note without it was cut short while it was
// written, before anything it names was put in place or dropped.
constexpr std::string_view note_end = "end\n";

std::vector<std::string> note_digests(std::string_view text) {
    std::vector<std::string> digests;
    // A note without the end line names nothing, because it was cut short before any of its
    // contents was placed or dropped.
    if (!text.ends_with(note_end)) return digests;
    text.remove_suffix(note_end.size());
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        // Lines that are not digest text are skipped. For "ab12\ncd34\nend\n", the end line is
        // stripped and "ab12" and "cd34" are kept. A last line with no newline is taken up to the
        // end of the text.
        if (is_digest_text(line)) digests.push_back(std::move(line));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return digests;
}

bool is_folder(const std::string& path) {
    auto info = fs::file_info(path);
    return info && info->kind == fs::FileKind::Directory;
}

class FileSource final : public kxlib::ByteSource {
public:
    explicit FileSource(fs::File file) : file_(std::move(file)) {}
    // Read errors are marked Internal like every other store failure.
    Result<std::size_t> read(char* buf, std::size_t cap) override { return internal(file_.read(buf, cap)); }

private:
    fs::File file_;
};

class FileBlobWriter final : public BlobWriter {
public:
    FileBlobWriter(std::string dir, std::string temp, fs::File file)
        : dir_(std::move(dir)), temp_(std::move(temp)), file_(std::move(file)) {}
    // Without a commit or place, the handle is released and the temporary is removed; a failed
    // removal is ignored, because a destructor cannot report it. After a commit or place there is
    // nothing to remove.
    ~FileBlobWriter() override {
        if (!committed_) {
            file_ = fs::File();
            (void)fs::remove_file(temp_);
        }
    }

    Status write(const char* data, std::size_t size) override { return internal(file_.write_all(data, size)); }

    // The data is flushed before the rename, so the digest's name never points at unflushed bytes.
    // The fan-out folder is flushed after it, so the rename itself lasts. committed_ is set as
    // soon as the temporary is gone.
    Status commit(const std::string& digest) override {
        return internal([&]() -> Status {
            if (!is_digest_text(digest)) return kxlib::fail("invalid object digest: " + digest);
            KX_CHECK(file_.sync());
            KX_CHECK(file_.close());
            std::string target = blob_file_path(dir_, digest);
            std::string fan_out = fs::parent_dir(target);
            KX_CHECK(fs::create_dirs(fan_out));
            KX_CHECK(fs::rename_replace(temp_, target));
            committed_ = true;
            return fs::sync_dir(fan_out);
        });
    }

    // Closes without flushing; publish flushes later, either through flush() or through a flush of
    // the whole file system.
    Status seal() override { return internal(file_.close()); }

    Status flush() override {
        return internal([&]() -> Status {
            // Reopens the temporary by name, because seal closed the writer's own handle.
            fs::File sealed = KX_TRY(fs::File::open_read(temp_));
            return sealed.sync();
        });
    }

    Status place(const std::string& digest) override {
        return internal([&]() -> Status {
            if (!is_digest_text(digest)) return kxlib::fail("invalid object digest: " + digest);
            std::string target = blob_file_path(dir_, digest);
            // The fan-out folder is there for all but the first content of its
            // two digits: made only when the rename finds it missing.
            if (!fs::rename_replace(temp_, target)) {
                KX_CHECK(fs::create_dirs(fs::parent_dir(target)));
                KX_CHECK(fs::rename_replace(temp_, target));
            }
            committed_ = true;
            return {};
        });
    }

private:
    std::string dir_, temp_;
    fs::File file_;
    bool committed_ = false;
};

class FileBlobStore final : public BlobStore {
public:
    explicit FileBlobStore(std::string dir) : dir_(std::move(dir)) {}

    bool contains(const std::string& digest) const override {
        // Malformed digest text reads as absent, not as an error.
        return is_digest_text(digest) && fs::exists(blob_file_path(dir_, digest));
    }

    Result<std::unique_ptr<BlobWriter>> begin() override {
        return internal([&]() -> Result<std::unique_ptr<BlobWriter>> {
            auto [temp, file] = KX_TRY(create_unique(blob_temp_folder, temp_dir_made_));
            return std::unique_ptr<BlobWriter>(std::make_unique<FileBlobWriter>(dir_, temp, std::move(file)));
        });
    }

    Result<std::unique_ptr<kxlib::ByteSource>> open(const std::string& digest) const override {
        return internal([&]() -> Result<std::unique_ptr<kxlib::ByteSource>> {
            if (!is_digest_text(digest)) return kxlib::fail("invalid object digest: " + digest);
            fs::File file = KX_TRY(fs::File::open_read(blob_file_path(dir_, digest)));
            return std::unique_ptr<kxlib::ByteSource>(std::make_unique<FileSource>(std::move(file)));
        });
    }

    Status remove(const std::string& digest) override {
        return internal([&]() -> Status {
            if (!is_digest_text(digest)) return kxlib::fail("invalid object digest: " + digest);
            return fs::remove_file(blob_file_path(dir_, digest));
        });
    }

    // Returns the note's name, or an empty name when nothing is sealed. sealed is cleared only on
    // success, so after a failure the caller still holds the writers.
    Result<std::string> publish(std::vector<SealedBlob>& sealed) override {
        return internal([&]() -> Result<std::string> {
            if (sealed.empty()) return std::string();
            std::vector<std::string> digests;
            digests.reserve(sealed.size());
            for (const SealedBlob& blob : sealed) digests.push_back(blob.digest);
            std::string note;
            // With 16 blobs this branch is skipped: 16 content flushes, a note flush and the
            // touched folders. With 17 it is taken: two flushes of the whole file system.
            if (sealed.size() > flush_one_by_one) {
                // The first flush of the file system takes the note with the blobs.
                note = KX_TRY(write_note(digests, false));
                // The first flush makes the blob data and the unflushed note durable before any
                // rename.
                KX_CHECK(fs::sync_filesystem(dir_));
                for (SealedBlob& blob : sealed) KX_CHECK(blob.writer->place(blob.digest));
                // The second flush makes the renames durable.
                KX_CHECK(fs::sync_filesystem(dir_));
            } else {
                std::set<std::string> folders;
                // Each content is flushed before the note, which in turn is flushed before any
                // rename.
                for (SealedBlob& blob : sealed) KX_CHECK(blob.writer->flush());
                note = KX_TRY(write_note(digests, true));
                for (SealedBlob& blob : sealed) {
                    std::string folder = fs::parent_dir(blob_file_path(dir_, blob.digest));
                    // The store's own folder changes only when a fan-out folder is made.
                    if (!folders.contains(folder) && !fs::exists(folder)) folders.insert(dir_);
                    KX_CHECK(blob.writer->place(blob.digest));
                    folders.insert(std::move(folder));
                }
                // The set holds each folder once. Blobs ab1…, ab2… and cd3… flush ab and cd, plus
                // dir_ if either folder was new.
                for (const std::string& folder : folders) KX_CHECK(fs::sync_dir(folder));
            }
            sealed.clear();
            return note;
        });
    }

    Result<std::string> note_unsettled(const std::vector<std::string>& digests) override {
        // The note is flushed with its folder before its name is returned.
        return internal([&] { return write_note(digests, true); });
    }

    Status settle(const std::string& note) override {
        return internal([&]() -> Status {
            if (!is_plain_name(note)) return kxlib::fail("invalid note name: " + note);
            (void)KX_TRY(fs::remove_if_exists(fs::join(fs::join(dir_, blob_notes_folder), note)));
            return {};
        });
    }

    Result<std::vector<UnsettledNote>> unsettled_notes() const override {
        return internal([&]() -> Result<std::vector<UnsettledNote>> {
            std::vector<UnsettledNote> notes;
            std::string folder = fs::join(dir_, blob_notes_folder);
            // No unsettled/ folder means no notes.
            if (!is_folder(folder)) return notes;
            for (const fs::DirEntry& entry : KX_TRY(fs::list_dir(folder))) {
                std::string path = fs::join(folder, entry.name);
                auto info = KX_TRY(fs::file_info_if_exists(path));
                // Notes removed between the listing and this point are skipped; any other read
                // failure is returned by the KX_TRY below.
                if (!info) continue;  // settled meanwhile
                auto text = fs::read_whole_file(path);
                if (!text && !fs::exists(path)) continue;
                UnsettledNote note{entry.name, path, info->mtime_ms, {}};
                note.digests = note_digests(KX_TRY(std::move(text)));
                notes.push_back(std::move(note));
            }
            // Sorted by name as text.
            std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
            return notes;
        });
    }

    Result<bool> refresh(const std::string& digest) override {
        return internal([&]() -> Result<bool> {
            if (!is_digest_text(digest)) return kxlib::fail("invalid object digest: " + digest);
            // Bumps the modification time; false when the content is not there.
            return fs::touch_if_exists(blob_file_path(dir_, digest));
        });
    }

    Result<std::optional<std::int64_t>> last_used(const std::string& digest) const override {
        return internal([&]() -> Result<std::optional<std::int64_t>> {
            if (!is_digest_text(digest)) return kxlib::fail("invalid object digest: " + digest);
            auto info = KX_TRY(fs::file_info_if_exists(blob_file_path(dir_, digest)));
            if (!info) return std::optional<std::int64_t>();
            return std::optional<std::int64_t>(info->mtime_ms);
        });
    }

    // The content is first moved aside and its time read again there: a
    // refresh that came before the move shows on the moved file, which then
    // goes back; one that comes after it finds no content and the upload
    // stores its own copy.
    Result<bool> remove_unused_since(const std::string& digest, std::int64_t before_ms) override {
        return internal([&]() -> Result<bool> {
            auto used = KX_TRY(last_used(digest));
            // Missing content, or content used at or after before_ms, is kept.
            if (!used || *used >= before_ms) return false;
            std::string tmp_dir = fs::join(dir_, blob_temp_folder);
            // The aside name lives in tmp/, which must exist for the rename.
            KX_CHECK(fs::create_dirs(tmp_dir));
            std::string path = blob_file_path(dir_, digest);
            std::string aside = fs::join(tmp_dir, digest + ".removing");
            // False here means another call moved or removed the content first.
            if (!KX_TRY(fs::rename_if_exists(path, aside))) return false;
            auto moved = KX_TRY(fs::file_info_if_exists(aside));
            // A refresh that landed before the move shows on the moved file, so it goes back to
            // its place.
            if (moved && moved->mtime_ms >= before_ms) {
                KX_CHECK(fs::rename_replace(aside, path));
                return false;
            }
            (void)KX_TRY(fs::remove_if_exists(aside));
            return true;
        });
    }

    Result<BlobListing> list() const override {
        return internal([&]() -> Result<BlobListing> {
            BlobListing listing;
            for (const fs::DirEntry& fan : KX_TRY(fs::list_dir(dir_))) {
                std::string folder = fs::join(dir_, fan.name);
                const bool own = fan.name == blob_temp_folder || fan.name == blob_notes_folder;
                // The store's own tmp/ and unsettled/ are skipped. A plain file of either name
                // falls through and is reported as a stray.
                if (own && fan.kind == fs::FileKind::Directory) continue;
                if (fan.kind != fs::FileKind::Directory) {
                    listing.strays.push_back("stray file in the content store: " + folder);
                    continue;
                }
                for (const fs::DirEntry& entry : KX_TRY(fs::list_dir(folder))) {
                    std::string path = fs::join(folder, entry.name);
                    // A name must begin with its folder's two digits and be digest text;
                    // objects/ab/cd12 is reported as misplaced.
                    if (!entry.name.starts_with(fan.name) || !is_digest_text(entry.name))
                        listing.strays.push_back("misplaced content: " + path);
                    else
                        listing.contents.push_back(entry.name);
                }
            }
            std::sort(listing.contents.begin(), listing.contents.end());
            // Temporaries come from list_temporaries, so they are counted apart from the contents.
            listing.temporaries = KX_TRY(list_temporaries());
            return listing;
        });
    }

    Result<std::vector<StoredFile>> list_temporaries() const override {
        return internal([&]() -> Result<std::vector<StoredFile>> {
            std::vector<StoredFile> temporaries;
            std::string folder = fs::join(dir_, blob_temp_folder);
            if (!is_folder(folder)) return temporaries;  // a file of that name is a stray of list()
            for (const fs::DirEntry& entry : KX_TRY(fs::list_dir(folder))) {
                std::string path = fs::join(folder, entry.name);
                // A temporary published or removed since the folder was read is no leftover.
                auto info = KX_TRY(fs::file_info_if_exists(path));
                if (info) temporaries.push_back({entry.name, path, info->mtime_ms});
            }
            return temporaries;
        });
    }

    Result<bool> remove_temporary(const std::string& name) override {
        return internal([&]() -> Result<bool> {
            if (!is_plain_name(name)) return kxlib::fail("invalid temporary name: " + name);
            return fs::remove_if_exists(fs::join(fs::join(dir_, blob_temp_folder), name));
        });
    }

private:
    // A new file of a unique name in the folder under the store, made (once
    // per store, and again should it vanish) when missing.
    Result<std::pair<std::string, fs::File>> create_unique(const char* folder_name, std::atomic<bool>& folder_made) {
        std::string folder = fs::join(dir_, folder_name);
        bool made = false;
        // Once the flag is set, the folder is not made again unless creating a file later shows
        // that it vanished.
        if (!folder_made.load(std::memory_order_relaxed)) {
            KX_CHECK(fs::create_dirs(folder));
            folder_made = made = true;
        }
        for (;;) {
            // Names are the time in milliseconds, a dash and the shared counter, as in "12345-7".
            // Concurrent calls within the same millisecond therefore differ by the counter.
            std::string path = fs::join(folder, std::to_string(fs::now_ms()) + "-" + std::to_string(counter_++));
            auto file = fs::File::create_new(path);
            if (file) return std::pair{path, std::move(*file)};
            // The name is taken, for example by another process, so the loop tries the next
            // counter value.
            if (fs::exists(path)) continue;
            // The folder vanished after the flag was set; it is remade at most once per call,
            // which keeps the loop finite.
            if (!made && !fs::exists(folder)) {
                KX_CHECK(fs::create_dirs(folder));
                made = true;
                continue;
            }
            // Any other failure of create_new is returned.
            return kxlib::fail(file.error());
        }
    }

    // A note naming the digests; flushed, with its folder, when asked.
    Result<std::string> write_note(const std::vector<std::string>& digests, bool flush) {
        std::string text;
        text.reserve(digests.size() * 140 + note_end.size());
        for (const std::string& digest : digests) {
            if (!is_digest_text(digest)) return kxlib::fail("invalid object digest: " + digest);
            text += digest;
            text += '\n';
        }
        text += note_end;
        // Read before create_unique, which sets the flag when it makes the folder.
        const bool first = !notes_dir_made_.load(std::memory_order_relaxed);
        auto [path, file] = KX_TRY(create_unique(blob_notes_folder, notes_dir_made_));
        KX_CHECK(file.write_all(text.data(), text.size()));
        if (flush) KX_CHECK(file.sync());
        KX_CHECK(file.close());
        if (flush) {
            // The first note may have created unsettled/, whose entry lives in the store folder.
            if (first) KX_CHECK(fs::sync_dir(dir_));  // the folder itself may be new
            KX_CHECK(fs::sync_dir(fs::parent_dir(path)));
        }
        // Only the file name is returned, and settle expects exactly that name.
        return fs::file_name(path);
    }

    std::string dir_;
    // Shared by every unique name in both folders.
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<bool> temp_dir_made_{false};
    std::atomic<bool> notes_dir_made_{false};
};

}  // namespace

// Does not create the folder; a missing folder, or a file of that name, fails.
Result<std::unique_ptr<BlobStore>> open_file_blob_store(const std::string& objects_dir) {
    auto info = fs::file_info(objects_dir);
    if (!info || info->kind != fs::FileKind::Directory) return kxlib::fail("content folder missing: " + objects_dir);
    return std::unique_ptr<BlobStore>(std::make_unique<FileBlobStore>(objects_dir));
}

}  // namespace kxs::store
