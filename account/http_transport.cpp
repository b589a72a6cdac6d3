/*
 * Sends each HTTP request over a connection of its own and returns the status and body. A request
 * passes through URL parsing, the rule that plain http stays on this machine, name lookup,
 * connect, an optional TLS handshake and finally the write and read in exchange(). The network
 * steps are bounded by absolute deadlines taken before the lookup, and their failures come back as
 * error texts naming the step. Requests share only the options and the TLS context, which
 * make_http_transport() sets up once.
 */
#include "account/http_transport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/resolve.hpp"

namespace vx::account {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using base::Error;
using base::Result;

// Operations give back a tuple that starts with the error code instead of throwing, so network
// failures below are handled by a plain if.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The system's own failure texts: what went wrong, never where it was sent.
std::string describe(std::string_view step, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return std::string(step) + ": timed out";
    return std::string(step) + ": " + ec.message();
}

bool is_loopback_address(const asio::ip::address& address) {
    if (address.is_loopback()) return true;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
    }
    return false;
}

class BeastTransport final : public HttpTransport {
public:
    BeastTransport(TransportOptions options, std::shared_ptr<ssl::context> tls)
        : options_(std::move(options)), tls_(std::move(tls)) {}

    // The coroutine uses this object's members across suspensions, so the transport must live
    // until it finishes. A bad URL, host or token fails before any lookup or connection is
    // started.
    asio::awaitable<Result<HttpResponse>> send(HttpRequest request) override {
        auto url = parse_url(request.url);
        if (!url) co_return std::unexpected(url.error());
        if (!url->tls && !is_loopback_host(url->host)) {
            co_return base::fail("plain http is only allowed to this machine; use https");
        }
        // A carriage return or line feed in the token would end the Authorization line early and
        // start another header.
        if (request.bearer && !is_header_safe(request.bearer->expose())) {
            co_return base::fail("the bearer token holds characters that cannot be sent in a header");
        }
        const auto deadline = Clock::now() + options_.overall_timeout;
        // The shorter limit wins: with 10 s overall and 30 s to connect, both deadlines fall at 10
        // s. Lookup and TCP connect share this one, so a slow lookup leaves less time to connect.
        const auto connect_deadline = std::min(deadline, Clock::now() + options_.connect_timeout);
        auto executor = co_await asio::this_coro::executor;

        auto endpoints = co_await resolve(executor, *url, connect_deadline);
        if (!endpoints) co_return std::unexpected(endpoints.error());

        http::request<http::string_body> message{request.method == "POST" ? http::verb::post : http::verb::get,
                                                 url->target, 11};
        message.set(http::field::host, host_header(*url));
        if (request.bearer) message.set(http::field::authorization, "Bearer " + request.bearer->expose());
        if (request.json_body) {
            message.set(http::field::content_type, "application/json");
            message.body() = std::move(*request.json_body);
        }
        // Must follow the body, since it derives Content-Length from it.
        message.prepare_payload();

        beast::tcp_stream tcp_stream(executor);
        tcp_stream.expires_at(connect_deadline);
        auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(*endpoints, use_tuple);
        (void)endpoint;
        if (connect_ec) co_return base::fail(describe("connecting", connect_ec));

        // Without TLS the same stream carries both the data and the timer, so it is passed twice.
        if (!url->tls) co_return co_await exchange(tcp_stream, tcp_stream, message, deadline);

        // The TCP stream is moved into the TLS stream; from here on it is reached through
        // get_lowest_layer().
        beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls_);
        boost::system::error_code literal_ec;
        (void)asio::ip::make_address(url->host, literal_ec);
        // Server names go out as SNI; an address literal has none and must be named by the certificate.
        if (literal_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url->host.c_str())) {
            co_return base::fail("TLS: cannot set the server name");
        }
        tls_stream.set_verify_mode(ssl::verify_peer);
        // Verifying the chain alone would accept a valid certificate issued for another host; this
        // callback also matches it against the host in the URL.
        tls_stream.set_verify_callback(ssl::host_name_verification(url->host));
        // The stream still holds the connect deadline; the handshake may use what is left of the
        // overall one.
        beast::get_lowest_layer(tls_stream).expires_at(deadline);
        auto [handshake_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
        if (handshake_ec) co_return base::fail(describe("TLS handshake", handshake_ec));
        co_return co_await exchange(tls_stream, beast::get_lowest_layer(tls_stream), message, deadline);
    }

