/*
 * Moves audio through a fixed circular buffer whose state is a read position and a fill count; the
 * write position is derived from the two. Writing can also advance the read position, to make
 * room, so both sides change the same state and hold the mutex across their copies as well as the
 * updates.
 */
#include "usbip-audio/usb/ring.hpp"

#include <algorithm>
#include <cstring>

namespace vx::usbip {

namespace {
constexpr std::size_t round_up(std::size_t n) {
    return (n + AudioRing::frame_bytes - 1) / AudioRing::frame_bytes * AudioRing::frame_bytes;
}
constexpr std::size_t round_down(std::size_t n) { return n / AudioRing::frame_bytes * AudioRing::frame_bytes; }
}  // namespace

// The lower clamp keeps the capacity above zero, which the modulo operations in write and read
// need.
std::size_t AudioRing::capacity_for(std::uint32_t buffer_ms) {
    return static_cast<std::size_t>(std::clamp<std::uint32_t>(buffer_ms, 10, 2000)) * bytes_per_ms;
}

AudioRing::AudioRing(std::uint32_t buffer_ms) : buffer_(capacity_for(buffer_ms), 0) {}

void AudioRing::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t cap = buffer_.size();
    std::lock_guard lock(mutex_);
    // The read position always sits on a frame boundary of the written stream; dropping a
    // whole number of frames keeps it there.
    std::size_t n = bytes.size();
    if (fill_ + n > cap) {
        // With capacity 1920, 1916 bytes stored and 6 arriving, the excess is 2 but 4 are dropped,
        // leaving 1918.
        const std::size_t drop = round_up(fill_ + n - cap);
        const std::size_t from_stored = std::min(drop, fill_);
        const std::size_t from_input = drop - from_stored;
        read_pos_ = (read_pos_ + from_stored) % cap;
        fill_ -= from_stored;
        // Reached with bytes to cut only when the stored audio was not enough; cutting the front
        // keeps the newest input.
        bytes = bytes.subspan(std::min(from_input, n));
        n = bytes.size();
        dropped_.fetch_add(drop, std::memory_order_relaxed);
    }
    if (fill_ == 0) read_pos_ = 0;  // keeps the copies below to one when possible
    const std::size_t write_pos = (read_pos_ + fill_) % cap;
    const std::size_t first = std::min(n, cap - write_pos);
    std::memcpy(buffer_.data() + write_pos, bytes.data(), first);
    if (first < n) std::memcpy(buffer_.data(), bytes.data() + first, n - first);
    fill_ += n;
}

std::size_t AudioRing::read(std::span<std::uint8_t> dest) {
    const std::size_t n = dest.size();
    if (n == 0) return 0;
    const std::size_t cap = buffer_.size();
    std::lock_guard lock(mutex_);
    // For a 10-byte dest with 12 bytes stored this takes 8; the other 2 are zeroed and counted as
    // underrun, though 4 bytes remain.
    const std::size_t take = round_down(std::min(n, fill_));
    const std::size_t first = std::min(take, cap - read_pos_);
    std::memcpy(dest.data(), buffer_.data() + read_pos_, first);
    if (first < take) std::memcpy(dest.data() + first, buffer_.data(), take - first);
    if (take < n) std::memset(dest.data() + take, 0, n - take);
    read_pos_ = (read_pos_ + take) % cap;
    fill_ -= take;
    if (take < n) underrun_.fetch_add(n - take, std::memory_order_relaxed);
    return take;
}

void AudioRing::clear() {
    std::lock_guard lock(mutex_);
    read_pos_ = 0;
    fill_ = 0;
}

std::size_t AudioRing::len() const {
    std::lock_guard lock(mutex_);
    return fill_;
}

}  // namespace vx::usbip
