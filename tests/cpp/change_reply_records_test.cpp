// The replies that list a change's files write its head members in place,
// ahead of their file list; the looser pending-list record reads the same
// members and lets the file list be missing.
#include <gtest/gtest.h>

#include "kxproto/change.h"
#include "kxproto/revert.h"

namespace {

const kxproto::ChangeHead head{7, "u", "h", "w", "d", 9};

TEST(ChangeReplyRecords, WriteTheHeadInPlaceBeforeTheFileList) {
    EXPECT_EQ(kxlib::json::to_json(kxproto::ChangeFileInfo{head, {{"//p/a", 1, "add"}}}),
              R"({"change":7,"user":"u","host":"h","workspace":"w","desc":"d","time":9,)"
              R"("change_file_list":[{"arc_file":"//p/a","version":1,"op":"add"}]})");
    EXPECT_EQ(kxlib::json::to_json(kxproto::PendingFileInfo{head, {"//p/a"}}),
              R"({"change":7,"user":"u","host":"h","workspace":"w","desc":"d","time":9,"file_list":["//p/a"]})");
}

TEST(ChangeReplyRecords, OnlyTheLooserRecordTakesAPendingListWithoutFiles) {
    const std::string text = R"({"change":7,"user":"u","host":"h","workspace":"w","desc":null})";
    auto loose = kxlib::json::decode_json<kxproto::PendingFiles>(text);
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_EQ(loose->head.change, 7);
    EXPECT_FALSE(loose->file_list);
    EXPECT_FALSE(kxlib::json::decode_json<kxproto::PendingFileInfo>(text));
}

}  // namespace
