#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/desktop/core/tests/test_app.hpp"

namespace vx::desktop::test {
namespace {

TEST(Dispatcher, NamesAreMatchedExactly) {
    auto t = make_test_app();
    for (const char* name : {"Start_Session", "start-session", " start_session", "start_session "}) {
        EXPECT_EQ(t.call(name), fmt::format(R"({{"ok":false,"error":"Command {} not found"}})", name)) << name;
    }
}

TEST(Dispatcher, TheTableHoldsFortyNineCommandsAndTwoWindowOperations) {
    EXPECT_EQ(command_table().size(), 51u);
    int inline_count = 0, pool_count = 0;
    for (const auto& info : command_table()) {
        EXPECT_EQ(find_command(info.name), &info);
        inline_count += info.runs == Runs::inline_body;
        pool_count += info.runs == Runs::task_and_pool;
    }
    EXPECT_EQ(inline_count, 31 + 2);
    EXPECT_EQ(pool_count, 8);
}

TEST(Dispatcher, ADroppedSlotRejectsInsteadOfLeavingThePageWaiting) {
    std::string text;
    { ReplySlot slot([&](std::string reply) { text = std::move(reply); }); }
    EXPECT_EQ(text, R"({"ok":false,"error":"the command ended without a reply"})");
}

}  // namespace
}  // namespace vx::desktop::test
