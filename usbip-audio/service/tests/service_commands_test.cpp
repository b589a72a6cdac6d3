/*
 * Runs install, uninstall and status against the fake service manager and tool, with real files
 * under a temporary root, and checks the printed lines, the errors, the files and the order of
 * manager calls. The fixture owns all state, and commands() builds a new ServiceCommands on it
 * each time, much as separate runs of the program would share one system. Most of the exact call
 * lists depend on the fake moving a pending start or stop forward by one step per query, so an
 * added or dropped query in the commands changes them.
 */
#include "usbip-audio/service/service_commands.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <stdlib.h>
#include <sys/stat.h>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeSystemd;
using test::FakeTool;
using test::lines_of;
using test::read_file;
using vx::base::Result;

class ServiceCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty path the folders below would be created relative to the working directory.
        // A fatal failure in SetUp also keeps the test body from running.
        ASSERT_FALSE(temp_.path().empty());
        root_ = temp_.path();
        // Only the unit folder is made here; opt/bin is left out, so installing has to create it.
        fs::create_directories(root_ / "units");
        // Must be set before commands() is called, which copies the folder into the layout.
        sd_.unit_dir = root_ / "units";
        std::ofstream(root_ / "build-output") << "the program";
    }

    // By default both device names are empty, which status prints as "(none)".
    ServiceCommands commands(std::function<Result<DefaultDevices>()> devices = [] { return DefaultDevices{}; }) {
        auto deps = test::fake_service_deps(sd_, tool_, root_, out_);
        deps.default_devices = std::move(devices);
        return ServiceCommands(std::move(deps));
    }
    // Has to match the install folder that fake_service_deps puts in the layout.
    fs::path program() const { return root_ / "opt" / "bin" / "vexorandel-audio"; }
    fs::path unit_file() const { return sd_.unit_dir / "vexorandel-audio.service"; }
    // An installed, enabled and running service as "install" leaves it.
    void put_running_service() {
        ASSERT_TRUE(commands().install_service());
        // Clears what the installation printed and called, so a test compares only its own
        // commands. The units, the files and the tool's list of detaches are kept.
        out_.str("");
        sd_.calls.clear();
    }

    test::TempDir temp_{"vx-service"};
    fs::path root_;
    FakeSystemd sd_;
    FakeTool tool_;
    std::ostringstream out_;
};

// The per-user guard writes into each user's home, so the unit leaves home folders writable
// while keeping the rest of its hardening.
TEST(ServiceUnitText, KeepsHardeningButLeavesHomesWritable) {
    const std::string unit = service_unit_text("/usr/bin/vexorandel-audio");
    EXPECT_EQ(unit.find("ProtectHome"), std::string::npos);
    EXPECT_NE(unit.find("NoNewPrivileges=yes\n"), std::string::npos);
    EXPECT_NE(unit.find("PrivateTmp=yes\n"), std::string::npos);
    // The newlines on both sides pin the whole line, so a longer value such as 655360 would not
    // match.
    EXPECT_NE(unit.find("\nLimitNOFILE=65536\n"), std::string::npos) << "the default 1024 runs out under a flood";
    EXPECT_NE(unit.find("\nLimitRTPRIO=20\n"), std::string::npos) << "the pacing threads ask for priority 20";
    EXPECT_EQ(unit.find("CPUSchedulingPolicy"), std::string::npos)
        << "only the pacing threads run at real-time priority";
}

TEST_F(ServiceCommandsTest, InstallCopiesTheProgramWritesTheUnitAndStartsIt) {
    const auto result = commands().install_service();
    ASSERT_TRUE(result) << result.error().one_line();
    EXPECT_EQ(lines_of(out_.str()), std::vector<std::string>{"installed vexorandel-audio.service (" +
                                                             program().string() + ") and started it"});
    EXPECT_EQ(read_file(program()), "the program");
    EXPECT_EQ(fs::status(program()).permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(unit_file()), service_unit_text(program()));
    // The first status finds no unit. The reload, enable and start follow, then the wait for the
    // service: one query sees "activating" and the next "active".
    EXPECT_EQ(sd_.calls, (std::vector<std::string>{"status", "reload", "enable", "start", "status", "status"}));
    EXPECT_EQ(sd_.units["vexorandel-audio.service"].active, "active");
    EXPECT_TRUE(sd_.units["vexorandel-audio.service"].enabled);
}

