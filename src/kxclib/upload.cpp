#include "kxclib/upload.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "kxlib/digest.h"
#include "kxlib/file_stream.h"
#include "kxlib/upload_digests.h"
#include "kxlib/log.h"
#include "kxlib/platform/platform.h"

namespace kxclib {

using kxlib::Result;
using kxlib::Status;
using kxproto::KxMsg;
using kxproto::MsgKind;

namespace {

constexpr char verdict_unchanged = 0x00;
constexpr char verdict_changed = 0x01;

// A content's compression begun while the file was digested (see digest_for_upload).
struct HeadStart {
    kxlib::FileCompressor compressor;
    kxlib::ContentHasher raw_so_far;
};
using HeadStarts = std::vector<std::optional<HeadStart>>;

// Digests every entry with a local file, before anything of the phase is sent,
// and begins compressing large contents within the budget.
Result<HeadStarts> digest_entries(std::vector<UploadEntry>& entries, const UploadVariant& variant,
                                  std::size_t budget, Watcher* watcher) {
    HeadStarts head_starts(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        KX_CHECK(safe_point(watcher));
        UploadEntry& entry = entries[i];
        if (!entry.local_path) continue;
        const std::string& path = *entry.local_path;
        if (variant.keeps_missing_files && !kxlib::platform::exists(path)) {
            kxlib::log::warn(variant.log_target, path + " doesn't exist, ignore");
            entry.local_path.reset();
            continue;
        }
        kxlib::log::info(variant.log_target, "calculating file hash --> " + path);
        kxlib::DigestsForUpload digested = KX_TRY(kxlib::digest_for_upload(path, budget));
        entry.object_digest = std::move(digested.digests.object);
        entry.content_digest = std::move(digested.digests.content);
        if (digested.head_start) {
            budget -= std::min(budget, digested.head_start->held());
            head_starts[i] = HeadStart{std::move(*digested.head_start), digested.raw_so_far};
        }
    }
    return head_starts;
}

// Sends the digest list and reads the server's present list, or its refusal
// with the holders of the hash lock.
Result<std::vector<std::optional<bool>>> exchange_digests(kxlib::Connection& conn,
                                                          const std::vector<UploadEntry>& entries,
                                                          const UploadVariant& variant) {
    std::vector<std::optional<std::string>> digests;
    digests.reserve(entries.size());
    for (const auto& entry : entries) digests.push_back(entry.object_digest);
    KX_CHECK(kxproto::send_msg(conn, MsgKind::Send, kxlib::json::to_json(digests)));

    KxMsg lock = KX_TRY(kxproto::recv_msg(conn));
    if (lock.mf == MsgKind::Ok) {
        KxMsg present = KX_TRY(kxproto::recv_msg(conn));
        if (present.mf != MsgKind::Recv) return kxlib::fail("failed to receive if hash exists from server.");
        if (variant.accepts_null_present) return kxproto::decode_json<std::vector<std::optional<bool>>>(present.detail);
        auto flags = KX_TRY(kxproto::decode_json<std::vector<bool>>(present.detail));
        return std::vector<std::optional<bool>>(flags.begin(), flags.end());
    }
    if (lock.mf == MsgKind::Error) {
        auto holders = KX_TRY(kxproto::decode_json<std::vector<std::optional<std::string>>>(lock.detail));
        for (const auto& holder : holders)
            if (holder) kxlib::log::error(variant.log_target, *holder);
        return kxlib::fail(std::string(variant.hash_lock_message));
    }
    return kxlib::fail("unknown hash lock recv flag.");
}

// Sends one file's content compressed, then the verdict: unchanged only when
// the bytes that went out and the file as it is now both still have the
// content digest taken before the digest list was sent.
Status send_entry_content(kxlib::Connection& conn, const UploadEntry& entry, const UploadVariant& variant,
                          std::optional<HeadStart> head_start, std::uint64_t& bytes_sent) {
    const std::string& path = *entry.local_path;
    if (variant.traces_send) kxlib::log::trace(variant.log_target, "send_file --> " + path);
    kxlib::log::info(variant.log_target, "sending file: " + path);

    std::optional<std::string> sent_digest;
    {
        kxlib::FileCompressor source = head_start ? std::move(head_start->compressor)
                                                  : KX_TRY(kxlib::FileCompressor::open_for_upload(path));
        if (head_start) KX_CHECK(source.continue_from_file(path, head_start->raw_so_far));
        if (auto sent = kxlib::send_file(conn, source); !sent)
            return kxlib::fail("failed to send file, err: " + sent.error());
        sent_digest = source.raw_digest();
        bytes_sent += source.raw_size();
    }
    std::string now = KX_TRY(kxlib::content_digest(path));

    bool unchanged = entry.content_digest && sent_digest == entry.content_digest && now == *entry.content_digest;
    kxlib::log::trace(variant.log_target, unchanged ? "hash recheck ok." : "hash recheck error.");
    KX_CHECK(kxlib::send_content(conn, std::string_view(unchanged ? &verdict_unchanged : &verdict_changed, 1)));
    if (!unchanged) return kxlib::fail(std::string(variant.changed_message));
    return {};
}

// What the watcher is told first: the entries walked and the size of the
// contents the server asked for.
Progress upload_totals(const std::vector<UploadEntry>& entries, std::size_t walked, const UploadVariant& variant) {
    Progress p;
    p.command = variant.command;
    p.files_total = walked;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < walked; ++i)
        if (entries[i].object_digest && entries[i].present == false)
            if (auto info = kxlib::platform::file_info(*entries[i].local_path)) bytes += info->size;
    p.bytes_total = bytes;
    return p;
}

}  // namespace

