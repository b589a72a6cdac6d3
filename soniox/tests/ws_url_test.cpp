#include "soniox/ws_url.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vx::soniox {
namespace {

struct UrlCase {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
};

TEST(WsUrl, ParsesAddressesAndRefusesThoseWithoutHost) {
    const UrlCase cases[] = {
        {"wss://stt-rt.soniox.com/transcribe-websocket", true, "wss", "stt-rt.soniox.com", 443,
         "/transcribe-websocket"},
        {"ws://127.0.0.1:8080/tts-websocket", true, "ws", "127.0.0.1", 8080, "/tts-websocket"},
        {"WS://localhost", true, "ws", "localhost", 80, "/"},
        {"ws://[::1]:9/x?y=1#frag", true, "ws", "::1", 9, "/x?y=1"},
        {"ws://host?q", true, "ws", "host", 80, "/?q"},
        {"http://example.com/", true, "http", "example.com", 0, "/"},  // refused later, with the address
        {"ws:///path", false, "", "", 0, ""},
        {"not a url", false, "", "", 0, ""},
        {"", false, "", "", 0, ""},
        {"ws://host:99999/", false, "", "", 0, ""},
        {"ws://host:12x/", false, "", "", 0, ""},
        {"ws://[::1/", false, "", "", 0, ""},
        {"ws://user:pw@host/", false, "", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = parse_ws_url(c.url);
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->target, c.target);
    }
}

TEST(WsUrl, HostHeaderNamesOnlyAPortThatIsNotTheDefault) {
    EXPECT_EQ(parse_ws_url("wss://a.b/")->host_header(), "a.b");
    EXPECT_EQ(parse_ws_url("wss://a.b:8443/")->host_header(), "a.b:8443");
    EXPECT_EQ(parse_ws_url("ws://[::1]:81/")->host_header(), "[::1]:81");
}

TEST(WsUrl, OnlyLoopbackHostsCountAsLoopback) {
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10", "::1"})
        EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"example.com", "10.0.0.1", "::", "128.0.0.1", "localhost.example.com", "0.0.0.0"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

TEST(WsUrl, HeaderValueAllowsTabAndHighBytesButNoControls) {
    EXPECT_TRUE(is_valid_header_value("Bearer "));
    EXPECT_TRUE(is_valid_header_value("Bearer a\tb\x80\xff"));
    EXPECT_FALSE(is_valid_header_value("Bearer a\nb"));
    EXPECT_FALSE(is_valid_header_value("Bearer a\rb"));
    EXPECT_FALSE(is_valid_header_value("Bearer a\x7f"));
    EXPECT_FALSE(is_valid_header_value(std::string("Bearer a\0b", 10)));
}

TEST(WsUrl, ServiceUrlTakesTheVariableOnlyWhenSetValidAndNotEmpty) {
    const char* var = "VX_TEST_SERVICE_URL";
    unsetenv(var);
    EXPECT_EQ(service_url(var, "wss://default/"), "wss://default/");
    setenv(var, "", 1);
    EXPECT_EQ(service_url(var, "wss://default/"), "wss://default/");
    setenv(var, "ws://127.0.0.1:1/x", 1);
    EXPECT_EQ(service_url(var, "wss://default/"), "ws://127.0.0.1:1/x");
    setenv(var, " ws://x ", 1);  // taken as it is, not trimmed
    EXPECT_EQ(service_url(var, "wss://default/"), " ws://x ");
    setenv(var, "ws://\xff", 1);
    EXPECT_EQ(service_url(var, "wss://default/"), "wss://default/");
    unsetenv(var);
}

}  // namespace
}  // namespace vx::soniox