TEST_F(ServiceCommandsTest, InstallWithoutTheToolNotesItAndStillInstalls) {
    // A missing tool yields a note ahead of the usual line and does not fail the installation.
    tool_.installed = false;
    ASSERT_TRUE(commands().install_service());
    const auto lines = lines_of(out_.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "note: usbip is not installed yet; devices appear after the driver is installed");
}

TEST_F(ServiceCommandsTest, InstallOverARunningServiceRemovesItFirst) {
    put_running_service();
    // Changes the source file, so the check below can tell a fresh copy from the one already
    // installed.
    std::ofstream(root_ / "build-output") << "a newer program";
    ASSERT_TRUE(commands().install_service());
    EXPECT_EQ(lines_of(out_.str()),
              (std::vector<std::string>{
                  "vexorandel-audio.service is already installed; reinstalling", "removed vexorandel-audio.service",
                  "installed vexorandel-audio.service (" + program().string() + ") and started it"}));
    EXPECT_EQ(read_file(program()), "a newer program");
    // The first installation detached nothing, so the single entry comes from the removal. It is
    // asked for by port number although the fake tool lists no attachments.
    EXPECT_EQ(tool_.detaches, std::vector<std::uint16_t>{3241});
    EXPECT_EQ(sd_.units["vexorandel-audio.service"].active, "active");
}

TEST_F(ServiceCommandsTest, InstallRunFromTheInstalledCopyNeitherCopiesNorDeletesIt) {
    put_running_service();
    auto deps_commands = [&] {
        auto deps = test::fake_service_deps(sd_, tool_, root_, out_);
        // The program to copy from and the place to copy to are now the same file. Reinstalling
        // removes the old service first, so if that step deleted the copy there would be nothing
        // left to install.
        deps.layout.running_program = program();
        return ServiceCommands(std::move(deps));
    };
    ASSERT_TRUE(deps_commands().install_service());
    EXPECT_EQ(read_file(program()), "the program");
    ASSERT_TRUE(deps_commands().uninstall_service());
    // Uninstalling keeps the file too while it is the running program, unlike the usual case,
    // where the copy is removed.
    EXPECT_TRUE(fs::exists(program()));
}

// One row of the table below. The name becomes part of the test's name, so it may hold only
// letters and digits; the error is compared as a whole line.
struct FailureCase {
    const char* name;
    bool installed_before;
    bool denied;
    bool never_ready;
    bool install;  // else uninstall
    std::string error;
};

class ServiceCommandFailures : public ServiceCommandsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ServiceCommandFailures, ReportTheManagersRefusal) {
    const auto& c = GetParam();
    // Comes before the refusals are switched on, since this installation needs to succeed.
    if (c.installed_before) put_running_service();
    sd_.denied = c.denied;
    sd_.never_ready = c.never_ready;
    auto cmds = commands();
    const auto result = c.install ? cmds.install_service() : cmds.uninstall_service();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), c.error);
    // A refused uninstall leaves the service as it was.
    if (c.installed_before && c.denied) {
        // Stopping is the first change asked for, so a refusal there must come before any file is
        // deleted.
        EXPECT_TRUE(fs::exists(unit_file()));
        EXPECT_TRUE(fs::exists(program()));
        // A reinstall announces itself before it tries to stop the service, so that line is out
        // when the refusal comes; an uninstall has printed nothing yet.
        EXPECT_EQ(out_.str(), c.install ? "vexorandel-audio.service is already installed; reinstalling\n" : "");
    }
}

