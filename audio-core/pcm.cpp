/*
 * Converts between float samples and the byte and integer layouts used by pipes and devices. Two
 * scalings exist side by side: 32767 for the program's own 16-bit data and 32768 or 2^31 for
 * device samples, so their functions are not interchangeable. The float to integer conversions
 * share one saturating cast. Nothing here keeps state between calls.
 */
#include "audio-core/pcm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vx::audio {

namespace {

// Truncates toward zero and saturates; a cast of NaN or an out-of-range value is undefined in C++.
template <typename Int>
Int saturate_truncate(double v) {
    // NaN would fail both range checks below and reach the cast.
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    v = std::trunc(v);
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

}  // namespace

std::vector<float> pcm_bytes_to_samples(std::span<const std::uint8_t> bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* p = bytes.data() + 4 * i;
        // Shifts make the result independent of the host's byte order: 00 00 80 3F becomes 1.0.
        std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    return out;
}

std::int16_t f32_to_s16(float x) {
    // Tested first because clamp lets NaN through. Otherwise 0.5 gives 16383.5, cut to 16383.
    if (std::isnan(x)) return 0;
    x = std::clamp(x, -1.0f, 1.0f);
    return saturate_truncate<std::int16_t>(static_cast<double>(x * 32767.0f));
}

void f32_to_s16le(std::span<const float> samples, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + 2 * samples.size());
    for (float x : samples) {
        // The unsigned form exposes the two's complement bits: -1.0 becomes -32767, written as 01
        // 80.
        auto v = static_cast<std::uint16_t>(f32_to_s16(x));
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
}

float rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : samples) sum += x * x;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::size_t stereo_s16_to_mono(std::span<const std::uint8_t> bytes, std::vector<float>& mono) {
    const std::size_t frames = bytes.size() / 4;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint8_t* p = bytes.data() + 4 * i;
        // Going through 16 unsigned bits restores the sign: FF FF reads as -1.
        auto l = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        auto r = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2] | (p[3] << 8)));
        mono.push_back((static_cast<float>(l) + static_cast<float>(r)) * 0.5f / 32767.0f);
    }
    return bytes.size() % 4;
}

template <>
float f32_to_device_sample<float>(float x) {
    return std::isnan(x) ? 0.0f : x;
}

// 1.0 scales to 32768 and saturates to 32767, while -1.0 reaches -32768 exactly.
template <>
std::int16_t f32_to_device_sample<std::int16_t>(float x) {
    return saturate_truncate<std::int16_t>(static_cast<double>(x) * 32768.0);
}

template <>
std::uint16_t f32_to_device_sample<std::uint16_t>(float x) {
    // Shifts the signed range up so silence sits at 32768; the sum is made in 32 bits because it
    // can reach 65535.
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(f32_to_device_sample<std::int16_t>(x)) + 32768);
}

template <>
std::int32_t f32_to_device_sample<std::int32_t>(float x) {
    // Scaled in double, since float cannot hold 2147483647 exactly; 1.0 saturates to that value.
    return saturate_truncate<std::int32_t>(static_cast<double>(x) * 2147483648.0);
}

}  // namespace vx::audio
