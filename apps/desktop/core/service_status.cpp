#include "apps/desktop/core/service_status.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "audio-core/pipe_client.hpp"
#include "base/fd.hpp"
#include "base/usb_client.hpp"

namespace vx::desktop {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return (p.revents & (events | POLLHUP)) != 0;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool trusted_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == ::getuid();
}

// The reply line, or nothing on any failure.
std::optional<std::string> exchange(const std::filesystem::path& path, const StatusQueryOptions& options) {
    const auto deadline = Clock::now() + options.timeout;
    const std::string address = path.string();
    sockaddr_un sa{};
    if (address.size() >= sizeof sa.sun_path) return std::nullopt;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.c_str(), address.size() + 1);

    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
        if (!wait_for(fd.get(), POLLOUT, deadline)) return std::nullopt;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return std::nullopt;
    }
    if (!trusted_peer(fd.get())) return std::nullopt;

    static constexpr std::string_view request = "{\"cmd\":\"status\"}\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!wait_for(fd.get(), POLLOUT, deadline)) return std::nullopt;
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        sent += static_cast<std::size_t>(n);
    }

    std::string line;
    char buffer[1024];
    for (;;) {
        if (!wait_for(fd.get(), POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) return line;  // closed before a newline: what came is the answer
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        if (const auto nl = got.find('\n'); nl != std::string_view::npos) {
            line.append(got.substr(0, nl + 1));
            return line.size() <= options.max_reply ? std::optional(line) : std::nullopt;
        }
        line.append(got);
        if (line.size() > options.max_reply) return std::nullopt;
    }
}

bool flag_at(const nlohmann::json& reply, const char* device, const char* key) {
    if (!reply.is_object()) return false;
    const auto d = reply.find(device);
    if (d == reply.end() || !d->is_object()) return false;
    const auto v = d->find(key);
    return v != d->end() && v->is_boolean() && v->get<bool>();
}

bool running_usb_client_loaded() {
    utsname names{};
    if (::uname(&names) != 0) return true;  // nothing to tell: the devices are the cause named
    return base::find_usb_client(names.release, names.machine, std::nullopt).state == base::UsbClientState::loaded;
}

}  // namespace

ServiceStatus parse_status_reply(std::string_view line) {
    nlohmann::json reply;
    try {
        // Strict UTF-8 and one value; white space around it (the newline too) is allowed.
        reply = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    ServiceStatus status;
    status.running = true;
    if (reply.is_object()) {
        const auto error = reply.find("error");
        status.not_admitted = error != reply.end() && error->is_string() && error->get<std::string>() == "not admitted";
        const auto other = reply.find("otherUserHoldsAudio");
        status.other_user_holds_audio = other != reply.end() && other->is_boolean() && other->get<bool>();
    }
    status.mic_attached = flag_at(reply, "mic", "attached");
    status.speaker_attached = flag_at(reply, "speaker", "attached");
    status.mic_in_use = flag_at(reply, "mic", "inUse");
    status.speaker_in_use = flag_at(reply, "speaker", "inUse");
    if (reply.is_object()) {
        if (const auto v = reply.find("version"); v != reply.end() && v->is_string()) {
            status.version = v->get<std::string>();
        }
    }
    return status;
}

ServiceStatus query_service_status(const StatusQueryOptions& options) {
    const auto line = exchange(audio::pipe_runtime_dir(options.runtime_dir) / control_pipe_name, options);
    if (!line) return {};
    auto status = parse_status_reply(*line);
    if (status.running && !status.not_admitted && !(status.mic_attached && status.speaker_attached)) {
        status.no_usb_client = !(options.usb_client_loaded ? options.usb_client_loaded() : running_usb_client_loaded());
    }
    return status;
}

ServiceProblem service_problem(const ServiceStatus& status) {
    if (!status.running) return ServiceProblem::not_running;
    if (status.not_admitted) return ServiceProblem::not_admitted;
    if (!status.mic_attached || !status.speaker_attached)
        return status.no_usb_client ? ServiceProblem::no_usb_client : ServiceProblem::not_attached;
    if (status.other_user_holds_audio) return ServiceProblem::other_user_holds_audio;
    return ServiceProblem::none;
}

std::string_view service_problem_name(ServiceProblem problem) {
    switch (problem) {
        case ServiceProblem::none: return "";
        case ServiceProblem::not_running: return "notRunning";
        case ServiceProblem::not_admitted: return "notAdmitted";
        case ServiceProblem::no_usb_client: return "noUsbClient";
        case ServiceProblem::not_attached: return "notAttached";
        case ServiceProblem::other_user_holds_audio: return "otherUserHoldsAudio";
    }
    return "";
}

std::string service_status_json(const ServiceStatus& status) {
    nlohmann::ordered_json j;
    j["running"] = status.running;
    j["micAttached"] = status.mic_attached;
    j["speakerAttached"] = status.speaker_attached;
    j["micInUse"] = status.mic_in_use;
    j["speakerInUse"] = status.speaker_in_use;
    j["version"] = status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json();
    j["problem"] = service_problem_name(service_problem(status));
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vx::desktop