// The expected step is the first change each command asks of the manager: a reload for a new
// installation, a stop where the service is already running. In the never-ready row the changes
// succeed and the wait runs into the 300 ms limit instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceCommandFailures,
    ::testing::Values(
        FailureCase{"InstallRefused", false, true, false, true, "reloading systemd: Access denied"},
        FailureCase{"ReinstallRefused", true, true, false, true, "stopping vexorandel-audio.service: Access denied"},
        FailureCase{"InstallNeverRunning", false, false, true, true,
                    "timed out waiting for vexorandel-audio.service to reach Running"},
        FailureCase{"UninstallRefused", true, true, false, false, "stopping vexorandel-audio.service: Access denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceCommandsTest, AFailedStatusQueryIsAnErrorNeverNotRunningOrNotInstalled) {
    put_running_service();
    // Set after the installation, which needs working queries itself. From here each of the two
    // commands makes one query and gives up, which is why the log below holds just two entries.
    sd_.status_refused = true;
    auto cmds = commands();
    const auto running = cmds.service_is_running();
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().one_line(), "reading the state of vexorandel-audio.service: Access denied");
    const auto installed = cmds.install_service();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().one_line(), "reading the state of vexorandel-audio.service: Access denied");
    // Nothing was written over or restarted on a guess.
    EXPECT_EQ(sd_.calls, (std::vector<std::string>{"status", "status"}));
    EXPECT_EQ(out_.str(), "");
}

TEST_F(ServiceCommandsTest, UninstallOfAnAbsentServiceStillDetachesAndRemovesTheCopy) {
    // Plays a half-removed installation: the program is there but the unit file is not. Uninstall
    // succeeds and still cleans up.
    fs::create_directories(program().parent_path());
    std::ofstream(program()) << "left over";
    ASSERT_TRUE(commands().uninstall_service());
    EXPECT_EQ(out_.str(), "vexorandel-audio.service was not installed\n");
    EXPECT_EQ(tool_.detaches, std::vector<std::uint16_t>{3241});
    EXPECT_FALSE(fs::exists(program()));
}

TEST_F(ServiceCommandsTest, UninstallStopsDisablesAndRemovesARunningService) {
    put_running_service();
    ASSERT_TRUE(commands().uninstall_service());
    EXPECT_EQ(out_.str(), "removed vexorandel-audio.service\n");
    // After the stop, one query sees "deactivating" and the next "inactive"; only then is the unit
    // disabled. The reload comes last.
    EXPECT_EQ(sd_.calls, (std::vector<std::string>{"status", "stop", "status", "status", "disable", "reload"}));
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_FALSE(fs::exists(program()));
    // The fake keeps the unit's entry after its file is gone, so this shows that disable was
    // really called.
    EXPECT_FALSE(sd_.units["vexorandel-audio.service"].enabled);
}

TEST_F(ServiceCommandsTest, NoServiceManagerIsReportedWithTheAdministratorHint) {
    // Built by hand instead of with the fakes, because the connection itself has to fail.
    ServiceDeps deps;
    deps.connect = []() -> Result<std::unique_ptr<ServiceManager>> {
        return vx::base::fail(vx::base::Error("connecting to the system bus", {"No such file or directory"}));
    };
    deps.out = &out_;
    ServiceCommands cmds(std::move(deps));
    const std::string hinted =
        "opening the service manager (run as administrator): connecting to the system bus: No such file or directory";
    EXPECT_EQ(cmds.install_service().error().one_line(), hinted);
    EXPECT_EQ(cmds.uninstall_service().error().one_line(), hinted);
    // Status passes the connection error on without the administrator hint that the two changing
    // commands add.
    EXPECT_EQ(cmds.print_status().error().one_line(), "connecting to the system bus: No such file or directory");
}

TEST_F(ServiceCommandsTest, StatusOfAMissingServiceAndToolStillShowsTheDefaultDevices) {
    tool_.installed = false;
    // A failed listing is printed in the attachments line and the command goes on, in contrast to
    // unreadable default devices, which make status fail.
    tool_.attachments = vx::base::fail("usbip is not installed (usbip not found)");
    ASSERT_TRUE(commands().print_status());
    EXPECT_EQ(
        lines_of(out_.str()),
        (std::vector<std::string>{"service: not installed", "attachments: usbip is not installed (usbip not found)",
                                  "default playback: (none)", "default recording: (none)"}));
}

