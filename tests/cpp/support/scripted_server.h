#pragma once
// A server in the test's own process: it listens on a loopback port, accepts
// one connection and runs a script on it on its own thread, recording what
// the client sent. Dropping it waits for the script to end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kxlib/file_stream.h"
#include "kxlib/network.h"
#include "kxlib/platform/net.h"
#include "kxproto/envelope.h"

namespace kxtest {

// The accepted connection as a script sees it. Each step returns whether it
// went through; what the client sent is appended to `received`.
struct ScriptedConnection {
    kxlib::Connection& conn;
    std::vector<std::string>& received;

    // One request: its JSON text is recorded.
    bool request() {
        auto got = kxproto::recv_request(conn, 1 << 20);
        if (got) received.push_back(got->json);
        return got.has_value();
    }
    // One envelope: its detail is recorded.
    bool message() {
        auto got = kxproto::recv_msg(conn);
        if (got) received.push_back(got->detail);
        return got.has_value();
    }
    bool reply(kxproto::MsgKind kind, std::string_view detail) {
        return kxproto::send_msg(conn, kind, detail).has_value();
    }
    // A file's content, zstd-compressed as a server sends contents.
    bool send_file(const std::string& path) {
        auto compressor = kxlib::FileCompressor::open(path);
        if (!compressor) {
            ADD_FAILURE() << path << ": " << compressor.error();
            return false;
        }
        return kxlib::send_file(conn, *compressor).has_value();
    }
    // Records envelopes until the client closes the connection.
    void drain() {
        while (message()) {
        }
    }
};

class ScriptedServer {
public:
    using Script = std::function<void(ScriptedConnection&)>;

    explicit ScriptedServer(Script script) {
        auto listener = kxlib::platform::Listener::loopback();
        EXPECT_TRUE(listener) << listener.error();
        if (!listener) return;
        address_ = "127.0.0.1:" + std::to_string(listener->port());
        thread_ = std::thread([this, script = std::move(script), l = std::move(*listener)]() mutable {
            auto conn = l.accept();
            ASSERT_TRUE(conn) << conn.error();
            ScriptedConnection scripted{*conn, received_};
            script(scripted);
        });
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() { wait(); }

    // What a client connects to: "127.0.0.1:PORT".
    const std::string& address() const { return address_; }

    // Waits for the script to end; then what the client sent, in order.
    const std::vector<std::string>& received() {
        wait();
        return received_;
    }

private:
    void wait() {
        if (thread_.joinable()) thread_.join();
    }

    std::string address_;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace kxtest
