#include "soniox/ws.hpp"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/fake_soniox.hpp"
#include "testing/support.hpp"
#include "testing/test_certificates.hpp"

namespace vx::soniox {
namespace {

namespace asio = boost::asio;
using fake::FakeSpeechServer;
using namespace std::chrono_literals;

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class WsTest : public ::testing::Test {
protected:
    base::Result<WsConnection> connect(std::string url, std::string key, WsOptions options = {}) {
        return io.run(connect_websocket(std::move(url), base::Secret(std::move(key)), options));
    }
    std::string connect_error(std::string url, std::string key, WsOptions options = {}) {
        auto r = connect(std::move(url), std::move(key), options);
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().one_line();
    }

    vx::test::IoThreads io;
};

TEST_F(WsTest, KeyWithLineBreakOpensNoConnection) {
    FakeSpeechServer server({});
    for (const char* key : {"abc\ndef", "abc\r", "\x7f", "\x1b"}) {
        EXPECT_EQ(connect_error(server.stt_url(), key), "invalid API key");
    }
    EXPECT_EQ(connect_error(server.stt_url(), std::string("a\0b", 3)), "invalid API key");
    EXPECT_EQ(server.tcp_accepts(), 0U);
}

TEST_F(WsTest, KeyBytesReachTheServiceVerbatim) {
    const std::string keys[] = {"tab\there", "high\x80\xfe\xff bytes", "test-key"};
    for (const auto& key : keys) {
        FakeSpeechServer server({.key = key});
        auto connection = connect(server.stt_url(), key);
        auto seen = server.connection(0);
        ASSERT_TRUE(connection) << connection.error().one_line();
        ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].upgraded; }));
        seen = server.connection(0);
        EXPECT_EQ(seen->authorization, "Bearer " + key);
        EXPECT_EQ(seen->path, "/transcribe-websocket");
        EXPECT_TRUE(seen->upgraded);
    }
}

TEST_F(WsTest, EmptyKeyIsSentAndTheServiceDecides) {
    FakeSpeechServer server({});
    const std::string text = connect_error(server.stt_url(), "");
    EXPECT_NE(text.find("401"), std::string::npos) << text;
    // HTTP field values carry no trailing blanks, so the blank after "Bearer" does not travel.
    EXPECT_EQ(server.connection(0)->authorization, "Bearer");
}

