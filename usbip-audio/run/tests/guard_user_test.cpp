// The real "guard-user" subcommand started as another user against that user's own PulseAudio.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "usbip-audio/run/guard.hpp"
#include "usbip-audio/run/guard_users.hpp"
#include "usbip-audio/run/tests/private_pulse.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;
// Used as uid and as gid. The setpriv arguments in SetUp spell out the same number, so they must
// change together.
constexpr std::uint32_t nobody = 65534;

std::string shell(const std::string& command) {
    std::string out = test::run_command(command + " 2>&1").output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Changes entries that are already there and adds none: a name that the spec lacks stays absent.
void replace_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    for (auto& e : env)
        if (e.starts_with(name + "=")) e = name + "=" + value;
}

// The first folder from `path` up that others may not pass through, or empty when there is none.
fs::path closed_to_others(fs::path path) {
    // A folder that cannot be examined counts as closed. The root needs its own exit because its
    // parent path is again the root, so the path would never become empty.
    for (; !path.empty(); path = path.parent_path()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return path;
        if (path == path.root_path()) break;
    }
    return {};
}

fs::path make_temp_folder(const char* prefix) {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a string of its
    // own. On failure the empty path is returned and errno is left for the caller's message.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

class GuardUser : public ::testing::Test {
protected:
    void SetUp() override {
        // These checks come before anything is created, so a skipped test leaves no folders or
        // processes behind.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
        if (shell("command -v pulseaudio").empty() || shell("command -v setpriv").empty())
            GTEST_SKIP() << "pulseaudio or setpriv is not installed";
        if (const auto closed = closed_to_others(fs::temp_directory_path()); !closed.empty())
            GTEST_SKIP() << "uid " << nobody << " cannot reach the temporary folder " << fs::temp_directory_path()
                         << " (" << closed << " is closed to others); set TMPDIR to a folder it can reach";
        // The checkout and build may sit in a home folder that only its owner can enter (0700 on
        // Debian): the other user runs copies from a folder of ours that it may read but not change.
        tools = make_temp_folder("vx-guard-user-tools");
        ASSERT_FALSE(tools.empty()) << std::strerror(errno);
        // mkdtemp creates a folder with mode 0700, which would shut the other user out.
        fs::permissions(tools, fs::perms(0755));
        fs::copy_file(VX_PRIVATE_PULSE, tools / "private_pulse.sh");
        fs::copy_file(VX_AUDIO_PROGRAM, tools / "vexorandel-audio");
        fs::permissions(tools / "vexorandel-audio", fs::perms(0755));
        home = make_temp_folder("vx-guard-user-home");
        ASSERT_FALSE(home.empty()) << std::strerror(errno);
        // The child writes its state here and the sound server its socket, both as the other user,
        // so that user must own the folder.
        ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
        base::ProcessSpec start;
        // Changing uid and gid alone would keep root's supplementary groups, hence --clear-groups.
        // The script is passed to bash as an argument, so its copy needs no execute permission.
        start.argv = {"setpriv",
                      "--reuid=65534",
                      "--regid=65534",
                      "--clear-groups",
                      "bash",
                      (tools / "private_pulse.sh").string(),
                      (home / "pulse").string()};
        // Keeps root's own variables, such as its runtime folder, from reaching a server that runs
        // as somebody else.
        start.inherit_env = false;
        start.extra_env = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
        auto started = base::run_process(start);
        ASSERT_TRUE(started) << started.error().one_line();
        ASSERT_TRUE(started->succeeded()) << started->status_text() << ": " << started->output;
        // The script prints the server's process id. Other text gives 0 and fails the next check,
        // which shows it.
        pid = std::atoi(started->output.c_str());
        ASSERT_GT(pid, 0) << started->output;
    }
    void TearDown() override {
        // TearDown also runs after a skip, when both paths are still empty, so each is tested
        // before use.
        if (!home.empty()) test::stop_private_pulse(pid, home);
        std::error_code ignored;
        if (!tools.empty()) fs::remove_all(tools, ignored);
    }
    // Starts from the spec that guard_child_spec builds for a real user and changes just the home
    // and the server address, so the rest of it is tested as it is.
    base::ProcessSpec spec(const std::string& server) {
        auto s = guard_child_spec(nobody, (tools / "vexorandel-audio").string(), std::chrono::seconds(10));
        EXPECT_TRUE(s);
        // nobody's own home does not exist; this one stands in for it.
        replace_env(s->extra_env, "HOME", home.string());
        replace_env(s->extra_env, "PULSE_SERVER", server);
        return *s;
    }

    fs::path tools;
    fs::path home;
    int pid = 0;
};

TEST_F(GuardUser, WritesTheRememberedDevicesIntoTheUsersOwnStateFolder) {
    auto ran = base::run_process(spec("unix:" + (home / "pulse/run/pulse/native").string()));
    ASSERT_TRUE(ran) << ran.error().one_line();
    EXPECT_TRUE(ran->succeeded()) << ran->status_text() << ": " << ran->output;
    // The child has no XDG_STATE_HOME, so its state goes to the usual place below HOME.
    const fs::path file = home / ".local/state/vexorandel/preferred-devices.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << ran->output;
    // The owner shows that the write came after the change of user; a file written as root would
    // have uid 0.
    EXPECT_EQ(st.st_uid, nobody);
    auto preferred = parse_preferred(test::read_file(file));
    ASSERT_TRUE(preferred);
    ASSERT_TRUE(preferred->render) << test::read_file(file);
    // The test sets no default itself, so this is the one the private server starts with.
    EXPECT_EQ(preferred->render->id, "usb_headphones");
}

TEST_F(GuardUser, WithoutAReachableSoundServerItFailsWithAnExitCode) {
    auto ran = base::run_process(spec("unix:" + (home / "nowhere").string()));
    ASSERT_TRUE(ran) << ran.error().one_line();
    // The child did start, so the result has a value. The failure shows in the exit code, with a
    // text beside it that can be logged.
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_FALSE(ran->output.empty());
}

}  // namespace
}  // namespace vx::usbip
