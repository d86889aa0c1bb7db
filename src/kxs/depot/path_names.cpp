#include "kxs/depot/path_names.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kxs/store/files.h"
#include "kxs/store/name_index.h"

namespace kxs::depot {

using kxlib::Result;
namespace {

constexpr std::string_view forbidden_characters = "<>:\"|?*\\";

// Device names, also with an extension ("nul.txt"); the digits include "¹", "²" and "³".
constexpr std::string_view device_names[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM0", "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9",   "COM¹",    "COM²", "COM³", "LPT0", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8",    "LPT9", "LPT¹", "LPT²", "LPT³"};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// The device a name stands for on Windows: its part before the first dot,
// without trailing spaces.
std::optional<std::string_view> device_of(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (base.ends_with(' ')) base.remove_suffix(1);
    for (std::string_view device : device_names)
        if (equal_ascii_ignoring_case(base, device)) return device;
    return std::nullopt;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string control_character(unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof code, "U+%04X", c);
    return "a control character (" + std::string(code) + ")";
}

// Whether a depot file that counts lies at `name` itself (`itself`) or below
// it. A file counts while it is in the depot at head, not yet submitted at
// all, or opened.
Result<bool> counted_file_at(store::Tx& tx, std::string_view name, bool itself) {
    return itself ? store::counted_file_at(tx, name) : store::counted_file_below(tx, name);
}

Result<bool> counts(store::Tx& tx, std::string_view name) {
    return KX_TRY(counted_file_at(tx, name, true)) || KX_TRY(counted_file_at(tx, name, false));
}

// Why the component ending at `end` may not be added, knowing the depot.
Result<std::optional<std::string>> depot_problem(store::Tx& tx, std::string_view path, std::size_t start,
                                                 std::size_t end) {
    std::string_view name = path.substr(0, end);
    std::string_view component = path.substr(start, end - start);
    for (const std::string& other : KX_TRY(store::other_spellings(tx, name)))
        if (KX_TRY(counts(tx, other)))
            return quoted(component) + " differs only in letter case from a name already in " +
                   std::string(path.substr(0, start)) + "; on Windows the two are one name";
    bool last = end == path.size();
    if (!last && KX_TRY(counted_file_at(tx, name, true)))
        return std::string(name) + " is a file in the depot; a folder cannot take its name";
    if (last && KX_TRY(counted_file_at(tx, name, false)))
        return std::string(name) + " is a folder in the depot; a file cannot take its name";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view name) {
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        std::string held;
        if (byte < 0x20) held = control_character(byte);
        else if (forbidden_characters.find(c) != std::string_view::npos) held = quoted(std::string_view(&c, 1));
        if (!held.empty()) return quoted(name) + " holds " + held + ", which Windows does not allow in a name";
    }
    if (name.ends_with('.')) return quoted(name) + " ends in a dot, which Windows drops from a name";
    if (name.ends_with(' ')) return quoted(name) + " ends in a space, which Windows drops from a name";
    if (auto device = device_of(name)) return quoted(name) + " is the device " + std::string(*device) + " on Windows";
    return std::nullopt;
}

Result<std::optional<std::string>> NewFileNames::refusal(std::string_view path) {
    std::vector<std::string_view> folders;
    std::size_t start = 2;  // after "//"
    while (start <= path.size()) {
        std::size_t end = std::min(path.find('/', start), path.size());
        bool folder = end < path.size();
        // A folder that holds a file added in this transaction was found fine
        // then, and no other spelling of it can have come since.
        if (!folder || !taken_folders_.contains(path.substr(0, end))) {
            std::optional<std::string> why = windows_name_problem(path.substr(start, end - start));
            if (!why) why = KX_TRY(depot_problem(tx_, path, start, end));
            if (why) return std::optional<std::string>(std::string(path) + " -- " + *why + ".");
        }
        if (folder) folders.push_back(path.substr(0, end));
        start = end + 1;
    }
    for (std::string_view folder : folders) taken_folders_.emplace(folder);
    return std::optional<std::string>();
}

}  // namespace kxs::depot
