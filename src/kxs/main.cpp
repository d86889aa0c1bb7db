// kxs: the version-control server. `kxs init`, `kxs serve`, `kxs check`,
// `kxs upgrade`, `kxs backup`, `kxs fingerprint`, and the operator's
// `kxs unlock` and `kxs passwd`.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve.h"
#include "kxs/backup/backup.h"
#include "kxs/check.h"
#include "kxs/depot/depot.h"
#include "kxs/leftovers.h"
#include "kxs/operator_commands.h"
#include "kxs/password_prompt.h"
#include "kxs/request_log.h"
#include "kxs/service.h"
#include "kxs/settings.h"
#include "kxs/store/postgres_meta_store.h"
#include "kxs/store/repository.h"
#include "kxs/tls_identity.h"

namespace {

// What one subcommand's command line held: options with their values (a
// switch with ""), and the operands (the user of unlock and passwd, backup's DEST).
struct Flags {
    // Keyed by the option's name as typed, before any '='. A repeated option keeps its last value,
    // since parse_flags assigns into the map.
    std::map<std::string, std::string> values;
    // In command-line order. missing() later demands exactly one for a subcommand with an operand,
    // and none for the others.
    std::vector<std::string> operands;
    // Set by --help or -h anywhere after the subcommand. main then prints the usage and exits 0
    // before checking required options.
    bool help = false;
};

// One option of the command line: the subcommands that take it (and those
// that need it), how the usage shows it, and where its value lands in the
// Settings. An option with no setter is read by its subcommand.
struct Option {
    // Matched exactly, dashes included, against the argument or its part before '='.
    std::string_view name;
    std::string_view value;     // shown in the usage; empty for a switch
    // Space-separated names split by listed(). An empty list matches no subcommand, so an empty
    // required list means no subcommand needs the option.
    std::string_view commands;  // the subcommands that take it
    std::string_view required;  // the subcommands that need it
    // Inclusive bounds, used by settings_from only for options with a number setter.
    std::int64_t min = 0;       // a whole number's range
    std::int64_t max = 0;
    // At most one of number and text is set. With neither, settings_from skips the option and the
    // subcommand reads it from flags.values itself.
    void (*number)(kxs::Settings&, std::int64_t) = nullptr;
    bool (*text)(kxs::Settings&, const std::string&) = nullptr;  // false: the value is refused
};

// The full int64 range, for counts with no upper limit of their own.
constexpr std::int64_t any = std::numeric_limits<std::int64_t>::max();
// 2^40, the upper bound for every option given in seconds.
constexpr std::int64_t seconds = std::int64_t{1} << 40;
// 2^30, the upper bound for megabyte options. mib() shifts it left by 20, giving at most 2^50
// bytes, which fits a 64-bit size_t.
constexpr std::int64_t megabytes = std::int64_t{1} << 30;
// Used as both the commands and the required list of --root, so every subcommand takes and needs
// --root.
constexpr std::string_view every_command = "init serve check upgrade backup fingerprint unlock passwd";

std::chrono::seconds sec(std::int64_t v) { return std::chrono::seconds(v); }
// Mebibytes to bytes: 4 becomes 4 << 20 = 4194304.
std::size_t mib(std::int64_t v) { return static_cast<std::size_t>(v) << 20; }
std::size_t count(std::int64_t v) { return static_cast<std::size_t>(v); }

// A positive number of minutes, fractions allowed ("0.5" is 30 s).
std::optional<std::chrono::milliseconds> minutes(const std::string& text) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The negated comparison refuses NaN, zero, negatives and anything under 1 ms (0.00001 min is
    // 0.6 ms), and the 1e9 cap refuses infinity. Trailing text such as "5m" fails the ptr check.
    if (ec != std::errc() || ptr != text.data() + text.size() || !(v * 60'000 >= 1) || v > 1e9) return std::nullopt;
    // Truncates toward zero: 1.5 minutes is 90000 ms, and 0.00002 minutes (1.2 ms) is 1 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(v * 60'000));
}

// Every option of every subcommand, in the order the usage shows them.
const Option options[] = {
    {"--root", "DIR", every_command, every_command, 0, 0, nullptr,
     [](kxs::Settings& s, const std::string& v) { s.root = v; return true; }},
    // The metadata in a PostgreSQL database; init makes the root remember it.
    {"--db", "postgresql://...", "init serve check upgrade unlock passwd", "", 0, 0, nullptr,
     [](kxs::Settings& s, const std::string& v) { s.db = v; return true; }},
    {"--admin", "NAME", "init", "init"},
    {"--listen", "HOST:PORT", "serve", "", 0, 0, nullptr,
     [](kxs::Settings& s, const std::string& v) { s.listen = v; return true; }},
    {"--tls-listen", "HOST:PORT", "serve", ""},
    {"--tls-cert", "FILE", "init serve fingerprint", ""},
    {"--tls-key", "FILE", "init serve fingerprint", ""},
    {"--workers", "N", "serve", "", 1, 4096, [](kxs::Settings& s, std::int64_t v) { s.workers = count(v); }},
    {"--idle-timeout", "SECONDS", "serve", "", 1, seconds,
     [](kxs::Settings& s, std::int64_t v) { s.idle_timeout = sec(v); }},
    {"--request-timeout", "SECONDS", "serve", "", 1, seconds,
     [](kxs::Settings& s, std::int64_t v) { s.request_timeout = sec(v); }},
    {"--max-connections", "N", "serve", "", 1, any,
     [](kxs::Settings& s, std::int64_t v) { s.max_connections = count(v); }},
    {"--max-connections-per-address", "N", "serve", "", 1, any,
     [](kxs::Settings& s, std::int64_t v) { s.max_connections_per_address = count(v); }},
    {"--max-message-mb", "N", "serve", "", 1, megabytes,
     [](kxs::Settings& s, std::int64_t v) { s.max_message = mib(v); }},
    {"--max-pending-mb", "N", "serve", "", 1, megabytes,
     [](kxs::Settings& s, std::int64_t v) { s.max_pending = mib(v); }},
    {"--shutdown-grace", "SECONDS", "serve", "", 1, seconds,
     [](kxs::Settings& s, std::int64_t v) { s.shutdown_grace = sec(v); }},
    {"--lease-wait", "SECONDS", "serve", "", 1, seconds,
     [](kxs::Settings& s, std::int64_t v) { s.lease_wait = sec(v); }},
    {"--ticket-ttl", "SECONDS", "serve", "", 1, seconds,
     [](kxs::Settings& s, std::int64_t v) { s.ticket_ttl = sec(v); }},
    {"--failed-login-limit", "N", "serve", "", 1, any,
     [](kxs::Settings& s, std::int64_t v) { s.failed_login_limit = v; }},
    {"--password-min-length", "N", "serve passwd", "", 1, 4096,
     [](kxs::Settings& s, std::int64_t v) { s.password_min_length = v; }},
    // 0: failed logins are answered at once.
    {"--failed-login-sleep", "SECONDS", "serve", "", 0, 3600,
     [](kxs::Settings& s, std::int64_t v) { s.failed_login_sleep = v; }},
    {"--lockout-minutes", "N", "serve", "", 0, 0, nullptr,
     [](kxs::Settings& s, const std::string& v) {
         // Only a valid value replaces the default lockout. Returning false makes settings_from
         // report the value as invalid.
         auto lockout = minutes(v);
         if (lockout) s.lockout = *lockout;
         return lockout.has_value();
     }},
    {"--repair", "", "check", ""},
    {"--contents", "link|copy", "backup", ""},
};

// With "init serve", the first pass finds end 4 and compares "init". The next starts at 5, finds
// no space, so end is the size 10, and compares "serve". The <= bound lets the last word be
// reached, and an empty list compares only the empty string.
bool listed(std::string_view list, std::string_view word) {
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = std::min(list.find(' ', at), list.size());
        if (list.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

// An option that exists only for other subcommands is not found, so for this subcommand it reads
// as unknown.
const Option* find_option(std::string_view command, std::string_view name) {
    for (const Option& o : options)
        if (o.name == name && listed(o.commands, command)) return &o;
    return nullptr;
}

// Declared ahead so that the commands table can point at them.
int run_init(const Flags& flags);
int run_serve(const Flags& flags);
int run_check(const Flags& flags);
int run_upgrade(const Flags& flags);
int run_backup(const Flags& flags);
int run_fingerprint(const Flags& flags);
int run_unlock(const Flags& flags);
int run_passwd(const Flags& flags);

struct Command {
    std::string_view name;
    std::string_view operand;  // the one operand it takes, if any
    std::string_view help;
    // Receives flags already checked by missing(): required options are present and the operand
    // count matches, so run functions use values.at and operands.front without further checks.
    int (*run)(const Flags& flags);
};

// The subcommands in usage order; find_command searches the table by exact name.
const Command commands[] = {
    {"init", "",
     "creates a repository root and its first user, a super user with Admin on \"//\";\n"
     "the password comes from KXS_PASSWORD or, on a terminal, from a prompt; it also\n"
     "creates the TLS key (owner-only) and a self-signed certificate in the root,\n"
     "unless --tls-cert and --tls-key name the pair to serve TLS with",
     run_init},
    {"serve", "",
     "serves the repository until SIGINT or SIGTERM (default --listen 127.0.0.1:7000);\n"
     "--tls-listen serves TLS 1.3 (clients write ssl:HOST:PORT), beside --listen when both\n"
     "are given, alone otherwise",
     run_serve},
    {"check", "",
     "verifies the repository; exits 0 when clean, 1 with the list of problems;\n"
     "--repair first removes what interrupted work left behind and lists it",
     run_check},
    {"upgrade", "",
     "brings a root made by an older kxs to this kxs's schema, step by step; serve and\n"
     "check refuse such a root until then. Stop the root's servers first",
     run_upgrade},
    {"backup", "DEST",
     "copies the repository into DEST, also while a server runs; into an earlier backup,\n"
     "adds what is new. Contents are hard-linked where DEST shares the repository's file\n"
     "system (--contents copy: always copied)",
     run_backup},
    {"fingerprint", "", "prints the TLS key's fingerprint as clients show it, for users to pin", run_fingerprint},
    {"unlock", "USER", "clears the lock of USER's login, also while a server runs", run_unlock},
    {"passwd", "USER",
     "sets USER's password (KXS_PASSWORD or a prompt), ends USER's sessions and\n"
     "clears the lock of the login, also while a server runs",
     run_passwd},
};

// A linear search by exact name. It returns null for an unknown name, which main reports as bad
// usage.
const Command* find_command(std::string_view name) {
    for (const Command& c : commands)
        if (c.name == name) return &c;
    return nullptr;
}

// The usage line of every subcommand, wrapped, then what each does.
std::string usage_text() {
    // A usage line wraps before an option word would pass 100 columns.
    constexpr std::size_t width = 100;
    // Help text starts 8 columns in, after the command name.
    constexpr std::size_t help_indent = 8;
    std::string text;
    for (const Command& c : commands) {
        // The first usage line starts with "usage: " and later ones with seven spaces, so that
        // every "kxs" lines up.
        std::string line = std::string(text.empty() ? "usage: " : "       ") + "kxs " + std::string(c.name);
        // A wrapped line gets one space fewer than this, and add() puts a space before each word.
        // After "usage: kxs init" (15 columns), continued words therefore start at column 16,
        // under the first option.
        const std::string indent(line.size() + 1, ' ');
        auto add = [&](const std::string& word) {
            // The space before the word is counted. A word longer than the width still goes on a
            // line of its own after the indent.
            if (line.size() + 1 + word.size() > width) {
                text += line + "\n";
                line = indent.substr(1);
            }
            line += " " + word;
        };
        for (const Option& o : options) {
            if (!listed(o.commands, c.name)) continue;
            std::string word(o.name);
            if (!o.value.empty()) word += " " + std::string(o.value);
            // Options the subcommand needs are shown bare and the others in brackets, e.g.
            // "[--workers N]".
            add(listed(o.required, c.name) ? word : "[" + word + "]");
        }
        // The operand, such as DEST, comes after all options.
        if (!c.operand.empty()) add(std::string(c.operand));
        text += line + "\n";
    }
    text += "\n";
    for (const Command& c : commands) {
        std::string name(c.name);
        // Names shorter than the help column are padded with spaces up to it.
        name.resize(help_indent, ' ');
        std::string help(c.help);
        // After each newline, 8 spaces are inserted so later help lines line up under the first.
        // The search then resumes past the newline and the inserted spaces.
        for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += help_indent + 1)
            help.insert(at + 1, help_indent, ' ');
        text += name + help + "\n";
    }
    return text;
}

// Misuse prints the message and the whole usage on stderr with exit code 2, apart from failed()'s
// exit code 1.
int bad_usage(const std::string& message) {
    std::fprintf(stderr, "kxs: %s\n\n%s", message.c_str(), usage_text().c_str());
    return 2;
}

// --name value (or --name=value) pairs and switches after the subcommand, as
// the options table allows them for it; other arguments are operands.
std::optional<Flags> parse_flags(int argc, char** argv, std::string_view command, std::string& error) {
    Flags flags;
    // argv[1] is the subcommand, so options start at argv[2].
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            flags.help = true;
            continue;
        }
        // Switches are matched before the operand test and take no value. A switch of another
        // subcommand falls through and, starting with '-', ends as an unknown option or a missing
        // value.
        if (const Option* o = find_option(command, arg); o && o->value.empty()) {
            flags.values[arg] = "";
            continue;
        }
        // Any argument not beginning with '-' is an operand, wherever it stands.
        if (!arg.starts_with("-")) {
            flags.operands.push_back(arg);
            continue;
        }
        std::string value;
        // Only a "--" option can carry its value after '=': "--workers=8" splits into "--workers"
        // and "8", while "-x=1" takes the next argument as its value.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) {
            // The next argument is taken as the value whatever it looks like, so "--listen
            // --workers" sets --listen to "--workers".
            value = argv[++i];
        } else {
            error = "missing value for " + arg;
            return std::nullopt;
        }
        // The name is checked only after the value is taken, so "--bogus 5" consumes 5 and is then
        // refused. A switch given as "--repair=x" also lands here and is refused, because switches
        // take no value.
        const Option* o = find_option(command, arg);
        if (!o || o->value.empty()) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        flags.values[arg] = value;
    }
    return flags;
}

// The options a subcommand needs, then its operand.
std::optional<std::string> missing(const Command& command, const Flags& flags) {
    // Reports only the first missing required option, in table order, e.g. "init needs --admin
    // NAME". --root comes first for every subcommand.
    for (const Option& o : options)
        if (listed(o.required, command.name) && !flags.values.contains(std::string(o.name)))
            return std::string(command.name) + " needs " + std::string(o.name) + " " + std::string(o.value);
    // A subcommand without an operand refuses any. One with an operand needs exactly one, so two
    // DEST arguments are refused too.
    if (command.operand.empty()) {
        if (!flags.operands.empty()) return "unexpected argument " + flags.operands.front();
    } else if (flags.operands.size() != 1) {
        return std::string(command.name) + " needs one " + std::string(command.operand);
    }
    return std::nullopt;
}

// Accepts a whole base-10 int64 with nothing after it. from_chars refuses a leading '+' or space
// and numbers beyond the int64 range.
std::optional<std::int64_t> integer(const std::string& text) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// The Settings the command line sets, or the text refusing a value.
std::optional<kxs::Settings> settings_from(const Flags& flags, std::string& error) {
    // Starts from the Settings defaults, which only options present on the command line override.
    kxs::Settings settings;
    // Walks the table rather than the flags, so options apply in table order and those without a
    // setter are left alone.
    for (const Option& o : options) {
        auto it = flags.values.find(std::string(o.name));
        if (it == flags.values.end()) continue;
        const std::string refused = "invalid value for " + std::string(o.name) + ": " + it->second;
        if (o.number) {
            auto v = integer(it->second);
            // The inclusive range is checked before the setter runs, so no setter sees a value
            // outside it.
            if (!v || *v < o.min || *v > o.max) {
                // For example, "--workers 0" gives "invalid value for --workers: 0 (a whole number
                // from 1 to 4096)".
                error = refused + " (a whole number from " + std::to_string(o.min) + " to " + std::to_string(o.max) + ")";
                return std::nullopt;
            }
            o.number(settings, *v);
        } else if (o.text && !o.text(settings, it->second)) {
            error = refused;
            return std::nullopt;
        }
    }
    return settings;
}

// Reports a command that ran and failed: the message goes to stderr with exit code 1.
int failed(const std::string& text) {
    std::fprintf(stderr, "kxs: %s\n", text.c_str());
    return 1;
}

// Returns a copy of the option's value, or nullopt when the option was not given; a switch yields
// "".
std::optional<std::string> flag_value(const Flags& flags, const char* name) {
    auto it = flags.values.find(name);
    if (it == flags.values.end()) return std::nullopt;
    return it->second;
}

// --tls-cert and --tls-key come together or not at all.
std::optional<std::string> tls_flags_error(const Flags& flags) {
    // Compares presence only: both or neither pass.
    if (flags.values.contains("--tls-cert") != flags.values.contains("--tls-key"))
        return "--tls-cert and --tls-key go together";
    return std::nullopt;
}

kxs::TlsFiles tls_files_of(const Flags& flags) {
    // Reading --root with at() is fine here because missing() requires it for every subcommand.
    return kxs::tls_files(flags.values.at("--root"), flag_value(flags, "--tls-cert"), flag_value(flags, "--tls-key"));
}

int run_init(const Flags& flags) {
    if (auto error = tls_flags_error(flags)) return bad_usage(*error);
    // Without a named pair, the root gets its own key and certificate.
    const bool own_identity = !flags.values.contains("--tls-cert");
    // The named pair must serve before a root is made for it.
    if (!own_identity)
        if (auto fp = kxs::identity_fingerprint(tls_files_of(flags)); !fp) return failed(fp.error());
    // The password is asked for only after the usage and TLS checks, so those fail before any
    // prompt.
    auto password = kxs::read_password("password for the admin user: ");
    if (!password) return bad_usage("no password: set KXS_PASSWORD or run on a terminal");
    // An empty password, whether from KXS_PASSWORD or an empty line at the prompt, is refused
    // before anything is created.
    if (password->empty()) return bad_usage("the admin password is empty");
    const std::string& root = flags.values.at("--root");
    kxs::store::InitOptions init;
    // An absent --db leaves init.db empty, and the database messages below are printed only when
    // it is not.
    init.db = flag_value(flags, "--db").value_or("");
    // The key and certificate are made through init_repository's prepare hook, which is given a
    // path, rather than here.
    if (own_identity) init.prepare = [](const std::string& at) { return kxs::create_root_identity(at); };
    if (auto done = kxs::store::init_repository(root, flags.values.at("--admin"), *password, init); !done)
        return failed(done.error());
    std::fprintf(stderr, "kxs: repository created at %s\n", root.c_str());
    if (!init.db.empty()) {
        // When the URL held a password, the stripped form differs from what was given, which
        // brings the note that the password was not stored.
        const std::string kept = kxs::store::url_without_password(init.db);
        std::fprintf(stderr, "kxs: its metadata is in the database %s\n", kept.c_str());
        if (kept != init.db)
            std::fprintf(stderr, "kxs: the password in --db is not stored: later commands take it from --db, "
                                 "PGPASSWORD or the PGPASSFILE\n");
    }
    // The fingerprint is printed only if it can be read. A failure here is not reported, and init
    // still exits 0.
    if (auto fp = kxs::identity_fingerprint(tls_files_of(flags)))
        std::fprintf(stderr, "kxs: TLS key fingerprint %s\n", fp->c_str());
    return 0;
}

// The fingerprint goes to stdout, unlike the other messages, so it can be captured on its own.
int run_fingerprint(const Flags& flags) {
    if (auto error = tls_flags_error(flags)) return bad_usage(*error);
    auto fp = kxs::identity_fingerprint(tls_files_of(flags));
    if (!fp) return failed(fp.error());
    std::printf("%s\n", fp->c_str());
    return 0;
}

// The TLS listener --tls-listen asks for, with the key it serves; a root made
// before TLS, or one whose pair was moved away to rotate it, gets a new pair
// of its own.
struct TlsServing {
    // Left empty when --tls-listen is not given; the Service then receives a null TLS socket.
    std::optional<kxlib::platform::ServerSocket> socket;
    std::shared_ptr<kxlib::platform::TlsServerContext> context;
    // Only logged at startup, so users can compare it with what their clients show.
    std::string fingerprint;
};

kxlib::Result<TlsServing> listen_tls(const Flags& flags, const kxs::Settings& settings,
                                     const kxlib::platform::SocketAddress& address, const std::string& text) {
    const kxs::TlsFiles files = tls_files_of(flags);
    // A pair is made only when none is named and neither the certificate nor the key exists. With
    // just one of the two present, none is made.
    if (!flags.values.contains("--tls-cert") && !kxlib::platform::exists(files.cert) &&
        !kxlib::platform::exists(files.key)) {
        if (auto made = kxs::create_root_identity(settings.root); !made)
            return kxlib::fail("cannot create the TLS key: " + made.error());
        kxs::log_line("created a TLS key and a self-signed certificate in " + settings.root);
    }
    // The pair is loaded and fingerprinted before the port is bound, so a bad pair fails before
    // any socket exists.
    auto loaded = kxlib::platform::TlsServerContext::load(files.cert, files.key);
    if (!loaded) return kxlib::fail("cannot serve TLS: " + loaded.error());
    auto fp = kxlib::platform::certificate_fingerprint(files.cert);
    if (!fp) return kxlib::fail("cannot serve TLS: " + fp.error());
    auto listening = kxlib::platform::ServerSocket::listen(address);
    if (!listening) return kxlib::fail("cannot listen on " + text + ": " + listening.error());
    TlsServing serving;
    serving.socket = std::move(*listening);
    serving.context = *loaded;
    serving.fingerprint = *fp;
    return serving;
}

int run_serve(const Flags& flags) {
    std::string error;
    // Option values are checked before any file or socket is touched.
    auto settings = settings_from(flags, error);
    if (!settings) return bad_usage(error);
    // Compared in bytes after mib(): --max-message-mb 64 with --max-pending-mb 32 is refused.
    if (settings->max_pending < settings->max_message)
        return bad_usage("--max-pending-mb must be at least --max-message-mb, so that the largest request can arrive");
    const std::optional<std::string> tls_listen = flag_value(flags, "--tls-listen");
    // With only --tls-listen, nothing is served in the clear.
    const bool plain = !tls_listen || flags.values.contains("--listen");
    if (auto error = tls_flags_error(flags)) return bad_usage(*error);
    // A named pair is only used by the TLS listener, so it needs --tls-listen.
    if (!tls_listen && flags.values.contains("--tls-cert")) return bad_usage("--tls-cert needs --tls-listen");
    // Parsed whether or not plain is served, but only a plain listener needs a valid address.
    auto address = kxlib::platform::parse_socket_address(settings->listen);
    if (plain && !address) return bad_usage("invalid --listen address " + settings->listen + " (want IP:PORT)");
    std::optional<kxlib::platform::SocketAddress> tls_address;
    if (tls_listen) {
        tls_address = kxlib::platform::parse_socket_address(*tls_listen);
        if (!tls_address) return bad_usage("invalid --tls-listen address " + *tls_listen + " (want IP:PORT)");
    }

    // The store opens a root it may not write to read-only and fails later with a vaguer text.
    if (const std::string meta = kxlib::platform::join(settings->root, "meta.db"); kxlib::platform::exists(meta)) {
        // Runs only when meta.db exists in the root; other roots go straight to open_repository.
        if (auto writable = kxlib::platform::check_writable(settings->root, meta); !writable)
            return failed("cannot serve " + settings->root + ": " + writable.error());
    }
    // SchemaCheck::Current refuses a root that needs `kxs upgrade` first.
    auto repo = kxs::store::open_repository(settings->root, kxs::store::SchemaCheck::Current, settings->db);
    if (!repo) return failed(repo.error());
    // Held until the process ends; removes what a crash left before serving.
    auto root_lock = kxs::join_serving_root(*repo);
    if (!root_lock) return failed(root_lock.error());
    // Before any thread starts: every thread inherits the blocked stop signals.
    if (auto blocked = kxlib::platform::block_stop_signals(); !blocked) return failed(blocked.error());
    // Runs after block_stop_signals, so any thread it starts inherits the blocked signals.
    root_lock->keep_serving();
    // Built on the repository's metadata store, with --lease-wait passed as its wait.
    auto depot = kxs::depot::Depot::open(*repo->meta, {.wait = settings->lease_wait});
    if (!depot) return failed(depot.error());
    TlsServing tls;
    if (tls_listen) {
        // A failure here ends serve with exit code 1 before anything is served.
        auto serving = listen_tls(flags, *settings, *tls_address, *tls_listen);
        if (!serving) return failed(serving.error());
        tls = std::move(*serving);
    }
    std::optional<kxlib::platform::ServerSocket> socket;
    if (plain) {
        // A deep queue of connections not yet accepted, for bursts of clients connecting at once.
        auto listening = kxlib::platform::ServerSocket::listen(*address, 1024);
        if (!listening) return failed("cannot listen on " + settings->listen + ": " + listening.error());
        socket = std::move(*listening);
    }
    // A listener not asked for goes in as a null pointer. At least one of the two is set, since
    // plain is true whenever --tls-listen is absent.
    kxs::Service service(*settings, *repo, **depot, socket ? &*socket : nullptr,
                         {tls.socket ? &*tls.socket : nullptr, tls.context});
    if (socket) kxs::log_line("kxs serving " + settings->root + " on " + socket->address());
    if (tls.socket)
        kxs::log_line("kxs serving " + settings->root + " over TLS at ssl:" + tls.socket->address() + " with key " +
                      tls.fingerprint);
    // Blocks until SIGINT or SIGTERM. An error result means serving failed, and false means the
    // grace ended with requests still running.
    auto finished = service.run_until_stop_signal();
    if (!finished) kxs::log_line("kxs: " + finished.error());
    else if (!*finished) kxs::log_line("stopped with requests cut short at the end of the grace");
    depot->reset();  // ends this process's leases
    kxs::log_line("kxs stopped");
    std::fflush(stderr);
    // Exits 1 only on an error result; a stop that cut requests short still exits 0.
    return finished ? 0 : 1;
}

int run_check(const Flags& flags) {
    auto repo = kxs::store::open_repository(flags.values.at("--root"), kxs::store::SchemaCheck::Current,
                                            flag_value(flags, "--db").value_or(""));
    if (!repo) return failed(repo.error());
    // With --repair, what is removed is printed before the problems.
    auto report = kxs::check_repository(*repo, flags.values.contains("--repair"));
    if (!report) return failed(report.error());
    for (const std::string& r : report->removed) std::printf("%s\n", r.c_str());
    for (const std::string& p : report->problems) std::printf("%s\n", p.c_str());
    // Remaining problems make the exit code 1, and removed leftovers alone do not.
    if (!report->problems.empty()) return 1;
    std::printf("repository is clean\n");
    return 0;
}

int run_upgrade(const Flags& flags) {
    const std::string& root = flags.values.at("--root");
    // The callback prints each schema step as it is applied.
    auto upgrade = kxs::store::upgrade_repository(
        root,
        [](std::int64_t version, std::string_view summary) {
            std::fprintf(stderr, "kxs: schema version %lld: %.*s\n", static_cast<long long>(version),
                         static_cast<int>(summary.size()), summary.data());
        },
        flag_value(flags, "--db").value_or(""));
    if (!upgrade) return failed(upgrade.error());
    // Equal versions mean no step was applied.
    if (upgrade->from == upgrade->to)
        std::fprintf(stderr, "kxs: %s is up to date (schema version %lld)\n", root.c_str(),
                     static_cast<long long>(upgrade->to));
    else
        std::fprintf(stderr, "kxs: %s upgraded from schema version %lld to %lld\n", root.c_str(),
                     static_cast<long long>(upgrade->from), static_cast<long long>(upgrade->to));
    return 0;
}

int run_backup(const Flags& flags) {
    // A database's copy is the database's own tool's to make.
    auto db = kxs::store::remembered_db(flags.values.at("--root"));
    if (!db) return failed(db.error());
    if (*db)
        return failed("the metadata of " + flags.values.at("--root") + " is in the database " + **db +
                      ": back it up with pg_dump, and copy the root folder (its contents in objects/) after it");
    // operands.front() is DEST, of which missing() has made sure there is exactly one.
    kxs::backup::BackupOptions options{flags.values.at("--root"), flags.operands.front()};
    if (auto it = flags.values.find("--contents"); it != flags.values.end()) {
        // Any other value is bad usage with exit code 2. Without --contents, options.link keeps
        // the BackupOptions default.
        if (it->second != "link" && it->second != "copy")
            return bad_usage("invalid value for --contents: " + it->second + " (want link or copy)");
        options.link = it->second == "link";
    }
    return kxs::backup::run_backup(options);
}

// Goes through settings_from so that --root and --db reach the operator command, and bad values
// are refused as bad usage.
int run_unlock(const Flags& flags) {
    std::string error;
    auto settings = settings_from(flags, error);
    if (!settings) return bad_usage(error);
    return kxs::run_unlock(*settings, flags.operands.front());
}

// --password-min-length reaches the password rules through these Settings.
int run_passwd(const Flags& flags) {
    std::string error;
    auto settings = settings_from(flags, error);
    if (!settings) return bad_usage(error);
    return kxs::run_passwd(*settings, flags.operands.front());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return bad_usage("missing command");
    std::string name = argv[1];
    // Top-level help prints the usage on stdout and exits 0, unlike bad_usage's stderr and exit
    // code 2.
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    const Command* command = find_command(name);
    if (!command) return bad_usage("unknown command " + name);
    std::string error;
    // Options are parsed for this subcommand only, so one that belongs to another subcommand is
    // refused here.
    auto flags = parse_flags(argc, argv, command->name, error);
    if (!flags) return bad_usage(error);
    // --help wins over missing options, but not over an option that failed to parse.
    if (flags->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    // Required options and the operand count are checked before the subcommand runs.
    if (auto lacking = missing(*command, *flags)) return bad_usage(*lacking);
    return command->run(*flags);
}
