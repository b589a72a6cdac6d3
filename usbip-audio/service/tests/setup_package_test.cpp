// The set-up's root step with the chosen package: real packages built with dpkg-deb, checked by the
// real dpkg-deb; paths that root must not open for a user; and its own time limit over a program
// that hangs. apt-get itself is played by the test (or by a script that hangs).

#include "usbip-audio/service/setup.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::base::ProcessResult;
using vx::base::ProcessSpec;
using vx::base::Result;

std::string machine_architecture() {
    ProcessSpec spec;
    spec.argv = {"dpkg", "--print-architecture"};
    auto r = vx::base::run_process(spec);
    if (!r || !r->succeeded()) return "";
    std::string arch = r->output;
    while (!arch.empty() && (arch.back() == '\n' || arch.back() == ' ')) arch.pop_back();
    return arch;
}

// A real package of the given name and architecture; its maintainer script would leave a mark.
fs::path build_package(const fs::path& dir, const std::string& name, const std::string& arch) {
    const auto tree = dir / (name + "-" + arch + "-tree");
    fs::create_directories(tree / "DEBIAN");
    std::ofstream(tree / "DEBIAN" / "control") << fmt::format(
        "Package: {}\nVersion: 1.0\nArchitecture: {}\nMaintainer: Test <test@example.org>\nDescription: a test\n", name,
        arch);
    std::ofstream(tree / "DEBIAN" / "postinst") << "#!/bin/sh\ntouch /tmp/vexorandel-postinst-ran\n";
    fs::permissions(tree / "DEBIAN" / "postinst", fs::perms(0755));
    const auto deb = dir / (name + "_" + arch + ".deb");
    ProcessSpec spec;
    spec.argv = {"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb.string()};
    auto built = vx::base::run_process(spec);
    EXPECT_TRUE(built && built->succeeded()) << (built ? built->output : built.error().one_line());
    fs::remove_all(tree);
    return deb;
}

class ChosenPackage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vx::base::find_program("dpkg-deb") || machine_architecture().empty()) GTEST_SKIP() << "no dpkg here";
        ASSERT_FALSE(temp_.path().empty());
        root_ = temp_.path();
        // Other users may pass through, as through a home folder.
        fs::permissions(root_, fs::perms(0755));
        fs::create_directories(root_ / "units");
        fs::create_directories(root_ / "staging");
        sd_.unit_dir = root_ / "units";
        std::ofstream(root_ / "build-output") << "the program";
        tool_.installed = false;
    }

    // dpkg and dpkg-deb are the real ones; apt-get only records the file it was given.
    std::expected<int, SetupFailure> setup(const fs::path& installer, std::optional<FileUser> user = std::nullopt) {
        ServiceCommands service(test::fake_service_deps(sd_, tool_, root_, out_));
        SetupDeps deps;
        deps.run = [this](const ProcessSpec& spec) -> Result<ProcessResult> {
            if (spec.argv.front() == "apt-get") {
                installed_.push_back(spec.argv.back());
                tool_.installed = true;
                return ProcessResult{0, 0, ""};
            }
            if (spec.argv.front() == "modprobe") return ProcessResult{0, 0, ""};
            return vx::base::run_process(spec);
        };
        deps.tool = tool_.access();
        deps.service = &service;
        deps.modules_load_file = root_ / "vexorandel.conf";
        deps.staging_parent = root_ / "staging";
        deps.out = &out_;
        deps.invoking_user = std::move(user);
        return setup_driver(installer, deps);
    }

    test::TempDir temp_{"vx-package"};
    fs::path root_;
    test::FakeSystemd sd_;
    test::FakeTool tool_;
    std::ostringstream out_;
    std::vector<std::string> installed_;
};

