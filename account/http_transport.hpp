#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/loopback.hpp"
#include "base/secret.hpp"

namespace vx::account {

// One request as the account client sends it: the transport adds only what HTTP itself needs
// (Host, Content-Length) to the Authorization and Content-Type headers asked for here.
struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;     // absolute: scheme, host, optional port, path
    std::optional<base::Secret> bearer;
    std::optional<std::string> json_body;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;  // raw bytes as received
};

struct TransportOptions {
    std::chrono::milliseconds connect_timeout{8000};
    std::chrono::milliseconds overall_timeout{15000};
    std::size_t max_body_bytes = 1024 * 1024;
    // Extra trust anchors in PEM, added to the system roots (test servers use a CA made at test time).
    std::string extra_ca_pem;
};

// Sends one request on a fresh connection and closes it afterwards. A failed result carries a
// description of what went wrong that never includes the request's address or credentials.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual boost::asio::awaitable<base::Result<HttpResponse>> send(HttpRequest request) = 0;
};

// HTTPS with peer and host-name verification; plain HTTP only to loopback hosts; no redirects
// followed; no connection reuse; answer bodies capped at `max_body_bytes`.
base::Result<std::shared_ptr<HttpTransport>> make_http_transport(TransportOptions options = {});

// Split of an absolute http(s) URL, exposed for tests.
struct ParsedUrl {
    bool tls = false;
    std::string host;  // without brackets for IPv6 literals
    std::string port;
    std::string target;  // path and query, "/" when empty
};
base::Result<ParsedUrl> parse_url(std::string_view url);
using base::is_loopback_host;

// True for printable ASCII only. Header values are sent as given, so a CR or LF in a token would
// start a header of its own; tokens from the server or the keyring are checked with this.
bool is_header_safe(std::string_view value);

// "404 Not Found"; "<unknown status code>" after the number for codes without a standard phrase.
std::string status_text(unsigned status);

}  // namespace vx::account
