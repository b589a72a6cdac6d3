// Wireshark's USB/IP dissector reads what the server writes without a "Malformed" packet. This
// machine cannot capture its loopback, so the test records both directions of real sessions and
// turns them into a capture file with text2pcap.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "usbip-audio/usb/tests/running_server.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;

// One message per capture frame, "I" from the client, "O" from the server.
class Recording {
public:
    void add(char direction, const Bytes& bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 16) {
            text_ += fmt::format("{} {:06x}", direction, at);
            for (std::size_t i = at; i < std::min(bytes.size(), at + 16); ++i)
                text_ += fmt::format(" {:02x}", bytes[i]);
            text_ += '\n';
        }
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class Tshark : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::run_command("command -v tshark text2pcap >/dev/null 2>&1").exit_code != 0)
            GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
        dir = fs::temp_directory_path() / ("vx-tshark-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The packets tshark shows for one recorded connection, and the malformed ones among them.
    std::pair<std::string, std::string> dissect(const Recording& r, const std::string& name) {
        const fs::path text = dir / (name + ".txt"), pcap = dir / (name + ".pcap");
        std::ofstream(text) << r.text();
        test::run_command(fmt::format("text2pcap -q -D -T 50000,3240 {} {} 2>&1", text.string(), pcap.string()));
        const std::string base = fmt::format("tshark -r {} -d tcp.port==3240,usbip", pcap.string());
        return {test::run_command(base + " 2>/dev/null").output,
                test::run_command(base + " -Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null").output};
    }

    fs::path dir;
    test::RunningServer server;
};

TEST_F(Tshark, DeviceListImportAndIsochronousSessionAreWellFormed) {
    Recording list;
    {
        test::TestClient client(server.port);
        const Bytes request = test::TestClient::op_request(OP_REQ_DEVLIST);
        client.send(request);
        list.add('I', request);
        list.add('O', *client.recv(652));
    }
    auto [packets, malformed] = dissect(list, "list");
    EXPECT_NE(packets.find("Device List Response"), std::string::npos) << packets;
    EXPECT_EQ(malformed, "") << malformed;

    Recording session;
    test::TestClient client(server.port);
    const Bytes import = test::TestClient::op_request(OP_REQ_IMPORT, "1-1");
    client.send(import);
    session.add('I', import);
    session.add('O', *client.recv(320));
    // Isochronous transfers only: the server's non-isochronous replies carry a packet count that
    // Wireshark 4.0 mis-frames; they are checked with golden bytes instead.
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
        const Bytes submit = test::TestClient::submit_bytes(seq, 1, 1, 8 * 192, 8, 192, {});
        client.send(submit);
        session.add('I', submit);
        client.note_direction(seq, 1);
        const Bytes reply = *client.recv(48 + 8 * 192 + 8 * 16);
        session.add('O', reply);
    }
    const Bytes waiting = test::TestClient::submit_bytes(4, 1, 1, 100 * 192, 100, 192, {});
    const Bytes unlink = test::TestClient::unlink_bytes(5, 4);
    client.send(waiting);
    session.add('I', waiting);
    client.send(unlink);
    session.add('I', unlink);
    session.add('O', *client.recv(48));
    std::tie(packets, malformed) = dissect(session, "session");
    EXPECT_NE(packets.find("Import Response"), std::string::npos) << packets;
    EXPECT_NE(packets.find("URB Submit"), std::string::npos) << packets;
    EXPECT_NE(packets.find("URB Unlink Response"), std::string::npos) << packets;
    EXPECT_EQ(malformed, "") << malformed;
}

}  // namespace
}  // namespace vx::usbip
