// Benchmark peer for sync: prepares the whole reply stream in memory before it
// listens, so that serving is little more than one large socket write and the
// client is what gets measured.
//
//   sync_sender large WORKDIR TARGET_FILE MIB
//       one file of MIB mebibytes of text-like data
//   sync_sender small WORKDIR TARGET_DIR COUNT BYTES
//       COUNT files of BYTES bytes in folders of 1000; the same files are
//       also written under WORKDIR/src for a git reference
//
// Prints "ready SYNC_PORT RAW_PORT" once listening. SYNC_PORT speaks the sync
// exchange (any number of connections, one after another); RAW_PORT sends the
// bare zstd stream of the large file (for a socat | zstd reference). Exits when
// its standard input closes.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kxlib/base64.h"
#include "kxlib/digest.h"
#include "kxproto/envelope.h"
#include "kxlib/network.h"
#include "kxlib/platform/net.h"
#include "kxproto/sync_list.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
    std::cerr << "sync_sender: " << what << "\n";
    std::exit(1);
}

// Text-like content: words from a fixed vocabulary, compressing about 3:1.
class TextGen {
public:
    explicit TextGen(std::uint64_t seed) : state_(seed | 1) {
        for (int i = 0; i < 4096; ++i) {
            std::string w;
            int len = 2 + static_cast<int>(next() % 8);
            for (int k = 0; k < len; ++k) w.push_back(static_cast<char>('a' + next() % 26));
            words_.push_back(w);
        }
    }
    void fill(std::string& out, std::size_t size) {
        out.clear();
        int on_line = 0;
        while (out.size() < size) {
            out += words_[next() % words_.size()];
            out.push_back(++on_line % 12 == 0 ? '\n' : ' ');
        }
        out.resize(size);
    }

private:
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    std::uint64_t state_;
    std::vector<std::string> words_;
};

void put_be64(std::string& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The wire bytes of one content.
void frame(std::string& out, std::string_view data, std::uint8_t mark) {
    kxlib::ContentHasher hasher;
    hasher.update(data.data(), data.size());
    for (std::size_t at = 0; at < data.size(); at += kxlib::frame_size) {
        std::size_t n = std::min(kxlib::frame_size, data.size() - at);
        out.push_back(static_cast<char>(mark));
        out.push_back(0);
        put_be64(out, n);
        out.append(data.substr(at, n));
    }
    std::string digest = hasher.text();
    out.push_back(static_cast<char>(mark));
    out.push_back(1);
    put_be64(out, digest.size());
    out += digest;
    put_be64(out, data.size());
}

void envelope(std::string& out, const char* kind, const std::string& detail) {
    frame(out, std::string("{\"mf\":\"") + kind + "\",\"detail\":\"" + detail + "\"}", kxlib::message_mark);
}

// One file of the list, as the sender announces every file: version 1, never
// synced here, a placeholder hash.
kxproto::SyncFile listed(std::int64_t id, const std::string& arc, const std::string& cli, std::int64_t size) {
    return {.file_id = id,
            .arc_file = arc,
            .cli_file = cli,
            .version = 1,
            .local_mod_time = std::nullopt,
            .size = size,
            .hash = "hash"};
}

std::string list_text(const std::vector<kxproto::SyncFile>& files) {
    return kxlib::encode_base64(kxproto::encode_sync_files(files));
}

// Streams data through one level-1 zstd stream.
class Compressor {
public:
    Compressor() : ctx_(ZSTD_createCCtx()) { ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 1); }
    ~Compressor() { ZSTD_freeCCtx(ctx_); }
    void add(std::string& out, std::string_view in, bool last) {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        std::string buf(ZSTD_CStreamOutSize(), '\0');
        for (;;) {
            ZSTD_outBuffer output{buf.data(), buf.size(), 0};
            std::size_t left = ZSTD_compressStream2(ctx_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(left)) die(ZSTD_getErrorName(left));
            out.append(buf.data(), output.pos);
            if (last ? left == 0 : input.pos == input.size) break;
        }
    }

private:
    ZSTD_CCtx* ctx_;
};

