/*
 * Drives setup_driver() with its surroundings faked: FakeSystemd stands for systemd, FakeTool for
 * the usbip tool, and the programs it runs are recorded and answered by the test, while files are
 * real ones under a temporary directory. A test arranges the starting state, calls setup(), then
 * checks the exit code or failure, the command lines in order, the printed lines or the calls to
 * systemd. The fakes keep their state between calls, so an answer to apt-get install must also set
 * tool_.installed, or the set-up will not find the tool afterwards.
 */
#include "usbip-audio/service/setup.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fcntl.h>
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

// Compared as a whole string, so a change to the options of the real command must be repeated
// here. The lock option makes apt wait up to 120 seconds for the dpkg lock before it gives up.
const std::string apt_install_usbip = "apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=120 usbip";

// Puts one space between arguments and quotes nothing, so {"modprobe", "vhci-hcd"} becomes
// "modprobe vhci-hcd" and an argument that itself holds a space cannot be told from two.
std::string joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With an empty path the directories below would be created relative to the working
        // directory.
        ASSERT_FALSE(temp_.path().empty());
        root_ = temp_.path();
        fs::create_directories(root_ / "units");
        fs::create_directories(root_ / "staging");
        fs::create_directories(root_ / "modules-load.d");
        sd_.unit_dir = root_ / "units";
        std::ofstream(root_ / "build-output") << "the program";
    }

    // The value is the code of a set-up that went through, 0 or 3 in these tests; a set-up that
    // failed gives a SetupFailure with its own exit code and error instead.
    std::expected<int, SetupFailure> setup(std::optional<fs::path> installer = std::nullopt) {
        ServiceCommands service(test::fake_service_deps(sd_, tool_, root_, out_));
        SetupDeps deps;
        deps.run = [this](const ProcessSpec& spec) -> Result<ProcessResult> {
            // Recorded before it is answered, so runs_ also holds the programs that fail. With
            // on_run_ unset, each program succeeds and prints nothing.
            runs_.push_back(joined(spec.argv));
            if (on_run_) return on_run_(spec);
            return ProcessResult{0, 0, ""};
        };
        deps.tool = tool_.access();
        // deps holds a plain pointer, so service has to live until setup_driver() returns.
        deps.service = &service;
        deps.modules_load_file = root_ / "modules-load.d" / "vexorandel.conf";
        deps.staging_parent = root_ / "staging";
        deps.out = &out_;
        return setup_driver(installer, deps);
    }
    // Installs the service through the same fakes that setup() uses, so the set-up finds it
    // running. The printed lines are cleared here but sd_.calls is not; a test that compares the
    // calls has to clear them itself. A failed assertion leaves only this helper, not the calling
    // test.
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
    // The file does not exist, so success shows that the path is not opened while the tool is
    // present. With the tool missing, the same kind of path is refused.
    auto code = setup(root_ / "no-such-installer.deb");
    ASSERT_TRUE(code) << code.error().error.one_line();
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(out_.str(), "");
    // The module is loaded even when there is nothing to install.
    EXPECT_EQ(runs_, std::vector<std::string>{"modprobe vhci-hcd"});
    EXPECT_EQ(read_file(root_ / "modules-load.d" / "vexorandel.conf"), "vhci-hcd\n");
    EXPECT_EQ(sd_.calls, std::vector<std::string>{"status"});
}

TEST_F(SetupTest, AToolThatCannotListItsPortsAsksForARestart) {
    put_running_service();
    tool_.attachments = vx::base::fail("usbip port failed: error: open vhci_driver");
    auto code = setup();
    ASSERT_TRUE(code);
    // Needing a restart counts as a set-up that went through, so 3 arrives as the value and not as
    // a failure.
    EXPECT_EQ(*code, 3);
}

TEST_F(SetupTest, AMissingToolIsInstalledFromTheRepositoryThenTheServiceIsInstalled) {
    tool_.installed = false;
    std::vector<std::vector<std::string>> envs;
    on_run_ = [&](const ProcessSpec& spec) -> Result<ProcessResult> {
        if (spec.argv.front() == "apt-get") {
            envs.push_back(spec.extra_env);
            // False for the update and true for the install, so the tool appears only once the
            // second apt-get run has been answered.
            tool_.installed = spec.argv[1] == "install";
        }
        return ProcessResult{0, 0, ""};
    };
    auto code = setup();
    ASSERT_TRUE(code) << code.error().error.one_line();
    EXPECT_EQ(*code, 0);
    // The package lists first: stale ones would make the install fail.
    EXPECT_EQ(runs_, (std::vector<std::string>{"apt-get update", apt_install_usbip, "modprobe vhci-hcd"}));
    // Two equal entries, one for each apt-get run: both must be told not to ask questions, since
    // nobody is there to answer a prompt.
    EXPECT_EQ(envs, std::vector<std::vector<std::string>>(2, {"DEBIAN_FRONTEND=noninteractive"}));
    EXPECT_EQ(lines_of(out_.str()),
              std::vector<std::string>{"installed vexorandel-audio.service (" +
                                       (root_ / "opt/bin/vexorandel-audio").string() + ") and started it"});
}

