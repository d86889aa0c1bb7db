/*
 * Trusts a server's TLS key on first use and refuses a different key later. check_server_key first
 * compares the key with one pinned in the environment variable, if that is set. It then looks up
 * the address in the store file that read_store reads and parse_store splits, and the first line
 * for that address decides. An unknown address is appended through append_line, which rewrites the
 * whole file through a temporary file and a rename, and the new trust is logged.
 */
#include "kxlib/trust_store.h"

#include <optional>
#include <string>
#include <vector>

#include "kxlib/log.h"
#include "kxlib/platform/file.h"
#include "kxlib/platform/local_io.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/tls.h"
#include "kxlib/text.h"

namespace kxlib {

namespace {

constexpr std::string_view log_target = "kxlib::network";

struct TrustLine {
    std::string address;
    std::string fingerprint;
};

// Strips spaces, tabs and carriage returns, so lines of a file with CRLF endings compare the same.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

Result<std::string> store_path() {
    auto dir = platform::config_dir();
    if (!dir) return fail("failed to get config dir");
    // The configuration folder is created when absent, so that the first key can be recorded.
    if (!platform::file_info(*dir)) KX_CHECK(platform::create_dirs(*dir, true));
    return platform::join(*dir, trust_store_name);
}

// The file's text; empty when it does not exist yet.
Result<std::string> read_store(const std::string& path) {
    // A missing file reads as empty, which parse_store turns into no lines, so every address is
    // new.
    if (!platform::exists(path)) return std::string();
    auto file = platform::File::open_read(path);
    if (!file) return fail(path + ": " + file.error());
    std::string text;
    char buf[8192];
    for (;;) {
        std::size_t n = KX_TRY(file->read(buf, sizeof buf));
        if (n == 0) break;
        text.append(buf, n);
    }
    return text;
}

// The lines "address fingerprint"; blank lines and "#" comments are skipped.
std::vector<TrustLine> parse_store(std::string_view text) {
    std::vector<TrustLine> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim_blanks(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        // The split is at the last blank: "ssl:h:1 SHA256:x" gives address "ssl:h:1" and
        // fingerprint "SHA256:x". A line without any blank is skipped.
        auto gap = line.find_last_of(" \t");
        if (gap == std::string_view::npos) continue;
        lines.push_back({std::string(trim_blanks(line.substr(0, gap))), std::string(line.substr(gap + 1))});
    }
    return lines;
}

// Adds the address's line through a private temporary file and a rename, so
// that a reader never sees half a file.
Status append_line(const std::string& path, const std::string& old_text, std::string_view address,
                   const std::string& fingerprint) {
    std::string text = old_text;
    // A last line without a newline is ended first, so the new line does not join it.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(address) + " " + fingerprint + "\n";
    const std::string temp = path + ".new";
    (void)platform::remove_file(temp);
    KX_CHECK(platform::create_private_file(temp));
    auto file = platform::File::create(temp);
    if (!file) return fail(temp + ": " + file.error());
    KX_CHECK(file->write_all(text.data(), text.size()));
    KX_CHECK(file->sync());
    KX_CHECK(file->close());
    KX_CHECK(platform::make_private(temp));
    return platform::rename_replace(temp, path);
}

std::string refusal(std::string_view address, const std::string& presented, const std::string& trusted,
                    const std::string& where) {
    // The text ends in ", " so that each caller appends its own instruction.
    return "server " + std::string(address) + " presented the key " + presented + " but " + trusted +
           " is trusted for it (" + where + "): refused, nothing was sent. If the server's operator confirms " +
           presented + " (kxs fingerprint), ";
}

}  // namespace

Status check_server_key(std::string_view address, const std::string& fingerprint) {
    const std::string path = KX_TRY(store_path());
    if (auto pinned = platform::environment_variable(trust_variable); pinned && !trim_blanks(*pinned).empty()) {
        std::string wanted(trim_blanks(*pinned));
        if (wanted.rfind(platform::fingerprint_prefix, 0) != 0)
            return fail(std::string(trust_variable) + " is not a key fingerprint (" + platform::fingerprint_prefix +
                        "...): " + wanted);
        // A matching pinned key does not end the check: the store is still consulted and updated
        // below.
        if (wanted != fingerprint)
            return fail(refusal(address, fingerprint, wanted, std::string(trust_variable)) + "set " + trust_variable +
                        " to it.");
    }
    const std::string text = KX_TRY(read_store(path));
    for (const auto& line : parse_store(text)) {
        if (line.address != address) continue;
        // Only the first line for the address counts; a matching key is accepted at once.
        if (line.fingerprint == fingerprint) return {};
        return fail(refusal(address, fingerprint, line.fingerprint, path) +
                    "replace the old fingerprint on that address's line of " + path + " with it.");
    }
    KX_CHECK(append_line(path, text, address, fingerprint));
    log::info(log_target, "trusting " + std::string(address) + " with key " + fingerprint + " from now on (" + path + ")");
    return {};
}

}  // namespace kxlib
