#include "apps/desktop/shell/single_instance.hpp"

#include "apps/desktop/shell/paths.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vx::desktop {

namespace fs = std::filesystem;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "vexorandel_desktop::single_instance";
constexpr char accepted = 'y';

std::string errno_text() { return std::strerror(errno); }

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

std::optional<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
    return cred.uid;
}

base::Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path)
        return base::fail(fmt::format("the socket path {} is too long for a Unix socket", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Waits for `events` on `fd`, or for the stop descriptor when one is given. False on time-out or stop.
bool wait_for(int fd, short events, int stop_fd, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (stop_fd >= 0 && fds[1].revents != 0) return false;
        return true;
    }
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
    std::string bytes = start.working_folder;
    bytes.push_back('\0');
    for (const std::string& argument : start.arguments) {
        bytes.append(argument);
        bytes.push_back('\0');
    }
    return bytes;
}

std::optional<SecondStart> decode_second_start(std::string_view bytes) {
    if (bytes.empty() || bytes.back() != '\0' || bytes.size() > max_second_start_bytes) return std::nullopt;
    SecondStart start;
    bool first = true;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\0');
        std::string field(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        if (first)
            start.working_folder = std::move(field);
        else
            start.arguments.push_back(std::move(field));
        first = false;
    }
    return start;
}

struct SingleInstance::Listener {
    UniqueFd lock;
    UniqueFd socket;
    UniqueFd stop;
    fs::path socket_path;
    SecondStartHandler handler;
    SingleInstanceOptions options;
    base::NamedThread thread;

    ~Listener() { stop_listening(); }

    void stop_listening() {
        if (stop.valid()) {
            const std::uint64_t one = 1;
            (void)!::write(stop.get(), &one, sizeof one);
        }
        thread.join();
        // Still holding the lock: only the holder may remove the socket file.
        if (socket.valid()) ::unlink(socket_path.c_str());
        socket.reset();
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            UniqueFd peer(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!peer.valid()) {
                // Out of descriptors and the like: back off briefly instead of spinning.
                if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                    pollfd wait_stop{stop.get(), POLLIN, 0};
                    if (::poll(&wait_stop, 1, 100) > 0) return;
                }
                continue;
            }
            serve(std::move(peer));
        }
    }

    void serve(UniqueFd peer) {
        const auto uid = peer_uid(peer.get());
        if (!uid || *uid != ::geteuid()) {
            base::log_warn(log_target, "refused a second start from uid {}", uid ? static_cast<long>(*uid) : -1L);
            return;
        }
        const auto deadline = Clock::now() + options.peer_timeout;
        std::string message;
        char buffer[4096];
        for (;;) {
            if (!wait_for(peer.get(), POLLIN, stop.get(), deadline)) {
                base::log_warn(log_target, "a second start sent no complete message in time");
                return;
            }
            const ssize_t n = ::read(peer.get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return;
            if (n == 0) break;
            message.append(buffer, static_cast<std::size_t>(n));
            if (message.size() > max_second_start_bytes) {
                base::log_warn(log_target, "refused a second start with an oversized message");
                return;
            }
        }
        auto start = decode_second_start(message);
        if (!start) {
            base::log_warn(log_target, "refused a second start with a malformed message");
            return;
        }
        // The answer first, so that the second start ends while this program reacts.
        (void)::send(peer.get(), &accepted, 1, MSG_NOSIGNAL);
        peer.reset();
        try {
            handler(std::move(*start));
        } catch (const std::exception& e) {
            base::log_error(log_target, "handling a second start failed: {}", e.what());
        }
    }
};

namespace {

enum class Reach { handed_over, not_listening, failed };

struct ReachResult {
    Reach outcome;
    std::string error;
};

// One attempt to give our arguments to the running program.
ReachResult hand_over(const sockaddr_un& address, const std::string& message, Clock::time_point deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {Reach::failed, "cannot create a socket: " + errno_text()};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Not bound yet, or a stale socket of a program that is just ending, or a full backlog.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return {Reach::not_listening, {}};
        return {Reach::failed, "cannot reach the running program: " + errno_text()};
    }
    const auto uid = peer_uid(fd.get());
    if (!uid || *uid != ::geteuid())
        return {Reach::failed, "the program listening on the instance socket belongs to another user"};
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!wait_for(fd.get(), POLLOUT, -1, deadline)) return {Reach::failed, "the running program did not answer"};
        const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return {Reach::failed, "cannot hand the arguments over: " + errno_text()};
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    for (;;) {
        if (!wait_for(fd.get(), POLLIN, -1, deadline)) return {Reach::failed, "the running program did not answer"};
        char answer = 0;
        const ssize_t n = ::read(fd.get(), &answer, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 1 && answer == accepted) return {Reach::handed_over, {}};
        return {Reach::failed, "the running program refused the hand-over"};
    }
}

base::Result<UniqueFd> listen_on(const fs::path& path, const sockaddr_un& address) {
    // A socket file left by a program that ended without cleaning up; we hold the lock now.
    ::unlink(path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return base::fail("cannot create the instance socket: " + errno_text());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return base::fail(fmt::format("cannot bind the instance socket {}: {}", path.string(), errno_text()));
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 8) != 0) return base::fail("cannot listen on the instance socket: " + errno_text());
    return fd;
}

}  // namespace

base::Result<SingleInstance> SingleInstance::claim(const fs::path& folder, const SecondStart& ours,
                                                   SecondStartHandler on_second_start, SingleInstanceOptions options) {
    if (auto ready = ensure_private_folder(folder); !ready) return std::unexpected(ready.error());
    const fs::path lock_path = folder / "instance.lock";
    const fs::path socket_path = folder / "instance.sock";
    auto address = socket_address(socket_path);
    if (!address) return std::unexpected(address.error());
    const std::string message = encode_second_start(ours);
    if (message.size() > max_second_start_bytes) return base::fail("the command line is too long to hand over");

    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return base::fail(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));

    const auto deadline = Clock::now() + options.reach_timeout;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            auto socket = listen_on(socket_path, *address);
            if (!socket) return std::unexpected(socket.error());
            auto listener = std::make_unique<Listener>();
            listener->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!listener->stop.valid()) return base::fail("cannot create the listener's stop signal: " + errno_text());
            listener->lock = std::move(lock);
            listener->socket = std::move(*socket);
            listener->socket_path = socket_path;
            listener->handler = std::move(on_second_start);
            listener->options = options;
            Listener* raw = listener.get();
            listener->thread = base::NamedThread("vx-instance", [raw] { raw->run(); });
            return SingleInstance(std::move(listener));
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return base::fail(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text()));

        const ReachResult reached = hand_over(*address, message, deadline);
        if (reached.outcome == Reach::handed_over) return SingleInstance(nullptr);
        if (reached.outcome == Reach::failed) return base::fail(reached.error);
        if (Clock::now() >= deadline) return base::fail("another Vexorandel is running but does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

SingleInstance::SingleInstance(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {}
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::role() const { return listener_ ? Role::first : Role::handed_over; }

void SingleInstance::stop_accepting() {
    if (listener_) listener_->stop_listening();
}

}  // namespace vx::desktop
