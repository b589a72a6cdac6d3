/*
 * Plays the server end of a Unix stream socket, with the calling thread doing all the work. A test
 * accepts a client, then sends and receives on that one connection until it is dropped or replaced
 * by the next accept. Waits for clients and for incoming data go through poll with a limit, so a
 * silent client cannot hang a test; send has no such limit and blocks while the client does not
 * read.
 */
#include "audio-core/tests/pipe_test_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vx::audio::test {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
}  // namespace

TempRuntimeDir::TempRuntimeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vx-pipes-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempRuntimeDir::~TempRuntimeDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

PipeTestServer::PipeTestServer(std::filesystem::path path) : path_(std::move(path)) { come_back(); }

PipeTestServer::~PipeTestServer() { go_away(); }

void PipeTestServer::go_away() {
    drop_client();
    listener_.reset();
    std::error_code ec;
    // Closing a Unix socket leaves its file behind; with the file removed, the path itself is gone
    // for clients.
    std::filesystem::remove(path_, ec);
}

void PipeTestServer::come_back() {
    // Does nothing while already listening; going on would remove the live socket's file.
    if (listener_.valid()) return;
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    std::error_code ec;
    // bind fails if the path exists, so a leftover file has to go first.
    std::filesystem::remove(path_, ec);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listener_.get(), 8) < 0)
        throw std::runtime_error(std::string("test pipe server: ") + std::strerror(errno));
}

bool PipeTestServer::accept(std::chrono::milliseconds limit) {
    // The old client goes first, so after a timeout there is no client at all.
    drop_client();
    pollfd fd{listener_.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
    client_ = base::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    reads_ = 0;
    return client_.valid();
}

void PipeTestServer::drop_client() { client_.reset(); }

bool PipeTestServer::send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. A short write is continued by the loop.
        const ssize_t n = ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool PipeTestServer::receive_for(std::chrono::milliseconds period, std::vector<std::uint8_t>& out) {
    const auto end = Clock::now() + period;
    std::uint8_t buffer[65536];
    for (;;) {
        pollfd fd{client_.get(), POLLIN, 0};
        const int r = ::poll(&fd, 1, remaining_ms(end));
        if (r < 0 && errno == EINTR) continue;
        // Running out of time is the normal end and counts as success. At the deadline poll is
        // still asked with 0 ms, so data already waiting is read.
        if (r <= 0) return true;
        const ssize_t n = ::recv(client_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        ++reads_;
        out.insert(out.end(), buffer, buffer + n);
    }
}

bool PipeTestServer::receive_exactly(std::size_t count, std::chrono::milliseconds limit,
                                     std::vector<std::uint8_t>& out) {
    const auto end = Clock::now() + limit;
    std::uint8_t buffer[4096];
    while (out.size() < count) {
        pollfd fd{client_.get(), POLLIN, 0};
        const int r = ::poll(&fd, 1, remaining_ms(end));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // Capped at what is missing, so later bytes stay in the socket for the next call. Bytes
        // already in `out` count towards `count`.
        const ssize_t n = ::recv(client_.get(), buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) return false;
        ++reads_;
        out.insert(out.end(), buffer, buffer + n);
    }
    return true;
}

}  // namespace vx::audio::test
