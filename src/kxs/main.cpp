// kxs: the version-control server. `kxs init`, `kxs serve`, `kxs check`,
// `kxs backup`, and the operator's `kxs unlock` and `kxs passwd`.
#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kxlib/log.h"
#include "kxlib/platform/platform.h"
#include "kxlib/platform/serve.h"
#include "kxs/backup/backup.h"
#include "kxs/check.h"
#include "kxs/operator_commands.h"
#include "kxs/password_prompt.h"
#include "kxs/leftovers.h"
#include "kxs/request_log.h"
#include "kxs/service.h"
#include "kxs/settings.h"
#include "kxs/store/open_meta_store.h"
#include "kxs/store/repository.h"

namespace {

constexpr const char* usage =
    "usage: kxs init --root DIR --admin NAME [--db postgresql://...]\n"
    "       kxs serve --root DIR [--listen HOST:PORT] [--workers N] [--idle-timeout SECONDS]\n"
    "                 [--request-timeout SECONDS] [--max-connections N] [--max-connections-per-address N]\n"
    "                 [--max-message-mb N] [--max-pending-mb N] [--shutdown-grace SECONDS]\n"
    "                 [--ticket-ttl SECONDS] [--failed-login-limit N] [--password-min-length N]\n"
    "                 [--failed-login-sleep SECONDS] [--lockout-minutes N] [--db postgresql://...]\n"
    "       kxs check --root DIR [--repair] [--db postgresql://...]\n"
    "       kxs backup --root DIR [--contents link|copy] DEST\n"
    "       kxs unlock --root DIR USER\n"
    "       kxs passwd --root DIR [--password-min-length N] USER\n"
    "\n"
    "init   creates a repository root and its first user, a super user with Admin on \"//\";\n"
    "       the password comes from KXS_PASSWORD or, on a terminal, from a prompt;\n"
    "       --db keeps the metadata in that PostgreSQL database, the root holds the contents\n"
    "serve  serves the repository until SIGINT or SIGTERM (default --listen 127.0.0.1:7000)\n"
    "check  verifies the repository; exits 0 when clean, 1 with the list of problems;\n"
    "       --repair first removes what interrupted work left behind and lists it\n"
    "backup copies the repository into DEST, also while a server runs; into an earlier backup,\n"
    "       adds what is new. Contents are hard-linked where DEST shares the repository's file\n"
    "       system (--contents copy: always copied)\n"
    "unlock clears the lock of USER's login, also while a server runs\n"
    "passwd sets USER's password (KXS_PASSWORD or a prompt), ends USER's sessions and\n"
    "       clears the lock of the login, also while a server runs\n";

int bad_usage(const std::string& message) {
    std::fprintf(stderr, "kxs: %s\n\n%s", message.c_str(), usage);
    return 2;
}

// --name value pairs, and switches without a value, after the subcommand; the
// subcommand decides which are allowed. Other arguments are operands (the user
// of unlock and passwd).
struct Flags {
    std::map<std::string, std::string> values;
    std::vector<std::string> operands;
    bool help = false;
};

const std::vector<std::string> switches = {"--repair"};

std::optional<Flags> parse_flags(int argc, char** argv, const std::vector<std::string>& allowed, std::string& error) {
    Flags flags;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            flags.help = true;
            continue;
        }
        if (std::find(switches.begin(), switches.end(), arg) != switches.end() &&
            std::find(allowed.begin(), allowed.end(), arg) != allowed.end()) {
            flags.values[arg] = "";
            continue;
        }
        if (!arg.starts_with("-")) {
            flags.operands.push_back(arg);
            continue;
        }
        std::string value;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            error = "missing value for " + arg;
            return std::nullopt;
        }
        if (std::find(allowed.begin(), allowed.end(), arg) == allowed.end()) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        flags.values[arg] = value;
    }
    return flags;
}

std::optional<std::int64_t> integer(const std::string& text) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// A positive number of minutes, fractions allowed ("0.5" is 30 s).
std::optional<std::chrono::milliseconds> minutes(const std::string& text) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || !(v * 60'000 >= 1) || v > 1e9) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(v * 60'000));
}

// The PostgreSQL database of the metadata, or empty for the root's own meta.db.
std::string db_flag(const Flags& flags) {
    auto it = flags.values.find("--db");
    return it == flags.values.end() ? std::string() : it->second;
}

int run_init(const Flags& flags) {
    if (!flags.values.contains("--root")) return bad_usage("init needs --root DIR");
    if (!flags.values.contains("--admin")) return bad_usage("init needs --admin NAME");
    auto password = kxs::read_password("password for the admin user: ");
    if (!password) return bad_usage("no password: set KXS_PASSWORD or run on a terminal");
    if (password->empty()) return bad_usage("the admin password is empty");
    const std::string& root = flags.values.at("--root");
    if (auto done = kxs::init_repository(root, flags.values.at("--admin"), *password, db_flag(flags)); !done) {
        std::fprintf(stderr, "kxs: %s\n", done.error().c_str());
        return 1;
    }
    std::fprintf(stderr, "kxs: repository created at %s\n", root.c_str());
    return 0;
}

