#include <gtest/gtest.h>

#include "usbip-audio/tests/running_server.hpp"
#include "usbip-audio/tests/usbip_test_client.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using testing::RunningServer;
using testing::TestClient;
using testing::setup_packet;

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

class Pacing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(client.import("1-1"), 0u);
        client.submit_control(1, setup_packet(0x00, 9, 1, 0, 0));
        client.submit_control(2, setup_packet(0x01, 11, 1, 1, 0));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.next_reply());
    }
    RunningServer server;
    TestClient client{server.port};
};

TEST_F(Pacing, EightPacketTransfersCompleteBackToBack) {
    const auto start = std::chrono::steady_clock::now();
    client.submit_iso(10, 1, 8);
    client.submit_iso(11, 1, 8);
    auto first = client.next_reply();
    auto second = client.next_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->submit.seqnum, 10u);
    EXPECT_NEAR(ms_between(start, first->at), 8.0, 3.0);
    EXPECT_NEAR(ms_between(start, second->at), 16.0, 3.0);
    EXPECT_EQ(second->submit.actual_length, 8u * 192u);
}

TEST_F(Pacing, OneTransferWaitsAtMost250Ms) {
    const auto start = std::chrono::steady_clock::now();
    client.submit_iso(10, 1, 1000);
    auto reply = client.next_reply();
    ASSERT_TRUE(reply);
    EXPECT_NEAR(ms_between(start, reply->at), 250.0, 15.0);
    EXPECT_EQ(reply->submit.number_of_packets, 1000u);
}

TEST_F(Pacing, EndpointsAndDirectionsArePacedApart) {
    // An OUT transfer on the microphone stalls, but it is still paced on its own schedule.
    const auto start = std::chrono::steady_clock::now();
    client.submit_iso(10, 1, 20);
    client.submit_iso(11, 0, 5, 192, Bytes(5 * 192, 0));
    auto first = client.next_reply();
    auto second = client.next_reply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->submit.seqnum, 11u);
    EXPECT_EQ(first->submit.status, -32);
    EXPECT_NEAR(ms_between(start, first->at), 5.0, 3.0);
    EXPECT_NEAR(ms_between(start, second->at), 20.0, 3.0);
}

TEST_F(Pacing, ALateHostRestartsTheScheduleFromNow) {
    client.submit_iso(10, 1, 4);
    ASSERT_TRUE(client.next_reply());
    std::this_thread::sleep_for(30ms);
    const auto start = std::chrono::steady_clock::now();
    client.submit_iso(11, 1, 4);
    auto reply = client.next_reply();
    ASSERT_TRUE(reply);
    EXPECT_NEAR(ms_between(start, reply->at), 4.0, 3.0);
}

TEST_F(Pacing, MicrophoneStreamDrainsTheRingInRealTime) {
    Bytes tone(7680);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::uint8_t>(i % 251);
    server.devices.mic->ring->write(tone);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 5; ++i) client.submit_iso(20 + i, 1, 8);
    Bytes received;
    for (int i = 0; i < 5; ++i) {
        auto reply = client.next_reply();
        ASSERT_TRUE(reply);
        received.insert(received.end(), reply->submit.data.begin(), reply->submit.data.end());
    }
    EXPECT_NEAR(ms_between(start, std::chrono::steady_clock::now()), 40.0, 4.0);
    EXPECT_EQ(received, tone);
}

}  // namespace
}  // namespace vx::usbip
