#pragma once
// Lock-free ring of f32 samples with exactly one producer thread and one consumer thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vx::audio {

class SampleRing {
public:
    // The only allocation; capacity must be at least 1.
    explicit SampleRing(std::size_t capacity);

    std::size_t capacity() const { return buffer_.size(); }

    // Producer thread: appends what fits, drops the rest, returns the count not written.
    std::size_t push(std::span<const float> samples);

    // Consumer thread: samples waiting now.
    std::size_t size() const;
    // Consumer thread: the k-th waiting sample (k < size()), without taking it.
    float peek(std::size_t k) const { return buffer_[(read_pos_ + k) % buffer_.size()]; }
    // Consumer thread: takes up to `out.size()` samples, returns how many were taken.
    std::size_t pop(std::span<float> out);
    // Consumer thread: drops `count` samples (count <= size()).
    void consume(std::size_t count);

private:
    std::vector<float> buffer_;
    // Running totals; a position in the buffer is the total modulo capacity.
    alignas(64) std::atomic<std::uint64_t> written_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
    std::size_t read_pos_ = 0;  // consumer-owned copy of read_ % capacity
};

// The producing end handed to whoever pushes into one playout source.
class RingProducer {
public:
    RingProducer() = default;
    explicit RingProducer(std::shared_ptr<SampleRing> ring) : ring_(std::move(ring)) {}
    // Appends what fits and drops the rest; returns the count dropped. A producer with no ring drops all.
    std::size_t push(std::span<const float> samples) { return ring_ ? ring_->push(samples) : samples.size(); }
    explicit operator bool() const { return ring_ != nullptr; }

private:
    std::shared_ptr<SampleRing> ring_;
};

}  // namespace vx::audio
