#pragma once
// The digests an upload announces, taken in one read of the file, with a head
// start on compressing its content: large files are read and hashed with
// SHA-512 on the calling thread while a second thread takes BLAKE3 and feeds
// the upload's compressor, holding its output in memory up to a limit. The
// server learns the digests first and only then asks for contents, so this
// overlaps the compression of a content it is likely to want with the
// hashing that has to come first.
#include <cstddef>
#include <optional>
#include <string>

#include "kxlib/digest.h"
#include "kxlib/error.h"
#include "kxlib/file_stream.h"

namespace kxlib {

struct DigestsForUpload {
    UploadDigests digests;
    // Set for large files when hold_limit allowed it: the compressor, ready
    // for continue_from_file(path, raw_so_far) once the content is wanted.
    std::optional<FileCompressor> head_start;
    ContentHasher raw_so_far;
};

// Small files are digested on the calling thread alone, as upload_digests does.
// hold_limit bounds the compressed bytes the head start holds (0: none).
Result<DigestsForUpload> digest_for_upload(const std::string& path, std::size_t hold_limit);

}  // namespace kxlib
