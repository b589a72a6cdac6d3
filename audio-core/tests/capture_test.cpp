#include "audio-core/capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio-core/tests/fake_sound_server.hpp"
#include "audio-core/tests/helpers.hpp"
#include "base/log.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using test::endpoint;
using test::eventually_logged;
using test::FakeSoundServer;
using test::wait_until;

std::vector<float> stereo(std::size_t frames, float left, float right) {
    std::vector<float> v;
    for (std::size_t i = 0; i < frames; ++i) {
        v.push_back(left);
        v.push_back(right);
    }
    return v;
}

class ThrowingSink final : public CaptureSink {
public:
    explicit ThrowingSink(std::shared_ptr<int> calls) : calls_(std::move(calls)) {}
    void push(std::span<const float>) override {
        ++*calls_;
        throw std::runtime_error("sink failed");
    }

private:
    std::shared_ptr<int> calls_;
};

class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() {
        ServerSnapshot snap;
        snap.sources = {endpoint("mic", "Microphone", 48000, 2), endpoint("mono16", "Mono", 16000, 1),
                        endpoint("none", "Nothing", 48000, 0)};
        server->set_snapshot(snap);
        options.server = server;
        options.timing = {20ms, 50ms};
    }

    base::Result<CaptureHandle> open(std::string_view id, std::unique_ptr<CaptureSink> sink = nullptr) {
        return open_capture(id, 16000, sink ? std::move(sink) : std::make_unique<RecordingSink>(recording), options);
    }

    std::vector<float> recorded() {
        std::lock_guard lock(recording->mutex);
        return recording->samples;
    }

    std::shared_ptr<FakeSoundServer> server = std::make_shared<FakeSoundServer>();
    std::shared_ptr<RecordingBuffer> recording = std::make_shared<RecordingBuffer>();
    CaptureOptions options;
};

TEST_F(CaptureTest, StereoAt48kBecomesMonoAt16kStartingWithTheFirstFramesMean) {
    auto capture = open("mic");
    ASSERT_TRUE(capture) << capture.error().one_line();
    EXPECT_TRUE(capture->ok());
    EXPECT_EQ(capture->input_rate(), 48000u);
    auto stream = server->latest();
    EXPECT_EQ(stream->format.rate, 48000u);
    EXPECT_EQ(stream->format.channels, 2);
    std::vector<float> block = stereo(480, 0.0f, 0.0f);
    block[0] = 0.5f;
    block[1] = 0.25f;
    ASSERT_TRUE(stream->deliver(block));
    auto got = recorded();
    ASSERT_EQ(got.size(), 160u);
    EXPECT_EQ(got[0], 0.375f);
    EXPECT_EQ(got[1], 0.0f);
    EXPECT_NEAR(capture->level(), std::sqrt(0.375f * 0.375f / 480.0f), 1e-6f);
}

TEST_F(CaptureTest, EmptyBlocksReachTheSinkAndSetLevelZero) {
    auto capture = open("mic");
    ASSERT_TRUE(capture);
    auto stream = server->latest();
    stream->deliver(stereo(48, 0.5f, 0.5f));
    EXPECT_GT(capture->level(), 0.0f);
    stream->deliver({});
    EXPECT_EQ(capture->level(), 0.0f);
}

TEST_F(CaptureTest, DeviceLookupAndIdsAreExact) {
    struct Case {
        std::string id;
        std::string error;  // empty: opens
    };
    const Case cases[] = {
        {"Microphone", ""},
        {"Vexorandel:speaker", R"(input device not found: "Vexorandel:speaker")"},
        {"vexorandel:speaker ", R"(input device not found: "vexorandel:speaker ")"},
        {"microphone", R"(input device not found: "microphone")"},
        {"none", "input device has no channels: none"},
    };
    for (const auto& c : cases) {
        auto capture = open(c.id);
        EXPECT_EQ(capture ? std::string() : capture.error().one_line(), c.error) << c.id;
    }
}

TEST_F(CaptureTest, ADeviceWithoutAReadableFormatFailsWithACause) {
    auto snap = server->current();
    snap.sources[0].rate.reset();
    server->set_snapshot(snap);
    auto capture = open("mic");
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().text(), "querying input format");
    EXPECT_EQ(capture.error().causes().size(), 1u);
}

