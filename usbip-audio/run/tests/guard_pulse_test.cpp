// The guard against a real PulseAudio of its own, started for this test.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "usbip-audio/run/guard.hpp"
#include "usbip-audio/run/tests/private_pulse.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;

// Strips the trailing newlines so that a one-line answer from pactl compares equal to a plain
// string, and keeps standard error so that a failed command shows its reason.
std::string shell(const std::string& command) {
    std::string out = test::run_command(command + " 2>&1").output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class PulseGuard : public ::testing::Test {
protected:
    void SetUp() override {
        if (shell("command -v pulseaudio").empty()) GTEST_SKIP() << "pulseaudio is not installed";
        dir = fs::temp_directory_path() / ("vx-pulse-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        const std::string pid_text = shell(std::string(VX_PRIVATE_PULSE) + " " + dir.string());
        // atoi gives 0 for text that does not begin with a number, so a script that failed to
        // start the server stops the test here, with its message shown.
        pid = std::atoi(pid_text.c_str());
        ASSERT_GT(pid, 0) << pid_text;
        // connect_pulse is given no address, so the variable set from this is what leads it to the
        // private server and not to the desktop's own.
        server = "unix:" + (dir / "run/pulse/native").string();
        ::setenv("PULSE_SERVER", server.c_str(), 1);
        file = dir / "state/vexorandel/preferred-devices.json";
    }
    void TearDown() override {
        ::unsetenv("PULSE_SERVER");
        test::stop_private_pulse(pid, dir);
    }
    std::string pactl(const std::string& args) { return shell("PULSE_SERVER=" + server + " pactl " + args); }
    // Makes one guard run over a new connection, so that nothing is carried from run to run in the
    // connection itself. A failure is recorded and gives an empty list, which lets the test go on.
    std::vector<std::string> guard() {
        auto pulse = connect_pulse();
        EXPECT_TRUE(pulse) << (pulse ? "" : pulse.error().one_line());
        if (!pulse) return {};
        auto lines = default_device_guard(**pulse, file);
        EXPECT_TRUE(lines) << (lines ? "" : lines.error().one_line());
        return lines ? *lines : std::vector<std::string>{};
    }
    std::string file_text() { return test::read_file(file); }

    fs::path dir, file;
    std::string server;
    int pid = 0;
};

TEST_F(PulseGuard, VirtualDefaultsGoBackToTheRememberedRealDevices) {
    pactl("set-default-sink usb_headphones");
    pactl("set-default-source builtin_mic");
    // Both defaults are real devices, so this run moves nothing and just writes them down. The
    // restore below depends on that.
    EXPECT_TRUE(guard().empty());
    EXPECT_EQ(file_text(),
              "{\n  \"render\": {\n    \"id\": \"usb_headphones\",\n    \"name\": \"USB Headphones\"\n  },\n"
              "  \"capture\": {\n    \"id\": \"builtin_mic\",\n    \"name\": \"Built-in Mic\"\n  }\n}");

    pactl("set-default-sink vx_speaker");
    pactl("set-default-source vx_mic");
    // The lines carry display names, while the server is given ids, as the two pactl checks show.
    EXPECT_EQ(guard(), (std::vector<std::string>{"default playback: Vexorandel Speaker Analog Stereo -> USB Headphones",
                                                 "default recording: Vexorandel Mic Analog Stereo -> Built-in Mic"}));
    EXPECT_EQ(pactl("get-default-sink"), "usb_headphones");
    EXPECT_EQ(pactl("get-default-source"), "builtin_mic");

    // A monitor the user chose stays the default.
    pactl("set-default-source usb_headphones.monitor");
    EXPECT_TRUE(guard().empty());
    EXPECT_EQ(pactl("get-default-source"), "usb_headphones.monitor");
    // Ends the monitor case, so that the names read below are those of the two real devices.
    pactl("set-default-source builtin_mic");

    auto pulse = connect_pulse();
    ASSERT_TRUE(pulse);
    auto names = default_device_names(**pulse);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->playback->name, "USB Headphones");
    EXPECT_EQ(names->recording->name, "Built-in Mic");
}

TEST_F(PulseGuard, UnreachableServerIsAnError) {
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "nowhere").string()).c_str(), 1);
    // No socket exists at this path. The failure must come back as an error result, which the
    // guard's caller can report, and not as a connection that fails later.
    auto pulse = connect_pulse();
    ASSERT_FALSE(pulse);
    EXPECT_EQ(pulse.error().text(), "connecting to PulseAudio");
}

}  // namespace
}  // namespace vx::usbip