std::size_t default_head_start_budget() {
    return static_cast<std::size_t>(std::min<std::uint64_t>(kxlib::platform::memory_limit() / 16, 512 << 20));
}

Result<std::string> upload_files(kxlib::Connection& conn, std::vector<UploadEntry>& entries,
                                 const UploadVariant& variant, const UploadHooks& hooks,
                                 std::size_t head_start_budget) {
    HeadStarts head_starts = KX_TRY(digest_entries(entries, variant, head_start_budget, hooks.watcher));
    std::vector<std::optional<bool>> present = KX_TRY(exchange_digests(conn, entries, variant));

    std::size_t walked = std::min(entries.size(), present.size());
    // Contents the server holds are not sent: their head starts go now.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (i >= walked || present[i] != false) head_starts[i].reset();
    for (std::size_t i = 0; i < walked; ++i) entries[i].present = present[i];
    Progress progress;
    if (hooks.watcher) progress = upload_totals(entries, walked, variant);
    for (std::size_t i = 0; i < walked; ++i) {
        UploadEntry& entry = entries[i];
        if (auto announcement = hooks.announcement(i, entry)) {
            // The server still waits for this announcement: stopping here
            // leaves it nothing to record.
            KX_CHECK(safe_point(hooks.watcher, &progress));
            KX_CHECK(kxproto::send_msg(conn, MsgKind::Send, *announcement));
        }
        if (entry.object_digest && entry.present == false)
            KX_CHECK(send_entry_content(conn, entry, variant, std::exchange(head_starts[i], std::nullopt),
                                        progress.bytes_done));
        if (hooks.after_file) KX_CHECK(hooks.after_file(entry));
        ++progress.files_done;
    }

    // Past the last verdict the server may record the upload at any moment:
    // nothing stops the phase any more.
    KxMsg reply = KX_TRY(kxproto::recv_msg(conn));
    if (reply.mf != MsgKind::Recv) return kxlib::fail(reply.detail);
    progress.finished = true;
    KX_CHECK(safe_point(hooks.watcher, &progress));
    return std::move(reply.detail);
}

}  // namespace kxclib
