#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "usbip-audio/usb/rt_lock.hpp"

namespace vx::usbip {

// Byte ring between a device's USB transfers and its pipe, carrying 48 kHz 16-bit stereo.
// Never blocks: a full ring loses its oldest audio, a short read is padded with silence.
// Drops round up and short reads round down to whole 4-byte frames, so a partial frame can
// never shift the left/right phase of what follows. Any thread may call any method; the pacing
// thread at real-time priority reads or writes it while the pipes do the other side at normal
// priority, so its short critical sections are under a priority-inheriting lock.
class AudioRing {
public:
    static constexpr std::size_t frame_bytes = 4;
    static constexpr std::size_t bytes_per_ms = 192;

    // capacity = clamp(buffer_ms, 10, 2000) * 192 bytes; the only allocation.
    explicit AudioRing(std::uint32_t buffer_ms);

    void write(std::span<const std::uint8_t> bytes);
    // Always fills all of dest; returns how many bytes came from the ring.
    std::size_t read(std::span<std::uint8_t> dest);
    void clear();
    std::size_t len() const;
    std::size_t capacity() const { return buffer_.size(); }

    // Totals since creation; clear() leaves them alone.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    std::uint64_t underrun() const { return underrun_.load(std::memory_order_relaxed); }

    static std::size_t capacity_for(std::uint32_t buffer_ms);

private:
    mutable PiMutex mutex_;
    std::vector<std::uint8_t> buffer_;
    std::size_t read_pos_ = 0;
    std::size_t fill_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> underrun_{0};
};

}  // namespace vx::usbip
