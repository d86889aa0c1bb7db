// A stopped listener says so by its kind, so the server's accept loop can end
// without reading the text.
#include <gtest/gtest.h>

#include "kxlib/platform/serve.h"

namespace {

namespace fs = kxlib::platform;

TEST(Listener, AcceptAfterStopFailsAsListenerStopped) {
    auto address = fs::parse_socket_address("127.0.0.1:0");
    ASSERT_TRUE(address);
    auto server = fs::ServerSocket::listen(*address);
    ASSERT_TRUE(server) << server.error();
    server->stop();
    auto conn = server->accept();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, kxlib::ErrorKind::ListenerStopped);
    EXPECT_EQ(conn.error(), "listener stopped");
}

}  // namespace
