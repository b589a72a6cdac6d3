// One whole run of the service on its runtime, stopped while a host holds an import.

#include "usbip-audio/run/server_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "testing/support.hpp"
#include "usbip-audio/run/tests/pipe_client.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The names of this process's threads now running.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

bool any_named(const std::string& prefix) {
    for (const auto& name : thread_names())
        if (name.starts_with(prefix)) return true;
    return false;
}

// A stop used to leave the imported connections' threads running past the end of the run, and
// the program's exit destroyed the logger under them: a crash in about one stop in fifty.
TEST(ServiceRuntime, AStopEndsEveryImportedSessionBeforeTheRunReturns) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    RunConfig config;
    config.port = vx::test::free_port();
    config.pipes = test::options_in(test::fresh_dir("runtime"));
    config.watchdog =
        WatchdogDeps{[](std::uint16_t) -> base::Result<AttachResult> { return AttachResult{}; },
                     []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; },
                     {},
                     {}};
    config.final_detach = [](std::uint16_t) { return base::Status{}; };
    base::StopSource stop;
    std::optional<base::Status> outcome;
    std::thread run([&] { outcome = run_service_runtime(config, stop.token()); });
    ASSERT_TRUE(vx::test::eventually_logged(*log, "USB/IP server on", 5s));

    test::TestClient mic(config.port), speaker(config.port);
    ASSERT_EQ(mic.import("1-1"), 0u);
    ASSERT_EQ(speaker.import("1-2"), 0u);
    mic.submit_control(1, test::setup_packet(0x00, 9, 1, 0, 0));
    mic.submit_control(2, test::setup_packet(0x01, 11, 1, 1, 0));
    ASSERT_TRUE(mic.next_reply());
    ASSERT_TRUE(mic.next_reply());
    mic.submit_iso(3, 1, 250);  // waiting for its due time when the stop comes
    ASSERT_TRUE(vx::test::wait_until([] { return any_named("vx-usbip-pace"); }));

    stop.request_stop();
    run.join();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_FALSE(any_named("vx-usbip-read")) << "a session's reading thread outlives the run";
    EXPECT_FALSE(any_named("vx-usbip-pace")) << "a session's pacing thread outlives the run";
    EXPECT_TRUE(log->contains("session closed for 1-1"));
    EXPECT_TRUE(log->contains("session closed for 1-2"));
    EXPECT_TRUE(mic.closed_by_server(1s));
    EXPECT_TRUE(speaker.closed_by_server(1s));
    std::error_code ignored;
    fs::remove_all(config.pipes.dir, ignored);
}

}  // namespace
}  // namespace vx::usbip
