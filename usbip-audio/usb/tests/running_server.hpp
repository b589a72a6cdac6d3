#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/support.hpp"
#include "usbip-audio/usb/server.hpp"

namespace vx::usbip::test {

// The USB/IP server on an ephemeral loopback port, served by two threads like the service.
class RunningServer {
public:
    explicit RunningServer(ServerOptions options = default_server_options(), std::uint32_t buffer_ms = 40,
                           bool loopback = false)
        : devices(create_devices(buffer_ms, loopback)) {
        auto listener = bind_listener(io.get_executor(), 0);
        if (!listener) throw std::runtime_error(listener.error().one_line());
        port = listener->local_endpoint().port();
        auto list = std::make_shared<const std::vector<std::shared_ptr<VirtualDevice>>>(
            std::vector<std::shared_ptr<VirtualDevice>>{devices.mic, devices.speaker});
        if (!options.sessions) options.sessions = std::make_shared<SessionThreads>();
        sessions = options.sessions;
        boost::asio::co_spawn(io, accept_loop(std::move(*listener), list, std::move(options)), boost::asio::detached);
    }
    // Sessions end here, not after the test: what they log at their close belongs to this test.
    ~RunningServer() {
        sessions->stop_all();
        threads.stop();
    }

    vx::test::IoThreads threads{2};
    boost::asio::io_context& io = threads.io();
    DevicePair devices;
    std::shared_ptr<SessionThreads> sessions;
    std::uint16_t port = 0;
};

}  // namespace vx::usbip::test
