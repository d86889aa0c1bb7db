// Moves one file content through the framing, for bench/transfer:
//   transfer_file send FILE ADDRESS  connects and sends FILE compressed (file mark)
//   transfer_file recv OUT           receives one file content from the connected
//                                    socket on standard input into OUT (which
//                                    must not exist)
#include <cstdio>
#include <string>

#include "kxlib/file_stream.h"
#include "kxlib/network.h"

namespace {

int failed(const std::string& what, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), error.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 4) {
        auto conn = kxlib::connect_server(argv[3]);
        if (!conn) return failed("connect", conn.error());
        auto source = kxlib::FileCompressor::open_for_upload(argv[2]);
        if (!source) return failed("open", source.error());
        if (auto sent = kxlib::send_file(*conn, *source); !sent) return failed("send", sent.error());
        return 0;
    }
    if (mode == "recv" && argc == 3) {
        kxlib::Connection conn(0);
        auto sink = kxlib::FileDecompressor::create(argv[2]);
        if (!sink) return failed("create", sink.error());
        if (auto got = kxlib::recv_file(conn, *sink); !got) return failed("receive", got.error());
        if (auto done = sink->finish(); !done) return failed("finish", done.error());
        return 0;
    }
    std::fprintf(stderr, "usage: transfer_file send FILE ADDRESS | transfer_file recv OUT\n");
    return 2;
}
