#pragma once
// Packing rotated log files into .log.tar.gz archives (compress_log itself is
// declared in log.h).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "kxlib/error.h"

namespace kxlib::log {

// A duration as "1.5s", "12ms", "3.25µs" or "800ns": the largest unit that is
// at least one, with every significant fractional digit down to nanoseconds.
std::string elapsed_text(std::chrono::nanoseconds elapsed);

// Packs the numbered files an earlier process left unpacked beside the log,
// for n = 1, 2, ... until neither the rotated file nor the archive exists.
// Each packing prints a start line and a finish line through `print`, and the
// rotated file is deleted once its archive is written.
Status pack_leftovers(const std::string& log_path, const std::function<void(std::string_view)>& print);

// Packs the rotated file on a detached thread, logging the start and the end
// at info level, then deletes it. A failure leaves the rotated file in place.
void compress_in_background(std::string rotated, std::string archive);

}  // namespace kxlib::log
