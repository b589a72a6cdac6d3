#pragma once
// A stand-in for the audio service's control socket: answers the n-th status request (from 0)
// with reply(n). Used where the real service cannot attach its devices (no vhci-hcd here) or an
// exact sequence of answers is wanted.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "apps/desktop/core/service_status.hpp"

namespace vx::desktop::test {

class FakeControlSocket {
public:
    using ReplyFor = std::function<std::string(int request)>;

    FakeControlSocket(const std::filesystem::path& folder, ReplyFor reply) : reply_(std::move(reply)) {
        const auto path = (folder / control_pipe_name).string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~FakeControlSocket() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    FakeControlSocket(const FakeControlSocket&) = delete;
    FakeControlSocket& operator=(const FakeControlSocket&) = delete;

    int requests() const { return served_.load(); }

    // Reply lines the service would give.
    static std::string status_line(bool mic_attached, bool speaker_attached) {
        return std::string(R"({"mic":{"attached":)") + (mic_attached ? "true" : "false") +
               R"(,"inUse":false},"speaker":{"attached":)" + (speaker_attached ? "true" : "false") +
               R"(,"inUse":false},"version":"0.1.0"})" + "\n";
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[64];
            if (::recv(client, buffer, sizeof buffer, 0) > 0) {
                // Counted before the answer leaves, so a caller that got it sees the count.
                const std::string reply = reply_(served_.fetch_add(1));
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
            ::close(client);
        }
    }

    ReplyFor reply_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

}  // namespace vx::desktop::test