private:
    // parse_url() strips the brackets from an IPv6 literal, so they are put back: host ::1 with
    // port 8080 gives [::1]:8080. A port that is the default for the scheme is left out.
    static std::string host_header(const ParsedUrl& url) {
        const bool v6 = url.host.find(':') != std::string::npos;
        std::string host = v6 ? "[" + url.host + "]" : url.host;
        const bool default_port = (url.tls && url.port == "443") || (!url.tls && url.port == "80");
        return default_port ? host : host + ":" + url.port;
    }

    // An address literal needs no lookup; a name is looked up by a task of its own raced against the
    // deadline, since a hung getaddrinfo cannot be cancelled.
    asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const asio::any_io_executor& executor,
                                                                const ParsedUrl& url, Clock::time_point deadline) {
        auto found = co_await base::resolve_before(executor, url.host, port_number(url.port), deadline);
        if (!found) co_return base::fail(describe("resolving the server's name", found.error()));
        std::vector<tcp::endpoint> endpoints = std::move(*found);
        if (!url.tls) {
            // A name like "localhost" must not lead to a non-loopback address over plain http.
            for (const auto& endpoint : endpoints) {
                // One outside address refuses the whole request, because connecting may try any
                // entry in the list.
                if (!is_loopback_address(endpoint.address())) {
                    co_return base::fail("plain http is only allowed to this machine; use https");
                }
            }
        }
        if (endpoints.empty()) co_return base::fail("resolving the server's name: no address");
        co_return endpoints;
    }

    static unsigned short port_number(const std::string& port) {
        unsigned value = 0;
        std::from_chars(port.data(), port.data() + port.size(), value);  // checked by parse_url
        return static_cast<unsigned short>(value);
    }

    // Serves plain and TLS connections alike. stream carries the bytes, while lowest, the TCP
    // layer under it or the same object, owns the timer. Streams and message live in the frame of
    // send(), which waits for the result, so references are enough.
    template <class Stream>
    asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, beast::tcp_stream& lowest,
                                                   http::request<http::string_body>& message,
                                                   Clock::time_point deadline) {
        lowest.expires_at(deadline);
        auto [write_ec, written] = co_await http::async_write(stream, message, use_tuple);
        (void)written;
        if (write_ec) co_return base::fail(describe("sending the request", write_ec));

        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // The limits bound the memory one answer can take: the parser stops with an error once the
        // body passes max_body_bytes or the header 64 KiB.
        parser.body_limit(options_.max_body_bytes);
        parser.header_limit(64 * 1024);
        lowest.expires_at(deadline);
        auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
        (void)read;
        if (read_ec == http::error::body_limit) co_return base::fail("reading the answer: body larger than the limit");
        if (read_ec) co_return base::fail(describe("reading the answer", read_ec));

        HttpResponse response;
        response.status = parser.get().result_int();
        response.body = std::move(parser.get().body());
        // The connection is never reused; a failed close changes nothing for the caller.
        boost::system::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.socket().close(ignored);
        co_return response;
    }

    TransportOptions options_;
    std::shared_ptr<ssl::context> tls_;
};

}  // namespace

// Splits an address into scheme, host, port and request target. The scheme is matched in lower
// case only. For plain http, "localhost:8080/api/me?x=1#top" after the scheme gives host
// "localhost", port "8080" and target "/api/me?x=1"; the fragment is never sent.
Result<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl parsed;
    std::string_view rest;
    if (url.starts_with("https://")) {
        parsed.tls = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return base::fail("the server address must begin with https:// or http://");
    }
    // The authority ends at the first of these, so an '@' or ':' further on in the path or query
    // is not mistaken for user information or a port.
    const auto slash = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos)
        return base::fail("the server address must not hold user information");
    if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

    std::string_view port;
    // Brackets mark an IPv6 literal, whose own colons must not be taken for the port separator.
    // The host is stored without them.
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return base::fail("the server address has a malformed host");
        parsed.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return base::fail("the server address has a malformed host");
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        parsed.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (parsed.host.empty()) return base::fail("the server address has no host");
    // A bare trailing colon, as in "localhost:", also ends up here and gets the default.
    if (port.empty()) {
        parsed.port = parsed.tls ? "443" : "80";
    } else {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end test refuses trailing text such as "80x"; from_chars() itself refuses a sign and
        // reports overflow.
        if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return base::fail("the server address has an invalid port");
        }
        // Rewriting the number drops leading zeros: "0443" becomes "443", which host_header()
        // compares as text.
        parsed.port = std::to_string(value);
    }
    parsed.target = target.empty() ? "/" : std::string(target);
    // The request target must begin with a path, so "?x=1" becomes "/?x=1".
    if (parsed.target.front() == '?') parsed.target.insert(0, "/");
    for (char c : parsed.target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return base::fail("the request path holds a control character or blank");
    }
    return parsed;
}

bool is_header_safe(std::string_view value) {
    // Tab and DEL fail, and so do bytes from 0x80 up: they are negative where char is signed and
    // above 0x7e where it is not. An empty value passes.
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string status_text(unsigned status) {
    static constexpr std::array<std::pair<unsigned, std::string_view>, 62> phrases{{
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    }};
    const auto found = std::find_if(phrases.begin(), phrases.end(), [&](const auto& p) { return p.first == status; });
    // A status missing from the table still gives a text, such as "499 <unknown status code>".
    const std::string phrase = found == phrases.end() ? "<unknown status code>" : std::string(found->second);
    std::string code = std::to_string(status);
    while (code.size() < 3) code.insert(0, "0");
    return code + " " + phrase;
}

Result<std::shared_ptr<HttpTransport>> make_http_transport(TransportOptions options) {
    try {
        auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        // tls_client negotiates the version; with these switched off, TLS 1.2 is the lowest left.
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        tls->set_default_verify_paths();
        tls->set_verify_mode(ssl::verify_peer);
        // Extra authorities are added to the default ones, not put in their place. This must come
        // before options is moved into the transport.
        if (!options.extra_ca_pem.empty()) tls->add_certificate_authority(asio::buffer(options.extra_ca_pem));
        return std::make_shared<BeastTransport>(std::move(options), std::move(tls));
    } catch (const boost::system::system_error& e) {
        // The TLS setup calls throw, for example on a malformed extra certificate; the caller gets
        // an error result with the reason instead.
        return base::fail(Error("HTTP client", {e.code().message()}));
    }
}

}  // namespace vx::account
