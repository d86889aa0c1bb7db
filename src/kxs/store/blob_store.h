#pragma once
// The content seam: contents kept exactly as the zstd stream a client sent,
// addressed by object digest. Files under the root by default.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kxlib/error.h"
#include "kxlib/network.h"

namespace kxs {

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
    // Publishes sealed blobs together: one flush of their bytes, the renames
    // into place, one flush of the folders. Cheaper than commit() per blob.
    virtual kxlib::Status publish(std::vector<SealedBlob>& sealed) = 0;
};

kxlib::Result<std::unique_ptr<BlobStore>> open_file_blob_store(const std::string& objects_dir);

}  // namespace kxs
