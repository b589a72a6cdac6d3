// The only file of the client that includes Beast: it compiles slowly, and nothing else needs it.
#include "soniox/ws.hpp"

#include <fmt/format.h>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/resolve.hpp"
#include "soniox/ws_url.hpp"

namespace vx::soniox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

bool is_ip_literal(const WsUrl& url) {
    boost::system::error_code ec;
    asio::ip::make_address(url.host, ec);
    return !ec;
}

}  // namespace

namespace detail {

// One connection's socket, behind the plain and TLS variants. All members are touched on `strand` only.
class WsCore : public std::enable_shared_from_this<WsCore> {
public:
    explicit WsCore(Strand strand) : strand_(std::move(strand)) {}
    virtual ~WsCore() = default;

    const Strand& strand() const { return strand_; }

    // Returns the failure text, or nothing on success.
    virtual asio::awaitable<std::optional<std::string>> connect(WsUrl url, std::string authorization,
                                                                WsOptions options) = 0;
    virtual asio::awaitable<beast::error_code> write(bool text, asio::const_buffer bytes) = 0;
    virtual asio::awaitable<std::pair<beast::error_code, WsMessage>> read() = 0;
    virtual asio::awaitable<void> close() = 0;
    virtual void abort_now() = 0;

    void abort() {
        asio::post(strand_, [self = shared_from_this()] { self->abort_now(); });
    }

protected:
    Strand strand_;
};

template <class Stream>
class WsCoreT : public WsCore {
public:
    template <class... NextLayerArgs>
    explicit WsCoreT(Strand strand, NextLayerArgs&&... args)
        : WsCore(strand), ws_(std::forward<NextLayerArgs>(args)...) {}

    asio::awaitable<std::optional<std::string>> connect(WsUrl url, std::string authorization,
                                                        WsOptions options) override {
        auto self = std::static_pointer_cast<WsCoreT>(shared_from_this());
        connecting_ = true;
        timed_out_ = false;
        asio::steady_timer deadline(strand_, options.connect_timeout);
        deadline.async_wait([self](beast::error_code ec) {
            if (ec || !self->connecting_) return;
            self->timed_out_ = true;
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
        const auto until = std::chrono::steady_clock::now() + options.connect_timeout;
        auto result = co_await run_connect(url, std::move(authorization), until, options);
        connecting_ = false;
        deadline.cancel();
        if (result && timed_out_) {
            result = fmt::format("no connection within {} (name resolution, TCP, TLS and upgrade)",
                                 duration_text(options.connect_timeout));
        }
        if (!result) {
            websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = options.connect_timeout;  // bounds the closing handshake too
            timeouts.idle_timeout = options.idle_timeout;
            timeouts.keep_alive_pings = true;
            ws_.set_option(timeouts);
            // Drops the copy of the key kept for the upgrade request.
            ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
        }
        co_return result;
    }

    asio::awaitable<beast::error_code> write(bool text, asio::const_buffer bytes) override {
        auto self = shared_from_this();
        ws_.text(text);
        auto [ec, n] = co_await ws_.async_write(bytes, use_tuple);
        (void)n;
        co_return ec;
    }

    asio::awaitable<std::pair<beast::error_code, WsMessage>> read() override {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
        (void)n;
        WsMessage msg;
        if (!ec) {
            msg.kind = ws_.got_text() ? WsMessageKind::text : WsMessageKind::binary;
            msg.data = beast::buffers_to_string(buffer.data());
        }
        co_return std::pair{ec, std::move(msg)};
    }

    asio::awaitable<void> close() override {
        auto self = shared_from_this();
        if (!ws_.is_open()) co_return;
        auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
    }

    void abort_now() override {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    static constexpr bool tls = !std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>;

    asio::awaitable<std::optional<std::string>> run_connect(const WsUrl& url, std::string authorization,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            const WsOptions& options) {
        // Asio cannot cancel a running getaddrinfo, so the lookup is raced against the deadline instead.
        const asio::any_io_executor executor = strand_;
        auto found = co_await base::resolve_before(executor, url.host, url.port, deadline, options.lookup);
        if (!found && found.error() == asio::error::timed_out) {
            timed_out_ = true;
            co_return std::string("name resolution timed out");
        }
        if (!found) co_return fmt::format("cannot resolve \"{}\": {}", url.host, found.error().message());
        std::vector<tcp::endpoint> endpoints;
        for (const auto& endpoint : *found) {
            // Plain connections carry the key in clear: never let a name lead them off this machine.
            if (!tls && !endpoint.address().is_loopback()) continue;
            endpoints.push_back(endpoint);
        }
        if (endpoints.empty()) co_return fmt::format("\"{}\" does not resolve to a loopback address", url.host);

        auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, use_tuple);
        (void)endpoint;
        if (cec) co_return fmt::format("TCP connection failed: {}", cec.message());

        if constexpr (tls) {
            SSL* handle = ws_.next_layer().native_handle();
            if (!is_ip_literal(url)) {
                if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1 ||
                    SSL_set1_host(handle, url.host.c_str()) != 1) {
                    co_return std::string("cannot set the TLS host name");
                }
            } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) != 1) {
                co_return std::string("cannot set the TLS host address");
            }
            ws_.next_layer().set_verify_mode(ssl::verify_peer);
            auto [tec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
            if (tec) co_return fmt::format("TLS handshake failed: {}", tec.message());
        }

        ws_.set_option(
            websocket::stream_base::decorator([auth = std::move(authorization)](websocket::request_type& req) {
                req.set(beast::http::field::authorization, auth);
            }));
        websocket::response_type response;
        auto [hec] = co_await ws_.async_handshake(response, url.host_header(), url.target, use_tuple);
        if (hec) {
            if (response.result_int() != 0 && response.result_int() != 101) {
                co_return fmt::format("the server refused the WebSocket upgrade: HTTP {} {}", response.result_int(),
                                      std::string(response.reason()));
            }
            co_return fmt::format("WebSocket handshake failed: {}", hec.message());
        }
        co_return std::nullopt;
    }

