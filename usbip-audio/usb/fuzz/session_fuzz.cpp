// The USB/IP server as a host meets it: each input is one connection to the real accept loop on a
// loopback port, read by the server's own session code (operation phase, then the URB phase on
// its reading thread). The first byte picks whether the input comes after an import of the
// microphone or the speaker, or as the whole connection. Whatever the bytes, the server must
// answer or close, and end the session once the input has ended.
// Built as is, it runs its own mutation loop for the given seconds; with -DVX_LIBFUZZER and
// -fsanitize=fuzzer the same entry point serves libFuzzer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "usbip-audio/usb/server.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace {

using namespace vx::usbip;
using namespace std::chrono_literals;

// The server on its own thread for the whole run; never destroyed, as sessions may outlive a run.
struct Server {
    boost::asio::io_context io{1};
    std::thread thread;
    std::uint16_t port = 0;
    std::shared_ptr<SessionThreads> sessions = std::make_shared<SessionThreads>();

    Server() {
        vx::base::set_max_level(vx::base::Level::warn);
        auto listener = bind_listener(io.get_executor(), 0);
        if (!listener) std::abort();
        port = listener->local_endpoint().port();
        const DevicePair devices = create_devices(40, false);
        auto list = std::make_shared<const std::vector<std::shared_ptr<VirtualDevice>>>(
            std::vector<std::shared_ptr<VirtualDevice>>{devices.mic, devices.speaker});
        ServerOptions options = default_server_options();
        options.first_request_timeout = 2s;
        options.sessions = sessions;
        boost::asio::co_spawn(io, accept_loop(std::move(*listener), list, std::move(options)), boost::asio::detached);
        thread = std::thread([this] { io.run(); });
    }
};

Server& server() {
    static Server* running = new Server;
    return *running;
}

// Sends `input` while taking every reply, half-closes, and reads on until the server closes.
void one_connection(std::span<const std::uint8_t> input) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server().port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::size_t sent = 0;
    bool half_closed = false;
    std::vector<std::uint8_t> sink(1 << 16);
    // A session that outlives its input by this much has hung: that is a finding too.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        if (!half_closed && sent == input.size()) {
            ::shutdown(fd, SHUT_WR);
            half_closed = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 100) < 0) std::abort();
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = input.size();  // closed on us
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "session_fuzz: the server neither answered nor closed within 20 s\n");
            std::abort();
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const int mode = data[0] % 3;
    if (mode == 0) {
        one_connection(rest);
        return 0;
    }
    Bytes input = test::TestClient::op_request(OP_REQ_IMPORT, mode == 1 ? "1-1" : "1-2");
    input.insert(input.end(), rest.begin(), rest.end());
    one_connection(input);
    return 0;
}

#ifndef VX_LIBFUZZER
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    using test::TestClient;
    using test::setup_packet;
    // Starting points after an import: what a host sends to stream, and its edges.
    std::vector<Bytes> urbs = {
        TestClient::submit_bytes(1, 0, 0, 0, not_isochronous, 0, setup_packet(0x00, 9, 1, 0, 0)),
        TestClient::submit_bytes(2, 0, 0, 0, not_isochronous, 0, setup_packet(0x01, 11, 1, 1, 0)),
        TestClient::submit_bytes(3, 1, 0, 255, not_isochronous, 0, setup_packet(0x80, 6, 0x0200, 0, 255)),
        TestClient::submit_bytes(4, 1, 1, 8 * 192, 8, 192, {}),
        TestClient::submit_bytes(5, 0, 1, 4 * 192, 4, 192, {}, Bytes(4 * 192, 0x11)),
        TestClient::submit_bytes(6, 1, 1, 4096, not_isochronous, 0, {}),
        TestClient::unlink_bytes(7, 4),
        TestClient::submit_bytes(8, 0, 0, 3, not_isochronous, 0, setup_packet(0x22, 0x01, 0x0100, 0x81, 3),
                                 Bytes{0x80, 0xBB, 0x00}),
    };
    const Bytes devlist = TestClient::op_request(OP_REQ_DEVLIST);
    std::mt19937_64 rng(20261217);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n ? n : 1)); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    Bytes input;
    while (std::chrono::steady_clock::now() < until) {
        input.assign(1, static_cast<std::uint8_t>(pick(3)));
        if (input[0] == 0) {
            input.insert(input.end(), devlist.begin(), devlist.end());
            input.push_back(static_cast<std::uint8_t>(rng()));  // a list request with more after it
        }
        for (std::size_t n = 1 + pick(6); n > 0; --n) {
            const Bytes& urb = urbs[pick(urbs.size())];
            input.insert(input.end(), urb.begin(), urb.end());
        }
        for (std::size_t e = 1 + pick(6); e > 0 && input.size() > 1; --e) {
            const std::size_t at = 1 + pick(input.size() - 1);
            switch (pick(4)) {
                case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
                case 1: input[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
                case 2: input.resize(at); break;  // an end in the middle of a request
                default: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), 0xFF); break;
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++runs;
    }
    // Ends the way the service does: every session's thread joined before the server goes.
    server().sessions->stop_all();
    server().io.stop();
    server().thread.join();
    std::printf("session reader: %llu connections in %.0f s without a crash or a hang\n",
                static_cast<unsigned long long>(runs), seconds);
    return 0;
}
#endif