TEST_F(CaptureTest, LostDeviceIsReopenedWithAFreshResampler) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    auto capture = open("mic");
    ASSERT_TRUE(capture);
    auto first = server->latest();
    first->deliver(stereo(6, 0.5f, 0.5f));  // leaves resampler state behind
    const auto before = recorded().size();

    server->remove_device("mic");
    first->fail("Entity killed");
    ASSERT_TRUE(wait_until([&] { return !capture->ok(); }, 1s));
    EXPECT_FALSE(first->open());
    EXPECT_TRUE(log->contains("WARN vexorandel_audio_core::io: capture error: Entity killed"));
    EXPECT_TRUE(eventually_logged(
        *log, "WARN vexorandel_audio_core::io: vexorandel-capture: device lost, waiting for it to come back"));
    EXPECT_GT(capture->level(), 0.0f);  // keeps the last block's level

    auto snap = server->current();
    snap.sources.insert(snap.sources.begin(), endpoint("mic", "Microphone", 48000, 2));
    server->set_snapshot(snap);
    ASSERT_TRUE(wait_until([&] { return capture->ok(); }, 1s));
    EXPECT_TRUE(eventually_logged(*log, "INFO vexorandel_audio_core::io: vexorandel-capture: device back"));
    auto second = server->latest();
    ASSERT_NE(second, first);
    std::vector<float> block = stereo(3, 0.0f, 0.0f);
    block[0] = block[1] = 0.75f;
    second->deliver(block);
    auto got = recorded();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back(), 0.75f);  // the first frame of the new stream, no blend with the old one
}

TEST_F(CaptureTest, DestroyingWhileTheDeviceIsLostReturnsPromptly) {
    options.timing = {20ms, 1000ms};
    auto capture = open("mic");
    ASSERT_TRUE(capture);
    server->remove_device("mic");
    server->latest()->fail("Entity killed");
    ASSERT_TRUE(wait_until([&] { return !capture->ok(); }, 1s));
    const auto t0 = std::chrono::steady_clock::now();
    { auto gone = std::move(*capture); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(CaptureTest, ABrokenSinkDropsLaterBlocksWhileTheLevelGoesOn) {
    auto calls = std::make_shared<int>(0);
    auto capture = open("mic", std::make_unique<ThrowingSink>(calls));
    ASSERT_TRUE(capture);
    auto stream = server->latest();
    stream->deliver(stereo(30, 0.1f, 0.1f));
    stream->deliver(stereo(30, 0.5f, 0.5f));
    EXPECT_EQ(*calls, 1);
    EXPECT_NEAR(capture->level(), 0.5f, 1e-6f);
    EXPECT_TRUE(capture->ok());
}

TEST_F(CaptureTest, LevelOnlySinkMovesTheLevelLikeAnyOther) {
    auto capture = open("mono16", std::make_unique<LevelOnlySink>());
    ASSERT_TRUE(capture);
    server->latest()->deliver(std::vector<float>(160, -0.25f));
    EXPECT_FLOAT_EQ(capture->level(), 0.25f);
}

TEST(DownmixCallback, Unsigned16AtMidScaleIsSilence) {
    auto sink = std::make_shared<GuardedSink>();
    auto recording = std::make_shared<RecordingBuffer>();
    sink->sink = std::make_unique<RecordingSink>(recording);
    auto level = make_level(1.0f);
    DownmixCallback<std::uint16_t> cb(2, 16000, 16000, level, sink);
    std::vector<std::uint16_t> block(64, 32768);
    cb(block);
    EXPECT_EQ(level->load(), 0.0f);
    ASSERT_EQ(recording->samples.size(), 31u);  // the last frame waits for its successor
    for (float s : recording->samples) EXPECT_EQ(s, 0.0f);
}

TEST(DownmixCallback, Signed16And32UseTheDeviceScale) {
    auto sink = std::make_shared<GuardedSink>();
    auto recording = std::make_shared<RecordingBuffer>();
    sink->sink = std::make_unique<RecordingSink>(recording);
    DownmixCallback<std::int16_t> s16(1, 16000, 16000, make_level(), sink);
    s16(std::vector<std::int16_t>{16384, -32768, 0});
    DownmixCallback<std::int32_t> s32(1, 16000, 16000, make_level(), sink);
    s32(std::vector<std::int32_t>{1 << 30, 0, 0});
    EXPECT_EQ(recording->samples, (std::vector<float>{0.5f, -1.0f, 0.5f, 0.0f}));
}

TEST(DownmixCallback, ABusySinkDropsTheBlockInsteadOfWaiting) {
    auto sink = std::make_shared<GuardedSink>();
    auto recording = std::make_shared<RecordingBuffer>();
    sink->sink = std::make_unique<RecordingSink>(recording);
    auto level = make_level();
    DownmixCallback<float> cb(1, 16000, 16000, level, sink);
    EXPECT_TRUE(test::returns_while_held(sink->mutex, [&] { cb(std::vector<float>{0.5f, 0.5f}); }));
    EXPECT_FLOAT_EQ(level->load(), 0.5f);
    EXPECT_TRUE(recording->samples.empty());
    cb(std::vector<float>{0.25f, 0.25f});
    EXPECT_EQ(recording->samples.size(), 2u);
}

}  // namespace
}  // namespace vx::audio
