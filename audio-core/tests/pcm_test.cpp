/*
 * Pins the sample conversions and the linear resampler to worked values. Two scales are in use:
 * f32_to_s16le and stereo_s16_to_mono go by 32767, the device conversions by 32768 or 2^31, so
 * swapping one kind for the other changes the results. Byte input need not end on a sample
 * boundary; the leftover is ignored by one function and reported by another. The resampler carries
 * state from one process call to the next, so the block size must not affect its output.
 */
#include "audio-core/pcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-core/resampler.hpp"

namespace vx::audio {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(F32ToS16le, ScalesBy32767ClampsAndMapsNanToZero) {
    struct Case {
        float x;
        std::uint8_t lo, hi;
    };
    // Bytes are low first. 0.5 * 32767 = 16383.5 is cut to 16383, or 0x3FFF, and -1.0 gives
    // -32767, or 0x8001. Input beyond the range gives the same bytes as the nearest limit.
    const Case cases[] = {{1.0f, 0xFF, 0x7F}, {-1.0f, 0x01, 0x80}, {0.5f, 0xFF, 0x3F}, {2.0f, 0xFF, 0x7F},
                          {nan, 0x00, 0x00},  {-5.0f, 0x01, 0x80}, {0.0f, 0x00, 0x00}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out{0xAA};  // appends, keeps what was there
        f32_to_s16le(std::span(&c.x, 1), out);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1], c.lo) << c.x;
        EXPECT_EQ(out[2], c.hi) << c.x;
    }
}

TEST(PcmBytesToSamples, ReadsLittleEndianFloatsAndIgnoresTrailingBytes) {
    const std::vector<std::uint8_t> eight{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF};
    EXPECT_EQ(pcm_bytes_to_samples(eight), (std::vector<float>{1.0f, -1.0f}));
    // Seven bytes hold one whole float; the three left over are dropped without an error.
    EXPECT_EQ(pcm_bytes_to_samples(std::span(eight).first(7)), (std::vector<float>{1.0f}));
    EXPECT_TRUE(pcm_bytes_to_samples({}).empty());
}

TEST(Rms, IsRootMeanSquareAndZeroWhenEmpty) {
    EXPECT_FLOAT_EQ(rms(std::vector<float>{0.5f, -0.5f}), 0.5f);
    EXPECT_EQ(rms({}), 0.0f);
}

