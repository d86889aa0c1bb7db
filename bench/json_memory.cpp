// Peak memory of decoding one reply, as a multiple of the reply's text.
//   json_memory SHAPE COUNT
// SHAPE: nulls (a shelve_get list of nulls), paths (a shelve_get list of
// archive paths), status (a status reply of COUNT items), ints (one record
// member holding COUNT one-digit integers), envelope (a "Recv" envelope whose
// detail is a list of COUNT paths). Prints: text bytes, peak RSS growth over
// the text while decoding, and their ratio. With --print, writes the text
// to standard output instead (the reference decodes the same bytes).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kxclib/status.h"
#include "kxproto/envelope.h"

namespace {

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string path(std::size_t i) { return "//proj/src/module" + std::to_string(i % 1000) + "/file" + std::to_string(i) + ".c"; }

struct Ints {
    std::vector<std::int64_t> list;
};
KX_RECORD(Ints, list)

std::string build(const std::string& shape, std::size_t count) {
    std::string text = "[";
    if (shape == "nulls") {
        for (std::size_t i = 0; i < count; ++i) text += i ? ",null" : "null";
    } else if (shape == "paths" || shape == "envelope") {
        for (std::size_t i = 0; i < count; ++i) (text += i ? ",\"" : "\"") += path(i) + "\"";
    } else if (shape == "status") {
        for (std::size_t i = 0; i < count; ++i) {
            std::string arc = path(i);
            text += i ? "," : "";
            text += "{\"arc_file\":\"" + arc + "\",\"client_file\":\"/home/alice/ws" + arc.substr(6) +
                    "\",\"self_edit_pending\":null,\"self_edit_op\":null,\"other_edit_pending_list\":[],"
                    "\"other_edit_op_list\":[],\"other_edit_host_item_list\":[],\"self_lock_pending\":null,"
                    "\"other_lock_pending\":null,\"other_lock_host_item\":null,\"version_count\":3,"
                    "\"mod_time\":1700000000123,\"version\":3,\"hash\":\"" + std::string(136, 'a') +
                    "\",\"size\":12345,\"change\":77,\"submit_time\":1700000000000,\"last_is_deleted\":false}";
        }
    } else if (shape == "ints") {
        text = "{\"list\":[";
        for (std::size_t i = 0; i < count; ++i) text += i ? ",7" : "7";
        text += "]}";
        return text;
    } else {
        std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
        std::exit(2);
    }
    text += "]";
    if (shape == "envelope") text = kxlib::json::to_json(kxproto::KxMsg{kxproto::MsgKind::Recv, text});
    return text;
}

template <class T> std::size_t decode(const std::string& text) {
    auto out = kxproto::decode_json<T>(text);
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().c_str());
        std::exit(1);
    }
    if constexpr (requires { out->size(); }) return out->size();
    else return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--print") == 0) {
        std::string text = build(argv[2], std::strtoull(argv[3], nullptr, 10));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: json_memory SHAPE COUNT | json_memory --print SHAPE COUNT\n");
        return 2;
    }
    std::string shape = argv[1];
    std::string text = build(shape, std::strtoull(argv[2], nullptr, 10));
    text.shrink_to_fit();
    const long before = peak_kib();
    std::size_t n = 0;
    if (shape == "nulls" || shape == "paths") n = decode<std::vector<std::optional<std::string>>>(text);
    else if (shape == "status") n = decode<std::vector<kxproto::StatusItem>>(text);
    else if (shape == "ints") n = decode<Ints>(text);
    else {
        auto msg = kxproto::decode_json<kxproto::KxMsg>(text);
        n = decode<std::vector<std::optional<std::string>>>(msg->detail);
    }
    const double growth = (peak_kib() - before) * 1024.0;
    std::printf("%s items=%zu text=%zu growth=%.0f ratio=%.1f\n", shape.c_str(), n, text.size(), growth,
                growth / static_cast<double>(text.size()));
    return 0;
}
