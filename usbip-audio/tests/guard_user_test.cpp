// The real "guard-user" subcommand started as another user against that user's own PulseAudio.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "usbip-audio/guard.hpp"
#include "usbip-audio/guard_users.hpp"
#include "usbip-audio/tests/test_util.hpp"

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t nobody = 65534;

std::string shell(const std::string& command) {
    std::string out = testing::run_command(command + " 2>&1").output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void replace_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    for (auto& e : env)
        if (e.starts_with(name + "=")) e = name + "=" + value;
}

class GuardUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
        if (shell("command -v pulseaudio").empty() || shell("command -v setpriv").empty())
            GTEST_SKIP() << "pulseaudio or setpriv is not installed";
        home = fs::temp_directory_path() / ("vx-guard-user-" + std::to_string(::getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
        const std::string pid_text =
            shell("setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=" + home.string() +
                  " bash " + VX_PRIVATE_PULSE + " " + (home / "pulse").string());
        pid = std::atoi(pid_text.c_str());
        ASSERT_GT(pid, 0) << pid_text;
    }
    void TearDown() override { testing::stop_private_pulse(pid, home); }
    base::ProcessSpec spec(const std::string& server) {
        auto s = guard_child_spec(nobody, VX_AUDIO_PROGRAM, std::chrono::seconds(10));
        EXPECT_TRUE(s);
        // nobody's own home does not exist; this one stands in for it.
        replace_env(s->extra_env, "HOME", home.string());
        replace_env(s->extra_env, "PULSE_SERVER", server);
        return *s;
    }

    fs::path home;
    int pid = 0;
};

TEST_F(GuardUser, WritesTheRememberedDevicesIntoTheUsersOwnStateFolder) {
    auto ran = base::run_process(spec("unix:" + (home / "pulse/run/pulse/native").string()));
    ASSERT_TRUE(ran) << ran.error().one_line();
    EXPECT_TRUE(ran->succeeded()) << ran->status_text() << ": " << ran->output;
    const fs::path file = home / ".local/state/vexorandel/preferred-devices.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << ran->output;
    EXPECT_EQ(st.st_uid, nobody);
    auto preferred = parse_preferred(testing::read_file(file));
    ASSERT_TRUE(preferred);
    ASSERT_TRUE(preferred->render) << testing::read_file(file);
    EXPECT_EQ(preferred->render->id, "usb_headphones");
}

TEST_F(GuardUser, WithoutAReachableSoundServerItFailsWithAnExitCode) {
    auto ran = base::run_process(spec("unix:" + (home / "nowhere").string()));
    ASSERT_TRUE(ran) << ran.error().one_line();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_FALSE(ran->output.empty());
}

}  // namespace
}  // namespace vx::usbip
