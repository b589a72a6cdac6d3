/*
 * Follows the program's outer edges, from its arguments to its log. Argument parsing is checked
 * twice: through parse_command_line for option values and exact error texts, and by running the
 * built program for standard error and exit code. The log tests first take the parts singly, a
 * sink that filters and formats lines, a full file being moved aside, and a limiter for repeated
 * lines. They are then joined in a loop in which a server and a control pipe refuse a thousand
 * clients. That loop installs its sink before starting the server, so the refusals are logged to
 * the file under test.
 */
#include "usbip-audio/run/command_line.hpp"
#include "usbip-audio/run/tests/pipe_client.hpp"
#include "usbip-audio/service/service_main.hpp"
#include "usbip-audio/usb/repeat_limit.hpp"
#include "usbip-audio/usb/tests/running_server.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;

// Lets a test write its arguments as a braced list. The views point at string literals, which
// outlive whatever the result keeps of them.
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
    // Without a command the answer is the usage text, even when a valid option such as --loopback
    // is present, and command names are case-sensitive. Numbers fail in three ways: 70000 is above
    // the 65535 a port can have and 4294967296 is 2^32, one more than 32 bits hold; a minus, a
    // leading blank or a plus without digits is an invalid digit; empty text has a message of its
    // own.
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
    // Options may stand before or after the command, a number may begin with a plus, and a buffer
    // length of 0 is accepted as given.
    auto r = parse({"--loopback", "serve", "--port", "+5000", "--buffer-ms", "0"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->command, "serve");
    EXPECT_TRUE(r->loopback);
    EXPECT_EQ(r->port, 5000);
    EXPECT_EQ(r->buffer_ms, 0u);

    // An option at the very end with no value is not an error: the port stays at 3241.
    r = parse({"serve", "--port"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, 3241);

    // The later --installer wins even though it has no value: it clears a.deb, so the result is
    // empty and not the earlier path.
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
    // UniqueFd closes what it holds, so the sink gets a duplicate and fd stays ours for reading
    // back. With a limit of 0 both lines stay in the one file.
    auto sink = std::make_shared<LineSink>(base::UniqueFd(::dup(fd)), path, 0);
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    sink->write({base::Level::info, "t", "hello", at});
    sink->write({base::Level::debug, "t", "hidden", at});
    sink->write({base::Level::error, "t", "bad", at});
    char buffer[256] = {};
    // A duplicated descriptor shares its file offset, which the writes have moved to the end, so
    // the read has to name offset 0.
    const auto n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    ::close(fd);
    ::unlink(path);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "1700000000 [INFO] hello\n1700000000 [ERROR] bad\n");
}

TEST(LineSink, AFileAtItsLimitIsMovedAsideOnceAndStartedAfresh) {
    const auto dir = test::fresh_dir("rotate");
    const auto path = dir / "audio-service.log";
    auto file = open_log_file(path);
    ASSERT_TRUE(file) << file.error().one_line();
    constexpr std::uint64_t limit = 1000;
    LineSink sink(std::move(*file), path, limit);
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    // The prefix "1700000000 [WARN] " takes 18 bytes and the newline 1, so 18 + 81 + 1 = 100.
    const std::string message(81, 'x');  // lines of 100 bytes
    for (int i = 0; i < 35; ++i) sink.write({base::Level::warn, "t", message, at});
    const auto kept = fs::path(path.string() + ".1");
    EXPECT_EQ(fs::file_size(kept), 1000u);
    EXPECT_EQ(fs::file_size(path), 500u);
    // By now the path names a file started after a move, so this shows that the mode holds there
    // too and not just at the first opening.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2) << "one kept file, no more";
    fs::remove_all(dir);
}

