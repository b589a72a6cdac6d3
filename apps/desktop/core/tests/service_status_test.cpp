/*
 * Runs the service status query against fake peers on Unix sockets and checks the status it
 * builds, the problem derived from that status and its JSON text. Each query test makes its own
 * folder, and a peer, where there is one, listens in it under the control pipe name; the query
 * gets that folder as its runtime directory. Peers are in-process threads, except in the test that
 * needs a different user, which forks. A peer must be listening before the query starts, and its
 * canned reply then decides the expected fields.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/core/service_status.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The random hex suffix keeps concurrent runs apart. The folder is opened to all users because the
// forked peer creates its socket here after giving up root.
fs::path fresh_folder() {
    std::random_device random;
    auto folder = fs::temp_directory_path() / fmt::format("vx-status-{:x}", random());
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    return folder;
}

// Returns a listening descriptor that the caller must close, or -1 if bind or listen fails. Once
// it returns, a client can connect even before accept is called, since the connection waits in the
// backlog.
int listen_at(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the last zero from the initialiser in
    // place, so the path stays terminated.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Answers every connection with `reply` once the request line came, then closes (or stays silent).
class ControlPeer {
public:
    ControlPeer(fs::path folder, std::string reply, bool silent = false)
        : folder_(std::move(folder)), reply_(std::move(reply)), silent_(silent) {
        // Listening starts here, not in the thread, so a query made right after construction finds
        // the socket however late the thread runs.
        fd_ = listen_at(folder_ / control_pipe_name);
        thread_ = std::thread([this] { serve(); });
    }
    ~ControlPeer() {
        // The order matters: the flag ends the silent wait, the shutdown wakes a blocked accept,
        // and the descriptor is closed only after the join, so the thread can't use a number that
        // has been reused.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string request() const { return request_; }

private:
    void serve() {
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            // The way out when the destructor shuts the listener down.
            if (client < 0) return;
            char buffer[64];
            // A single read is enough for the 17-byte status request. It is stored before the
            // reply goes out, so a test that has its answer can look at the request.
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0) request_.assign(buffer, static_cast<std::size_t>(n));
            // Holds the connection open without a byte, so the querier sees neither data nor end
            // of stream. The 10ms steps limit how long the destructor waits.
            if (silent_) {
                while (!stop_) std::this_thread::sleep_for(10ms);
            } else {
                ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    fs::path folder_;
    std::string reply_;
    bool silent_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::string request_;
    std::thread thread_;
};

struct ReplyCase {
    const char* name;
    std::string reply;
    ServiceStatus expected;
};

// Builds the expected status for a peer that answered; fields not set here keep their defaults.
ServiceStatus running(bool mic_attached, bool speaker_attached, bool mic_in_use, bool speaker_in_use,
                      std::optional<std::string> version) {
    ServiceStatus status;
    status.running = true;
    status.mic_attached = mic_attached;
    status.speaker_attached = speaker_attached;
    status.mic_in_use = mic_in_use;
    status.speaker_in_use = speaker_in_use;
    status.version = std::move(version);
    return status;
}

TEST(ServiceStatusQuery, EachReplyShapeGivesTheFieldsItHolds) {
    // Valid JSON of 9015 bytes (12 before the x's, 9000 of them, 3 after), so size is the only
    // ground for rejecting it.
    const std::string big = "{\"version\":\"" + std::string(9000, 'x') + "\"}\n";
    // Any JSON value counts as running, even an array or an error answer, and members that are
    // missing or of the wrong type keep their defaults. Text that isn't JSON, an empty line or an
    // oversized reply gives the default status, the same as no service.
    const ReplyCase cases[] = {
        {"full",
         R"({"version":"0.1.0","mic":{"name":"m","attached":true,"inUse":true,"bufferedMs":3},"speaker":{"attached":true,"inUse":false}})"
         "\n",
         running(true, true, true, false, "0.1.0")},
        {"missing fields", "{}\n", running(false, false, false, false, std::nullopt)},
        {"wrong types",
         R"({"version":7,"mic":{"attached":"yes"},"speaker":[]})"
         "\n",
         running(false, false, false, false, std::nullopt)},
        {"not an object", "[1,2]\n", running(false, false, false, false, std::nullopt)},
        {"an error answer",
         R"({"error":"unknown command"})"
         "\n",
         running(false, false, false, false, std::nullopt)},
        {"no newline before close", R"({"mic":{"attached":true}})", running(true, false, false, false, std::nullopt)},
        {"text after the line", "{\"speaker\":{\"inUse\":true}}\ngarbage",
         running(false, false, false, true, std::nullopt)},
        {"not JSON", "hello\n", {}},
        {"empty line", "\n", {}},
        {"over 8192 bytes", big, {}},
    };
    for (const auto& c : cases) {
        const auto folder = fresh_folder();
        ControlPeer peer(folder, c.reply);
        // The shapes, not the bound: a loaded machine may start the peer's thread late.
        EXPECT_EQ(
            query_service_status({.runtime_dir = folder, .timeout = 10s, .usb_client_loaded = [] { return true; }}),
            c.expected)
            << c.name;
        EXPECT_EQ(peer.request(), "{\"cmd\":\"status\"}\n") << c.name;
        fs::remove_all(folder);
    }
}

TEST(ServiceStatusQuery, ASilentServiceIsReportedNotRunningWithinTheBound) {
    const auto folder = fresh_folder();
    ControlPeer peer(folder, "", /*silent=*/true);
    const auto start = std::chrono::steady_clock::now();
    // No timeout is passed, so the default one is measured here.
    EXPECT_EQ(query_service_status({.runtime_dir = folder}), ServiceStatus{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
    fs::remove_all(folder);
}

TEST(ServiceStatusQuery, NoServiceIsTheDefaultStatus) {
    const auto folder = fresh_folder();
    // The folder exists but holds no socket.
    EXPECT_EQ(query_service_status({.runtime_dir = folder}), ServiceStatus{});
    fs::remove_all(folder);
}

TEST(ServiceStatusQuery, APeerOfAnotherUserIsNotBelieved) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const auto folder = fresh_folder();
    // The child writes one byte once it is listening, so the parent doesn't query too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = listen_at(folder / control_pipe_name);
        if (fd < 0) ::_exit(3);
        ::chmod((folder / control_pipe_name).c_str(), 0666);
        (void)::write(ready[1], "r", 1);
        const int client = ::accept(fd, nullptr, nullptr);
        char buffer[64];
        (void)::recv(client, buffer, sizeof buffer, 0);
        // A well-formed answer: if it were believed, the status would show a running service with
        // the mic attached.
        const char reply[] = "{\"mic\":{\"attached\":true}}\n";
        (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // With the parent's write end closed, a child that exits early makes this read return 0 and
    // fail instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(query_service_status({.runtime_dir = folder}), ServiceStatus{});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    fs::remove_all(folder);
}

// The cause the page names, from what the service answered and what the kernel has.
TEST(ServiceStatusQuery, TheProblemIsTheFirstCauseThatHolds) {
    // Left without its closing brace so that a case can append another member or just end the
    // object.
    const std::string attached = R"({"mic":{"attached":true},"speaker":{"attached":true})";
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // none: no service
        bool usb_client;
        ServiceProblem problem;
    };
    // Rows with two causes fix the precedence: a refusal wins over a missing USB/IP client. With
    // both devices attached, a missing client is no problem at all.
    const Case cases[] = {
        {"no service", std::nullopt, false, ServiceProblem::not_running},
        {"this user refused", R"({"error":"not admitted"})", true, ServiceProblem::not_admitted},
        {"refused, and no USB/IP client", R"({"error":"not admitted"})", false, ServiceProblem::not_admitted},
        {"running, no USB/IP client in the kernel", R"({"mic":{"attached":false}})", false,
         ServiceProblem::no_usb_client},
        {"running, one device not attached", R"({"mic":{"attached":true},"speaker":{"attached":false}})", true,
         ServiceProblem::not_attached},
        {"another user holds the audio", attached + R"(,"otherUserHoldsAudio":true})", true,
         ServiceProblem::other_user_holds_audio},
        {"all well", attached + R"(,"otherUserHoldsAudio":false})", false, ServiceProblem::none},
        {"all well, an older service", attached + "}", true, ServiceProblem::none},
        {"another error answer", R"({"error":"unknown command"})", true, ServiceProblem::not_attached},
    };
    for (const auto& c : cases) {
        const auto folder = fresh_folder();
        // Stays empty for the case without a service; otherwise the peer is built in place and
        // torn down at the end of each round.
        std::optional<ControlPeer> peer;
        if (c.reply) peer.emplace(folder, *c.reply + "\n");
        // Counts calls of the probe, which must run at most once per query.
        int kernel_asked = 0;
        const auto status = query_service_status({.runtime_dir = folder, .timeout = 10s, .usb_client_loaded = [&] {
                                                      ++kernel_asked;
                                                      return c.usb_client;
                                                  }});
        EXPECT_EQ(service_problem(status), c.problem) << c.name;
        EXPECT_EQ(reaches_meeting(status), c.problem == ServiceProblem::none) << c.name;
        // The kernel is looked at only where it can be the cause.
        const bool devices_cause =
            c.problem == ServiceProblem::no_usb_client || c.problem == ServiceProblem::not_attached;
        EXPECT_EQ(kernel_asked, devices_cause ? 1 : 0) << c.name;
        fs::remove_all(folder);
    }
    EXPECT_EQ(service_problem_name(ServiceProblem::other_user_holds_audio), "otherUserHoldsAudio");
    EXPECT_EQ(service_problem_name(ServiceProblem::none), "");
}

// Compares whole strings, so a renamed, reordered or added key fails. In the second status the
// speaker alone is detached, which is enough for "notAttached".
TEST(ServiceStatusJson, KeysInOrderAndNullVersion) {
    EXPECT_EQ(
        service_status_json({}),
        R"({"running":false,"micAttached":false,"speakerAttached":false,"micInUse":false,"speakerInUse":false,"version":null,"problem":"notRunning"})");
    EXPECT_EQ(
        service_status_json(running(true, false, true, false, "1.2")),
        R"({"running":true,"micAttached":true,"speakerAttached":false,"micInUse":true,"speakerInUse":false,"version":"1.2","problem":"notAttached"})");
}

}  // namespace
}  // namespace vx::desktop::test