TEST_F(ServiceCommandsTest, StatusShowsTheServiceAndOnlyAttachmentsOfItsPort) {
    put_running_service();
    // The last field decides: the first and third entries have 3241 and are shown, the second has
    // 3240 and is left out. The printed port is the third field and the name after the arrow the
    // second.
    tool_.attachments = std::vector<Attachment>{
        {"127.0.0.1", "1-1", 1, 3241}, {"10.0.0.7", "1-1", 2, 3240}, {"localhost", "1-2", 3, 3241}};
    ASSERT_TRUE(commands([] { return DefaultDevices{"Speakers", "Headset Mic"}; }).print_status());
    // The binary shown is the whole ExecStart text, so the argument "service" follows the path.
    // The pid is the one the fake assigns on start.
    EXPECT_EQ(lines_of(out_.str()),
              (std::vector<std::string>{
                  "service: Running, start type AutoStart, pid Some(4242), binary " + program().string() + " service",
                  "attached: port 1 -> 1-1", "attached: port 3 -> 1-2", "default playback: Speakers",
                  "default recording: Headset Mic"}));
}

TEST_F(ServiceCommandsTest, StatusOfAStoppedServiceHasNoProcess) {
    put_running_service();
    // The unit file is still there, so the service counts as installed. The state "failed" shows
    // as Stopped, and a pid of 0 as None.
    sd_.units["vexorandel-audio.service"] = {"failed", false, 0};
    ASSERT_TRUE(commands().print_status());
    EXPECT_EQ(lines_of(out_.str()).front(),
              "service: Stopped, start type OnDemand, pid None, binary " + program().string() + " service");
}

TEST_F(ServiceCommandsTest, StatusFailsWhenTheDefaultDevicesCannotBeRead) {
    auto result = commands([]() -> Result<DefaultDevices> {
                      return vx::base::fail("connecting to the sound server");
                  }).print_status();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().one_line(), "connecting to the sound server");
    // The service line is already printed when reading the devices fails, so a failed status can
    // leave partial output.
    EXPECT_EQ(out_.str(), "service: not installed\n");
}

TEST(ServiceStateNames, SystemdWordsMapToTheServiceStates) {
    // Two pairs are less obvious: a reloading service still counts as Running, and a failed one is
    // Stopped rather than a state of its own.
    const std::pair<const char*, const char*> states[] = {
        {"active", "Running"},           {"reloading", "Running"}, {"activating", "StartPending"},
        {"deactivating", "StopPending"}, {"inactive", "Stopped"},  {"failed", "Stopped"}};
    for (const auto& [word, name] : states) EXPECT_EQ(service_state_name(service_state_from(word)), name) << word;
    // The words do not line up with the names: systemd's "disabled" is OnDemand, since such a unit
    // can still be started by hand, and only the masked forms are Disabled. The runtime variants
    // map like the plain ones.
    const std::pair<const char*, const char*> types[] = {{"enabled", "AutoStart"}, {"enabled-runtime", "AutoStart"},
                                                         {"disabled", "OnDemand"}, {"static", "OnDemand"},
                                                         {"masked", "Disabled"},   {"masked-runtime", "Disabled"}};
    for (const auto& [word, name] : types) EXPECT_EQ(start_type_name(start_type_from(word)), name) << word;
}

TEST_F(ServiceCommandsTest, AnInstallFolderSystemdWouldSplitIsRefused) {
    auto deps = test::fake_service_deps(sd_, tool_, root_, out_);
    // systemd splits ExecStart at spaces, so this path would be read as a program ending in "my"
    // with an argument.
    deps.layout.install_dir = root_ / "my programs";
    auto result = ServiceCommands(std::move(deps)).install_service();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().one_line().find("the path may hold only"), std::string::npos);
    // The refusal has to come before the unit file is written, or a broken unit would stay behind.
    EXPECT_FALSE(fs::exists(unit_file()));
}

}  // namespace
}  // namespace vx::usbip
