/*
 * Runs the harness as a child process in its own network namespace and watches it from outside,
 * through the datagrams it sends to NOTIFY_SOCKET, its exit status and the log that takes its
 * standard error. The fixture binds the notify socket before start() launches anything, so an
 * early message waits in the socket. Tests wait for the exit before they read the log, because it
 * is complete only then.
 */
#include "usbip-audio/service/tests/fake_systemd.hpp"
#include "usbip-audio/service/tests/spawned.hpp"

#include "base/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

// Why the tests cannot make a private network namespace here (an unprivileged CI runner), or ""
// when they can. Asked once: the answer does not change during a run.
const std::string& network_namespace_unavailable() {
    static const std::string reason = [] {
        base::ProcessSpec spec;
        spec.argv = {"unshare", "--net", "true"};
        spec.timeout = 10s;
        const auto r = base::run_process(spec);
        if (!r) return r.error().one_line();
        if (!r->succeeded()) return fmt::format("unshare --net true: {}: {}", r->status_text(), r->output);
        return std::string();
    }();
    return reason;
}

// The harness as systemd would start it: its own network namespace keeps port 3241 private,
// NOTIFY_SOCKET points at a datagram socket the test reads.
class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& reason = network_namespace_unavailable(); !reason.empty()) {
            GTEST_SKIP() << "needs a private network namespace, which this machine refuses: " << reason;
        }
        notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const auto path = (dir_.path() / "notify").string();
        // One byte of the zeroed address is held back so that the name ends in a null byte. The
        // path must fit in sun_path, 108 bytes on Linux, or the bound name would differ from the
        // one in NOTIFY_SOCKET.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // Runs after a skipped SetUp() too; notify_fd_ is then still -1 and close() just returns
    // EBADF.
    void TearDown() override { ::close(notify_fd_); }

    std::unique_ptr<test::Spawned> start(std::vector<std::string> args, bool with_notify = true) {
        // A new network namespace starts with loopback down, so it is brought up before the
        // harness binds 127.0.0.1. The shell takes VX_HARNESS as $0 and the test's arguments as
        // "$@"; exec then keeps the same process, so signals sent to the child reach the harness
        // and not a shell.
        std::vector<std::string> argv = {
            "unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\" 2>\"$VX_LOG\"", VX_HARNESS};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"VX_LOG=" + log().string(), "LOGS_DIRECTORY=" + dir_.path().string(),
                                        "RUNTIME_DIRECTORY=" + dir_.path().string()};
        // Without a socket the variable is passed empty, which the dispatcher must treat as not
        // set.
        if (with_notify)
            env.push_back("NOTIFY_SOCKET=" + (dir_.path() / "notify").string());
        else
            env.push_back("NOTIFY_SOCKET=");
        return std::make_unique<test::Spawned>(argv, env);
    }
    // The next notification within `limit`, or "" when none came.
    std::string next_notification(std::chrono::milliseconds limit = 5s) {
        pollfd p{notify_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
        char buffer[256];
        // A datagram socket gives one whole message per recv(), so READY=1 and STOPPING=1 cannot
        // run together.
        const ssize_t n = ::recv(notify_fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    }
    fs::path log() const { return dir_.path() / "harness.log"; }

    test::TempDir dir_{"vx-service-run"};
    int notify_fd_ = -1;
};

TEST_F(ServiceRun, ReadyThenSigtermStopsTheRunReportsStoppingAndExitsZero) {
    auto service = start({});
    // Before READY=1 the child may still be unshare or the shell, which SIGHUP would end.
    ASSERT_EQ(next_notification(), "READY=1");
    // SIGHUP asks for nothing this service does.
    ::kill(service->pid(), SIGHUP);
    // Silence is shown only by waiting out the whole limit, hence one shorter than the default 5
    // s.
    EXPECT_EQ(next_notification(300ms), "");
    ::kill(service->pid(), SIGTERM);
    EXPECT_EQ(next_notification(), "STOPPING=1");
    const auto status = service->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(read_file(log()), "[INFO] Vexorandel Audio 0.1.0 starting\n[INFO] stop requested\n");
}

TEST_F(ServiceRun, ABindFailureIsLoggedAndStillEndsWithExitZero) {
    auto service = start({"--hold-port"});
    // Readiness is reported although the bind fails, so READY=1 does not mean that the port is
    // bound.
    ASSERT_EQ(next_notification(), "READY=1");
    EXPECT_EQ(next_notification(), "STOPPING=1");
    const auto status = service->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(read_file(log()),
              "[ERROR] service failed: binding the USB/IP listener on 127.0.0.1:3241: Address already in use\n");
}

TEST_F(ServiceRun, StartedOutsideSystemdItFailsWithExitOne) {
    auto service = start({}, false);
    const auto status = service->wait_for(5s);
    ASSERT_TRUE(status);
    // Here the dispatcher itself fails and the harness returns 1, whereas a failure inside the run
    // is logged and still ends with 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(
        read_file(log()),
        "Error: starting service dispatcher\n\nCaused by:\n    not started by systemd (NOTIFY_SOCKET is not set)\n");
    EXPECT_EQ(next_notification(100ms), "");
}

}  // namespace
}  // namespace vx::usbip
