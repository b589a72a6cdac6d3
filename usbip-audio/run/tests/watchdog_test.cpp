#include "usbip-audio/run/watchdog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "usbip-audio/run/driver_tool.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::read_file;

// The fake tool on $VEXORANDEL_USBIP with its own state and call log.
class FakeTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vx-fake-usbip-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::setenv("VEXORANDEL_USBIP", VX_FAKE_USBIP, 1);
        ::setenv("FAKE_USBIP_STATE", (dir / "state").c_str(), 1);
        ::setenv("FAKE_USBIP_LOG", (dir / "calls").c_str(), 1);
        for (const char* v : {"FAKE_USBIP_FAIL_ATTACH", "FAKE_USBIP_DELAY", "FAKE_USBIP_GARBAGE"}) ::unsetenv(v);
    }
    void TearDown() override {
        ::unsetenv("VEXORANDEL_USBIP");
        fs::remove_all(dir);
    }
    void set_state(const std::string& text) { std::ofstream(dir / "state") << text; }
    std::string calls() { return read_file(dir / "calls"); }
    std::string state() { return read_file(dir / "state"); }

    WatchdogDeps deps(std::function<bool(const std::string&)> imported = {}) {
        WatchdogDeps d;
        d.attach = [imported](std::uint16_t port) { return attach_devices(port, imported); };
        d.guard = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
        return d;
    }

    fs::path dir;
    AttachMemory held_back;
};

TEST_F(FakeTool, FirstStepAttachesAndAQuietStepDoesNothing) {
    EXPECT_EQ(attach_step(3241, deps(), held_back),
              std::vector<std::string>{"re-attached (had mic\u00d70, speaker\u00d70)"});
    EXPECT_EQ(state(), "0 1-1 127.0.0.1 3241\n1 1-2 127.0.0.1 3241\n");
    std::filesystem::remove(dir / "calls");
    EXPECT_TRUE(attach_step(3241, deps(), held_back).empty());
    EXPECT_EQ(calls(), "port\n");
}

TEST_F(FakeTool, SwappedPortsDetachAllAndAttachAgain) {
    set_state("0 1-2 127.0.0.1 3241\n1 1-1 127.0.0.1 3241\n2 1-1 127.0.0.1 9999\n3 1-1 10.1.1.1 3241\n");
    EXPECT_EQ(attach_step(3241, deps(), held_back),
              std::vector<std::string>{"re-attached (had mic\u00d71, speaker\u00d71)"});
    EXPECT_EQ(calls(),
              "port\ndetach -p 0\ndetach -p 1\n--tcp-port 3241 attach -r 127.0.0.1 -b 1-1\n"
              "--tcp-port 3241 attach -r 127.0.0.1 -b 1-2\n");
}

TEST_F(FakeTool, FailedMicAttachStopsBeforeTheSpeaker) {
    ::setenv("FAKE_USBIP_FAIL_ATTACH", "1-1", 1);
    auto r = attach_devices(3241);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(),
              "usbip --tcp-port 3241 attach -r 127.0.0.1 -b 1-1 failed: usbip: error: import device");
    EXPECT_EQ(calls().find("-b 1-2"), std::string::npos);
}

TEST_F(FakeTool, TwoFailureLinesInOrder) {
    ::setenv("VEXORANDEL_USBIP", (dir / "missing").c_str(), 1);
    WatchdogDeps d = deps();
    d.guard = [] {
        return base::Result<std::vector<std::string>>(base::fail(base::Error("asking PulseAudio", {"refused"})));
    };
    EXPECT_EQ(attach_step(3241, d, held_back),
              (std::vector<std::string>{"attach failed: usbip is not installed (usbip not found)",
                                        "default-device guard failed: asking PulseAudio: refused"}));
}

TEST_F(FakeTool, DeviceStillImportedIsNotAttachedAgainAndSaidOnce) {
    auto d = deps([](const std::string& bus) { return bus == "1-1"; });
    auto lines = attach_step(3241, d, held_back);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "not attaching 1-1 again: the server still serves an import of it");
    EXPECT_EQ(state(), "0 1-2 127.0.0.1 3241\n");
    lines = attach_step(3241, d, held_back);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "not attaching 1-1 again: the server still serves an import of it"), 0);
}