TEST_F(ChosenPackage, OnlyUsbipForThisMachineIsInstalled) {
    const auto arch = machine_architecture();
    const std::string other_arch = arch == "arm64" ? "amd64" : "arm64";
    std::ofstream(root_ / "text.deb") << "not a package at all";
    struct Case {
        fs::path file;
        bool installed;
        std::string reason;  // the end of the error for a refused file
    };
    const Case cases[] = {
        {build_package(root_, "not-usbip-at-all", arch), false,
         fmt::format("it is the package \"not-usbip-at-all\" for \"{}\", not usbip for {}; refusing to install it",
                     arch, arch)},
        {build_package(root_, "usbip", other_arch), false,
         fmt::format("it is the package \"usbip\" for \"{}\", not usbip for {}; refusing to install it", other_arch,
                     arch)},
        {root_ / "text.deb", false, "not a Debian package"},
        {build_package(root_, "usbip", arch), true, ""},
        {build_package(root_, "usbip", "all"), true, ""},
    };
    for (const auto& c : cases) {
        installed_.clear();
        tool_.installed = false;
        auto code = setup(c.file);
        if (c.installed) {
            ASSERT_TRUE(code) << c.file << ": " << code.error().error.one_line();
            ASSERT_EQ(installed_.size(), 1u) << c.file;
            EXPECT_EQ(fs::path(installed_[0]).parent_path().parent_path(), root_ / "staging") << c.file;
            continue;
        }
        ASSERT_FALSE(code) << c.file;
        EXPECT_EQ(code.error().exit_code, setup_package_refused) << c.file;
        EXPECT_TRUE(code.error().error.one_line().starts_with("checking the chosen package " + c.file.string()))
            << code.error().error.one_line();
        EXPECT_NE(code.error().error.one_line().find(c.reason), std::string::npos) << code.error().error.one_line();
        EXPECT_TRUE(installed_.empty()) << c.file;
        EXPECT_TRUE(sd_.calls.empty()) << c.file;
    }
    // Nothing of a refused copy stays behind.
    EXPECT_TRUE(fs::is_empty(root_ / "staging"));
}

// Root opens the chosen path with the rights of the user who chose it, and never opens what is not a
// regular file.
TEST_F(ChosenPackage, PathsThatRootMustNotOpenForTheUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const auto nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    auto user = file_user(nobody->pw_uid);
    ASSERT_TRUE(user) << user.error().one_line();

    const auto readable = build_package(root_, "usbip", machine_architecture());
    fs::permissions(readable, fs::perms(0644));
    const auto secret = root_ / "root-only.deb";
    fs::copy_file(readable, secret);
    fs::permissions(secret, fs::perms(0600));
    fs::create_symlink(secret, root_ / "link-to-root-only.deb");
    fs::create_symlink(readable, root_ / "link-to-readable.deb");
    fs::create_directory(root_ / "folder.deb");
    ASSERT_EQ(::mkfifo((root_ / "fifo.deb").c_str(), 0666), 0);

    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"usbip.deb", "not an absolute path"},
        {(root_ / "folder.deb").string(), "not a regular file"},
        // Opening a FIFO for reading would wait for a writer; it must not even be opened.
        {(root_ / "fifo.deb").string(), "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {(root_ / "link-to-root-only.deb").string(), "Permission denied"},
        {secret.string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        installed_.clear();
        auto code = setup(c.path, *user);
        ASSERT_FALSE(code) << c.path;
        EXPECT_EQ(code.error().exit_code, setup_package_refused) << c.path;
        EXPECT_EQ(code.error().error.one_line(), "reading the chosen package: opening " + c.path + ": " + c.reason);
        EXPECT_TRUE(installed_.empty()) << c.path;
        // Root's own rights are back after each.
        EXPECT_EQ(::geteuid(), 0u);
        EXPECT_EQ(::getegid(), 0u);
    }
    // The same package through a link the user may follow and read is taken.
    auto code = setup(root_ / "link-to-readable.deb", *user);
    ASSERT_TRUE(code) << code.error().error.one_line();
    EXPECT_EQ(installed_.size(), 1u);
}

TEST(SetupTimeLimit, StopsAProgramThatHangsAndSaysSo) {
    test::TempDir temp("vx-limit");
    const auto hang = temp.path() / "apt-get";
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(hang, fs::perms(0755));
    test::FakeTool tool;
    tool.installed = false;
    std::ostringstream out;
    SetupDeps deps;
    deps.run = [&](const ProcessSpec& spec) {
        ProcessSpec real = spec;
        if (real.argv.front() == "apt-get") real.argv.front() = hang.string();
        return vx::base::run_process(real);
    };
    deps.tool = tool.access();
    deps.out = &out;
    deps.time_limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto code = setup_driver(std::nullopt, deps);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().exit_code, setup_timed_out);
    EXPECT_EQ(code.error().error.one_line(),
              "updating the package lists: stopped: the set-up did not finish within 1 s");
    // The program was stopped at the limit, not waited for.
    EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace vx::usbip
