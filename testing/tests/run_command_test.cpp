#include "testing/pulse_fixture.hpp"

#include <gtest/gtest.h>

namespace vx::test {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, GivesStandardOutputAlone) {
    auto out = run_command({"sh", "-c", "echo noise >&2; echo \"$VX_PROBE\""}, {"VX_PROBE=seen"});
    ASSERT_TRUE(out) << out.error().one_line();
    EXPECT_EQ(*out, "seen\n");
}

TEST(RunCommand, AFailureCarriesTheCommandAndItsErrorOutput) {
    auto out = run_command({"sh", "-c", "echo 'no such sink' >&2; exit 1"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().one_line(), "sh -c echo 'no such sink' >&2; exit 1 failed: no such sink");
}

TEST(RunCommand, AHungCommandIsKilledAfterItsTimeout) {
    const auto start = std::chrono::steady_clock::now();
    auto out = run_command({"sleep", "30"}, {}, 200ms);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().one_line(), "running sleep: timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace vx::test