    Stream ws_;
    bool connecting_ = false;
    bool timed_out_ = false;
};

}  // namespace detail

namespace {

base::Error connection_error(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return base::Error("the peer stopped answering (no data and no pong)");
    if (ec == asio::error::eof) return base::Error("the connection was dropped without a close frame");
    return base::Error(ec.message());
}

}  // namespace

namespace {

// A TLS context per connection: it reads the trusted roots at connect time, so SSL_CERT_FILE set by a
// test (or the user) is honoured.
struct TlsCore {
    TlsCore() {
        boost::system::error_code ignored;  // without system roots nothing verifies: the handshake says so
        context.set_default_verify_paths(ignored);
        context.set_verify_mode(ssl::verify_peer);
    }
    ssl::context context{ssl::context::tls_client};
};

}  // namespace

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace detail {
// The TLS variant owns its context, which must outlive the stream.
class WsTlsCore final : private TlsCore, public WsCoreT<TlsStream> {
public:
    explicit WsTlsCore(const Strand& strand) : TlsCore(), WsCoreT<TlsStream>(strand, strand, context) {}
};
}  // namespace detail

asio::awaitable<base::Result<void>> WsSender::send_text(std::string_view text) {
    auto core = core_;
    auto ec = co_await asio::co_spawn(core->strand(), core->write(true, asio::buffer(text)), asio::use_awaitable);
    if (ec) co_return std::unexpected(connection_error(ec));
    co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> WsSender::send_binary(std::span<const std::byte> bytes) {
    auto core = core_;
    auto ec = co_await asio::co_spawn(core->strand(), core->write(false, asio::buffer(bytes.data(), bytes.size())),
                                      asio::use_awaitable);
    if (ec) co_return std::unexpected(connection_error(ec));
    co_return base::Result<void>{};
}

asio::awaitable<void> WsSender::close() {
    auto core = core_;
    co_await asio::co_spawn(core->strand(), core->close(), asio::use_awaitable);
}

void WsSender::abort() { core_->abort(); }

asio::awaitable<base::Result<std::optional<WsMessage>>> WsReceiver::read() {
    auto core = core_;
    auto [ec, msg] = co_await asio::co_spawn(core->strand(), core->read(), asio::use_awaitable);
    if (ec == websocket::error::closed) co_return std::optional<WsMessage>{};
    if (ec) co_return std::unexpected(connection_error(ec));
    co_return std::optional<WsMessage>{std::move(msg)};
}

void WsReceiver::abort() { core_->abort(); }

WsConnection::~WsConnection() = default;

WsHalves WsConnection::split() && {
    auto core = std::move(core_);
    return WsHalves{WsSender(core), WsReceiver(core)};
}

asio::any_io_executor WsConnection::executor() const { return core_->strand(); }

asio::awaitable<base::Result<WsConnection>> connect_websocket(std::string url, base::Secret key, WsOptions options) {
    auto parsed = parse_ws_url(url);
    if (!parsed) co_return std::unexpected(parsed.error());
    std::string authorization = "Bearer ";
    authorization += key.expose();
    if (!is_valid_header_value(authorization)) co_return std::unexpected(base::Error("invalid API key"));

    auto fail = [&](std::string cause) {
        return std::unexpected(base::Error(std::move(cause)).context(fmt::format("connecting to {}", url)));
    };
    if (parsed->scheme != "ws" && parsed->scheme != "wss") {
        co_return fail(fmt::format("unsupported URL scheme \"{}\" (only ws and wss)", parsed->scheme));
    }
    if (!parsed->tls() && !is_loopback_host(parsed->host)) {
        co_return fail("plain ws:// is allowed only to this machine (the key would travel in clear); use wss://");
    }

    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    std::shared_ptr<detail::WsCore> core;
    if (parsed->tls()) {
        core = std::make_shared<detail::WsTlsCore>(strand);
    } else {
        core = std::make_shared<detail::WsCoreT<PlainStream>>(strand, strand);
    }
    // Made apart from the co_await: g++ 12 mishandles arguments built inside a co_await expression.
    auto connecting = core->connect(*parsed, std::move(authorization), options);
    auto failure = co_await asio::co_spawn(strand, std::move(connecting), asio::use_awaitable);
    if (failure) co_return fail(std::move(*failure));
    co_return WsConnection(std::move(core));
}

}  // namespace vx::soniox
