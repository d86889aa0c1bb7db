/*
 * Declares the history command records: HistoryRequest names one file with max_number, offset and
 * descending, and HistoryInfo replies with that file and a list of FileHistoryVersion records.
 */
#pragma once
// The records of the history exchange.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxlib/records.h"
#include "kxproto/shared_records.h"

namespace kxproto {

struct HistoryRequest {
    Header header;
    std::string workspace, file;
    std::int64_t max_number = 500;
    std::int64_t offset = 0;
    bool descending = false;
};
KX_RECORD(HistoryRequest, header, workspace, file, max_number, offset, descending)

struct FileHistoryVersion {
    // Only version is always present; every other member of a version record is optional and may
    // be absent.
    std::int64_t version = 0;
    std::optional<std::string> op;
    std::optional<std::int64_t> time;
    std::optional<std::string> submitted_user, submitted_host, submitted_workspace;
    std::optional<std::int64_t> size, change;
    std::optional<std::string> desc;
};
KX_RECORD(FileHistoryVersion, version, op, time, submitted_user, submitted_host, submitted_workspace, size,
          change, desc)

struct HistoryInfo {
    std::string file;
    std::vector<FileHistoryVersion> history_version;
};
KX_RECORD(HistoryInfo, file, history_version)

}  // namespace kxproto
