// Runs the service dispatcher around a stand-in server that only binds the service's port, the
// way the program's "service" subcommand runs the real one. Log lines go to standard error.
// With --hold-port the port is taken before the run, so the run's bind fails.

#include "base/log.hpp"
#include "usbip-audio/service/service_main.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class StderrSink : public vx::base::Sink {
public:
    void write(const vx::base::Record& record) override {
        const std::string line = std::string("[") + std::string(vx::base::level_name(record.level)) + "] " +
                                 std::string(record.message) + "\n";
        (void)!::write(2, line.data(), line.size());
    }
};

int bind_service_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3241);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    vx::base::add_sink(std::make_shared<StderrSink>());
    const int held = argc > 1 && std::strcmp(argv[1], "--hold-port") == 0 ? bind_service_port() : -1;

    auto status = vx::usbip::run_service_dispatcher([](vx::base::StopToken stop) -> vx::base::Status {
        const int fd = bind_service_port();
        if (fd < 0) {
            return vx::base::fail(
                vx::base::Error("binding the USB/IP listener on 127.0.0.1:3241", {std::strerror(errno)}));
        }
        vx::base::log_info("vexorandel_audio", "Vexorandel Audio 0.1.0 starting");
        while (!stop.wait_for(std::chrono::hours(1))) {
        }
        vx::base::log_info("vexorandel_audio", "stop requested");
        ::close(fd);
        return {};
    });
    if (held >= 0) ::close(held);
    if (!status) {
        std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
        return 1;
    }
    return 0;
}
