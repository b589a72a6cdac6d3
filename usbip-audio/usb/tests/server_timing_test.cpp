#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cmath>

#include "usbip-audio/usb/pacing.hpp"
#include "usbip-audio/usb/tests/running_server.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using test::RunningServer;
using test::TestClient;
using test::setup_packet;

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A shared machine can delay one wake-up by several milliseconds; a timing holds when one of a
// few tries lands inside its tolerance. Each try starts on an idle schedule.
template <class Try>
void within_tolerance(Try attempt) {
    std::string failures;
    for (int i = 0; i < 3; ++i) {
        const std::string failure = attempt();
        if (failure.empty()) return;
        failures += failure + "\n";
        std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << failures;
}

std::string off(const char* what, double measured, double expected, double tolerance) {
    if (std::abs(measured - expected) <= tolerance) return {};
    return fmt::format("{}: {:.2f} ms, expected {} +- {}", what, measured, expected, tolerance);
}

class Pacing : public ::testing::Test {
protected:
    // The host's side runs at the pacing priority, as a kernel host answers its completions from
    // interrupt context: on a busy machine a normal thread of ours would measure its own wait for
    // the CPU instead of the server's timing.
    void SetUp() override {
        realtime_ = raise_to_realtime(pacing_priority);
        ASSERT_EQ(client.import("1-1"), 0u);
        client.submit_control(1, setup_packet(0x00, 9, 1, 0, 0));
        client.submit_control(2, setup_packet(0x01, 11, 1, 1, 0));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.next_reply());
    }
    void TearDown() override {
        sched_param normal{};
        if (realtime_) ::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
    }
    bool realtime_ = false;
    RunningServer server;
    TestClient client{server.port};
};

TEST_F(Pacing, EightPacketTransfersCompleteBackToBack) {
    std::uint32_t seq = 10;
    within_tolerance([&] {
        const auto start = std::chrono::steady_clock::now();
        client.submit_iso(seq, 1, 8);
        client.submit_iso(seq + 1, 1, 8);
        auto first = client.next_reply();
        auto second = client.next_reply();
        seq += 2;
        if (!first || !second) return std::string("no reply");
        EXPECT_EQ(second->submit.actual_length, 8u * 192u);
        return off("first", ms_between(start, first->at), 8, 3) + off("second", ms_between(start, second->at), 16, 3);
    });
}

TEST_F(Pacing, OneTransferWaitsAtMost250Ms) {
    std::uint32_t seq = 10;
    within_tolerance([&] {
        const auto start = std::chrono::steady_clock::now();
        client.submit_iso(seq++, 1, 1000);
        auto reply = client.next_reply();
        if (!reply) return std::string("no reply");
        EXPECT_EQ(reply->submit.number_of_packets, 1000u);
        return off("1000 packets", ms_between(start, reply->at), 250, 5);
    });
}

TEST_F(Pacing, EndpointsAndDirectionsArePacedApart) {
    // An OUT transfer on the microphone stalls, but it is still paced on its own schedule.
    std::uint32_t seq = 10;
    within_tolerance([&] {
        const auto start = std::chrono::steady_clock::now();
        client.submit_iso(seq, 1, 20);
        client.submit_iso(seq + 1, 0, 5, 192, Bytes(5 * 192, 0));
        auto first = client.next_reply();
        auto second = client.next_reply();
        seq += 2;
        if (!first || !second) return std::string("no reply");
        EXPECT_EQ(first->submit.seqnum, seq - 1);
        EXPECT_EQ(first->submit.status, -32);
        return off("OUT", ms_between(start, first->at), 5, 3) + off("IN", ms_between(start, second->at), 20, 3);
    });
}

TEST_F(Pacing, ALateHostIsCaughtUpAndOnlyALongStallRestartsTheGrid) {
    std::uint32_t seq = 10;
    within_tolerance([&] {
        client.submit_iso(seq++, 1, 4);
        if (!client.next_reply()) return std::string("no reply");
        // 30 ms late: the slot has passed, so the transfer is answered at once.
        std::this_thread::sleep_for(30ms);
        auto start = std::chrono::steady_clock::now();
        client.submit_iso(seq++, 1, 4);
        auto reply = client.next_reply();
        if (!reply) return std::string("no reply");
        std::string failure = off("caught up", ms_between(start, reply->at), 0, 3);
        // 150 ms without a transfer: a new grid starts at the next one's arrival.
        std::this_thread::sleep_for(150ms);
        start = std::chrono::steady_clock::now();
        client.submit_iso(seq++, 1, 4);
        reply = client.next_reply();
        if (!reply) return std::string("no reply");
        return failure + off("after a stall", ms_between(start, reply->at), 4, 3);
    });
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
    EXPECT_GE(ms_between(start, std::chrono::steady_clock::now()), 37.0);
    EXPECT_EQ(received, tone);
}

}  // namespace
}  // namespace vx::usbip
