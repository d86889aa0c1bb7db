/*
 * Tests the connection timeouts. parse_timeout and seconds_text run on tables of texts, and
 * connection_limits_from_environment runs with its two variables set, empty, invalid and unset.
 * The stall and connect limits are then tried on real loopback connections whose server never
 * answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kxlib/connection_limits.h"
#include "kxlib/network.h"
#include "kxlib/platform/net.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ConnectionLimits, PositiveSecondsToTheMillisecond) {
    struct Case {
        const char* text;
        milliseconds expected;
    };
    // Fractions round up to whole milliseconds: 0.0001 s gives 1 ms and 0.0011 s gives 2 ms.
    // Surrounding whitespace and leading zeros are accepted. 2147483 s and anything larger, even a
    // 21-digit value, give max_timeout.
    for (const Case& c : {Case{"30", 30s}, Case{"2.5", 2500ms}, Case{".25", 250ms}, Case{"1.", 1s},
                          Case{" 7\t", 7s}, Case{"007", 7s}, Case{"0.0001", 1ms}, Case{"0.0011", 2ms},
                          Case{"1.0010", 1001ms}, Case{"2147483", kxlib::max_timeout},
                          Case{"2147484", kxlib::max_timeout}, Case{"123456789012345678901", kxlib::max_timeout}}) {
        auto got = kxlib::parse_timeout("KX_STALL_TIMEOUT", c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(ConnectionLimits, AnythingElseIsRefusedWithTheVariableNamed) {
    // Zero, signs, exponents, special values, hex, a comma, a lone point or blank, two points and
    // a unit all fail with the same message naming the variable.
    for (std::string text : {"0", "0.000", "-1", "+5", "abc", "1e3", "inf", "nan", "0x10", "1,5", ".", " ", "1.2.3",
                             "5 s"}) {
        auto got = kxlib::parse_timeout("KX_CONNECT_TIMEOUT", text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error(), "KX_CONNECT_TIMEOUT must be a positive number of seconds, not \"" + text + "\"");
    }
}

TEST(ConnectionLimits, SecondsAsErrorTextsShowThem) {
    EXPECT_EQ(kxlib::seconds_text(30s), "30");
    EXPECT_EQ(kxlib::seconds_text(2500ms), "2.5");
    EXPECT_EQ(kxlib::seconds_text(1ms), "0.001");
    // Seconds are shown without trailing zeros: 1020 ms is "1.02", not "1.020".
    EXPECT_EQ(kxlib::seconds_text(1020ms), "1.02");
}

// The environment is read at each call, so each result reflects the values set just before it.
// Both variables are cleared before any assertion, so a failed one leaves neither behind.
TEST(ConnectionLimits, ReadFromTheEnvironmentWhereEmptyMeansUnset) {
    ::setenv("KX_CONNECT_TIMEOUT", "1.5", 1);
    ::setenv("KX_STALL_TIMEOUT", "", 1);
    auto limits = kxlib::connection_limits_from_environment();
    ::setenv("KX_STALL_TIMEOUT", "soon", 1);
    auto invalid = kxlib::connection_limits_from_environment();
    ::unsetenv("KX_CONNECT_TIMEOUT");
    ::unsetenv("KX_STALL_TIMEOUT");
    auto none = kxlib::connection_limits_from_environment();

    ASSERT_TRUE(limits) << limits.error();
    EXPECT_EQ(limits->connect, milliseconds(1500));
    EXPECT_EQ(limits->stall, std::nullopt);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "KX_STALL_TIMEOUT must be a positive number of seconds, not \"soon\"");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->connect, std::nullopt);
    EXPECT_EQ(none->stall, std::nullopt);
}

// A connection to a loopback listener that takes it in and never answers.
struct SilentServer {
    kxlib::platform::Listener listener = *kxlib::platform::Listener::loopback();
    std::string address = "127.0.0.1:" + std::to_string(listener.port());
};

TEST(StallLimit, AReadThatWaitsTooLongNamesTheServer) {
    SilentServer server;
    auto conn = kxlib::connect_server(server.address, {.stall = 100ms});
    ASSERT_TRUE(conn) << conn.error();
    // The server accepts and holds the connection, so it stays open while nothing is written back.
    auto served = server.listener.accept();
    ASSERT_TRUE(served) << served.error();
    ASSERT_TRUE(kxlib::send_content(*conn, "request"));

    auto start = std::chrono::steady_clock::now();
    auto reply = kxlib::recv_content(*conn);
    auto waited = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "server " + server.address + " sent nothing for 0.1 s");
    // The wait must be at least close to the 100 ms limit, with slack for the timer; the 30 s
    // bound only catches a read that never times out.
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 30s);
}

TEST(StallLimit, TheDuplicateIsBoundInBothDirections) {
    SilentServer server;
    auto conn = kxlib::connect_server(server.address, {.stall = 100ms});
    ASSERT_TRUE(conn) << conn.error();
    auto served = server.listener.accept();
    ASSERT_TRUE(served) << served.error();
    // The duplicate outlives the closed original and must keep the stall limit for both reads and
    // writes.
    auto copy = conn->duplicate();
    ASSERT_TRUE(copy) << copy.error();
    conn->close();

    char byte;
    auto read = copy->read_exact(&byte, 1);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "server " + server.address + " sent nothing for 0.1 s");
    // Far more than the socket buffers on both ends hold, to a peer that reads nothing.
    std::vector<char> lots(64 << 20, 'x');
    auto written = copy->write_all(lots.data(), lots.size());
    ASSERT_FALSE(written);
    // The write blocks once both buffers fill, and the stall limit then ends it.
    EXPECT_EQ(written.error(), "server " + server.address + " read nothing for 0.1 s");
}

TEST(ConnectLimit, AListenerThatTakesNothingMoreTimesOut) {
    // Once the listener's queue is full, the system drops further connection
    // requests (Linux; Windows refuses them instead).
    SilentServer server;
    std::vector<kxlib::Connection> queued;
    // The server never accepts, so these connections fill the listener's queue; each attempt gets
    // 200 ms.
    for (int i = 0; i < 100; ++i) {
        auto conn = kxlib::connect_server(server.address, {.connect = 200ms});
        if (conn) {
            queued.push_back(std::move(*conn));
            continue;
        }
#ifdef _WIN32
        if (conn.error().kind != kxlib::ErrorKind::TimedOut) GTEST_SKIP() << "a full queue refuses: " << conn.error();
#endif
        EXPECT_EQ(conn.error(), "connection to " + server.address + " timed out after 0.2 s");
        // At least one connection must have queued first, so the timeout comes from a full queue.
        EXPECT_GT(queued.size(), 0u);
        return;
    }
    // Reached only when all 100 attempts connected.
    FAIL() << "the listener's queue took 100 connections";
}

}  // namespace