TEST(DeviceSampleToF32, ScalesEachFormatBy32768Or2Pow31) {
    // Unsigned samples are centred on 32768, so 0 is the lowest value and not silence.
    EXPECT_EQ(device_sample_to_f32<std::uint16_t>(32768), 0.0f);
    EXPECT_EQ(device_sample_to_f32<std::uint16_t>(0), -1.0f);
    EXPECT_EQ(device_sample_to_f32<std::int16_t>(-32768), -1.0f);
    EXPECT_EQ(device_sample_to_f32<std::int16_t>(16384), 0.5f);
    EXPECT_EQ(device_sample_to_f32<std::int32_t>(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(device_sample_to_f32<float>(0.25f), 0.25f);
}

TEST(F32ToDeviceSample, TruncatesSaturatesAndSilencesNan) {
    // 1.0 * 32768 is one above the 16-bit maximum and has to saturate. NaN becomes the silence of
    // the format: 0 for signed types, 32768 for unsigned 16-bit.
    EXPECT_EQ(f32_to_device_sample<std::int16_t>(1.0f), 32767);
    EXPECT_EQ(f32_to_device_sample<std::int16_t>(0.5f), 16384);
    EXPECT_EQ(f32_to_device_sample<std::int16_t>(-1.0f), -32768);
    EXPECT_EQ(f32_to_device_sample<std::int16_t>(nan), 0);
    EXPECT_EQ(f32_to_device_sample<std::uint16_t>(-1.0f), 0);
    EXPECT_EQ(f32_to_device_sample<std::uint16_t>(0.0f), 32768);
    EXPECT_EQ(f32_to_device_sample<std::uint16_t>(1.0f), 65535);
    EXPECT_EQ(f32_to_device_sample<std::uint16_t>(nan), 32768);
    EXPECT_EQ(f32_to_device_sample<std::int32_t>(1.0f), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(f32_to_device_sample<std::int32_t>(-1.0f), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(f32_to_device_sample<std::int32_t>(nan), 0);
    EXPECT_EQ(f32_to_device_sample<float>(nan), 0.0f);
    EXPECT_EQ(f32_to_device_sample<float>(-0.75f), -0.75f);
}

std::vector<std::uint8_t> frame(std::int16_t l, std::int16_t r) {
    // Going through unsigned takes the bytes from the bit pattern: -32767 is 0x8001 and is stored
    // as 01 80.
    auto ul = static_cast<std::uint16_t>(l), ur = static_cast<std::uint16_t>(r);
    return {static_cast<std::uint8_t>(ul & 0xff), static_cast<std::uint8_t>(ul >> 8),
            static_cast<std::uint8_t>(ur & 0xff), static_cast<std::uint8_t>(ur >> 8)};
}

TEST(StereoS16ToMono, AveragesChannelsOver32767Unclamped) {
    struct Case {
        std::int16_t l, r;
        float want;
    };
    // Two channels can add up to -65536, which does not fit in 16 bits, so the sum needs a wider
    // type. The average -32768 over 32767 lies just below -1.0 and stays there.
    const Case cases[] = {
        {32767, -32767, 0.0f}, {16384, 16384, 16384.0f / 32767.0f}, {-32768, -32768, -32768.0f / 32767.0f}};
    for (const auto& c : cases) {
        std::vector<float> mono;
        EXPECT_EQ(stereo_s16_to_mono(frame(c.l, c.r), mono), 0u);
        ASSERT_EQ(mono.size(), 1u);
        EXPECT_EQ(mono[0], c.want);
    }
    EXPECT_NEAR(-32768.0f / 32767.0f, -1.0000305f, 1e-7f);
}

TEST(StereoS16ToMono, ConvertsWholeFramesAndReportsTheRest) {
    auto bytes = frame(100, 300);
    bytes.push_back(1);
    bytes.push_back(2);
    std::vector<float> mono;
    // Six bytes are one frame of four and two over. The return value is that remainder, not the
    // number of frames.
    EXPECT_EQ(stereo_s16_to_mono(bytes, mono), 2u);
    EXPECT_EQ(mono.size(), 1u);
}

TEST(LinearResampler, DownByThreeKeepsEveryThirdSampleAcrossAnyBlockSplit) {
    std::vector<float> in(100);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    // With a split of 1 most calls yield no output, so position and last sample must survive
    // between calls. A step of 3.0 keeps positions whole, which allows exact comparison.
    for (std::size_t split : {1u, 2u, 5u, 7u, 31u, 100u}) {
        LinearResampler r(3.0);
        std::vector<float> out;
        for (std::size_t at = 0; at < in.size(); at += split)
            r.process(std::span(in).subspan(at, std::min(split, in.size() - at)), out);
        // Each output needs the sample after it: 100 inputs give outputs 0, 3, ..., 96.
        ASSERT_EQ(out.size(), 33u) << split;
        for (std::size_t j = 0; j < out.size(); ++j) EXPECT_EQ(out[j], static_cast<float>(3 * j)) << split;
    }
}

TEST(LinearResampler, UpByThreeInterpolatesBetweenNeighbours) {
    LinearResampler r(1.0 / 3.0);
    std::vector<float> out;
    r.process(std::vector<float>{0.0f, 3.0f, 6.0f, 9.0f}, out);
    // The first output is the first input; each later pair of inputs gets two points between them.
    ASSERT_GE(out.size(), 7u);
    // Inputs are 3 apart and each output advances a third of an input, so output i equals i. The
    // tolerance covers 1/3 not being exact in binary.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(out[i], static_cast<float>(i), 1e-5f);
}

}  // namespace
}  // namespace vx::audio
