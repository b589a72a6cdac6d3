// The set-up's root step with the chosen package: real packages built with dpkg-deb, checked against
// an index as apt-cache prints it (and against this machine's own, where it lists usbip); paths that
// root must not open for a user; and its own time limit over a program that hangs. apt-get itself is
// played by the test (or by a script that hangs), so nothing is ever installed here.

#include "usbip-audio/service/setup.hpp"
#include "usbip-audio/service/tests/fake_systemd.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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

// A real package; its maintainer script would leave `mark` behind if anything ever ran it.
fs::path build_package(const fs::path& dir, const std::string& name, const std::string& arch, const fs::path& mark,
                       const std::string& extra_fields = "") {
    static int built = 0;
    const std::string tag = fmt::format("{}-{}-{}", name, arch, ++built);
    const auto tree = dir / (tag + "-tree");
    fs::create_directories(tree / "DEBIAN");
    std::ofstream(tree / "DEBIAN" / "control") << fmt::format(
        "Package: {}\nVersion: 2.0+{}\nArchitecture: {}\nMaintainer: Test <test@example.org>\n{}Description: a test\n",
        name, built, arch, extra_fields);
    std::ofstream(tree / "DEBIAN" / "postinst") << "#!/bin/sh\ntouch " << mark.string() << "\n";
    fs::permissions(tree / "DEBIAN" / "postinst", fs::perms(0755));
    const auto deb = dir / (tag + ".deb");
    ProcessSpec spec;
    spec.argv = {"dpkg-deb", "--root-owner-group", "--build", tree.string(), deb.string()};
    auto built_deb = vx::base::run_process(spec);
    EXPECT_TRUE(built_deb && built_deb->succeeded()) << (built_deb ? built_deb->output : built_deb.error().one_line());
    fs::remove_all(tree);
    return deb;
}

// The digest as the distribution's own tool prints it.
std::string sha256sum(const fs::path& file) {
    ProcessSpec spec;
    spec.argv = {"sha256sum", file.string()};
    auto r = vx::base::run_process(spec);
    EXPECT_TRUE(r && r->succeeded());
    return r && r->output.size() >= 64 ? r->output.substr(0, 64) : "";
}