int run_serve(const Flags& flags) {
    if (!flags.values.contains("--root")) return bad_usage("serve needs --root DIR");
    kxs::Settings settings;
    settings.root = flags.values.at("--root");
    if (auto it = flags.values.find("--listen"); it != flags.values.end()) settings.listen = it->second;
    // Each numeric setting with the values it accepts.
    struct Number {
        const char* flag;
        std::int64_t min;
        std::int64_t max;
        std::function<void(std::int64_t)> set;
    };
    constexpr std::int64_t any = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t seconds = std::int64_t{1} << 40;
    constexpr std::int64_t megabytes = std::int64_t{1} << 30;
    auto sec = [](std::int64_t v) { return std::chrono::seconds(v); };
    auto mib = [](std::int64_t v) { return static_cast<std::size_t>(v) << 20; };
    auto count = [](std::int64_t v) { return static_cast<std::size_t>(v); };
    const Number numbers[] = {
        {"--workers", 1, 4096, [&](std::int64_t v) { settings.workers = count(v); }},
        {"--idle-timeout", 1, seconds, [&](std::int64_t v) { settings.idle_timeout = sec(v); }},
        {"--request-timeout", 1, seconds, [&](std::int64_t v) { settings.request_timeout = sec(v); }},
        {"--max-connections", 1, any, [&](std::int64_t v) { settings.max_connections = count(v); }},
        {"--max-connections-per-address", 1, any, [&](std::int64_t v) { settings.max_connections_per_address = count(v); }},
        {"--max-message-mb", 1, megabytes, [&](std::int64_t v) { settings.max_message = mib(v); }},
        {"--max-pending-mb", 1, megabytes, [&](std::int64_t v) { settings.max_pending = mib(v); }},
        {"--shutdown-grace", 1, seconds, [&](std::int64_t v) { settings.shutdown_grace = sec(v); }},
        {"--ticket-ttl", 1, seconds, [&](std::int64_t v) { settings.ticket_ttl = sec(v); }},
        {"--failed-login-limit", 1, any, [&](std::int64_t v) { settings.failed_login_limit = v; }},
        {"--password-min-length", 1, 4096, [&](std::int64_t v) { settings.password_min_length = v; }},
        // 0: failed logins are answered at once.
        {"--failed-login-sleep", 0, 3600, [&](std::int64_t v) { settings.failed_login_sleep = v; }},
    };
    for (const Number& n : numbers) {
        auto it = flags.values.find(n.flag);
        if (it == flags.values.end()) continue;
        auto v = integer(it->second);
        if (!v || *v < n.min || *v > n.max)
            return bad_usage(std::string("invalid value for ") + n.flag + ": " + it->second + " (a whole number from " +
                             std::to_string(n.min) + " to " + std::to_string(n.max) + ")");
        n.set(*v);
    }
    if (auto it = flags.values.find("--lockout-minutes"); it != flags.values.end()) {
        auto lockout = minutes(it->second);
        if (!lockout) return bad_usage("invalid value for --lockout-minutes: " + it->second);
        settings.lockout = *lockout;
    }
    if (settings.max_pending < settings.max_message)
        return bad_usage("--max-pending-mb must be at least --max-message-mb, so that the largest request can arrive");
    auto address = kxlib::platform::parse_socket_address(settings.listen);
    if (!address) return bad_usage("invalid --listen address " + settings.listen + " (want IP:PORT)");

    // The store opens a root it may not write to read-only and fails later with a vaguer text.
    if (const std::string meta = kxlib::platform::join(settings.root, "meta.db"); kxlib::platform::exists(meta)) {
        if (auto writable = kxlib::platform::check_writable(settings.root, meta); !writable) {
            std::fprintf(stderr, "kxs: cannot serve %s: %s\n", settings.root.c_str(), writable.error().c_str());
            return 1;
        }
    }
    auto repo = kxs::open_repository(settings.root, db_flag(flags));
    if (!repo) {
        std::fprintf(stderr, "kxs: %s\n", repo.error().c_str());
        return 1;
    }
    // Held until the process ends; removes what a crash left before serving.
    auto root_lock = kxs::join_serving_root(*repo);
    if (!root_lock) {
        std::fprintf(stderr, "kxs: %s\n", root_lock.error().c_str());
        return 1;
    }
    if (auto blocked = kxlib::platform::block_stop_signals(); !blocked) {
        std::fprintf(stderr, "kxs: %s\n", blocked.error().c_str());
        return 1;
    }
    // A deep queue of connections not yet accepted, for bursts of clients connecting at once.
    auto socket = kxlib::platform::ServerSocket::listen(*address, 1024);
    if (!socket) {
        std::fprintf(stderr, "kxs: cannot listen on %s: %s\n", settings.listen.c_str(), socket.error().c_str());
        return 1;
    }
    kxs::Service service(settings, *repo, *socket);
    std::thread stopper([&] {
        std::string signal = kxlib::platform::wait_for_stop_signal();
        kxs::log_line("received " + signal + ", stopping");
        service.stop();
    });
    kxs::log_line("kxs serving " + settings.root + " on " + socket->address());
    auto finished = service.run();
    if (!finished) {
        kxs::log_line("kxs: " + finished.error());
        kxlib::platform::raise_stop_signal();  // ends the waiting stopper
    } else if (!*finished) {
        kxs::log_line("stopped with requests cut short at the end of the grace");
    }
    // A log archive still being written gets the same grace as a request.
    (void)kxlib::log::wait_for_archive(settings.shutdown_grace);
    stopper.join();
    kxs::log_line("kxs stopped");
    std::fflush(stderr);
    return finished ? 0 : 1;
}

