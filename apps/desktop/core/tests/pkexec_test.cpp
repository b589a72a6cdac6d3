// The set-up through the real /usr/bin/pkexec and a real polkitd. Both talk over the system bus at
// its fixed path, so the test runs again inside a private mount namespace where that path and the
// polkit rules folder are folders of the test: the machine's own bus and rules are never touched.
// The desktop's side then runs as the user nobody, for whom pkexec really asks polkit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "apps/desktop/core/driver_setup.hpp"
#include "apps/desktop/core/tests/fake_control_socket.hpp"
#include "apps/desktop/core/tests/setup_fixture.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "base/process.hpp"

extern char** environ;

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* sandbox_variable = "VX_PKEXEC_SANDBOX";
constexpr const char* inner_test = "RealPkexec.InsideAPrivateSystemBus";
constexpr const char* user_stage_variable = "VX_PKEXEC_USER_STAGE";
constexpr const char* user_test = "RealPkexec.AsTheDesktopUser";
// Helper folders and the exit code of the helper in each.
constexpr std::pair<const char*, int> helper_folders[] = {
    {"allowed-0", 0}, {"allowed-3", 3}, {"allowed-2", 2}, {"refused-0", 0}};

// Only programs in the "allowed-" folders may run as root; everything else is refused.
constexpr const char* rules = R"(polkit.addRule(function(action, subject) {
  if (action.id != "org.freedesktop.policykit.exec") return polkit.Result.NOT_HANDLED;
  var program = action.lookup("program");
  if (program && program.indexOf("/allowed-") >= 0) return polkit.Result.YES;
  return polkit.Result.NO;
});
)";

