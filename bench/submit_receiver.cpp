// The server side of one submit, for bench/submit_bench.py: answers the
// workspace fetch, names every regular file below ROOT (sorted) as the files
// of the change, says whether it holds their contents (MODE "missing" or
// "present"), takes the uploads without storing them, and prints when each
// step arrived as one JSON line.
//
//     submit_receiver ROOT missing|present
//
// Prints "ready PORT" once it listens; serves the fetch connection, then the
// submit connection, then prints the timeline and exits.
//
//     submit_receiver --compress FILE [WORKERS]
//
// Times the upload source alone (read, BLAKE3 of the file, zstd level 1, no
// sending) and prints the seconds and the compressed size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kxclib/submit.h"
#include "kxlib/file_stream.h"
#include "kxproto/envelope.h"
#include "kxlib/mapping.h"
#include "kxlib/platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class CountingSink : public kxlib::ByteSink {
public:
    kxlib::Status write(const char*, std::size_t size) override {
        bytes += size;
        return {};
    }
    std::uint64_t bytes = 0;
};

int die(const std::string& what) {
    std::fprintf(stderr, "submit_receiver: %s\n", what.c_str());
    return 1;
}

}  // namespace

int compress_only(const std::string& path, int workers) {
    auto start = Clock::now();
    auto source = kxlib::FileCompressor::open_with_workers(path, true, workers);
    if (!source) return die(source.error());
    std::vector<char> buf(kxlib::frame_size);
    std::uint64_t packed = 0;
    for (;;) {
        auto n = source->read(buf.data(), buf.size());
        if (!n) return die(n.error());
        if (*n == 0) break;
        packed += *n;
    }
    std::printf("%.6f %llu\n", seconds(start, Clock::now()), static_cast<unsigned long long>(packed));
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--compress")
        return compress_only(argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
    if (argc != 3) return die("usage: submit_receiver ROOT missing|present | --compress FILE");
    std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    bool present = std::string(argv[2]) == "present";

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    std::vector<kxproto::IdPath> files;
    std::vector<std::string> arcs;
    for (std::size_t i = 0; i < names.size(); ++i) {
        arcs.push_back("//bench/" + names[i]);
        files.push_back({static_cast<std::int64_t>(i + 1), arcs.back()});
    }
    std::string file_list = kxlib::json::to_json(files);
    std::string present_list = kxlib::json::to_json(std::vector<bool>(files.size(), present));
    std::string final_reply = kxlib::json::to_json(kxproto::InfoHeader{1, "submit", arcs});

    auto listener = kxlib::platform::Listener::loopback();
    if (!listener) return die(listener.error());
    std::printf("ready %u\n", listener->port());
    std::fflush(stdout);

    {
        auto conn = listener->accept();
        if (!conn) return die(conn.error());
        if (!kxlib::recv_content(*conn)) return die("no workspace request");
        kxlib::WorkspaceItem ws{1, "ws", root, "//bench/-->/", "", 0, "bench", "h", 0};
        if (!kxproto::send_msg(*conn, kxproto::MsgKind::Ok, kxlib::json::to_json(ws))) return die("fetch reply");
    }

    auto conn = listener->accept();
    if (!conn) return die(conn.error());
    if (!kxlib::recv_content(*conn)) return die("no submit request");
    auto start = Clock::now();
    if (!kxproto::send_msg(*conn, kxproto::MsgKind::Recv, file_list)) return die("file list");
    if (!kxlib::recv_content(*conn)) return die("no digest list");
    auto digests = Clock::now();
    if (!kxproto::send_msg(*conn, kxproto::MsgKind::Ok, "") || !kxproto::send_msg(*conn, kxproto::MsgKind::Recv, present_list))
        return die("present list");

    double content = 0, recheck = 0;
    CountingSink sink;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!kxlib::recv_content(*conn)) return die("no announcement");
        if (present) continue;
        auto announced = Clock::now();
        if (auto got = kxlib::recv_file(*conn, sink); !got) return die("content: " + got.error());
        auto sent = Clock::now();
        auto verdict = kxlib::recv_content(*conn);
        if (!verdict || *verdict != std::string(1, '\0')) return die("bad verdict");
        auto checked = Clock::now();
        content += seconds(announced, sent);
        recheck += seconds(sent, checked);
    }
    auto end = Clock::now();
    if (!kxproto::send_msg(*conn, kxproto::MsgKind::Recv, final_reply)) return die("final reply");

    std::printf("{\"files\":%zu,\"wire_bytes\":%llu,\"hashing\":%.6f,\"upload\":%.6f,\"content\":%.6f,"
                "\"recheck\":%.6f}\n",
                files.size(), static_cast<unsigned long long>(sink.bytes), seconds(start, digests),
                seconds(digests, end), content, recheck);
    return 0;
}