TEST_F(WsTest, RefusedUpgradeNamesTheAddressAndTheStatusButNotTheKey) {
    FakeSpeechServer server({});
    const std::string text = connect_error(server.stt_url(), "wrong-secret-key");
    EXPECT_EQ(text.rfind("connecting to " + server.stt_url() + ": ", 0), 0U) << text;
    EXPECT_NE(text.find("401"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-secret-key"), std::string::npos) << text;
}

TEST_F(WsTest, AddressErrors) {
    // No host: the address error alone; the key is checked after the address.
    const std::string no_host = connect_error("ws:///x", "k\n");
    EXPECT_EQ(no_host.find("connecting to"), std::string::npos) << no_host;
    EXPECT_NE(no_host.find("invalid address"), std::string::npos) << no_host;
    // Unsupported scheme and plain ws off this machine: refused with the address, before any traffic.
    for (const char* url : {"http://127.0.0.1:1/x", "ftp://example.com/", "ws://example.com/", "ws://10.1.2.3:80/"}) {
        const std::string text = connect_error(url, "k");
        EXPECT_EQ(text.rfind(std::string("connecting to ") + url + ": ", 0), 0U) << text;
    }
    const std::string refused = connect_error("ws://127.0.0.1:1/", "k");
    EXPECT_EQ(refused.rfind("connecting to ws://127.0.0.1:1/: ", 0), 0U) << refused;
}

TEST_F(WsTest, UnknownPathIsARefusedUpgrade) {
    FakeSpeechServer server({});
    const std::string text = connect_error("ws://127.0.0.1:" + std::to_string(server.port()) + "/nope", "test-key");
    EXPECT_NE(text.find("404"), std::string::npos) << text;
}

// A server certificate for "localhost" only, from a CA made for this run and trusted through
// SSL_CERT_FILE where a test says so.
class WsTlsTest : public WsTest {
protected:
    static void SetUpTestSuite() {
        certificates = new fake::TestCertificates(fake::make_test_certificates({"localhost"}));
        char path[] = "/tmp/vx-soniox-ca-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::ofstream(path) << certificates->ca_pem;
        ca_file = new std::string(path);
    }
    static void TearDownTestSuite() {
        unlink(ca_file->c_str());
        delete ca_file;
        delete certificates;
    }
    static fake::TestCertificates* certificates;
    static std::string* ca_file;

    FakeSpeechServer server{{.tls = FakeSpeechServer::Tls{certificates->cert_pem, certificates->key_pem}}};
};
fake::TestCertificates* WsTlsTest::certificates = nullptr;
std::string* WsTlsTest::ca_file = nullptr;

TEST_F(WsTlsTest, VerifiedWithTheTrustedTestAuthority) {
    ScopedEnv trust("SSL_CERT_FILE", ca_file->c_str());
    auto connection = connect(server.tts_url(), "test-key");
    ASSERT_TRUE(connection) << connection.error().one_line();
    EXPECT_EQ(server.stt_url().rfind("wss://localhost:", 0), 0U);
}

TEST_F(WsTlsTest, UntrustedAuthorityFails) {
    ScopedEnv trust("SSL_CERT_FILE", "/nonexistent/ca.pem");
    const std::string text = connect_error(server.tts_url(), "test-key");
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
    EXPECT_FALSE(server.connection(0) && server.connection(0)->upgraded);
}

TEST_F(WsTlsTest, WrongHostNameFails) {
    ScopedEnv trust("SSL_CERT_FILE", ca_file->c_str());
    // The certificate names "localhost" only.
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/tts-websocket";
    const std::string text = connect_error(url, "test-key");
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
}

TEST_F(WsTest, ConnectDeadlineCoversAServerThatNeverUpgrades) {
    FakeSpeechServer server({});
    server.set_faults({.never_upgrade = true});
    const auto start = std::chrono::steady_clock::now();
    const std::string text = connect_error(server.stt_url(), "test-key", {.connect_timeout = 300ms});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_NE(text.find("no connection within 300 ms"), std::string::npos) << text;
    EXPECT_EQ(server.tcp_accepts(), 1U);
}

TEST_F(WsTest, ConnectDeadlineHoldsWhileANameLookupHangs) {
    FakeSpeechServer server({});
    // Answers only after 5 s, as a stuck resolver does; nothing can cut it short.
    base::NameLookup hung = [](std::string, std::string port) -> asio::awaitable<base::LookupResult> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
        co_await timer.async_wait(asio::use_awaitable);
        const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"),
                                               static_cast<std::uint16_t>(std::stoi(port)));
        co_return base::Endpoints{loopback};
    };
    const std::string url = "ws://localhost:" + std::to_string(server.port()) + "/transcribe-websocket";
    const auto start = std::chrono::steady_clock::now();
    const std::string text = connect_error(url, "test-key", {.connect_timeout = 300ms, .lookup = hung});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    EXPECT_NE(text.find("no connection within 300 ms"), std::string::npos) << text;
    EXPECT_EQ(server.tcp_accepts(), 0U);
}

TEST_F(WsTest, PeerThatStopsAnsweringIsFoundByTheIdleTimeout) {
    FakeSpeechServer server({});
    server.set_faults({.stop_reading = true});
    auto connection = connect(server.tts_url(), "test-key", {.idle_timeout = 600ms});
    ASSERT_TRUE(connection);
    auto [sender, receiver] = std::move(*connection).split();
    ASSERT_TRUE(io.run(sender.send_text(R"({"keep_alive":true})")));
    const auto start = std::chrono::steady_clock::now();
    auto read = io.run(receiver.read());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().one_line().find("stopped answering"), std::string::npos) << read.error().one_line();
    EXPECT_LT(took, 3s);
}

TEST_F(WsTest, CloseFrameEndsTheStreamAndADroppedConnectionIsAnError) {
    FakeSpeechServer server({});
    auto first = connect(server.tts_url(), "test-key");
    auto second = connect(server.tts_url(), "test-key");
    ASSERT_TRUE(first && second);
    auto a = std::move(*first).split();
    auto b = std::move(*second).split();
    server.inject(0, R"({"hello":1})");
    server.close(0);
    auto message = io.run(a.receiver.read());
    ASSERT_TRUE(message && *message);
    EXPECT_EQ((*message)->data, R"({"hello":1})");
    EXPECT_EQ((*message)->kind, WsMessageKind::text);
    auto closed = io.run(a.receiver.read());
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);

    server.drop(1);
    auto dropped = io.run(b.receiver.read());
    ASSERT_FALSE(dropped);
    EXPECT_FALSE(dropped.error().one_line().empty());
}

}  // namespace
}  // namespace vx::soniox
