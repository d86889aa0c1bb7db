#pragma once
// The read-until-decisive-kind loop of the commands whose server may send
// notes ("Info", "Warning", "Error", ...) before the reply that decides.
// Each command states what every kind does in one ReplyPolicy; the table of
// policies is the list of differences between them.
#include <optional>
#include <string>
#include <string_view>

#include "kxclib/identity.h"

namespace kxclib {

enum class OnKind {
    Fail,       // the command fails with the envelope's detail
    Skip,       // read on
    LogInfo,    // log the detail at info level, read on
    LogWarn,    // log the detail at warning level, read on
    LogError,   // log the detail at error level, read on
    KeepError,  // log at error level and remember it as the failure of a closed connection, read on
    Note,       // hand the detail to the policy's note function, read on
    EndEmpty,   // log at info level and end with no result
};

struct ReplyPolicy {
    kxproto::MsgKind decisive;  // its detail is the result
    std::string_view log_target;
    OnKind ok = OnKind::Fail;
    OnKind info = OnKind::Fail;
    OnKind warning = OnKind::LogWarn;
    OnKind error = OnKind::Fail;
    OnKind other = OnKind::Fail;  // any remaining kind
    // The server may end the exchange by closing the connection: the failure
    // is then the last "Error" detail kept (empty when none came).
    bool closed_means_last_error = false;
    // A failed receive is logged as a warning "error - "..."" before it fails the command.
    bool log_receive_failure = false;
    // For OnKind::Note: turns a note's detail into log lines; may fail.
    kxlib::Status (*note)(std::string_view log_target, const std::string& detail) = nullptr;
};

// The policy of status and revert: notes are logged, "Error"s kept, and a
// closed connection ends the exchange with the last of them.
constexpr ReplyPolicy closing_policy(kxproto::MsgKind decisive, std::string_view log_target) {
    return {.decisive = decisive, .log_target = log_target, .ok = OnKind::LogError, .info = OnKind::LogError,
            .error = OnKind::KeepError, .other = OnKind::LogError, .closed_means_last_error = true};
}

// Reads envelopes until the decisive kind and returns its detail; nothing
// when an EndEmpty kind ended the exchange.
kxlib::Result<std::optional<std::string>> read_replies(kxlib::Connection& conn, const ReplyPolicy& policy);

// The same, for policies without EndEmpty.
kxlib::Result<std::string> read_reply(kxlib::Connection& conn, const ReplyPolicy& policy);

}  // namespace kxclib
