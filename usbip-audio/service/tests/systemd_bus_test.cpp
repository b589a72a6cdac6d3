#include "base/process.hpp"
#include "usbip-audio/service/service_commands.hpp"
#include "usbip-audio/service/setup.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"
#include "usbip-audio/service/tests/spawned.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <stdlib.h>
#include <sys/stat.h>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeTool;
using test::lines_of;
using test::read_file;
using vx::base::ProcessSpec;
using vx::base::Result;

// A private bus with Debian's dbusmock systemd template (plus what the commands call) on it, as
// the system bus of this test process.
class SystemdBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("vx-bus");
        fs::create_directories(dir_->path() / "units");
        address_ = "unix:path=" + (dir_->path() / "bus").string();
        bus_ = new test::Spawned({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
        for (int i = 0; i < 500 && !fs::exists(dir_->path() / "bus"); ++i) std::this_thread::sleep_for(10ms);
        const std::string params = R"({"unit_dir": ")" + (dir_->path() / "units").string() + R"("})";
        mock_ = new test::Spawned({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                   VX_SOURCE_DIR "/usbip-audio/service/tests/systemd_mock.py", "-p", params},
                                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        for (int i = 0; i < 200 && !connect_systemd(); ++i) std::this_thread::sleep_for(50ms);
    }
    static void TearDownTestSuite() {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        delete mock_;
        delete bus_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_TRUE(connect_systemd()) << "the mock systemd did not come up";
        mock_call("SetDenied", false);
        mock_call("SetNeverReady", false);
        fs::remove(unit_file());
        std::ofstream(root_ / "build-output") << "the program";
        auto manager = connect_systemd();
        ASSERT_TRUE(manager);
        ASSERT_TRUE((*manager)->reload());
    }

    static void mock_call(const char* method, bool value) {
        sd_bus* bus = nullptr;
        ASSERT_GE(sd_bus_open_system(&bus), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                         "org.freedesktop.DBus.Mock", method, &error, nullptr, "b", value ? 1 : 0);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
        ASSERT_GE(r, 0);
    }

    ServiceDeps deps() {
        ServiceDeps d;
        d.tool = tool_.access();
        d.default_devices = [] { return DefaultDevices{"Speakers", std::nullopt}; };
        d.layout = {dir_->path() / "units", root_ / "opt" / "bin", root_ / "build-output"};
        d.out = &out_;
        d.state_timeout = 3s;
        d.state_poll = 20ms;
        return d;
    }
    fs::path unit_file() const { return dir_->path() / "units" / "vexorandel-audio.service"; }
    fs::path program() const { return root_ / "opt" / "bin" / "vexorandel-audio"; }
    std::vector<std::string> take_lines() {
        auto lines = lines_of(out_.str());
        out_.str("");
        return lines;
    }

    static test::TempDir* dir_;
    static std::string address_;
    static test::Spawned* bus_;
    static test::Spawned* mock_;
    test::TempDir temp_{"vx-bus-test"};
    fs::path root_ = temp_.path();
    FakeTool tool_;
    std::ostringstream out_;
};

test::TempDir* SystemdBus::dir_ = nullptr;
std::string SystemdBus::address_;
test::Spawned* SystemdBus::bus_ = nullptr;
test::Spawned* SystemdBus::mock_ = nullptr;

TEST_F(SystemdBus, InstallStatusReinstallAndUninstallGoThroughSystemd) {
    ServiceCommands commands(deps());
    const std::string installed = "installed vexorandel-audio.service (" + program().string() + ") and started it";

    auto r = commands.install_service();
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(take_lines(), std::vector<std::string>{installed});
    EXPECT_EQ(read_file(unit_file()), service_unit_text(program()));

    ASSERT_TRUE(commands.print_status());
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{
                  "service: Running, start type AutoStart, pid Some(4242), binary " + program().string() + " service",
                  "default playback: Speakers", "default recording: (none)"}));

    r = commands.install_service();
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"vexorandel-audio.service is already installed; reinstalling",
                                                      "removed vexorandel-audio.service", installed}));

    ASSERT_TRUE(commands.uninstall_service());
    EXPECT_EQ(take_lines(), std::vector<std::string>{"removed vexorandel-audio.service"});
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(program()));

    ASSERT_TRUE(commands.uninstall_service());
    EXPECT_EQ(take_lines(), std::vector<std::string>{"vexorandel-audio.service was not installed"});
    ASSERT_TRUE(commands.print_status());
    EXPECT_EQ(take_lines().front(), "service: not installed");
    EXPECT_EQ(tool_.detaches, (std::vector<std::uint16_t>{3241, 3241, 3241}));
}

TEST_F(SystemdBus, AnUninstallRefusedForLackOfRightsIsAnErrorAndChangesNothing) {
    ServiceCommands commands(deps());
    ASSERT_TRUE(commands.install_service());
    take_lines();
    mock_call("SetDenied", true);
    auto r = commands.uninstall_service();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "stopping vexorandel-audio.service: Access denied");
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(fs::exists(unit_file()));
    mock_call("SetDenied", false);
    ASSERT_TRUE(commands.print_status());
    EXPECT_EQ(take_lines().front().rfind("service: Running", 0), 0u);
}

