// Which thread waits for what: device listings and the package query never hold the window's thread
// or the runtime's, and the jobs that wait on a person (dialogs, the keyring, the elevated set-up) or
// on a sound have a lane of their own, so that a logout or a test tone never queues behind them.
// A hung sound server is a Unix socket that takes connections and never answers.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/core/tests/setup_fixture.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "base/fd.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A sound server that accepts connections into its backlog and never says a word.
class HungSoundServer {
public:
    explicit HungSoundServer(const fs::path& folder) : path_(folder / "pulse-native") {
        socket_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        bound_ = ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(socket_.get(), 64) == 0;
    }
    bool ok() const { return bound_; }
    std::string address() const { return "unix:" + path_.string(); }

private:
    fs::path path_;
    base::UniqueFd socket_;
    bool bound_ = false;
};

// Dialogs that stay open until the test lets them go, as a user who walked away would.
class OpenDialogs final : public DialogPort {
public:
    std::optional<fs::path> pick_folder(const std::string&) override { return hold(); }
    std::optional<fs::path> pick_file(const std::string&, const std::vector<FileFilter>&) override { return hold(); }
    std::optional<fs::path> save_file(const std::string&, const std::string&, const std::vector<FileFilter>&) override {
        return hold();
    }
    bool wait_until_open(int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_ >= count; });
    }
    void close_all() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::optional<fs::path> hold() {
        std::unique_lock lock(mutex_);
        ++open_;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [&] { return closed_; });
        return std::nullopt;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int open_ = 0;
    bool closed_ = false;
};

std::future<std::string> call_later(TestApp& t, std::string name, nlohmann::json args = nlohmann::json::object()) {
    return std::async(std::launch::async,
                      [&t, name = std::move(name), args = std::move(args)] { return t.call(name, args, "main", 60s); });
}

// How long an inline command waits for its answer.
std::chrono::milliseconds answer_time(TestApp& t, const std::string& name, nlohmann::json args = {}) {
    const auto start = Clock::now();
    const auto reply = t.call(name, args.is_null() ? nlohmann::json::object() : args, "main", 30s);
    EXPECT_FALSE(reply.empty()) << name;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

TEST(BlockingLanes, ListingsAndThePackageQueryNeverHoldTheWindowsThread) {
    TempFolder folder;
    HungSoundServer server(folder.path);
    ASSERT_TRUE(server.ok());
    ScopedEnv pulse("PULSE_SERVER", server.address());
    // A package database that takes its time.
    const auto bin = folder.path / "bin";
    fs::create_directories(bin);
    write_program(bin / "dpkg-query", "sleep 3\n");
    ScopedEnv path("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    auto t = make_test_app();
    const std::pair<const char*, nlohmann::json> slow_calls[] = {{"list_devices", nlohmann::json::object()},
                                                                 {"real_devices", nlohmann::json::object()},
                                                                 {"start_monitor", {{"deviceId", ""}}},
                                                                 {"driver_info", nlohmann::json::object()}};
    for (const auto& [slow, args] : slow_calls) {
        auto pending = call_later(t, slow, args);
        std::this_thread::sleep_for(100ms);  // posted to the window's thread before the next
        EXPECT_LT(answer_time(t, "catalog"), 1500ms) << "the window's thread waited for " << slow;
        EXPECT_NE(pending.get(), "") << slow;  // and it is still answered, once the wait is over
    }
}

TEST(BlockingLanes, TestTonesResolveTheirDevicesOffTheRuntime) {
    TempFolder folder;
    HungSoundServer server(folder.path);
    ASSERT_TRUE(server.ok());
    ScopedEnv pulse("PULSE_SERVER", server.address());
    auto t = make_test_app();
    // An empty choice lists the devices to pick one; two of them would hold both runtime threads.
    auto first = call_later(t, "test_tone", {{"deviceId", ""}});
    auto second = call_later(t, "test_tone", {{"deviceId", ""}});
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(answer_time(t, "server_config"), 2000ms);
    EXPECT_NE(first.get(), "");
    EXPECT_NE(second.get(), "");
}

TEST(BlockingLanes, OpenDialogsHoldNeitherALogoutNorATestTone) {
    TempFolder folder;
    // No sound server at all: a tone fails at once, when it gets a thread.
    ScopedEnv pulse("PULSE_SERVER", "unix:" + (folder.path / "none").string());
    auto dialogs = std::make_shared<OpenDialogs>();
    AppPorts ports;
    ports.dialogs = dialogs;
    auto t = make_test_app({}, std::move(ports));
    constexpr int open = 6;  // more than the short jobs' pool has threads
    std::vector<std::future<std::string>> pending;
    for (int i = 0; i < open; ++i) pending.push_back(call_later(t, i % 2 ? "pick_folder" : "pick_driver_file"));
    ASSERT_TRUE(dialogs->wait_until_open(open, 10s)) << "the dialogs queued behind each other";
    EXPECT_LT(answer_time(t, "logout"), 3000ms);
    EXPECT_LT(answer_time(t, "test_tone", {{"deviceId", "vx_none"}}), 3000ms);
    dialogs->close_all();
    for (auto& p : pending) EXPECT_EQ(p.get(), R"({"ok":true,"value":null})");
}

}  // namespace
}  // namespace vx::desktop::test