// One row of the table: the answers apt-get gives, and the commands and outcome the set-up must
// produce from them.
struct RepositoryCase {
    const char* name;
    // What apt-get answers to each of its runs, in order; past the end it succeeds.
    std::vector<ProcessResult> apt;
    // Whether the tool exists once an install has succeeded; false plays a package that installs
    // without bringing the tool.
    bool tool_after_install;
    std::vector<std::string> runs;
    int exit_code;  // -1: the set-up succeeds
    std::string error;
};

// The case's name, not its bytes, in the test's listed name.
void PrintTo(const RepositoryCase& c, std::ostream* os) { *os << c.name; }

class RepositoryInstall : public SetupTest, public ::testing::WithParamInterface<RepositoryCase> {};

const ProcessResult apt_ok{0, 0, ""};
const ProcessResult not_found{100, 0, "Reading package lists...\nE: Unable to locate package usbip\n"};
// Both lines report an error, but the failure expected in the table quotes only the last one.
const ProcessResult locked{100, 0,
                           "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 812 "
                           "(unattended-upgr)\nE: Unable to acquire the dpkg frontend lock\n"};
const ProcessResult lists_fail{100, 0, "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease\n"};

TEST_P(RepositoryInstall, UpdatesTheListsInstallsAndTriesOnceMore) {
    const auto& c = GetParam();
    tool_.installed = false;
    std::size_t apt_runs = 0;
    on_run_ = [&](const ProcessSpec& spec) -> Result<ProcessResult> {
        if (spec.argv.front() != "apt-get") return apt_ok;
        // One counter covers updates and installs alike. In SecondRoundWorks the answers are
        // {apt_ok, not_found}: the first update succeeds, the first install exits with 100, and
        // runs three and four lie past the end and succeed.
        const auto answer = apt_runs < c.apt.size() ? c.apt[apt_runs] : apt_ok;
        ++apt_runs;
        // A failed install leaves the tool missing, whatever the row says about it.
        if (spec.argv[1] == "install" && answer.succeeded()) tool_.installed = c.tool_after_install;
        return answer;
    };
    auto code = setup();
    EXPECT_EQ(runs_, c.runs);
    if (c.exit_code < 0) {
        ASSERT_TRUE(code) << code.error().error.one_line();
        return;
    }
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().exit_code, c.exit_code);
    EXPECT_EQ(code.error().error.one_line(), c.error);
    // A failure at the package step must end the set-up before systemd is asked anything.
    EXPECT_TRUE(sd_.calls.empty());
}

// The second round repeats the update as well as the install, and no third round follows.
const std::vector<std::string> two_rounds{"apt-get update", apt_install_usbip, "apt-get update", apt_install_usbip};

