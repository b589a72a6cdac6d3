#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "usbip-audio/usb/device.hpp"

namespace vx::usbip {

using DeviceList = std::shared_ptr<const std::vector<std::shared_ptr<VirtualDevice>>>;

// The threads on which imported connections are read. Whoever runs the server calls `stop_all`
// before it goes on towards exit, so that no session thread outlives what it logs to. Any thread.
class SessionThreads {
public:
    SessionThreads() = default;
    SessionThreads(const SessionThreads&) = delete;
    SessionThreads& operator=(const SessionThreads&) = delete;
    ~SessionThreads() { stop_all(); }

    // Runs `body` on a thread of its own; `shut` (called from another thread) makes it return
    // soon. False, with nothing started, once `stop_all` has begun.
    bool start(std::function<void()> body, std::function<void()> shut);
    // Shuts every session and waits for its thread; later starts are refused.
    void stop_all();
    // Threads started and not yet joined (those that ended on their own are joined at the next start).
    std::size_t count() const;

private:
    struct Entry {
        std::thread thread;
        std::function<void()> shut;
        std::shared_ptr<std::atomic<bool>> done;
    };
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
    bool stopping_ = false;
};

struct ServerOptions {
    // Waiting isochronous transfers one connection may hold; one more ends its session.
    std::size_t max_pending_urbs = 1024;
    // Their transfer lengths together; a transfer that would go over ends its session. One
    // largest transfer fits; a real host keeps a few kilobytes waiting.
    std::size_t max_pending_bytes = 16 * 1024 * 1024;
    // A host that submits later than this after its grid ran out starts a new grid; shorter
    // lateness is caught up so that the long-run rate stays that of the wall clock.
    std::chrono::milliseconds pacing_restart_after{100};
    // How long a transfer that came after its time waits for the reading thread to answer it with
    // the others of its batch before the pacing thread does.
    std::chrono::milliseconds catch_up_grace{4};
    // Who may import: the owner of the peer's socket must be root or this process's user.
    std::function<std::optional<uid_t>(const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& local)>
        peer_owner;
    // A connection's first request (a list, or an import with its bus id) must be complete within
    // this time; one that brings nothing is closed.
    std::chrono::milliseconds first_request_timeout{std::chrono::seconds(10)};
    // Connections that have not imported a device, per owning user and in all. Those of root and
    // of this process's user are not counted, so that their imports always find room; the rest
    // cannot use up the descriptors that the imports and the audio sockets need.
    std::size_t max_waiting_per_user = 16;
    std::size_t max_waiting = 128;
    // Where imported connections get their reading threads; accept_loop makes its own when empty.
    std::shared_ptr<SessionThreads> sessions;
};

ServerOptions default_server_options();

base::Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                           std::uint16_t port);

// Serves connections until accepting fails for good; returns that error (never success).
boost::asio::awaitable<base::Status> accept_loop(boost::asio::ip::tcp::acceptor listener, DeviceList devices,
                                                 ServerOptions options = default_server_options());

}  // namespace vx::usbip