TEST(RepeatLimiter, OneLinePerCausePerIntervalCarryingTheCountHeldBack) {
    RepeatLimiter limiter(std::chrono::seconds(60));
    // The limiter is told the time by its caller, so 200 seconds pass here without any waiting.
    const RepeatLimiter::Clock::time_point t0{};
    const auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
    struct Step {
        const char* cause;
        int second;
        std::optional<std::uint64_t> admitted;
    };
    // nullopt means held back. Cause a is admitted at 0, held at 1 and 59, and admitted at 60 with
    // a count of 2, as the interval is over at exactly 60 s. The line held at 61 is counted at
    // 200. Cause b has its own interval and count, so at 200 it reports 0.
    const Step steps[] = {
        {"a", 0, 0},  {"a", 1, std::nullopt},  {"b", 2, 0},   {"a", 59, std::nullopt},
        {"a", 60, 2}, {"a", 61, std::nullopt}, {"a", 200, 1}, {"b", 200, 0},
    };
    for (const auto& step : steps)
        EXPECT_EQ(limiter.admit(step.cause, at(step.second)), step.admitted) << step.cause << step.second;
    EXPECT_EQ(held_back_text(0), "");
    EXPECT_EQ(held_back_text(3), " (3 more since the last report)");
}

// A local user who connects again and again to be refused writes one line per interval, and the
// log stays within its bound whatever gets through.
TEST(LogBound, ARefusalLoopLeavesTheLogUnderItsBound) {
    const auto dir = test::fresh_dir("refusals");
    const auto path = dir / "audio-service.log";
    auto file = open_log_file(path);
    ASSERT_TRUE(file) << file.error().one_line();
    constexpr std::uint64_t limit = 16 * 1024;
    auto sink = std::make_shared<LineSink>(std::move(*file), path, limit);
    base::ScopedSink scoped(sink);

    ServerOptions options = default_server_options();
    // Reports each peer as owned by a uid other than the one running the test, which makes the
    // server refuse the import with status 1.
    options.peer_owner = [](const auto&, const auto&) -> std::optional<uid_t> { return ::getuid() + 4242; };
    test::RunningServer server(options);
    PipeOptions pipe_options = test::options_in(dir / "run");
    pipe_options.peer_allowed = [](uid_t, gid_t) { return false; };
    test::Pipes pipes(create_devices(40, false), pipe_options);
    // Each pass causes one refusal by the server and one by the control pipe, 2000 together, which
    // would be 2000 log lines if repeats were not held back.
    for (int i = 0; i < 1000; ++i) {
        test::TestClient importer(server.port);
        EXPECT_EQ(importer.import("1-1"), 1u);
        test::PipeClient control(pipes.path(control_pipe_name));
        EXPECT_EQ(control.line(), "{\"error\":\"not admitted\"}\n");
        EXPECT_TRUE(control.closed_by_peer());
    }

    const auto kept = fs::path(path.string() + ".1");
    EXPECT_LE(fs::file_size(path), limit);
    // The second file appears only once the log has reached its limit, so its absence is a valid
    // outcome.
    if (fs::exists(kept)) {
        EXPECT_LE(fs::file_size(kept), limit);
    }
    const std::string log = test::read_file(path);
    std::size_t refusals = 0;
    // The expected 2 relies on the loop ending within one interval; after that, each cause would
    // be admitted again and add a line.
    for (std::size_t at = log.find("refused"); at != std::string::npos; at = log.find("refused", at + 1)) ++refusals;
    EXPECT_EQ(refusals, 2u) << "one line for each cause in this minute\n" << log;
    fs::remove_all(dir);
}

// The program itself: exact standard error and exit code.
test::CommandRun run_program(const std::string& args) {
    // The order of the redirections matters: standard error is first joined to the captured
    // output, and then standard output alone is dropped. Turned round, both would go to /dev/null
    // and the result would be empty.
    return test::run_command(std::string(VX_AUDIO_PROGRAM) + " " + args + " 2>&1 >/dev/null </dev/null");
}

TEST(Program, ArgumentErrorsGoToStandardErrorWithExitCode1) {
    const std::string usage = "Error: " + std::string(usage_text) + "\n";
    // The program puts "Error: " before the parser's text and a newline after it, so these cases
    // show that the text reaches the user unchanged.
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