// A second round follows a failed install, not a failed update: in FailedListsStillTryTheInstall
// the update exits with 100, yet one install is enough. An install that succeeds without bringing
// the tool is not repeated either, so PackageWithoutTool ends after two commands. The final
// failure tells a held lock from other apt errors by its exit code.
INSTANTIATE_TEST_SUITE_P(
    Table, RepositoryInstall,
    ::testing::Values(
        RepositoryCase{
            "NotFoundTwice",
            {not_found, not_found, not_found, not_found},
            false,
            two_rounds,
            setup_repository_failed,
            "installing the usbip package: apt-get exited with exit code: 100: E: Unable to locate package usbip"},
        RepositoryCase{
            "LockedTwice",
            {apt_ok, locked, apt_ok, locked},
            false,
            two_rounds,
            setup_package_manager_busy,
            "installing the usbip package: apt-get exited with exit code: 100: E: Unable to acquire the dpkg "
            "frontend lock"},
        RepositoryCase{"SecondRoundWorks",
                       {apt_ok, not_found},
                       true,
                       {"apt-get update", apt_install_usbip, "apt-get update", apt_install_usbip, "modprobe vhci-hcd"},
                       -1,
                       ""},
        RepositoryCase{"FailedListsStillTryTheInstall",
                       {lists_fail},
                       true,
                       {"apt-get update", apt_install_usbip, "modprobe vhci-hcd"},
                       -1,
                       ""},
        RepositoryCase{"PackageWithoutTool",
                       {},
                       false,
                       {"apt-get update", apt_install_usbip},
                       setup_failed,
                       "the usbip package was installed but its tool was not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetupFailureLine, IsOneLineWhateverTheCausesHold) {
    // The parts are joined with ": " and each line break becomes one space: "E: one\nE: two\r"
    // turns into "E: one E: two ", with the space at the end kept.
    const vx::base::Error error("installing", {"apt-get exited with exit code: 100", "E: one\nE: two\r"});
    EXPECT_EQ(setup_failure_line(error),
              "setup failed: installing: apt-get exited with exit code: 100: E: one E: two ");
}

TEST_F(SetupTest, AnInstallerChangedAfterItWasChosenCannotChangeWhatIsInstalled) {
    tool_.installed = false;
    const auto chosen = root_ / "usbip_2.0.deb";
    std::ofstream(chosen) << "the package the user chose";
    std::string installed_content;
    fs::path copy;
    // The index lists the digest of what the user chose, after an older version's.
    vx::base::UniqueFd chosen_fd(::open(chosen.c_str(), O_RDONLY | O_CLOEXEC));
    // Taken before the set-up runs, because the fake apt-get overwrites the chosen file later.
    const auto digest = sha256_hex(chosen_fd.get());
    ASSERT_TRUE(digest) << digest.error().one_line();
    // The matching digest stands in the second stanza, so a comparison with the first one alone
    // would refuse the file.
    const std::string index = "Package: usbip\nArchitecture: amd64\nSHA256: " + std::string(64, 'a') +
                              "\n\nPackage: usbip\nArchitecture: amd64\nSHA256: " + *digest + "\n";
    on_run_ = [&](const ProcessSpec& spec) -> Result<ProcessResult> {
        if (spec.argv.front() == "dpkg") return ProcessResult{0, 0, "amd64\n"};
        if (spec.argv.front() == "apt-cache") return ProcessResult{0, 0, index};
        if (spec.argv.front() == "apt-get" && spec.argv[1] == "install") {
            // The chosen file changes at the last moment, after the digest check and just as
            // apt-get starts; only a copy made earlier can still hold the checked bytes.
            std::ofstream(chosen) << "something else";
            copy = spec.argv.back();
            // Read now, since the set-up deletes the copy before it returns.
            installed_content = read_file(copy);
            // Directory and copy are closed to other users, who could otherwise swap the file
            // between the check and the install.
            EXPECT_EQ(fs::status(copy.parent_path()).permissions(), fs::perms(0700));
            EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0600));
            tool_.installed = true;
        }
        return ProcessResult{0, 0, ""};
    };
    auto code = setup(chosen);
    ASSERT_TRUE(code) << code.error().error.one_line();
    // The copy lies in a directory of its own under staging, and that directory must be gone at
    // the end.
    EXPECT_EQ(copy.parent_path().parent_path(), root_ / "staging");
    EXPECT_EQ(copy.extension(), ".deb");
    EXPECT_EQ(installed_content, "the package the user chose");
    EXPECT_FALSE(fs::exists(copy.parent_path()));
}

TEST_F(SetupTest, AnUnreadableInstallerFailsWithoutRunningApt) {
    tool_.installed = false;
    auto code = setup(root_ / "missing.deb");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().exit_code, setup_package_refused);
    EXPECT_EQ(code.error().error.one_line(), "reading the chosen package: opening " + (root_ / "missing.deb").string() +
                                                 ": No such file or directory");
    // The file is opened before even the package lists are updated, so a bad path costs no apt
    // run.
    EXPECT_TRUE(runs_.empty());
}

TEST_F(SetupTest, AModuleThatWillNotLoadIsNotedAndTheRestGoesOn) {
    put_running_service();
    // Answers whatever is run, but with the tool present modprobe is the only program the set-up
    // starts.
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
    // Written even though loading failed now, so that the module is still tried at the next boot.
    EXPECT_EQ(read_file(root_ / "modules-load.d" / "vexorandel.conf"), "vhci-hcd\n");
}

TEST_F(SetupTest, AStoppedServiceIsReinstalledAndStarted) {
    put_running_service();
    sd_.units["vexorandel-audio.service"].active = "failed";
    auto code = setup();
    ASSERT_TRUE(code) << code.error().error.one_line();
    EXPECT_EQ(*code, 0);
    const auto lines = lines_of(out_.str());
    // The old unit is removed before the new one is installed; the third line is counted but its
    // text is not compared.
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
    // A state that cannot be read must not pass for a missing or stopped service, which would lead
    // to a reinstall; the one status call below shows that nothing was touched.
    EXPECT_EQ(code.error().error.one_line(), "reading the state of vexorandel-audio.service: Access denied");
    EXPECT_EQ(sd_.calls, std::vector<std::string>{"status"});
}

TEST_F(SetupTest, AModulesFileThatCannotBeWrittenFailsTheSetup) {
    put_running_service();
    // A missing parent directory makes the write fail even for root, which file permissions would
    // not. The set-up does not create the directory, and a running service does not save it from
    // failing.
    fs::remove_all(root_ / "modules-load.d");
    auto code = setup();
    ASSERT_FALSE(code);
    // text() holds only the outer message, without the system's reason that one_line() would add.
    EXPECT_EQ(code.error().error.text(), "writing " + (root_ / "modules-load.d" / "vexorandel.conf").string());
}

}  // namespace
}  // namespace vx::usbip
