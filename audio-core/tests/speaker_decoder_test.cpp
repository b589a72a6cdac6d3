#include "audio-core/speaker_pipe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vx::audio {
namespace {

void append_frame(std::vector<std::uint8_t>& bytes, std::int16_t l, std::int16_t r) {
    for (std::int16_t v : {l, r}) {
        const auto u = static_cast<std::uint16_t>(v);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
}

// Frames whose value is their own index, so the output names the frames it took.
std::vector<std::uint8_t> counting_frames(int count) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < count; ++i) append_frame(bytes, static_cast<std::int16_t>(i), static_cast<std::int16_t>(i));
    return bytes;
}

std::vector<int> frame_indices(std::span<const float> samples) {
    std::vector<int> out;
    for (float s : samples) out.push_back(static_cast<int>(std::lround(s * 32767.0f)));
    return out;
}

TEST(SpeakerPipeDecoder, ABlockOfSilenceGives160ZerosAndLevelZero) {
    SpeakerPipeDecoder d(16000);
    const std::vector<std::uint8_t> block(1920, 0);
    const auto out = d.decode(block);
    EXPECT_EQ(out.size(), 160u);
    for (float s : out) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(d.level(), 0.0f);
}

TEST(SpeakerPipeDecoder, AveragesBothChannelsOver32767Unclamped) {
    struct Case {
        std::int16_t l, r;
        float mono;
    };
    for (const Case c : {Case{32767, -32767, 0.0f}, Case{16384, 16384, 16384.0f / 32767.0f},
                         Case{-32768, -32768, -32768.0f / 32767.0f}, Case{100, 0, 50.0f / 32767.0f}}) {
        SpeakerPipeDecoder d(48000);  // one to one; the first output is the first frame
        std::vector<std::uint8_t> bytes;
        append_frame(bytes, c.l, c.r);
        append_frame(bytes, c.l, c.r);
        const auto out = d.decode(bytes);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.mono) << c.l << "," << c.r;
        EXPECT_FLOAT_EQ(d.level(), std::abs(c.mono));
    }
}

TEST(SpeakerPipeDecoder, APartialFrameWaitsForTheNextRead) {
    SpeakerPipeDecoder d(48000);
    std::vector<std::uint8_t> bytes;
    append_frame(bytes, 1000, 1000);
    append_frame(bytes, 2000, 2000);
    append_frame(bytes, 3000, 3000);
    d.decode(std::span(bytes).first(6));  // one frame converted, two bytes carried
    EXPECT_FLOAT_EQ(d.level(), 1000.0f / 32767.0f);
    EXPECT_EQ(d.carried(), 2u);
    const auto second = d.decode(std::span(bytes).subspan(6));
    EXPECT_EQ(d.carried(), 0u);
    EXPECT_FLOAT_EQ(d.level(), std::sqrt((4.0f + 9.0f) / 2.0f) * 1000.0f / 32767.0f);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], 1000.0f / 32767.0f);
    EXPECT_EQ(second[1], 2000.0f / 32767.0f);
}

TEST(SpeakerPipeDecoder, EveryThirdFrameReachesA16kSinkAcrossReadsOfOddLengths) {
    const auto bytes = counting_frames(3000);
    for (std::size_t chunk : {1u, 3u, 7u, 13u, 1919u, 1920u}) {
        SpeakerPipeDecoder d(16000);
        std::vector<int> got;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const auto part = std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at));
            for (int i : frame_indices(d.decode(part))) got.push_back(i);
        }
        ASSERT_EQ(got.size(), 1000u) << chunk;
        for (int k = 0; k < 1000; ++k) ASSERT_EQ(got[static_cast<std::size_t>(k)], 3 * k) << chunk;
    }
}

TEST(SpeakerPipeDecoder, AReadOfNoWholeFrameGivesAnEmptyBlockAndLevelZero) {
    SpeakerPipeDecoder d(16000);
    std::vector<std::uint8_t> loud;
    append_frame(loud, 20000, 20000);
    d.decode(loud);
    EXPECT_GT(d.level(), 0.0f);
    const std::uint8_t three[3] = {1, 2, 3};
    EXPECT_TRUE(d.decode(three).empty());
    EXPECT_EQ(d.level(), 0.0f);
}

TEST(SpeakerPipeDecoder, LevelIsTheRmsOfTheReadAt48kBeforeResampling) {
    SpeakerPipeDecoder d(16000);
    std::vector<std::uint8_t> bytes;
    // Only the frames the resampler skips are loud: the level still sees them.
    for (int i = 0; i < 480; ++i) append_frame(bytes, i % 3 == 0 ? 0 : 16384, i % 3 == 0 ? 0 : 16384);
    const auto out = d.decode(bytes);
    for (float s : out) EXPECT_EQ(s, 0.0f);
    EXPECT_NEAR(d.level(), std::sqrt(2.0f / 3.0f) * 16384.0f / 32767.0f, 1e-5);
}

TEST(SpeakerPipeDecoder, ResetDropsTheCarryAndRestartsTheResampler) {
    SpeakerPipeDecoder d(16000);
    const auto bytes = counting_frames(10);
    d.decode(std::span(bytes).first(9));  // frames 0, 1 and one byte of frame 2
    d.reset();
    EXPECT_EQ(d.carried(), 0u);
    const auto out = d.decode(std::span(bytes).subspan(20));  // frames 5..9
    ASSERT_EQ(frame_indices(out), (std::vector<int>{5, 8}));
}

}  // namespace
}  // namespace vx::audio
