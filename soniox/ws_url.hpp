#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/loopback.hpp"

namespace vx::soniox {

// The parts of a "ws"/"wss" address that a connect needs. The scheme is kept as written (lower-cased)
// so that an unsupported one can be refused later with the address in the error.
struct WsUrl {
    std::string scheme;  // "ws", "wss" or anything else that parsed
    std::string host;    // without IPv6 brackets
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"
    bool host_is_ipv6 = false;

    bool tls() const { return scheme == "wss"; }
    // The Host header value: the port only when it is not the scheme's default.
    std::string host_header() const;
};

// Fails when the text is not an absolute address with a host.
base::Result<WsUrl> parse_ws_url(std::string_view url);

// The only hosts plain "ws" may reach.
using base::is_loopback_host;

// True when "Bearer <key>" is a valid HTTP header value: bytes 32..255 except 127, or tab.
bool is_valid_header_value(std::string_view value);

}  // namespace vx::soniox

namespace vx::soniox {

// The value of the environment variable `variable` when it is set, valid UTF-8 and not empty (read at
// every call, taken as it is), else `fallback`.
std::string service_url(const char* variable, std::string_view fallback);

}  // namespace vx::soniox
