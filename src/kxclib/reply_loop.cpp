/*
 * Reads server envelopes until the policy's decisive kind arrives, and acts on every other kind by
 * the OnKind that action_for picks from the policy. read_replies returns the decisive detail, or
 * nothing when an EndEmpty kind ends the exchange. read_reply turns that nothing into an empty
 * string.
 */
#include "kxclib/reply_loop.h"

#include "kxlib/log.h"

namespace kxclib {

using kxlib::Result;
using kxproto::MsgKind;

namespace {

OnKind action_for(const ReplyPolicy& policy, MsgKind kind) {
    switch (kind) {
        case MsgKind::Ok: return policy.ok;
        case MsgKind::Info: return policy.info;
        case MsgKind::Warning: return policy.warning;
        case MsgKind::Error: return policy.error;
        // Kinds without a field of their own, such as "Recv" when it is not decisive, take
        // policy.other.
        default: return policy.other;
    }
}

}  // namespace

Result<std::optional<std::string>> read_replies(kxlib::Connection& conn, const ReplyPolicy& policy) {
    // Holds the latest KeepError detail; it stays empty when no "Error" came, so a closed
    // connection then fails with an empty message.
    std::string last_error;
    for (;;) {
        auto reply = kxproto::recv_msg(conn);
        if (!reply) {
            // Only a ClosedConnection receive error is replaced by the kept "Error"; every other
            // receive failure falls through to be logged and returned.
            if (policy.closed_means_last_error && reply.error().kind == kxlib::ErrorKind::ClosedConnection) return kxlib::fail(last_error);
            if (policy.log_receive_failure) kxlib::log::warn(policy.log_target, "error - \"" + reply.error() + "\"");
            return kxlib::fail(reply.error());
        }
        // The decisive kind is checked before the table, so the policy field for that same kind is
        // never consulted.
        if (reply->mf == policy.decisive) return std::optional<std::string>(std::move(reply->detail));
        switch (action_for(policy, reply->mf)) {
            case OnKind::Fail: return kxlib::fail(std::move(reply->detail));
            case OnKind::Skip: break;
            case OnKind::LogInfo: kxlib::log::info(policy.log_target, reply->detail); break;
            case OnKind::LogWarn: kxlib::log::warn(policy.log_target, reply->detail); break;
            case OnKind::LogError: kxlib::log::error(policy.log_target, reply->detail); break;
            case OnKind::KeepError:
                kxlib::log::error(policy.log_target, reply->detail);
                last_error = std::move(reply->detail);
                break;
            // A failing note function ends the loop with its own failure.
            case OnKind::Note: KX_CHECK(policy.note(policy.log_target, reply->detail)); break;
            case OnKind::EndEmpty:
                kxlib::log::info(policy.log_target, reply->detail);
                return std::optional<std::string>();
        }
    }
}

Result<std::string> read_reply(kxlib::Connection& conn, const ReplyPolicy& policy) {
    auto detail = KX_TRY(read_replies(conn, policy));
    return detail ? std::move(*detail) : std::string();
}

}  // namespace kxclib