// What usbip prints when vhci-hcd is not loaded; the advice comes once, and again after a recovery.
TEST_F(FakeTool, AMissingUsbClientIsSaidOnceWithWhatToDo) {
    bool loaded = false;
    WatchdogDeps d = deps();
    d.attach = [&loaded](std::uint16_t) -> base::Result<AttachResult> {
        if (loaded) return AttachResult{};
        return base::fail(
            "usbip port failed: libusbip: error: udev_device_new_from_subsystem_sysname failed\n"
            "usbip: error: open vhci_driver\nusbip: error: list imported devices");
    };
    auto lines = attach_step(3241, d, held_back);
    ASSERT_EQ(lines.size(), 1u);
    // The set-up command as it is spelled for this install: the running program's own path.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(lines[0].find("\"sudo " + self + " setup\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("vhci-hcd"), std::string::npos) << lines[0];
    EXPECT_TRUE(attach_step(3241, d, held_back).empty());
    EXPECT_TRUE(attach_step(3241, d, held_back).empty());
    loaded = true;
    EXPECT_TRUE(attach_step(3241, d, held_back).empty());
    loaded = false;
    EXPECT_EQ(attach_step(3241, d, held_back).size(), 1u);
}

TEST(UsbClientAdvice, SaysWhatIsMissingAndTheFixForThisMachine) {
    using base::UsbClientState;
    const std::string program = "/opt/vexorandel/bin/vexorandel-audio";
    const std::pair<base::UsbClient, const char*> cases[] = {
        {{.state = UsbClientState::installed, .kernel = "6.1.0-28-amd64"},
         "the virtual devices cannot attach: the kernel's USB/IP client (vhci-hcd) is not loaded: run \"sudo "
         "/opt/vexorandel/bin/vexorandel-audio setup\" to load it now and at every boot; the devices attach as soon as "
         "the module is there"},
        {{.state = UsbClientState::missing, .kernel = "6.18.44-fc-v2836", .other_kernel = "6.1.0-58-amd64"},
         "the virtual devices cannot attach: this kernel (6.18.44-fc-v2836) has no USB/IP client module (vhci-hcd): "
         "restart into the installed kernel 6.1.0-58-amd64, which has it, then run \"sudo "
         "/opt/vexorandel/bin/vexorandel-audio setup\"; the devices attach as soon as the module is there"},
        {{.state = UsbClientState::missing,
          .kernel = "6.1.0-28-cloud-amd64",
          .package = "linux-image-amd64",
          .package_needs_restart = true},
         "the virtual devices cannot attach: this kernel (6.1.0-28-cloud-amd64) has no USB/IP client module "
         "(vhci-hcd): install it with \"sudo apt-get install linux-image-amd64\" and restart into that kernel, then "
         "run \"sudo /opt/vexorandel/bin/vexorandel-audio setup\"; the devices attach as soon as the module is there"},
        {{.state = UsbClientState::missing,
          .kernel = "6.8.0-45-generic",
          .package = "linux-modules-extra-6.8.0-45-generic"},
         "the virtual devices cannot attach: this kernel (6.8.0-45-generic) has no USB/IP client module (vhci-hcd): "
         "install it with \"sudo apt-get install linux-modules-extra-6.8.0-45-generic\", then run \"sudo "
         "/opt/vexorandel/bin/vexorandel-audio setup\"; the devices attach as soon as the module is there"},
        {{.state = UsbClientState::missing, .kernel = "6.1.0"},
         "the virtual devices cannot attach: this kernel (6.1.0) has no USB/IP client module (vhci-hcd): boot a "
         "kernel that has vhci-hcd, then run \"sudo /opt/vexorandel/bin/vexorandel-audio setup\"; the devices attach "
         "as soon as the module is there"},
    };
    for (const auto& [client, text] : cases) EXPECT_EQ(usb_client_advice(client, program), text);
}