// One stanza as `apt-cache show` prints it.
std::string stanza(const std::string& package, const std::string& arch, const std::string& digest) {
    return fmt::format(
        "Package: {}\nVersion: 2.0+6.1.0-1\nArchitecture: {}\nDescription: USB device sharing system over IP network\n"
        " continued description\nSize: 1000\nSHA256: {}\n\n",
        package, arch, digest);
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
        mark_ = root_ / "postinst-ran";
    }

    // dpkg and the digests are real; apt-get only records what it was asked; apt-cache answers
    // with `index_`, or is the real one over this machine's own lists.
    std::expected<int, SetupFailure> setup(const fs::path& installer, std::optional<FileUser> user = std::nullopt) {
        ServiceCommands service(test::fake_service_deps(sd_, tool_, root_, out_));
        SetupDeps deps;
        deps.run = [this](const ProcessSpec& spec) -> Result<ProcessResult> {
            std::string line;
            for (const auto& a : spec.argv) line += (line.empty() ? "" : " ") + a;
            runs_.push_back(line);
            if (spec.argv.front() == "apt-get" && spec.argv[1] == "update") return ProcessResult{0, 0, ""};
            if (spec.argv.front() == "apt-get") {
                installed_.push_back(spec.argv.back());
                tool_.installed = true;
                return ProcessResult{0, 0, ""};
            }
            if (spec.argv.front() == "apt-cache" && !real_index_) return index_;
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

    // A refused file: exit 4 with `reason`, nothing installed or run from it, no program given it.
    void expect_refused(const fs::path& file, const std::string& reason) {
        installed_.clear();
        runs_.clear();
        sd_.calls.clear();
        tool_.installed = false;
        auto code = setup(file);
        ASSERT_FALSE(code) << file;
        EXPECT_EQ(code.error().exit_code, setup_package_refused) << file;
        EXPECT_EQ(code.error().error.one_line(), "checking the chosen package " + file.string() + ": " + reason);
        EXPECT_TRUE(installed_.empty()) << file;
        for (const auto& run : runs_) EXPECT_EQ(run.find(".deb"), std::string::npos) << run;
        EXPECT_FALSE(fs::exists(mark_));
        EXPECT_TRUE(sd_.calls.empty()) << file;
        EXPECT_TRUE(fs::is_empty(root_ / "staging"));
    }

    std::string not_listed(const fs::path& file) const {
        return fmt::format(
            "its SHA-256 digest {} is not that of a usbip package for {} in this computer's package sources; "
            "refusing to install it",
            sha256sum(file), machine_architecture());
    }

    test::TempDir temp_{"vx-package"};
    fs::path root_;
    fs::path mark_;
    test::FakeSystemd sd_;
    test::FakeTool tool_;
    std::ostringstream out_;
    std::vector<std::string> installed_;
    std::vector<std::string> runs_;
    ProcessResult index_{0, 0, ""};
    bool real_index_ = false;
};

TEST_F(ChosenPackage, OnlyAFileWhoseDigestTheIndexListsForUsbipHereIsInstalled) {
    const auto arch = machine_architecture();
    const std::string other_arch = arch == "arm64" ? "amd64" : "arm64";
    const auto genuine = build_package(root_, "usbip", arch, mark_);
    const auto genuine_all = build_package(root_, "usbip", "all", mark_);
    const auto listed_as_strace = build_package(root_, "usbip", arch, mark_);
    const auto listed_for_other_arch = build_package(root_, "usbip", other_arch, mark_);
    index_.output = stanza("usbip", arch, std::string(64, '0')) + stanza("usbip", arch, sha256sum(genuine)) +
                    stanza("usbip", "all", sha256sum(genuine_all)) +
                    stanza("strace", arch, sha256sum(listed_as_strace)) +
                    stanza("usbip", other_arch, sha256sum(listed_for_other_arch));

    for (const auto& file : {genuine, genuine_all}) {
        installed_.clear();
        tool_.installed = false;
        auto code = setup(file);
        ASSERT_TRUE(code) << file << ": " << code.error().error.one_line();
        ASSERT_EQ(installed_.size(), 1u) << file;
        EXPECT_EQ(fs::path(installed_[0]).parent_path().parent_path(), root_ / "staging") << file;
        // The index is read after the lists are brought up to date.
        EXPECT_LT(std::find(runs_.begin(), runs_.end(), "apt-get update"),
                  std::find(runs_.begin(), runs_.end(), "apt-cache show usbip"));
        runs_.clear();
    }

    std::ofstream(root_ / "text.deb") << "not a package at all";
    const fs::path refused[] = {
        // Named usbip, but built by anyone: its maintainer script would run as root.
        build_package(root_, "usbip", arch, mark_),
        // Installing it would make apt remove both.
        build_package(root_, "usbip", arch, mark_, "Conflicts: strace, ccache\n"),
        build_package(root_, "usbip", "all", mark_),
        listed_as_strace,
        listed_for_other_arch,
        root_ / "text.deb",
    };
    for (const auto& file : refused) expect_refused(file, not_listed(file));
}

TEST_F(ChosenPackage, SourcesWithoutUsbipRefuseEveryFile) {
    index_ = ProcessResult{100, 0, "E: No packages found\n"};
    expect_refused(build_package(root_, "usbip", machine_architecture(), mark_),
                   "this computer's package sources list no usbip package to compare it with (E: No packages "
                   "found); refusing to install it");
}

// This machine's own signed lists, where they list usbip at all.
TEST_F(ChosenPackage, ThisMachinesIndexRefusesCraftedPackages) {
    ProcessSpec probe;
    probe.argv = {"apt-cache", "show", "usbip"};
    auto listed = vx::base::run_process(probe);
    if (!listed || !listed->succeeded() || listed->output.find("SHA256: ") == std::string::npos) {
        GTEST_SKIP() << "this machine's package lists do not list usbip";
    }
    real_index_ = true;
    const auto arch = machine_architecture();
    const fs::path crafted[] = {
        build_package(root_, "usbip", arch, mark_),
        build_package(root_, "usbip", arch, mark_, "Conflicts: strace, ccache\n"),
        build_package(root_, "usbip", "all", mark_),
    };
    for (const auto& file : crafted) expect_refused(file, not_listed(file));
}

// Nothing is copied, read or run for a file over the bound, however it came to be that large.
TEST_F(ChosenPackage, AFileOverTheSizeBoundIsRefusedUnread) {
    const auto big = root_ / "big.deb";
    { std::ofstream(big) << ""; }
    fs::resize_file(big, (std::uintmax_t{256} << 20) + 1);  // sparse: no disk is used
    installed_.clear();
    auto code = setup(big);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().exit_code, setup_package_refused);
    EXPECT_EQ(code.error().error.one_line(),
              "checking the chosen package " + big.string() +
                  ": it is larger than 256 MiB, which no usbip package is; refusing to install it");
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(installed_.empty());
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

    const auto readable = build_package(root_, "usbip", machine_architecture(), mark_);
    index_.output = stanza("usbip", machine_architecture(), sha256sum(readable));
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