struct Prepared {
    std::string list_reply;  // the framed "Recv" envelope with the file list
    std::string stream;      // every announcement and file content, framed
    std::string raw;         // the bare zstd stream of the large file
    std::uint64_t files = 0;
};

Prepared prepare_large(const std::string& target, std::uint64_t mib) {
    Prepared p;
    TextGen gen(42);
    Compressor zc;
    std::string chunk;
    const std::uint64_t total = mib << 20;
    for (std::uint64_t done = 0; done < total; done += 1 << 20) {
        gen.fill(chunk, 1 << 20);
        zc.add(p.raw, chunk, done + (1 << 20) >= total);
    }
    envelope(p.list_reply, "Recv",
             list_text({listed(1, "//bench/large.txt", target, static_cast<std::int64_t>(total))}));
    envelope(p.stream, "Recv", "1");
    frame(p.stream, p.raw, kxlib::file_mark);
    p.files = 1;
    return p;
}

Prepared prepare_small(const std::string& workdir, const std::string& target, std::uint64_t count,
                       std::size_t bytes) {
    Prepared p;
    TextGen gen(7);
    std::vector<kxproto::SyncFile> list;
    std::string content;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string rel = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt";
        gen.fill(content, bytes);
        fs::path source = fs::path(workdir) / "src" / rel;
        fs::create_directories(source.parent_path());
        std::ofstream(source, std::ios::binary) << content;
        std::string packed;
        Compressor().add(packed, content, true);
        list.push_back(listed(static_cast<std::int64_t>(i + 1), "//bench/" + rel, target + "/" + rel,
                              static_cast<std::int64_t>(bytes)));
        envelope(p.stream, "Recv", std::to_string(i + 1));
        frame(p.stream, packed, kxlib::file_mark);
    }
    envelope(p.list_reply, "Recv", list_text(list));
    p.files = count;
    return p;
}

void serve_sync(kxlib::platform::Listener listener, const Prepared& p) {
    for (;;) {
        auto conn = listener.accept();
        if (!conn) die(conn.error());
        if (auto request = kxlib::recv_content(*conn); !request) continue;
        if (!conn->write_all(p.list_reply.data(), p.list_reply.size())) continue;
        if (!kxproto::recv_msg(*conn)) continue;  // skip flags
        // The client reports each placed file while the contents still flow.
        auto reports_conn = conn->duplicate();
        if (!reports_conn) die(reports_conn.error());
        std::uint64_t reports = 0;
        std::thread reader([&] {
            while (kxproto::recv_msg(*reports_conn)) ++reports;
        });
        (void)conn->write_all(p.stream.data(), p.stream.size());
        reader.join();
        if (reports != p.files)
            std::cerr << "sync_sender: " << reports << " time reports for " << p.files << " files\n";
    }
}

void serve_raw(kxlib::platform::Listener listener, const Prepared& p) {
    for (;;) {
        auto conn = listener.accept();
        if (!conn) die(conn.error());
        (void)conn->write_all(p.raw.data(), p.raw.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Prepared p;
    if (args.size() == 4 && args[0] == "large") {
        p = prepare_large(args[2], std::stoull(args[3]));
    } else if (args.size() == 5 && args[0] == "small") {
        p = prepare_small(args[1], args[2], std::stoull(args[3]), std::stoull(args[4]));
    } else {
        die("usage: sync_sender large WORKDIR TARGET_FILE MIB | small WORKDIR TARGET_DIR COUNT BYTES");
    }
    auto sync_listener = kxlib::platform::Listener::loopback();
    auto raw_listener = kxlib::platform::Listener::loopback();
    if (!sync_listener || !raw_listener) die("cannot listen on loopback");
    std::cout << "ready " << sync_listener->port() << " " << raw_listener->port() << " " << p.raw.size()
              << std::endl;
    std::thread(serve_sync, std::move(*sync_listener), std::cref(p)).detach();
    std::thread(serve_raw, std::move(*raw_listener), std::cref(p)).detach();
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::_Exit(0);
}
