#include "audio-core/pipe_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/log.hpp"

namespace vx::audio {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

enum class Ready { yes, stopped, failed };

// Waits until the socket shows `events` (or an error or hang-up, which the next call reports) or
// the stop fires. A stop that fired always wins, so a busy stream cannot delay it.
Ready wait_ready(const PipeSocket& socket, short events, const base::StopToken& stop) {
    for (;;) {
        pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {socket.get(), events, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return Ready::failed;
        }
        if (fds[0].revents != 0) return Ready::stopped;
        if (fds[1].revents != 0) return Ready::yes;
    }
}

}  // namespace

std::filesystem::path pipe_runtime_dir(const std::filesystem::path& configured) {
    if (!configured.empty()) return configured;
    if (const char* env = std::getenv("VEXORANDEL_RUNTIME_DIR"); env != nullptr && *env != '\0') return env;
    return "/run/vexorandel";
}

base::Result<PipeSocket> connect_pipe(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return base::fail("socket path too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    PipeSocket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return base::fail(system_text(errno));
    // A Unix stream socket connects at once or not at all; EAGAIN (a full backlog) counts as absent.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
        return base::fail(system_text(errno));
    return socket;
}

std::optional<PipeSocket> connect_until_stopped(const std::filesystem::path& path, std::string_view which,
                                                std::chrono::milliseconds retry, const base::StopToken& stop) {
    while (!stop.stop_requested()) {
        auto socket = connect_pipe(path);
        if (socket) return std::move(*socket);
        base::log_debug("vexorandel_audio_core::pipe", "{} pipe unavailable: {}", which, socket.error().one_line());
        if (stop.wait_for(retry)) break;
    }
    return std::nullopt;
}

PipeIo read_some(const PipeSocket& socket, std::span<std::uint8_t> buffer, const base::StopToken& stop,
                 std::size_t& got) {
    got = 0;
    for (;;) {
        switch (wait_ready(socket, POLLIN, stop)) {
            case Ready::yes: break;
            case Ready::stopped: return PipeIo::stopped;
            case Ready::failed: return PipeIo::failed;
        }
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return PipeIo::done;
        }
        if (n == 0) return PipeIo::closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return errno == ECONNRESET ? PipeIo::closed : PipeIo::failed;
    }
}

PipeIo write_all(const PipeSocket& socket, std::span<const std::uint8_t> bytes, const base::StopToken& stop) {
    // The socket nearly always has room: send first and poll only when it is full, one system
    // call per write instead of two. A stop that fired still wins before anything is sent.
    while (!bytes.empty()) {
        if (stop.stop_requested()) return PipeIo::stopped;
        // MSG_NOSIGNAL: a service that went away must end this connection, not the program.
        const ssize_t n = ::send(socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            switch (wait_ready(socket, POLLOUT, stop)) {
                case Ready::yes: continue;
                case Ready::stopped: return PipeIo::stopped;
                case Ready::failed: return PipeIo::failed;
            }
        }
        return n < 0 && (errno == EPIPE || errno == ECONNRESET) ? PipeIo::closed : PipeIo::failed;
    }
    return PipeIo::done;
}

}  // namespace vx::audio
