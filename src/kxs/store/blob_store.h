#pragma once
// The content seam: contents kept exactly as the zstd stream a client sent,
// addressed by object digest. Files under the root by default.
//
// Every stored content and every temporary carries the time it was last
// written or refreshed. Clean-up of contents that nothing refers to goes by
// that time: an upload writes only after its process started serving, and
// refreshes a content it relies on without storing it, so a content unused
// since before every serving process started belongs to no upload in flight.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/network.h"

namespace kxs::store {

// A blob being received; nothing is visible under the digest until commit().
class BlobWriter {
public:
    virtual ~BlobWriter() = default;
    // Takes stored bytes (the zstd stream) as they arrive.
    virtual kxlib::Status write(const char* data, std::size_t size) = 0;
    // Flushes to disk and renames into place under the digest.
    virtual kxlib::Status commit(const std::string& digest) = 0;
    // Closes the blob unflushed; BlobStore::publish makes it durable with others.
    virtual kxlib::Status seal() = 0;
    // Flushes a sealed blob's bytes to disk, for a publish of a few blobs.
    virtual kxlib::Status flush() = 0;
    // Puts a sealed blob in place under the digest, unflushed: only the
    // publish() of the store that began it calls this, between its flushes.
    virtual kxlib::Status place(const std::string& digest) = 0;
};

// A stored content or a temporary, and when it was last written or refreshed.
struct StoredFile {
    std::string name;      // the digest, or the temporary's name
    std::string location;  // where it is, for messages
    std::int64_t used_ms = 0;
};

struct BlobListing {
    std::vector<std::string> contents;      // digests
    std::vector<StoredFile> temporaries;    // uploads in flight, or left by a crash
    std::vector<std::string> strays;        // texts naming anything else found
};

// Contents that a process dying at the wrong moment would leave with nothing
// referring to them: those published before the transaction that is to refer
// to them commits, and those a committed transaction dropped, removed after
// it. A note names them on disk before they are published (before the
// dropping transaction commits) and goes once they are settled, referred to
// or removed; so the clean-up after a crash reads the notes, never the whole
// store. A note cut short while it was written named nothing yet in place and
// is read as empty.
struct UnsettledNote {
    std::string name;
    std::string location;  // where it is, for messages
    std::int64_t written_ms = 0;
    std::vector<std::string> digests;
};

// A sealed blob and the digest it is to be published under.
struct SealedBlob {
    std::unique_ptr<BlobWriter> writer;
    std::string digest;
};

class BlobStore {
public:
    virtual ~BlobStore() = default;
    virtual bool contains(const std::string& digest) const = 0;
    virtual kxlib::Result<std::unique_ptr<BlobWriter>> begin() = 0;
    // Opens the stored bytes for reading.
    virtual kxlib::Result<std::unique_ptr<kxlib::ByteSource>> open(const std::string& digest) const = 0;
    virtual kxlib::Status remove(const std::string& digest) = 0;
    // Publishes sealed blobs together: their bytes and a note naming them
    // flushed, the renames into place, the folders flushed. Cheaper than
    // commit() per blob. Returns the note (empty when there was nothing to
    // publish), for settle() once the contents are referred to or removed.
    virtual kxlib::Result<std::string> publish(std::vector<SealedBlob>& sealed) = 0;

    // Writes a note naming the digests, flushed to disk; returns its name.
    virtual kxlib::Result<std::string> note_unsettled(const std::vector<std::string>& digests) = 0;
    // Removes a note; its contents are referred to or gone.
    virtual kxlib::Status settle(const std::string& note) = 0;
    // Every note, with the digests it names.
    virtual kxlib::Result<std::vector<UnsettledNote>> unsettled_notes() const = 0;

    // Marks a stored content as used now, for an upload that relies on it
    // without storing it; false when the store lacks it.
    virtual kxlib::Result<bool> refresh(const std::string& digest) = 0;
    // When the content was last written or refreshed; nothing when it is absent.
    virtual kxlib::Result<std::optional<std::int64_t>> last_used(const std::string& digest) const = 0;
    // Removes the content unless it was written or refreshed at or after
    // `before_ms`, also when a refresh races with the removal. Returns
    // whether it removed it.
    virtual kxlib::Result<bool> remove_unused_since(const std::string& digest, std::int64_t before_ms) = 0;
    // Every stored content and temporary.
    virtual kxlib::Result<BlobListing> list() const = 0;
    // The temporaries alone: no more than they are, however large the store.
    virtual kxlib::Result<std::vector<StoredFile>> list_temporaries() const = 0;
    // Removes a temporary by its listed name; false when it is gone already.
    virtual kxlib::Result<bool> remove_temporary(const std::string& name) = 0;
};

kxlib::Result<std::unique_ptr<BlobStore>> open_file_blob_store(const std::string& objects_dir);

}  // namespace kxs::store
