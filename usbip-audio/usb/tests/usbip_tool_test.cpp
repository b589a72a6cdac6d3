// Debian's usbip tool against the server: it lists the devices and imports one in user space,
// then stops where it would hand the connection to the kernel's vhci-hcd.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/log.hpp"
#include "usbip-audio/usb/tests/running_server.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;

const char* usbip_tool() { return "/usr/sbin/usbip"; }

using ToolRun = test::CommandRun;

// Standard error is merged into the captured output so a failed check can print the tool's own
// messages, and stdin is empty so the tool can't wait for input.
ToolRun run(const std::string& command) { return test::run_command(command + " 2>&1 </dev/null"); }

class UsbipTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but the members below are already
        // constructed by then, the server included.
        if (!std::filesystem::exists(usbip_tool()))
            GTEST_SKIP() << "usbip is not installed (scripts/setup installs it)";
    }
    std::string tool(std::string_view args) const {
        return fmt::format("{} --tcp-port {} {}", usbip_tool(), server.port, args);
    }
    // Declaration order matters: the sink must exist before it is passed on, and the server,
    // declared last, is destroyed first, while the sink is still alive.
    std::shared_ptr<base::CaptureSink> log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped{log};
    test::RunningServer server;
};

TEST_F(UsbipTool, ListShowsBothDevices) {
    const ToolRun r = run(tool("list -r 127.0.0.1"));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const char* expected :
         {"1-1: unknown vendor : unknown product (ffff:a701)", "1-2: unknown vendor : unknown product (ffff:a702)",
          "/sys/devices/platform/vexorandel-audio/1-1", "/sys/devices/platform/vexorandel-audio/1-2",
          "0 - Audio / Control Device / unknown protocol (01/01/00)",
          "1 - Audio / Streaming / unknown protocol (01/02/00)"}) {
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
    }
    // Listing alone must not count as an import.
    EXPECT_FALSE(log->contains("imported"));
}

TEST_F(UsbipTool, AttachCompletesTheImportBeforeNeedingTheKernel) {
    const ToolRun r = run(tool("attach -r 127.0.0.1 -b 1-1"));
    // Failure is the expected exit: the import exchange succeeds and the later kernel step does
    // not.
    EXPECT_NE(r.exit_code, 0);
    // The server logs the import after its reply, which the tool may have read and left already.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // Running out of time is no failure by itself; the checks below then report which message is
    // absent.
    while (!log->contains("session closed for 1-1") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(log->contains("imported 1-1 (Vexorandel Mic)")) << r.output;
    EXPECT_TRUE(log->contains("session closed for 1-1"));
    // The closed session must have given back its claim on the device.
    EXPECT_EQ(server.devices.mic->import_count, 0u);
}

TEST_F(UsbipTool, AnotherUsersImportIsRefused) {
    // Only root can switch to user 65534 through setpriv.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const ToolRun r = run("setpriv --reuid=65534 --regid=65534 --clear-groups " + tool("attach -r 127.0.0.1 -b 1-2"));
    EXPECT_NE(r.exit_code, 0);
    // Checked without polling, so the refusal has to be logged before the tool can read its answer
    // and exit.
    EXPECT_TRUE(log->contains("import of 1-2 refused")) << r.output;
    EXPECT_FALSE(log->contains("imported 1-2"));
    // Listing stays open to everybody.
    const ToolRun list = run("setpriv --reuid=65534 --regid=65534 --clear-groups " + tool("list -r 127.0.0.1"));
    EXPECT_EQ(list.exit_code, 0) << list.output;
}

}  // namespace
}  // namespace vx::usbip
