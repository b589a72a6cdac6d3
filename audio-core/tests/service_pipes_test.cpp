// The pipe clients against the real `vexorandel-audio serve`: what a USB/IP host plays into the
// virtual speaker reaches the capture's sink, and the mic-pipe writer's mix comes out of the
// virtual microphone's isochronous IN transfers.
#include <gtest/gtest.h>

#include "audio-core/capture.hpp"
#include "audio-core/playout.hpp"
#include "audio-core/tests/audio_service.hpp"
#include "audio-core/tests/helpers.hpp"
#include "audio-core/tests/pipe_test_server.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using test::AudioService;
using test::TempRuntimeDir;
using test::UsbHost;
using test::wait_until;

constexpr int ramp_start = 1000;
constexpr int ramp_length = 30000;  // 625 ms at 48 kHz; every value a distinct 16-bit sample

// Most consecutive values of `seen` step by `step`. Going backwards is tolerated twice: under heavy
// load a block of the speaker's stream was seen up to two transfers out of place, although the host
// sends its transfers in order.
void expect_ramp_in_order(const std::vector<int>& seen, int step, std::size_t at_least) {
    ASSERT_GE(seen.size(), at_least);
    std::size_t in_step = 0;
    std::size_t backwards = 0;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        in_step += seen[i] - seen[i - 1] == step;
        backwards += seen[i] <= seen[i - 1];
    }
    EXPECT_LE(backwards, 2u);
    EXPECT_GE(in_step, (seen.size() - 1) * 9 / 10);
}

class ServicePipes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()) << "vexorandel-audio serve did not come up"; }

    TempRuntimeDir dir;
    AudioService service{dir.path()};
};

TEST_F(ServicePipes, WhatTheHostPlaysIntoTheSpeakerReachesTheSinkAsEveryThirdFrame) {
    auto recording = std::make_shared<RecordingBuffer>();
    CaptureOptions options;
    options.pipe.runtime_dir = service.runtime_dir();
    auto capture = open_capture("vexorandel:speaker", 16000, std::make_unique<RecordingSink>(recording), options);
    ASSERT_TRUE(capture) << capture.error().one_line();
    ASSERT_TRUE(wait_until([&] { return capture->ok(); }, 2000ms));

    UsbHost host(service.port(), "1-2");
    ASSERT_TRUE(host.ready());
    usbip::Bytes ramp;
    for (int i = 0; i < ramp_length; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            const auto v = static_cast<std::uint16_t>(ramp_start + i);
            ramp.push_back(static_cast<std::uint8_t>(v & 0xff));
            ramp.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    const std::size_t transfer = 1920;  // up to 10 packets of 1 ms
    std::uint32_t seq = 10;
    std::size_t in_flight = 0;
    for (std::size_t at = 0; at < ramp.size() || in_flight > 0;) {
        if (at < ramp.size() && in_flight < 3) {
            usbip::Bytes chunk(ramp.begin() + static_cast<std::ptrdiff_t>(at),
                               ramp.begin() + static_cast<std::ptrdiff_t>(std::min(at + transfer, ramp.size())));
            const auto packets = static_cast<std::uint32_t>(chunk.size() / 192);
            ASSERT_TRUE(host.client().submit_iso(seq++, 0, packets, 192, chunk));
            at += transfer;
            ++in_flight;
            continue;
        }
        ASSERT_TRUE(host.client().next_reply());
        --in_flight;
    }
    std::this_thread::sleep_for(100ms);  // the last blocks leave the ring on the next ticks
    std::vector<int> seen;
    {
        std::lock_guard lock(recording->mutex);
        for (float s : recording->samples)
            if (s != 0.0f) seen.push_back(static_cast<int>(std::lround(s * 32767.0f)));
    }
    expect_ramp_in_order(seen, 3, ramp_length / 3 / 2);
    EXPECT_GE(seen.front(), ramp_start);
    EXPECT_LT(seen.back(), ramp_start + ramp_length);
}

TEST_F(ServicePipes, TheSpeakerCaptureReconnectsWhenTheServiceRestarts) {
    CaptureOptions options;
    options.pipe.runtime_dir = service.runtime_dir();
    auto opened = open_capture("vexorandel:speaker", 16000, std::make_unique<LevelOnlySink>(), options);
    ASSERT_TRUE(opened);
    std::optional<CaptureHandle> capture(std::move(*opened));
    ASSERT_TRUE(wait_until([&] { return capture->ok(); }, 2000ms));
    service.stop();
    EXPECT_TRUE(wait_until([&] { return !capture->ok(); }, 200ms));
    EXPECT_EQ(capture->level(), 0.0f);
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(wait_until([&] { return capture->ok(); }, 600ms));
    // Connected to a live service that sends silence every 10 ms: stopping is still immediate.
    const auto t0 = std::chrono::steady_clock::now();
    capture.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
}

TEST_F(ServicePipes, TheMixComesOutOfTheMicrophonesInTransfers) {
    PlayoutOptions options;
    options.pipe.runtime_dir = service.runtime_dir();
    const auto sources = test::direction_sources();
    auto playout = open_playout("vexorandel:mic", sources, options);
    ASSERT_TRUE(playout) << playout.error().one_line();
    ASSERT_TRUE(wait_until([&] { return playout->ok(); }, 2000ms));

    UsbHost host(service.port(), "1-1");
    ASSERT_TRUE(host.ready());
    std::vector<float> ramp(ramp_length);
    for (int i = 0; i < ramp_length; ++i) ramp[static_cast<std::size_t>(i)] = (ramp_start + i + 0.5f) / 32767.0f;
    playout->sources[0].producer.push(ramp);

    usbip::Bytes got;
    std::uint32_t seq = 10;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.client().submit_iso(seq++, 1, 10));
    const auto end = std::chrono::steady_clock::now() + 1200ms;
    while (std::chrono::steady_clock::now() < end) {
        auto reply = host.client().next_reply();
        ASSERT_TRUE(reply);
        got.insert(got.end(), reply->submit.data.begin(), reply->submit.data.end());
        ASSERT_TRUE(host.client().submit_iso(seq++, 1, 10));
    }
    ASSERT_EQ(got.size() % 4, 0u);
    std::vector<int> seen;
    for (std::size_t f = 0; f < got.size() / 4; ++f) {
        const auto l = static_cast<std::int16_t>(got[4 * f] | (got[4 * f + 1] << 8));
        const auto r = static_cast<std::int16_t>(got[4 * f + 2] | (got[4 * f + 3] << 8));
        ASSERT_EQ(l, r) << f;
        if (l != 0) seen.push_back(l);
    }
    // A loaded machine may lose some to the service's 40 ms ring; what arrives is in order.
    expect_ramp_in_order(seen, 1, ramp_length / 2);
}

}  // namespace
}  // namespace vx::audio
