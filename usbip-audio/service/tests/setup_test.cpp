#include "usbip-audio/service/setup.hpp"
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
using vx::base::ProcessResult;
using vx::base::ProcessSpec;
using vx::base::Result;

std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        root_ = temp_.path();
        fs::create_directories(root_ / "units");
        fs::create_directories(root_ / "staging");
        fs::create_directories(root_ / "modules-load.d");
        sd_.unit_dir = root_ / "units";
        std::ofstream(root_ / "build-output") << "the program";
    }

    Result<int> setup(std::optional<fs::path> installer = std::nullopt) {
        ServiceCommands service(test::fake_service_deps(sd_, tool_, root_, out_));
        SetupDeps deps;
        deps.run = [this](const ProcessSpec& spec) -> Result<ProcessResult> {
            runs_.push_back(joined(spec.argv));
            if (on_run_) return on_run_(spec);
            return ProcessResult{0, 0, ""};
        };
        deps.tool = tool_.access();
        deps.service = &service;
        deps.modules_load_file = root_ / "modules-load.d" / "vexorandel.conf";
        deps.staging_parent = root_ / "staging";
        deps.out = &out_;
        return setup_driver(installer, deps);
    }
    void put_running_service() {
        ASSERT_TRUE(ServiceCommands(test::fake_service_deps(sd_, tool_, root_, out_)).install_service());
        out_.str("");
    }

    test::TempDir temp_{"vx-setup"};
    fs::path root_;
    FakeSystemd sd_;
    FakeTool tool_;
    std::ostringstream out_;
    std::vector<std::string> runs_;
    std::function<Result<ProcessResult>(const ProcessSpec&)> on_run_;
};

TEST_F(SetupTest, ToolPresentAndServiceRunningEndsDoneWithoutALineAndLeavesAnInstallerUnopened) {
    put_running_service();
    sd_.calls.clear();
    auto code = setup(root_ / "no-such-installer.deb");
    ASSERT_TRUE(code) << code.error().one_line();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(runs_, std::vector<std::string>{"modprobe vhci-hcd"});
    EXPECT_EQ(read_file(root_ / "modules-load.d" / "vexorandel.conf"), "vhci-hcd\n");
    EXPECT_EQ(sd_.calls, std::vector<std::string>{"status"});
}

TEST_F(SetupTest, AToolThatCannotListItsPortsAsksForARestart) {
    put_running_service();
    tool_.attachments = vx::base::fail("usbip port failed: error: open vhci_driver");
    auto code = setup();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
}

