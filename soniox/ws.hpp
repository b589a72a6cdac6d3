#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/resolve.hpp"
#include "base/secret.hpp"

namespace vx::soniox {

// Time limits of a speech service connection. Both end as an ordinary connection error.
struct WsOptions {
    // Name resolution, TCP, TLS and the upgrade together.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Silence from the peer after which it is pinged (half of it) and then given up (all of it).
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(20)};
    // The name lookup; empty for the system's. Tests put a slow one here.
    base::NameLookup lookup{};
};

enum class WsMessageKind { text, binary };

struct WsMessage {
    WsMessageKind kind = WsMessageKind::text;
    std::string data;
};

namespace detail {
class WsCore;
}

// The sending half of a connection. Copies share the half; one send at a time per connection.
class WsSender {
public:
    boost::asio::awaitable<base::Result<void>> send_text(std::string_view text);
    boost::asio::awaitable<base::Result<void>> send_binary(std::span<const std::byte> bytes);
    // Sends a close frame and waits for the peer's; failures are ignored.
    boost::asio::awaitable<void> close();
    // Drops the TCP connection at once (no close frame).
    void abort();

private:
    friend class WsConnection;
    explicit WsSender(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::WsCore> core_;
};

// The receiving half. Ping and pong frames are answered below it and never show up here.
class WsReceiver {
public:
    // The next data message; nothing when the peer closed with a close frame; an error for a transport or
    // protocol failure (including a peer that vanished without a close frame or stopped answering pings).
    boost::asio::awaitable<base::Result<std::optional<WsMessage>>> read();
    void abort();

private:
    friend class WsConnection;
    explicit WsReceiver(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::WsCore> core_;
};

struct WsHalves {
    WsSender sender;
    WsReceiver receiver;
};

// An open WebSocket to the speech service, plain ("ws", loopback only) or TLS ("wss"). Every operation
// runs on the connection's own strand, so the two halves may be used from different tasks and threads;
// the socket is released when the last half is gone.
class WsConnection {
public:
    WsConnection(WsConnection&&) noexcept = default;
    WsConnection& operator=(WsConnection&&) noexcept = default;
    ~WsConnection();

    WsHalves split() &&;
    boost::asio::any_io_executor executor() const;

private:
    friend boost::asio::awaitable<base::Result<WsConnection>> connect_websocket(std::string, base::Secret, WsOptions);
    explicit WsConnection(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::WsCore> core_;
};

// Opens an authorised WebSocket ("Authorization: Bearer <key>"). Errors:
//  - the address does not parse or has no host: the address error alone;
//  - "Bearer <key>" is not a valid header value: "invalid API key" (nothing is sent);
//  - anything later (scheme, "ws" to a non-loopback host, resolution, TCP, TLS, a refused upgrade with its
//    HTTP status, the deadline): "connecting to <url>" with the failure as cause.
// The key never appears in an error text.
boost::asio::awaitable<base::Result<WsConnection>> connect_websocket(std::string url, base::Secret key,
                                                                     WsOptions options = {});

}  // namespace vx::soniox
