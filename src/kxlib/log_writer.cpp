#include "kxlib/log_writer.h"

#include <utility>

#include "kxlib/log_archive.h"
#include "kxlib/platform/platform.h"

namespace kxlib::log {

std::string log_stem(std::string_view path) {
    while (path.ends_with(".log")) path.remove_suffix(4);
    return std::string(path);
}

std::string rotated_path(const std::string& stem, std::uint64_t n) { return stem + "_" + std::to_string(n) + ".log"; }

std::string archive_path(const std::string& stem, std::uint64_t n) {
    return stem + "_" + std::to_string(n) + ".log.tar.gz";
}

Result<std::unique_ptr<LogWriter>> LogWriter::open(const std::string& path, std::uint64_t threshold) {
    auto file = KX_TRY(platform::AppendFile::open(path));
    const std::uint64_t size = KX_TRY(file.size());
    return std::unique_ptr<LogWriter>(new LogWriter(path, threshold, std::move(file), size));
}

LogWriter::LogWriter(std::string path, std::uint64_t threshold, platform::AppendFile file, std::uint64_t size)
    : path_(std::move(path)), stem_(log_stem(path_)), threshold_(threshold), file_(std::move(file)), size_(size) {}

Status LogWriter::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // An empty file is never rotated: a record larger than the threshold would
    // otherwise archive an empty file on every write.
    if (size_ > 0 && size_ + bytes.size() > threshold_) KX_CHECK(rotate());
    std::size_t written = 0;
    auto status = file_.write_all(bytes, written);
    size_ += written;
    return status;
}

Status LogWriter::rotate() {
    KX_CHECK(file_.sync());
    // A name stays taken while either its rotated file or its archive exists,
    // so a file still being packed is never overwritten.
    std::uint64_t n = 1;
    while (platform::exists(rotated_path(stem_, n)) || platform::exists(archive_path(stem_, n))) ++n;
    const std::string rotated = rotated_path(stem_, n);
    KX_CHECK(platform::rename_replace(path_, rotated));
    compress_in_background(rotated, archive_path(stem_, n));
    file_ = KX_TRY(platform::AppendFile::open(path_));
    size_ = 0;
    return {};
}

}  // namespace kxlib::log