std::string bus_config() {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

std::optional<std::string> missing_piece() {
    if (::getuid() != 0) return "needs root: pkexec, polkitd and the mount namespace";
    for (const char* program :
         {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/unshare"}) {
        if (::access(program, X_OK) != 0) return fmt::format("{} is not installed", program);
    }
    if (!fs::is_directory("/run/dbus") || !fs::is_directory("/etc/polkit-1/rules.d")) {
        return "no /run/dbus or /etc/polkit-1/rules.d to cover";
    }
    return std::nullopt;
}

// Runs of blanks made one blank, so that a test does not depend on a tool's column widths.
std::string single_spaced(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

// A daemon of the sandbox, its output in a file; killed when the test ends.
class Daemon {
public:
    Daemon(std::vector<std::string> argv, const fs::path& log) : log_(log) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    std::string log() const { return read_text(log_); }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

// Whether this machine lets unshare give the test a private mount namespace. In a chroot whose
// root is no mount point (a stock Debian built with debootstrap) it answers "cannot change root
// filesystem propagation: Invalid argument".
std::optional<std::string> private_mounts_refused() {
    base::ProcessSpec probe;
    probe.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"};
    probe.timeout = 30s;
    const auto run = base::run_process(probe);
    if (!run) return run.error().one_line();
    if (run->succeeded()) return std::nullopt;
    std::string text = run->output;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text.empty() ? std::string("unshare --mount failed") : text;
}

TEST(RealPkexec, ElevatesThroughPolkit) {
    if (const auto missing = missing_piece()) GTEST_SKIP() << "the real pkexec cannot run here: " << *missing;
    if (const auto refused = private_mounts_refused()) {
        GTEST_SKIP() << "the real pkexec cannot run here: no private mount namespace for its sandbox (" << *refused
                     << ")";
    }
    TempFolder folder;
    base::ProcessSpec spec;
    spec.argv = {"/usr/bin/unshare",
                 "--mount",
                 "--propagation",
                 "private",
                 fs::read_symlink("/proc/self/exe").string(),
                 std::string("--gtest_filter=") + inner_test};
    spec.extra_env = {std::string(sandbox_variable) + "=" + folder.path.string()};
    spec.timeout = 120s;
    const auto run = base::run_process(spec);
    ASSERT_TRUE(run) << run.error().one_line();
    if (run->succeeded() && run->output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        GTEST_SKIP() << "the real pkexec cannot run here: " << run->output;
    }
    EXPECT_TRUE(run->succeeded()) << run->output;
    EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

// The root part inside the namespace: the covered folders, the bus, polkitd and root's helpers;
// then the desktop's part runs as an ordinary user, as the program does.
TEST(RealPkexec, InsideAPrivateSystemBus) {
    const char* sandbox = std::getenv(sandbox_variable);
    if (sandbox == nullptr) GTEST_SKIP() << "part of RealPkexec.ElevatesThroughPolkit, which starts it";
    const fs::path dir = sandbox;
    const auto nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const char* sub : {"dbus", "rules", "run"}) {
        fs::create_directory(dir / sub);
        fs::permissions(dir / sub, fs::perms(0755));
    }
    ASSERT_EQ(::chown((dir / "run").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::ofstream(dir / "rules/00-vexorandel-test.rules") << rules;
    std::ofstream(dir / "bus.conf") << bus_config();
    for (const auto& [folder, exit_code] : helper_folders) {
        fs::create_directory(dir / folder);
        fs::permissions(dir / folder, fs::perms(0755));
        write_program(
            dir / folder / std::string(helper_program_name),
            fmt::format("printf '%s\\n' \"$@\" > '{}'\necho 'setup failed: the reason root gave' >&2\nexit {}\n",
                        (dir / folder).string() + ".argv", exit_code));
    }
    // polkitd reads the actions folder at its start: the machine's actions and the one we ship.
    fs::create_directory(dir / "actions");
    for (const auto& action : fs::directory_iterator("/usr/share/polkit-1/actions")) {
        fs::copy_file(action.path(), dir / "actions" / action.path().filename());
    }
    fs::copy_file(VX_SETUP_POLICY, dir / "actions" / fs::path(VX_SETUP_POLICY).filename());
    ASSERT_EQ(::mount((dir / "actions").c_str(), "/usr/share/polkit-1/actions", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount((dir / "dbus").c_str(), "/run/dbus", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount((dir / "rules").c_str(), "/etc/polkit-1/rules.d", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    Daemon bus({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, dir / "bus.log");
    ASSERT_TRUE(eventually([] { return fs::exists("/run/dbus/system_bus_socket"); })) << bus.log();
    Daemon polkitd({"/usr/lib/polkit-1/polkitd"}, dir / "polkitd.log");
    ASSERT_TRUE(eventually([&] { return polkitd.log().find("Acquired the name") != std::string::npos; }))
        << polkitd.log();

    // The shipped action, as polkit itself reads it: a broken file would be missing here.
    base::ProcessSpec action;
    action.argv = {"/usr/bin/pkaction", "--action-id", "app.vexorandel.audio.setup", "--verbose"};
    const auto described = base::run_process(action);
    ASSERT_TRUE(described) << described.error().one_line();
    ASSERT_TRUE(described->succeeded()) << described->output << "\npolkitd:\n" << polkitd.log();
    const std::string text = single_spaced(described->output);
    for (const char* expected :
         {"app.vexorandel.audio.setup:", "implicit any: auth_admin", "implicit inactive: auth_admin",
          "implicit active: auth_admin", "org.freedesktop.policykit.exec.path -> /opt/vexorandel/bin/vexorandel-audio",
          "org.freedesktop.policykit.exec.argv1 -> setup"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << described->output;
    }

    const auto self = fs::read_symlink("/proc/self/exe").string();
    base::ProcessSpec spec;
    spec.user = base::ProcessUser{nobody->pw_uid, nobody->pw_gid, nobody->pw_name};
    spec.argv = {"/usr/bin/test", "-x", self};
    const auto reachable = base::run_process(spec);
    if (!reachable || !reachable->succeeded()) GTEST_SKIP() << "the user nobody cannot run " << self;
    spec.argv = {self, std::string("--gtest_filter=") + user_test};
    spec.extra_env = {std::string(user_stage_variable) + "=" + dir.string(), "TMPDIR=" + (dir / "run").string()};
    spec.timeout = 90s;
    const auto run = base::run_process(spec);
    ASSERT_TRUE(run) << run.error().one_line();
    EXPECT_TRUE(run->succeeded() && run->output.find("[  PASSED  ] 1 test") != std::string::npos)
        << run->output << "\npolkitd:\n"
        << polkitd.log();
}

// The desktop's part, as the user nobody: the real pkexec asks the sandbox's polkitd.
TEST(RealPkexec, AsTheDesktopUser) {
    const char* stage = std::getenv(user_stage_variable);
    if (stage == nullptr) GTEST_SKIP() << "part of RealPkexec.ElevatesThroughPolkit, which starts it";
    const fs::path dir = stage;
    const fs::path package = dir / "run" / "usbip \"2.0\".deb";
    std::ofstream(package) << "package";

    auto t = make_test_app();
    DriverInstallOptions options;  // the real /usr/bin/pkexec, a helper that must belong to root
    options.status.runtime_dir = dir / "run";
    options.poll_interval = 20ms;
    FakeControlSocket service(options.status.runtime_dir,
                              [](int) { return FakeControlSocket::status_line(true, true); });
    using Outcome = std::expected<void, SetupError>;
    const std::pair<const char*, Outcome> cases[] = {
        {"allowed-0", Outcome{}},
        {"allowed-3", std::unexpected(SetupError{"rebootRequired", "驱动已安装，需要重启电脑后生效"})},
        {"allowed-2", std::unexpected(SetupError{"installFailed",
                                                 "安装程序出错：the reason root gave。请按提示处理后重试；"
                                                 "要看完整输出，可在终端运行 sudo " +
                                                     (dir / "allowed-2" / "vexorandel-audio").string() + " setup"})},
        // polkit says no: pkexec ends with 127 without starting the helper.
        {"refused-0",
         std::unexpected(SetupError{"installFailed",
                                    "系统没有授权以管理员身份运行安装程序（pkexec 返回 127）。请用管理员的密码授"
                                    "权后重试，或在终端运行 sudo " +
                                        (dir / "refused-0" / "vexorandel-audio").string() + " setup"})},
    };
    for (const auto& [folder, expected] : cases) {
        options.program_dir = dir / folder;
        EXPECT_EQ(run_driver_install(*t.app, package.string(), options), expected) << folder;
        const fs::path argv_log = (dir / folder).string() + ".argv";
        if (std::string_view(folder).starts_with("allowed")) {
            EXPECT_EQ(recorded_argv(argv_log), (std::vector<std::string>{"setup", "--installer", package.string()}))
                << folder;
        } else {
            EXPECT_FALSE(fs::exists(argv_log)) << folder;
        }
    }
}

}  // namespace
}  // namespace vx::desktop::test
