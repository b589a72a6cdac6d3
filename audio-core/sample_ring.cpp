#include "audio-core/sample_ring.hpp"

#include <algorithm>

namespace vx::audio {

SampleRing::SampleRing(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 1)) {}

std::size_t SampleRing::push(std::span<const float> samples) {
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t cap = buffer_.size();
    const std::size_t room = cap - static_cast<std::size_t>(w - r);
    const std::size_t n = std::min(room, samples.size());
    std::size_t pos = static_cast<std::size_t>(w % cap);
    const std::size_t first = std::min(n, cap - pos);
    std::copy_n(samples.data(), first, buffer_.data() + pos);
    std::copy_n(samples.data() + first, n - first, buffer_.data());
    written_.store(w + n, std::memory_order_release);
    return samples.size() - n;
}

std::size_t SampleRing::size() const {
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

std::size_t SampleRing::pop(std::span<float> out) {
    const std::size_t n = std::min(out.size(), size());
    const std::size_t cap = buffer_.size();
    const std::size_t first = std::min(n, cap - read_pos_);
    std::copy_n(buffer_.data() + read_pos_, first, out.data());
    std::copy_n(buffer_.data(), n - first, out.data() + first);
    consume(n);
    return n;
}

void SampleRing::consume(std::size_t count) {
    read_pos_ = (read_pos_ + count) % buffer_.size();
    read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

}  // namespace vx::audio
