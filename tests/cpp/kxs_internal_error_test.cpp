// Where a failed request becomes its reply: a failure of the server itself
// (the database, the file system) is answered with one stable text and
// logged with its detail; any other failure is answered with its own text.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <memory>
#include <string>

#include "kxlib/platform/net.h"
#include "kxlib/platform/platform.h"
#include "kxproto/envelope.h"
#include "kxproto/shared_records.h"
#include "kxs/depot/depot.h"
#include "kxs/serve_request.h"
#include "kxs/store/repository.h"

namespace {

// A metadata store whose database has failed.
class FailedMetaStore final : public kxs::store::MetaStore {
public:
    using MetaStore::write;
    kxlib::Result<std::unique_ptr<kxs::store::Tx>> write(const kxs::store::WriteScope&) override { return failure(); }
    kxlib::Result<std::unique_ptr<kxs::store::Tx>> read() override { return failure(); }

private:
    static std::unexpected<kxlib::Error> failure() {
        return kxlib::fail("database error: disk I/O error", kxlib::ErrorKind::Internal);
    }
};

struct Served {
    kxproto::KxMsg reply;
    std::string log;
};

// Serves an info request with a made-up ticket, as a worker of `kxs serve` does;
// the depot's leases live in `leases` (a working store).
Served serve_info(kxs::store::Repository& repo, kxs::store::MetaStore& leases) {
    auto depot = kxs::depot::Depot::open(leases, {});
    EXPECT_TRUE(depot) << depot.error();
    if (!depot) return {};
    kxs::Settings settings;
    settings.root = repo.root;
    const kxs::ServerInfo info{"127.0.0.1:7000", 0};
    auto pair = kxlib::platform::socket_pair();
    EXPECT_TRUE(pair) << pair.error();
    std::string request = "\x03\x12" + kxlib::json::to_json(kxproto::Header{"alice", "desk", "not-a-ticket"});
    testing::internal::CaptureStderr();
    kxs::serve_arrived(settings, info, repo, **depot, pair->first, request, "10.0.0.7:5000", kxlib::platform::now_ms());
    Served served{{}, testing::internal::GetCapturedStderr()};
    auto reply = kxproto::recv_msg(pair->second);
    EXPECT_TRUE(reply) << reply.error();
    if (reply) served.reply = *reply;
    return served;
}

kxlib::Result<kxs::store::Repository> fresh_repository(const kxtest::TempDir& dir) {
    std::string root = (dir / "root").string();
    KX_CHECK(kxs::store::init_repository(root, "admin", "admin-password"));
    return kxs::store::open_repository(root);
}

TEST(ErrorReplies, AnInternalFailureIsLoggedAndAnsweredWithTheStableText) {
    kxtest::TempDir dir("kxs_internal_error");
    auto working = fresh_repository(dir);
    ASSERT_TRUE(working) << working.error();
    kxs::store::Repository repo{dir.string(), std::make_unique<FailedMetaStore>(), nullptr};
    repo.blobs = *kxs::store::open_file_blob_store(dir.string());

    Served served = serve_info(repo, *working->meta);
    EXPECT_EQ(served.reply.mf, kxproto::MsgKind::Error);
    EXPECT_EQ(served.reply.detail, "internal server error; the server's log has the details");
    EXPECT_EQ(served.reply.detail, kxs::internal_error_reply);
    // The log names the request and carries the database's own words.
    EXPECT_NE(served.log.find("10.0.0.7:5000 alice info internal error: database error: disk I/O error"),
              std::string::npos)
        << served.log;
}

TEST(ErrorReplies, OtherFailuresKeepTheirText) {
    kxtest::TempDir dir("kxs_error_text");
    auto repo = fresh_repository(dir);
    ASSERT_TRUE(repo) << repo.error();

    Served served = serve_info(*repo, *repo->meta);
    EXPECT_EQ(served.reply.mf, kxproto::MsgKind::Error);
    EXPECT_EQ(served.reply.detail,
              "login required: the ticket is missing, expired or not valid for user alice; log in again.");
    EXPECT_EQ(served.log.find("internal error"), std::string::npos) << served.log;
}

// The stores mark their own failures, so that the one place replies are made
// can tell them from the request's.
TEST(ErrorReplies, TheStoresMarkTheirFailuresInternal) {
    kxtest::TempDir dir("kxs_store_faults");
    auto repo = fresh_repository(dir);
    ASSERT_TRUE(repo) << repo.error();

    auto tx = repo->meta->read();
    ASSERT_TRUE(tx) << tx.error();
    auto query = (*tx)->query("SELECT nothing FROM no_such_table");
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().kind, kxlib::ErrorKind::Internal) << query.error();

    auto missing = repo->blobs->open(std::string(128, 'a') + "3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, kxlib::ErrorKind::Internal) << missing.error();
}

}  // namespace