TEST_F(SystemdBus, AServiceThatNeverRunsFailsTheInstallAfterTheWait) {
    mock_call("SetNeverReady", true);
    auto d = deps();
    d.state_timeout = 400ms;
    auto r = ServiceCommands(std::move(d)).install_service();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "timed out waiting for vexorandel-audio.service to reach Running");
    ServiceCommands commands(deps());
    ASSERT_TRUE(commands.print_status());
    EXPECT_EQ(take_lines().front().rfind("service: StartPending, start type AutoStart, pid Some(4242)", 0), 0u);
}

TEST_F(SystemdBus, SetupWithTheRealToolThatCannotListPortsAsksForARestart) {
    // Fake apt-get and modprobe first on PATH; the distribution's usbip behind them.
    const auto bin = root_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "modprobe") << "#!/bin/sh\necho \"$@\" >> " << (root_ / "modprobe.log").string() << "\n";
    std::ofstream(bin / "apt-get") << "#!/bin/sh\necho 'E: Unable to locate package usbip' >&2\nexit 100\n";
    fs::permissions(bin / "modprobe", fs::perms(0755));
    fs::permissions(bin / "apt-get", fs::perms(0755));
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);

    auto tool_run = [](std::vector<std::string> argv) {
        ProcessSpec spec;
        spec.argv = std::move(argv);
        return vx::base::run_process(spec);
    };
    DriverAccess real_tool{[] { return vx::base::find_program("usbip").has_value(); },
                           [&]() -> Result<std::vector<Attachment>> {
                               auto r = tool_run({"usbip", "port"});
                               if (!r) return vx::base::fail(r.error());
                               if (!r->succeeded()) return vx::base::fail("usbip port failed: " + r->output);
                               return std::vector<Attachment>{};
                           },
                           nullptr};
    auto sdeps = deps();
    sdeps.tool = real_tool;
    ServiceCommands service(std::move(sdeps));
    SetupDeps setup;
    setup.tool = real_tool;
    setup.service = &service;
    setup.modules_load_file = root_ / "vexorandel.conf";
    setup.staging_parent = root_;
    setup.out = &out_;

    auto code = setup_driver(std::nullopt, setup);
    const bool usbip_here = vx::base::find_program("usbip").has_value();
    if (usbip_here) {
        ASSERT_TRUE(code) << code.error().error.one_line();
        // Without vhci-hcd in this kernel the real tool cannot list its ports.
        const bool ports_listed = tool_run({"usbip", "port"}).value_or(vx::base::ProcessResult{}).succeeded();
        EXPECT_EQ(*code, ports_listed ? 0 : 3);
        EXPECT_EQ(read_file(root_ / "modprobe.log"), "vhci-hcd\n");
        EXPECT_EQ(read_file(root_ / "vexorandel.conf"), "vhci-hcd\n");
        EXPECT_EQ(take_lines().back(),
                  "installed vexorandel-audio.service (" + program().string() + ") and started it");
    }

    // Without the tool the fake apt-get's failure ends the set-up.
    setup.tool.installed = [] { return false; };
    code = setup_driver(std::nullopt, setup);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().error.one_line(),
              "installing the usbip package: apt-get exited with exit code: 100: E: Unable to locate package usbip");
}

TEST(SystemdUnit, TheGeneratedUnitPassesSystemdAnalyzeVerifySilently) {
    if (!vx::base::find_program("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempDir dir("vx-unit");
    ASSERT_TRUE(vx::base::find_program("true"));
    const auto unit = dir.path() / "vexorandel-audio.service";
    std::ofstream(unit) << service_unit_text(*vx::base::find_program("true"));
    ProcessSpec spec;
    spec.argv = {"systemd-analyze", "verify", unit.string()};
    auto r = vx::base::run_process(spec);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_TRUE(r->succeeded()) << r->status_text();
    EXPECT_EQ(r->output, "");
}

TEST(SystemdConnection, NoSystemBusIsReportedWhenOpeningTheServiceManager) {
    test::TempDir dir("vx-nobus");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
    std::ostringstream out;
    ServiceDeps deps;
    deps.out = &out;
    auto r = ServiceCommands(std::move(deps)).install_service();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().one_line(),
        "opening the service manager (run as administrator): connecting to the system bus: No such file or directory");
}

}  // namespace
}  // namespace vx::usbip

namespace vx::usbip {
namespace {

TEST(PolkitAction, IsWellFormedAndLetsPkexecRunTheInstalledProgramsSetup) {
    const std::string policy = VX_SOURCE_DIR "/usbip-audio/service/packaging/app.vexorandel.audio.setup.policy";
    vx::base::ProcessSpec spec;
    spec.argv = {"/usr/bin/python3", "-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])", policy};
    auto parsed = vx::base::run_process(spec);
    ASSERT_TRUE(parsed) << parsed.error().one_line();
    EXPECT_TRUE(parsed->succeeded()) << parsed->output;

    const auto text = test::read_file(policy);
    const auto program = (ServiceLayout{}.install_dir / service_program_name).string();
    EXPECT_NE(text.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + program + "</annotate>"),
              std::string::npos);
    EXPECT_NE(text.find("<annotate key=\"org.freedesktop.policykit.exec.argv1\">setup</annotate>"), std::string::npos);
    EXPECT_NE(text.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
}

}  // namespace
}  // namespace vx::usbip