// No sound server: said once with the fix, quiet while it lasts, again after it answered once;
// any other failure of the guard is said every time.
TEST_F(FakeTool, NoSoundServerIsSaidOnceWithTheFix) {
    enum class Server { missing, answers, refuses };
    Server server = Server::missing;
    WatchdogDeps d = deps();
    d.sound_server_fix = [] { return sound_server_advice(true); };
    d.guard = [&server]() -> base::Result<std::vector<std::string>> {
        if (server == Server::missing)
            return base::fail(base::Error("connecting to PulseAudio", {"Connection refused"}));
        if (server == Server::refuses) return base::fail(base::Error("setting the default device x", {"denied"}));
        return std::vector<std::string>{};
    };
    const auto guard_lines = [&] {
        std::vector<std::string> lines;
        for (auto& line : attach_step(3241, d, held_back)) {
            if (!line.starts_with("re-attached")) lines.push_back(line);
        }
        return lines;
    };
    const std::string said =
        "the default-device guard finds no sound server for this user, so it cannot keep the default devices off the "
        "virtual ones: start it with \"systemctl --user start pipewire-pulse\" (as the desktop user); the guard "
        "resumes as soon as it answers (connecting to PulseAudio: Connection refused)";
    EXPECT_EQ(guard_lines(), std::vector<std::string>{said});
    EXPECT_TRUE(guard_lines().empty());
    EXPECT_TRUE(guard_lines().empty());
    server = Server::answers;
    EXPECT_TRUE(guard_lines().empty());
    server = Server::missing;
    EXPECT_EQ(guard_lines(), std::vector<std::string>{said});
    server = Server::refuses;
    EXPECT_EQ(guard_lines(),
              std::vector<std::string>{"default-device guard failed: setting the default device x: denied"});
    EXPECT_EQ(guard_lines(),
              std::vector<std::string>{"default-device guard failed: setting the default device x: denied"});
    EXPECT_NE(sound_server_advice(false).find("\"pulseaudio --start\""), std::string::npos);
}

TEST_F(FakeTool, GarbageOutputIsAnEmptyListAndAHungToolIsKilled) {
    ::setenv("FAKE_USBIP_GARBAGE", "1", 1);
    auto list = list_attachments();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    ::setenv("FAKE_USBIP_DELAY", "5", 1);
    const auto start = std::chrono::steady_clock::now();
    auto hung = run_usbip({"port"}, 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().one_line(), fmt::format("running {}: timed out after 300 ms", VX_FAKE_USBIP));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(FakeTool, DetachDevicesTakesOnlyOurs) {
    set_state("0 1-1 127.0.0.1 3241\n1 1-2 localhost 3241\n2 1-1 127.0.0.1 3000\n");
    ASSERT_TRUE(detach_devices(3241));
    EXPECT_EQ(state(), "2 1-1 127.0.0.1 3000\n");
}

TEST(Watchdog, SlowStepIsFollowedByCatchUpTicksOnTheGrid) {
    using Clock = std::chrono::steady_clock;
    // Long enough that the gap to the next grid point (450 ms after the slow step) is far from a
    // catch-up tick that a loaded machine starts late.
    constexpr auto period = 500ms;
    boost::asio::io_context io;
    base::BlockingPool pool(1);
    std::vector<Clock::time_point> starts, ends;
    std::mutex mutex;
    WatchdogDeps d;
    d.attach = [&](std::uint16_t) {
        std::unique_lock lock(mutex);
        starts.push_back(Clock::now());
        const bool first = starts.size() == 1;
        lock.unlock();
        if (first) std::this_thread::sleep_for(3 * period + 50ms);
        lock.lock();
        ends.push_back(Clock::now());
        return base::Result<AttachResult>(AttachResult{});
    };
    d.guard = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
    const auto t0 = Clock::now();
    boost::asio::co_spawn(io, watchdog(3241, d, pool, period), boost::asio::detached);
    io.run_for(4 * period + period / 2);
    std::lock_guard lock(mutex);
    ASSERT_GE(starts.size(), 5u);
    // The ticks due during the slow step (at 1, 2 and 3 periods) run at once, one after another.
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_LT(starts[i] - ends[i - 1], period / 2) << i;
    // The next one keeps to the grid counted from the start.
    EXPECT_GE(starts[4] - t0, 4 * period - 5ms);
}

}  // namespace
}  // namespace vx::usbip
