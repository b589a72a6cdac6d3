#pragma once

// Test helpers: a blocking client of the service's Unix sockets, and the pipe servers running
// on their own two threads in a fresh folder that goes with them.

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "usbip-audio/run/pipes.hpp"
#include "usbip-audio/run/tests/fake_login_seats.hpp"

namespace vx::usbip::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A blocking Unix-socket client.
class PipeClient {
public:
    explicit PipeClient(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~PipeClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until `n` bytes or the timeout; returns what came.
    std::string recv(std::size_t n, std::chrono::milliseconds timeout = 2s) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    std::string line(std::chrono::milliseconds timeout = 2s) {
        std::string out;
        while (out.empty() || out.back() != '\n') {
            std::string c = recv(1, timeout);
            if (c.empty()) break;
            out += c;
        }
        return out;
    }
    bool closed_by_peer(std::chrono::milliseconds timeout = 2s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline fs::path fresh_dir(const char* tag) {
    auto dir = fs::temp_directory_path() / fmt::format("vx-pipes-{}-{}", ::getpid(), tag);
    fs::remove_all(dir);
    return dir;
}

class Pipes {
public:
    explicit Pipes(DevicePair d, PipeOptions options) : devices(std::move(d)), dir(options.dir) {
        // On a strand, as the service runs it: the servers' group cancels its other members from the
        // thread of the one that ended.
        boost::asio::co_spawn(boost::asio::make_strand(io), run_pipes(devices, std::move(options)),
                              [this](std::exception_ptr, base::Status s) {
                                  std::lock_guard lock(mutex);
                                  ended = std::move(s);
                              });
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!fs::exists(dir / control_pipe_name) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    }
    // The servers that held the folder remove it with the lock file they leave behind; one that
    // could not take it (a second server on the same folder) leaves it to the holder.
    ~Pipes() {
        io.stop();
        for (auto& t : threads) t.join();
        if (ended && !*ended) return;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path path(const char* name) const { return dir / name; }
    // How the servers ended, once they have (any thread).
    std::optional<base::Status> outcome() {
        std::lock_guard lock(mutex);
        return ended;
    }

    boost::asio::io_context io;
    DevicePair devices;
    fs::path dir;
    std::mutex mutex;
    std::optional<base::Status> ended;  // under the mutex
    std::vector<std::thread> threads;
};

// Nobody at a seat, whatever the machine running the tests has.
inline PipeOptions options_in(const fs::path& dir) {
    PipeOptions o;
    o.dir = dir;
    o.seats = std::make_shared<FakeLoginSeats>();
    return o;
}

}  // namespace vx::usbip::test