int run_check(const Flags& flags) {
    if (!flags.values.contains("--root")) return bad_usage("check needs --root DIR");
    auto repo = kxs::open_repository(flags.values.at("--root"), db_flag(flags));
    if (!repo) {
        std::fprintf(stderr, "kxs: %s\n", repo.error().c_str());
        return 1;
    }
    auto report = kxs::check_repository(*repo, flags.values.contains("--repair"));
    if (!report) {
        std::fprintf(stderr, "kxs: %s\n", report.error().c_str());
        return 1;
    }
    for (const std::string& r : report->removed) std::printf("%s\n", r.c_str());
    for (const std::string& p : report->problems) std::printf("%s\n", p.c_str());
    if (!report->problems.empty()) return 1;
    std::printf("repository is clean\n");
    return 0;
}

int run_backup(const Flags& flags) {
    if (!flags.values.contains("--root")) return bad_usage("backup needs --root DIR");
    if (flags.operands.size() != 1) return bad_usage("backup needs one DEST");
    kxs::backup::BackupOptions options{flags.values.at("--root"), flags.operands.front()};
    if (auto it = flags.values.find("--contents"); it != flags.values.end()) {
        if (it->second != "link" && it->second != "copy")
            return bad_usage("invalid value for --contents: " + it->second + " (want link or copy)");
        options.link = it->second == "link";
    }
    return kxs::backup::run_backup(options);
}

int run_operator_command(const std::string& command, const Flags& flags) {
    if (!flags.values.contains("--root")) return bad_usage(command + " needs --root DIR");
    if (flags.operands.size() != 1) return bad_usage(command + " needs one USER");
    kxs::Settings settings;
    settings.root = flags.values.at("--root");
    if (auto it = flags.values.find("--password-min-length"); it != flags.values.end()) {
        auto v = integer(it->second);
        if (!v || *v < 1 || *v > 4096) return bad_usage("invalid value for --password-min-length: " + it->second);
        settings.password_min_length = *v;
    }
    const std::string& user = flags.operands.front();
    return command == "unlock" ? kxs::run_unlock(settings, user) : kxs::run_passwd(settings, user);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return bad_usage("missing command");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(usage, stdout);
        return 0;
    }
    std::string error;
    std::vector<std::string> allowed;
    if (command == "init") allowed = {"--root", "--admin", "--db"};
    else if (command == "serve")
        allowed = {"--root", "--db", "--listen", "--workers", "--idle-timeout", "--request-timeout", "--max-connections",
                   "--max-connections-per-address", "--max-message-mb", "--max-pending-mb", "--shutdown-grace",
                   "--ticket-ttl", "--failed-login-limit", "--password-min-length", "--failed-login-sleep",
                   "--lockout-minutes"};
    else if (command == "check") allowed = {"--root", "--db", "--repair"};
    else if (command == "backup") allowed = {"--root", "--contents"};
    else if (command == "unlock") allowed = {"--root"};
    else if (command == "passwd") allowed = {"--root", "--password-min-length"};
    else return bad_usage("unknown command " + command);
    auto flags = parse_flags(argc, argv, allowed, error);
    if (!flags) return bad_usage(error);
    if (flags->values.contains("--db") && !kxs::is_postgres_url(flags->values.at("--db")))
        return bad_usage("--db takes a postgresql:// URL");
    if (flags->help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (command == "unlock" || command == "passwd") return run_operator_command(command, *flags);
    if (command == "backup") return run_backup(*flags);
    if (!flags->operands.empty()) return bad_usage("unexpected argument " + flags->operands.front());
    if (command == "init") return run_init(*flags);
    if (command == "serve") return run_serve(*flags);
    return run_check(*flags);
}
