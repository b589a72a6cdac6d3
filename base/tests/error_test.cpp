#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vx::base {
namespace {

TEST(Error, OneLineJoinsCausesOutermostFirst) {
    const Error e = Error("disk full").context("cannot save").context("stop failed");
    EXPECT_EQ(e.text(), "stop failed");
    EXPECT_EQ(e.one_line(), "stop failed: cannot save: disk full");
}

TEST(Error, ReportFormsFollowTheNumberOfCauses) {
    struct Case {
        Error error;
        const char* report;
    };
    const Case cases[] = {
        {Error("usage"), "usage"},
        {Error("bind failed").context("server"), "server\n\nCaused by:\n    bind failed"},
        {Error("refused").context("bind").context("server"), "server\n\nCaused by:\n    0: bind\n    1: refused"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, WithContextPassesValuesThrough) {
    EXPECT_EQ(with_context(Result<int>(7), "outer").value(), 7);
    const auto failed = with_context(Result<int>(fail("inner")), "outer");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().one_line(), "outer: inner");
}

}  // namespace
}  // namespace vx::base
