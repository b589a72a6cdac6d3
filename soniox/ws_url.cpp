#include "soniox/ws_url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <netinet/in.h>

namespace vx::soniox {
namespace {

base::Error url_error(std::string_view why) { return base::Error(std::string("invalid address: ") + std::string(why)); }

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::string WsUrl::host_header() const {
    std::string h = host_is_ipv6 ? "[" + host + "]" : host;
    const bool default_port = (scheme == "wss" && port == 443) || (scheme == "ws" && port == 80);
    if (!default_port) h += ":" + std::to_string(port);
    return h;
}

base::Result<WsUrl> parse_ws_url(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 32 || c == 127) return std::unexpected(url_error("it contains a blank or a control character"));
    }
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || !valid_scheme(url.substr(0, sep))) {
        return std::unexpected(url_error("relative URL without a base"));
    }
    WsUrl out;
    out.scheme = std::string(url.substr(0, sep));
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view rest = url.substr(sep + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto auth_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view target = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    if (authority.find('@') != std::string_view::npos) {
        return std::unexpected(url_error("user information in the address is not supported"));
    }

    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(url_error("unterminated IPv6 address"));
        out.host = std::string(authority.substr(1, close - 1));
        out.host_is_ipv6 = true;
        in6_addr a6{};
        if (inet_pton(AF_INET6, out.host.c_str(), &a6) != 1) return std::unexpected(url_error("invalid IPv6 address"));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(url_error("invalid port"));
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return std::unexpected(url_error("empty host"));

    if (out.scheme == "wss") out.port = 443;
    if (out.scheme == "ws") out.port = 80;
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return std::unexpected(url_error("invalid port number"));
        }
        out.port = static_cast<std::uint16_t>(value);
    }

    out.target = target.empty() ? "/" : std::string(target);
    if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
    return out;
}

bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c != 127);
    });
}

}  // namespace vx::soniox

namespace vx::soniox {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size()) return false;
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

std::string service_url(const char* variable, std::string_view fallback) {
    const char* value = std::getenv(variable);
    if (value && *value && valid_utf8(value)) return value;
    return std::string(fallback);
}

}  // namespace vx::soniox
