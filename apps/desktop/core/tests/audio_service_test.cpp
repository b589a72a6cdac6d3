// The desktop against the real `vexorandel-audio serve` (console run, fake usbip tool): the status
// it reports, and the set-up's device wait ending once a USB/IP client imports both devices. The
// client is the loopback one the service's own tests use, standing for the kernel's vhci-hcd.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "apps/desktop/core/driver_setup.hpp"
#include "apps/desktop/core/service_status.hpp"
#include "apps/desktop/core/tests/setup_fixture.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "audio-core/tests/audio_service.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `vexorandel-audio serve` as the audio engine's tests run it, and what the desktop asks of it.
StatusQueryOptions status_options(const audio::test::AudioService& service) {
    // The kernel here has no USB/IP client: the devices the test imports itself are what counts.
    return {.runtime_dir = service.runtime_dir(), .usb_client_loaded = [] { return true; }};
}
std::string service_log(const fs::path& folder) { return read_text(folder / "service.log"); }

ServiceStatus running_status(bool attached) {
    ServiceStatus status;
    status.running = true;
    status.mic_attached = status.speaker_attached = attached;
    status.version = "0.1.0";
    return status;
}

TEST(AudioService, TheRealServiceReportsItsVersionAndTheImportedDevices) {
    TempFolder folder;
    audio::test::AudioService service(folder.path);
    ASSERT_TRUE(service.start()) << service_log(folder.path);
    const auto options = status_options(service);
    ASSERT_TRUE(eventually([&] { return query_service_status(options).running; })) << service_log(folder.path);
    EXPECT_EQ(query_service_status(options), running_status(false));

    usbip::test::TestClient mic(service.port());
    usbip::test::TestClient speaker(service.port());
    ASSERT_EQ(mic.import("1-1"), 0u) << service_log(folder.path);
    EXPECT_TRUE(eventually([&] { return query_service_status(options).mic_attached; }));
    EXPECT_FALSE(query_service_status(options).speaker_attached);
    ASSERT_EQ(speaker.import("1-2"), 0u) << service_log(folder.path);
    EXPECT_TRUE(eventually([&] { return query_service_status(options) == running_status(true); }))
        << service_status_json(query_service_status(options));

    mic.close();
    EXPECT_TRUE(eventually([&] { return !query_service_status(options).mic_attached; }));
}

TEST(AudioService, TheSetUpWaitsUntilTheRealServiceHasBothDevices) {
    auto t = make_test_app();
    SetupRig rig;
    audio::test::AudioService service(rig.folder.path);
    ASSERT_TRUE(service.start()) << service_log(rig.folder.path);
    rig.options.status = status_options(service);
    rig.options.poll_interval = 100ms;
    rig.options.device_wait = 20s;
    ASSERT_TRUE(eventually([&] { return query_service_status(rig.options.status).running; }))
        << service_log(rig.folder.path);

    auto run = std::async(std::launch::async, [&] { return run_driver_install(*t.app, std::nullopt, rig.options); });
    ASSERT_TRUE(t.events->wait_for([](const auto& log) { return log.size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the wait ended before the devices were there";

    usbip::test::TestClient mic(service.port());
    usbip::test::TestClient speaker(service.port());
    ASSERT_EQ(mic.import("1-1"), 0u);
    ASSERT_EQ(speaker.import("1-2"), 0u);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), (std::expected<void, SetupError>{}));
}

}  // namespace
}  // namespace vx::desktop::test
