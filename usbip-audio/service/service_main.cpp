/*
 * Runs a server function as a systemd notify service and opens its log file. The calling thread
 * takes signals through a descriptor, starts a second thread for the run, then sleeps in poll
 * until a signal or the end of the run wakes it. A stop travels to the server through the stop
 * token and the end of the run comes back through an eventfd, so after a signal the loop keeps
 * waiting until the server has returned.
 */
#include "usbip-audio/service/service_main.hpp"

#include "base/fd.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vx::usbip {

using vx::base::Error;
using vx::base::fail;
using vx::base::Status;

namespace {

using Fd = vx::base::UniqueFd;

constexpr const char* log_target = "vexorandel_audio";

// sd_notify returns a negative errno on failure and 0 when there is no socket to report to; both
// count as failures here, so success means the message was sent.
Status notify(const char* state) {
    const int r = sd_notify(0, state);
    if (r < 0) return fail(Error(std::string("telling systemd ") + state, {std::strerror(-r)}));
    if (r == 0) return fail(Error(std::string("telling systemd ") + state, {"NOTIFY_SOCKET is not set"}));
    return {};
}

// What the service manager's own thread does on Windows: report running, run, report stopped.
void service_main(const ServerRun& run_server, vx::base::StopToken stop) {
    Status outcome = notify("READY=1");
    // When READY=1 cannot be sent, the server is never started. Once it has run, STOPPING=1 is
    // sent even if the run failed.
    if (outcome) {
        outcome = run_server(std::move(stop));
        if (auto stopped = notify("STOPPING=1"); !stopped) outcome = std::move(stopped);
    }
    if (!outcome) vx::base::log_error(log_target, "service failed: {}", outcome.error().one_line());
}

}  // namespace

Status run_service_dispatcher(const ServerRun& run_server) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) {
        return fail(Error("starting service dispatcher", {"not started by systemd (NOTIFY_SOCKET is not set)"}));
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Must come before the thread below starts, since a new thread inherits the mask; an unblocked
    // SIGTERM would kill the process instead of reaching signalfd. The call returns its error
    // number and does not set errno.
    if (const int r = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); r != 0) {
        return fail(Error("starting service dispatcher", {std::strerror(r)}));
    }
    Fd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
    Fd done_fd(::eventfd(0, EFD_CLOEXEC));
    if (signal_fd.get() < 0 || done_fd.get() < 0) {
        return fail(Error("starting service dispatcher", {std::strerror(errno)}));
    }

    vx::base::StopSource stop;
    {
        vx::base::NamedThread service("vx-service", [&] {
            service_main(run_server, stop.token());
            const std::uint64_t one = 1;
            (void)!::write(done_fd.get(), &one, sizeof one);
        });
        for (;;) {
            pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {done_fd.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // Without a way to wait for signals, stop rather than serve unstoppably.
                stop.request_stop();
                break;
            }
            // Looked at first, so a finished run ends the loop even when a signal is waiting too.
            if (fds[1].revents) break;
            if (fds[0].revents) {
                signalfd_siginfo info{};
                // Reading takes the signal off the descriptor; left there, even an ignored SIGHUP
                // would wake poll again at once.
                if (::read(signal_fd.get(), &info, sizeof info) != sizeof info) continue;
                // SIGHUP would be a reload, which this service has none of.
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop.request_stop();
            }
        }
    }
    return {};
}

// Unset and empty LOGS_DIRECTORY both give the default folder; "/a:/b" gives
// "/a/audio-service.log".
std::filesystem::path service_log_path() {
    const char* dirs = std::getenv("LOGS_DIRECTORY");
    // systemd lists one folder per LogsDirectory= entry, separated by ":"; the unit has one.
    std::string dir = dirs && *dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : "/var/log/vexorandel";
    return std::filesystem::path(dir) / "audio-service.log";
}

vx::base::Result<vx::base::UniqueFd> open_service_log() { return open_log_file(service_log_path()); }

vx::base::Result<vx::base::UniqueFd> open_log_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The error is dropped because a folder that is still missing makes the open below fail with
    // its own reason.
    std::filesystem::create_directories(path.parent_path(), ec);
    vx::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!fd.valid()) return fail(Error("opening " + path.string(), {std::strerror(errno)}));
    return fd;
}

}  // namespace vx::usbip
