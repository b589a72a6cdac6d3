// The desktop against the real `vexorandel-audio serve` (console run, fake usbip tool): the status
// it reports, and the set-up's device wait ending once a USB/IP client imports both devices. The
// client is the loopback one the service's own tests use, standing for the kernel's vhci-hcd.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "apps/desktop/core/driver_setup.hpp"
#include "apps/desktop/core/service_status.hpp"
#include "apps/desktop/core/tests/setup_fixture.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "testing/support.hpp"
#include "usbip-audio/tests/usbip_test_client.hpp"

extern char** environ;

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `vexorandel-audio serve` on a free port with its sockets in a private folder; killed at the end.
class RunningService {
public:
    explicit RunningService(const fs::path& folder) : run_dir_(folder / "run"), log_(folder / "service.log") {
        port_ = vx::test::free_port();
        const std::string env_lines[] = {
            "VEXORANDEL_USBIP=" + std::string(VX_FAKE_USBIP), "FAKE_USBIP_STATE=" + (folder / "usbip-state").string(),
            "VEXORANDEL_RUNTIME_DIR=" + run_dir_.string(), "PULSE_SERVER=unix:" + (folder / "no-pulse").string(),
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + folder.string()};
        std::vector<char*> envp;
        for (const auto& e : env_lines) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string port_text = std::to_string(port_);
        const char* argv[] = {VX_AUDIO_PROGRAM, "serve", "--port", port_text.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&pid_, VX_AUDIO_PROGRAM, &actions, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunningService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    StatusQueryOptions status_options() const { return {.runtime_dir = run_dir_}; }
    std::uint16_t port() const { return port_; }
    std::string log() const { return read_text(log_); }
    bool started() const { return pid_ > 0; }

private:
    fs::path run_dir_;
    fs::path log_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

ServiceStatus running_status(bool attached) { return {true, attached, attached, false, false, "0.1.0"}; }

TEST(AudioService, TheRealServiceReportsItsVersionAndTheImportedDevices) {
    TempFolder folder;
    RunningService service(folder.path);
    ASSERT_TRUE(service.started());
    const auto options = service.status_options();
    ASSERT_TRUE(eventually([&] { return query_service_status(options).running; })) << service.log();
    EXPECT_EQ(query_service_status(options), running_status(false));

    usbip::testing::TestClient mic(service.port());
    usbip::testing::TestClient speaker(service.port());
    ASSERT_EQ(mic.import("1-1"), 0u) << service.log();
    EXPECT_TRUE(eventually([&] { return query_service_status(options).mic_attached; }));
    EXPECT_FALSE(query_service_status(options).speaker_attached);
    ASSERT_EQ(speaker.import("1-2"), 0u) << service.log();
    EXPECT_TRUE(eventually([&] { return query_service_status(options) == running_status(true); }))
        << service_status_json(query_service_status(options));

    mic.close();
    EXPECT_TRUE(eventually([&] { return !query_service_status(options).mic_attached; }));
}

TEST(AudioService, TheSetUpWaitsUntilTheRealServiceHasBothDevices) {
    auto t = make_test_app();
    SetupRig rig;
    RunningService service(rig.folder.path);
    ASSERT_TRUE(service.started());
    rig.options.status = service.status_options();
    rig.options.poll_interval = 100ms;
    rig.options.device_wait = 20s;
    ASSERT_TRUE(eventually([&] { return query_service_status(rig.options.status).running; })) << service.log();

    auto run = std::async(std::launch::async, [&] { return run_driver_install(*t.app, std::nullopt, rig.options); });
    ASSERT_TRUE(t.events->wait_for([](const auto& log) { return log.size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the wait ended before the devices were there";

    usbip::testing::TestClient mic(service.port());
    usbip::testing::TestClient speaker(service.port());
    ASSERT_EQ(mic.import("1-1"), 0u);
    ASSERT_EQ(speaker.import("1-2"), 0u);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), (std::expected<void, SetupError>{}));
}

}  // namespace
}  // namespace vx::desktop::test