TEST_F(SetupTest, AMissingToolIsInstalledFromTheRepositoryThenTheServiceIsInstalled) {
    tool_.installed = false;
    std::vector<std::string> env;
    on_run_ = [&](const ProcessSpec& spec) -> Result<ProcessResult> {
        if (spec.argv.front() == "apt-get") {
            env = spec.extra_env;
            tool_.installed = true;
        }
        return ProcessResult{0, 0, ""};
    };
    auto code = setup();
    ASSERT_TRUE(code) << code.error().one_line();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(runs_,
              (std::vector<std::string>{"apt-get install -y --no-install-recommends usbip", "modprobe vhci-hcd"}));
    EXPECT_EQ(env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"});
    EXPECT_EQ(lines_of(out_.str()),
              std::vector<std::string>{"installed vexorandel-audio.service (" +
                                       (root_ / "opt/bin/vexorandel-audio").string() + ") and started it"});
}

struct SetupFailure {
    const char* name;
    bool apt_fails;
    bool tool_after_install;
    std::string error;
};

class SetupFailures : public SetupTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFailures, StopBeforeTouchingTheService) {
    const auto& c = GetParam();
    tool_.installed = false;
    on_run_ = [&](const ProcessSpec&) -> Result<ProcessResult> {
        tool_.installed = c.tool_after_install;
        if (c.apt_fails) return ProcessResult{100, 0, "Reading package lists...\nE: Unable to locate package usbip\n"};
        return ProcessResult{0, 0, ""};
    };
    auto code = setup();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().one_line(), c.error);
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_TRUE(sd_.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetupFailures,
    ::testing::Values(SetupFailure{"AptGetFails", true, false,
                                   "installing the usbip package: apt-get exited with exit code: 100: Reading package "
                                   "lists...\nE: Unable to locate package usbip"},
                      SetupFailure{"PackageWithoutTool", false, false,
                                   "the usbip package was installed but its tool was not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, AnInstallerChangedAfterItWasChosenCannotChangeWhatIsInstalled) {
    tool_.installed = false;
    const auto chosen = root_ / "usbip_2.0.deb";
    std::ofstream(chosen) << "the package the user chose";
    std::string installed_content;
    fs::path copy;
    on_run_ = [&](const ProcessSpec& spec) -> Result<ProcessResult> {
        if (spec.argv.front() == "apt-get") {
            std::ofstream(chosen) << "something else";
            copy = spec.argv.back();
            installed_content = read_file(copy);
            EXPECT_EQ(fs::status(copy.parent_path()).permissions(), fs::perms(0700));
            EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0600));
            tool_.installed = true;
        }
        return ProcessResult{0, 0, ""};
    };
    auto code = setup(chosen);
    ASSERT_TRUE(code) << code.error().one_line();
    EXPECT_EQ(copy.parent_path().parent_path(), root_ / "staging");
    EXPECT_EQ(copy.extension(), ".deb");
    EXPECT_EQ(installed_content, "the package the user chose");
    EXPECT_FALSE(fs::exists(copy.parent_path()));
}

TEST_F(SetupTest, AnUnreadableInstallerFailsWithoutRunningApt) {
    tool_.installed = false;
    auto code = setup(root_ / "missing.deb");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().one_line(), "copying the driver package: opening " + (root_ / "missing.deb").string() +
                                           ": No such file or directory");
    EXPECT_TRUE(runs_.empty());
}

TEST_F(SetupTest, AModuleThatWillNotLoadIsNotedAndTheRestGoesOn) {
    put_running_service();
    on_run_ = [](const ProcessSpec&) -> Result<ProcessResult> {
        return ProcessResult{1, 0, "modprobe: FATAL: Module vhci-hcd not found in directory /lib/modules/6.1.0-9\n"};
    };
    tool_.attachments = vx::base::fail("usbip port failed");
    auto code = setup();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 3);
    EXPECT_EQ(
        out_.str(),
        "note: loading vhci-hcd: modprobe exited with exit code: 1: modprobe: FATAL: Module vhci-hcd not found in "
        "directory /lib/modules/6.1.0-9\n");
    EXPECT_EQ(read_file(root_ / "modules-load.d" / "vexorandel.conf"), "vhci-hcd\n");
}

TEST_F(SetupTest, AStoppedServiceIsReinstalledAndStarted) {
    put_running_service();
    sd_.units["vexorandel-audio.service"].active = "failed";
    auto code = setup();
    ASSERT_TRUE(code) << code.error().one_line();
    EXPECT_EQ(*code, 0);
    const auto lines = lines_of(out_.str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "vexorandel-audio.service is already installed; reinstalling");
    EXPECT_EQ(lines[1], "removed vexorandel-audio.service");
    EXPECT_EQ(sd_.units["vexorandel-audio.service"].active, "active");
}

TEST_F(SetupTest, AServiceManagerThatCannotBeAskedFailsTheSetupWithoutReinstalling) {
    put_running_service();
    sd_.status_refused = true;
    sd_.calls.clear();
    auto code = setup();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().one_line(), "reading the state of vexorandel-audio.service: Access denied");
    EXPECT_EQ(sd_.calls, std::vector<std::string>{"status"});
}

TEST_F(SetupTest, AModulesFileThatCannotBeWrittenFailsTheSetup) {
    put_running_service();
    fs::remove_all(root_ / "modules-load.d");
    auto code = setup();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().text(), "writing " + (root_ / "modules-load.d" / "vexorandel.conf").string());
}

}  // namespace
}  // namespace vx::usbip
