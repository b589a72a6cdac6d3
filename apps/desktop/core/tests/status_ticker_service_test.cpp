// The status ticker against the real `vexorandel-audio serve`: the service shows up as running
// with the device a USB/IP host imported, and once it ends the ticker reports it down, once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/service_status.hpp"
#include "apps/desktop/core/status_ticker.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "audio-core/tests/audio_service.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service part of the latest status in a recorded log (the recorder's own lock is held while
// a wait looks at it, so the log is passed in).
nlohmann::json last_service(const std::vector<RecordedEvent>& log) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->name == "session-status") return nlohmann::json::parse(it->payload)["service"];
    }
    return nullptr;
}

TEST(StatusTickerAudioServiceTest, ReportsTheRunningServiceAndItsEnd) {
    std::random_device random;
    const fs::path folder = fs::temp_directory_path() / fmt::format("vx-ticker-service-{:x}", random());
    fs::create_directories(folder);
    audio::test::AudioService service(folder);
    ASSERT_TRUE(service.start()) << "the audio service did not start";

    TestApp t = make_test_app();
    TickerOptions options;
    options.query = [&] { return query_service_status({.runtime_dir = service.runtime_dir()}); };
    TickerThread ticker(t.app, std::move(options));

    // A USB/IP host imports the microphone, as the kernel's client does once attached.
    audio::test::UsbHost mic(service.port(), "1-1");
    ASSERT_TRUE(mic.ready());
    ASSERT_TRUE(t.events->wait_for(
        [&](const auto& log) {
            const auto service_json = last_service(log);
            return !service_json.is_null() && service_json["running"] == true && service_json["micAttached"] == true;
        },
        15s))
        << last_service(t.events->log()).dump();
    EXPECT_EQ(last_service(t.events->log())["speakerAttached"], false);
    EXPECT_TRUE(last_service(t.events->log())["version"].is_string());

    service.stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.events->wait_for([](const auto& log) { return last_service(log)["running"] == false; }, 10s));
    // At most one poll gap and one bounded query after the end.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3500ms);
    // Nothing changes while the service stays down, so nothing more is sent.
    const auto before = t.events->events_named("session-status").size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(t.events->events_named("session-status").size(), before);
    ticker.stop();
    fs::remove_all(folder);
}

}  // namespace
}  // namespace vx::desktop::test
