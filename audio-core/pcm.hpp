#pragma once
// PCM conversions and levels shared by the capture, the playout and the pipe clients.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx::audio {

// Little-endian 32-bit float bytes (synthesised speech) to samples; 1-3 trailing bytes are ignored.
std::vector<float> pcm_bytes_to_samples(std::span<const std::uint8_t> bytes);

// The program's own 16-bit scaling: clamp, times 32767, truncate (so -32768 never occurs). NaN gives 0.
std::int16_t f32_to_s16(float x);

// Appends two little-endian bytes per sample to `out`.
void f32_to_s16le(std::span<const float> samples, std::vector<std::uint8_t>& out);

// Root mean square, summed in float in array order; 0 for an empty array.
float rms(std::span<const float> samples);

// Appends one mono sample per whole 4-byte frame of 16-bit stereo: (L + R) * 0.5 / 32767, unclamped.
// Returns the count of trailing bytes that do not form a frame (0-3).
std::size_t stereo_s16_to_mono(std::span<const std::uint8_t> bytes, std::vector<float>& mono);

// Device sample formats: what a sound device's own samples read as, and what a mix sample becomes
// when written to one. Device-side 16/32-bit scaling is by 32768 / 2^31 (unlike the program's own).
template <typename T>
float device_sample_to_f32(T s);

template <>
inline float device_sample_to_f32<float>(float s) {
    return s;
}
template <>
inline float device_sample_to_f32<std::int16_t>(std::int16_t s) {
    return static_cast<float>(s) / 32768.0f;
}
template <>
inline float device_sample_to_f32<std::int32_t>(std::int32_t s) {
    return static_cast<float>(s) / 2147483648.0f;
}
template <>
inline float device_sample_to_f32<std::uint16_t>(std::uint16_t s) {
    return (static_cast<float>(s) - 32768.0f) / 32768.0f;
}

// `x` is a mix sample already clipped to [-1, 1]; NaN gives silence.
template <typename T>
T f32_to_device_sample(float x);

template <>
float f32_to_device_sample<float>(float x);
template <>
std::int16_t f32_to_device_sample<std::int16_t>(float x);
template <>
std::uint16_t f32_to_device_sample<std::uint16_t>(float x);
template <>
std::int32_t f32_to_device_sample<std::int32_t>(float x);

}  // namespace vx::audio
