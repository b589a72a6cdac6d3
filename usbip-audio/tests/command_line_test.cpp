#include "usbip-audio/command_line.hpp"
#include "usbip-audio/tests/test_util.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace vx::usbip {
namespace {

base::Result<CommandLine> parse(std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    return parse_command_line(v);
}

TEST(CommandLine, ErrorsTable) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    };
    const std::string usage(usage_text);
    const Case cases[] = {
        {{}, usage},
        {{"SERVE"}, usage},
        {{"--loopback"}, usage},
        {{"serve", "extra"}, "unexpected argument extra"},
        {{"serve", "--port", "70000"}, "number too large to fit in target type"},
        {{"serve", "--port", "-1"}, "invalid digit found in string"},
        {{"serve", "--port", " 1"}, "invalid digit found in string"},
        {{"serve", "--port", "+"}, "invalid digit found in string"},
        {{"serve", "--port", ""}, "cannot parse integer from empty string"},
        {{"serve", "--buffer-ms", "4294967296"}, "number too large to fit in target type"},
        {{"--unknown"}, usage},
        {{"status", "--x"}, "unexpected argument --x"},
    };
    for (const auto& c : cases) {
        auto r = parse_command_line(c.args);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(CommandLine, OptionsTable) {
    auto r = parse({"--loopback", "serve", "--port", "+5000", "--buffer-ms", "0"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->command, "serve");
    EXPECT_TRUE(r->loopback);
    EXPECT_EQ(r->port, 5000);
    EXPECT_EQ(r->buffer_ms, 0u);

    r = parse({"serve", "--port"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, 3241);

    r = parse({"setup", "--installer", "a.deb", "--installer"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->installer);
    r = parse({"--installer", "b.deb", "setup"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->installer, std::filesystem::path("b.deb"));
}

TEST(LineSink, WritesOnlyErrorWarnAndInfo) {
    char path[] = "/tmp/vx-log-XXXXXX";
    const int fd = ::mkstemp(path);
    auto sink = std::make_shared<LineSink>(base::UniqueFd(::dup(fd)));
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    sink->write({base::Level::info, "t", "hello", at});
    sink->write({base::Level::debug, "t", "hidden", at});
    sink->write({base::Level::error, "t", "bad", at});
    char buffer[256] = {};
    const auto n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    ::unlink(path);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "1700000000 [INFO] hello\n1700000000 [ERROR] bad\n");
}

// The program itself: exact standard error and exit code.
testing::CommandRun run_program(const std::string& args) {
    return testing::run_command(std::string(VX_AUDIO_PROGRAM) + " " + args + " 2>&1 >/dev/null </dev/null");
}

TEST(Program, ArgumentErrorsGoToStandardErrorWithExitCode1) {
    const std::string usage = "Error: " + std::string(usage_text) + "\n";
    const std::pair<std::string, std::string> cases[] = {
        {"", usage},
        {"Serve", usage},
        {"serve extra", "Error: unexpected argument extra\n"},
        {"serve --port 70000", "Error: number too large to fit in target type\n"},
        {"serve --port -5", "Error: invalid digit found in string\n"},
    };
    for (const auto& [args, expected] : cases) {
        const auto r = run_program(args);
        EXPECT_EQ(r.exit_code, 1) << args;
        EXPECT_EQ(r.output, expected) << args;
    }
}

}  // namespace
}  // namespace vx::usbip
