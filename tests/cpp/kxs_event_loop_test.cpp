// The event loop answers a delayed error itself: the worker hands the
// connection back at once and is free for the next request while the delay
// runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kxlib/network.h"
#include "kxlib/platform/serve.h"
#include "kxproto/envelope.h"
#include "kxs/service/event_loop.h"
#include "kxs/service/framed_reply.h"
#include "kxs/service/worker_pool.h"

namespace {

namespace fs = kxlib::platform;
using namespace std::chrono_literals;
using kxs::service::EventLoop;
using kxs::service::Finished;
using kxs::service::Job;
using kxs::service::WorkerPool;

// Two requests reach a pool with only one worker. That worker answers each request with an error
// that is to go out after one second, and it hands the connection back instead of waiting.
TEST(EventLoop, ADelayedErrorHoldsNoWorker) {
    // Port 0 lets the system choose a free port, which listener->address() then reports.
    auto address = fs::parse_socket_address("127.0.0.1:0");
    ASSERT_TRUE(address);
    auto listener = fs::ServerSocket::listen(*address);
    ASSERT_TRUE(listener) << listener.error();

    constexpr auto delay = 1000ms;
    // With a single worker, the second job can only run after the first job's callback has
    // returned.
    WorkerPool pool(1);
    auto loop = EventLoop::open(kxs::service::LoopLimits{}, {.plain = &*listener}, pool);
    ASSERT_TRUE(loop) << loop.error();
    std::atomic<int> handed_back{0};
    ASSERT_TRUE(pool.start([&](Job job) {
        // The reply and its delay travel to the loop together, so the worker never sleeps.
        kxs::DeferredReply later{kxs::service::framed_reply(kxproto::MsgKind::Error, "wrong: " + job.request), delay};
        ++handed_back;
        (*loop)->hand_back(Finished{job.id, std::move(job.conn), std::move(later)});
    }));
    kxlib::Result<bool> ran = false;
    std::thread runner([&] { ran = (*loop)->run(); });

    const auto start = std::chrono::steady_clock::now();
    auto first = kxlib::connect_server(listener->address());
    auto second = kxlib::connect_server(listener->address());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(kxlib::send_content(*first, "one"));
    ASSERT_TRUE(kxlib::send_content(*second, "two"));
    auto one = kxproto::recv_msg(*first);
    // The one worker served both before the first answer went out.
    EXPECT_EQ(handed_back.load(), 2);
    auto two = kxproto::recv_msg(*second);
    // Both replies arrive only after the full delay has passed since the connections were made.
    EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->mf, kxproto::MsgKind::Error);
    EXPECT_EQ(one->detail, "wrong: one");
    EXPECT_EQ(two->detail, "wrong: two");
    first->close();
    second->close();

    (*loop)->stop();
    runner.join();
    pool.stop();
    ASSERT_TRUE(ran);
    EXPECT_TRUE(*ran);
}

}  // namespace
