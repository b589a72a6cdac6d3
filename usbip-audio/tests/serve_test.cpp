// `vexorandel-audio serve` as a process: the real usbip tool lists its devices, the fake tool
// records the watchdog's attaches and the final detach, a signal stops it in order.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "usbip-audio/tests/test_util.hpp"

extern char** environ;

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::read_file;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string fmt_list(std::uint16_t port) {
    return "/usr/sbin/usbip --tcp-port " + std::to_string(port) + " list -r 127.0.0.1 2>&1";
}

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vx-serve-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        port = free_port();
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    void start(std::uint16_t serve_port) {
        const std::string env_lines[] = {
            "VEXORANDEL_USBIP=" + std::string(VX_FAKE_USBIP), "FAKE_USBIP_STATE=" + (dir / "state").string(),
            "FAKE_USBIP_LOG=" + (dir / "calls").string(), "VEXORANDEL_RUNTIME_DIR=" + (dir / "run").string(),
            "PULSE_SERVER=unix:" + (dir / "no-pulse").string(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME=" + dir.string()};
        std::vector<char*> envp;
        for (const auto& e : env_lines) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string port_text = std::to_string(serve_port);
        const char* argv[] = {VX_AUDIO_PROGRAM, "serve", "--port", port_text.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(::posix_spawn(&pid, VX_AUDIO_PROGRAM, &actions, nullptr, const_cast<char**>(argv), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    int stop(int signal) {
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string err() { return read_file(dir / "stderr"); }

    fs::path dir;
    std::uint16_t port = 0;
    pid_t pid = -1;
};

TEST_F(Serve, RunsTheWholeServiceAndStopsInOrder) {
    start(port);
    ASSERT_TRUE(wait_for([&] { return err().find("re-attached (had mic\u00d70, speaker\u00d70)") != std::string::npos; }))
        << err();
    if (fs::exists("/usr/sbin/usbip")) {
        const std::string out = testing::run_command(fmt_list(port)).output;
        EXPECT_NE(out.find("1-1: unknown vendor : unknown product (ffff:a701)"), std::string::npos) << out;
        EXPECT_NE(out.find("1-2: unknown vendor : unknown product (ffff:a702)"), std::string::npos) << out;
    }
    EXPECT_TRUE(fs::exists(dir / "run/vexorandel-audio-control"));
    EXPECT_EQ(stop(SIGTERM), 0);
    const std::string log = err();
    for (const char* line : {"[INFO] Vexorandel Audio 0.1.0 starting", "[INFO] pipe ready: ",
                             "[INFO] USB/IP server on 127.0.0.1:", "[INFO] stop requested"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    const std::string calls = read_file(dir / "calls");
    EXPECT_TRUE(calls.ends_with("port\ndetach -p 0\ndetach -p 1\n")) << calls;
    EXPECT_FALSE(fs::exists(dir / "run/vexorandel-audio-control"));
}

TEST_F(Serve, PortInUseFailsBeforeTheBanner) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    start(port);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    ::close(fd);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string log = err();
    EXPECT_EQ(log.find("starting"), std::string::npos);
    EXPECT_TRUE(log.starts_with("Error: binding 127.0.0.1:" + std::to_string(port) + "\n\nCaused by:\n    ")) << log;
}

}  // namespace
}  // namespace vx::usbip
