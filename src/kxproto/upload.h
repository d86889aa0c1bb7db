#pragma once
// The upload phase that submit and shelve_add end with, as both sides speak it:
//
//   client  "Send"            the digest list: one object digest per file, in
//                             the order the server named the files, null for
//                             a file the client lacks
//   server  "Ok", "Recv"      the present list: one flag per digest, true when
//                             the server holds that content already
//      or   "Error"           the lock holders: who holds the files' hash lock
//   client, per content the server lacks, after the command's announcement:
//           file content      the zstd stream (content mark 1)
//           verdict           a message content of one byte: whether the file
//                             stayed unchanged while it was sent
#include <optional>
#include <string>
#include <vector>

#include "kxlib/network.h"

namespace kxproto {

using DigestList = std::vector<std::optional<std::string>>;
using PresentList = std::vector<bool>;
// shelve_add's reading of the present list, which also takes null (not present).
using PresentListWithNulls = std::vector<std::optional<bool>>;
// Null names nobody.
using LockHolders = std::vector<std::optional<std::string>>;

enum class Verdict : char { Unchanged = 0x00, Changed = 0x01 };

kxlib::Status send_verdict(kxlib::Connection& conn, Verdict verdict);
// Fails with "expected the verdict of the upload." on anything but one of
// the two bytes.
kxlib::Result<Verdict> recv_verdict(kxlib::Connection& conn);

}  // namespace kxproto
