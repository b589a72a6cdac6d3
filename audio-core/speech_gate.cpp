#include "audio-core/speech_gate.hpp"

#include <algorithm>

#include "audio-core/pcm.hpp"

namespace vx::audio {

void send_stt_packet(RecognitionSlot& slot, std::vector<std::uint8_t> packet, CaptureStats& stats) {
    // Only tried: a session switch or a stop holding the slot must never make the audio thread wait.
    std::unique_lock lock(slot.mutex, std::try_to_lock);
    if (!lock.owns_lock() || slot.broken || !slot.sender) return;
    SendOutcome outcome = SendOutcome::closed;
    try {
        outcome = slot.sender(std::move(packet));
    } catch (...) {
        slot.broken = true;
        return;
    }
    auto& counter = outcome == SendOutcome::queued ? stats.sent_packets : stats.dropped_packets;
    counter.fetch_add(1, std::memory_order_relaxed);
}

SpeechGate::SpeechGate(GateConfig config, GateSwitches switches, RingProducer passthrough,
                       std::shared_ptr<CaptureStats> stats, std::shared_ptr<RecognitionSlot> slot,
                       std::chrono::steady_clock::time_point start)
    : start_(start),
      switches_(std::move(switches)),
      passthrough_(std::move(passthrough)),
      stats_(std::move(stats)),
      slot_(std::move(slot)),
      mine_(config.mine),
      half_duplex_(config.half_duplex && config.mine),
      silence_gate_(config.silence_gate) {
    accumulator_.reserve(2 * packet_samples);
}

void SpeechGate::send(std::vector<std::uint8_t> packet) { send_stt_packet(*slot_, std::move(packet), *stats_); }

void SpeechGate::hold(std::vector<std::uint8_t> packet) {
    if (pre_roll_count_ == pre_roll_packets) {
        // Full: the oldest held packet is discarded and the newest takes its place.
        pre_roll_[pre_roll_first_] = std::move(packet);
        pre_roll_first_ = (pre_roll_first_ + 1) % pre_roll_packets;
        stats_->gated_packets.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    pre_roll_[(pre_roll_first_ + pre_roll_count_) % pre_roll_packets] = std::move(packet);
    ++pre_roll_count_;
}

void SpeechGate::flush_pre_roll() {
    for (; pre_roll_count_ > 0; --pre_roll_count_) {
        send(std::move(pre_roll_[pre_roll_first_]));
        pre_roll_first_ = (pre_roll_first_ + 1) % pre_roll_packets;
    }
    pre_roll_first_ = 0;
}

void SpeechGate::push(std::span<const float> samples) {
    const bool muted = switches_.muted->load(std::memory_order_relaxed);
    const bool paused = switches_.paused->load(std::memory_order_relaxed);
    const bool bypass = mine_ && switches_.bypass->load(std::memory_order_relaxed);
    const bool guarded = half_duplex_ && switches_.echo_guard->load(std::memory_order_relaxed);

    bool forced_silence = true;
    if (muted) {
        accumulator_.insert(accumulator_.end(), samples.size(), 0.0f);
    } else {
        if (!guarded && (!mine_ || bypass)) passthrough_.push(samples);
        if (paused || guarded || bypass) {
            accumulator_.insert(accumulator_.end(), samples.size(), 0.0f);
        } else {
            accumulator_.insert(accumulator_.end(), samples.begin(), samples.end());
            forced_silence = false;
        }
    }

    std::size_t cut = 0;
    while (accumulator_.size() - cut >= packet_samples) {
        const std::span<const float> block(accumulator_.data() + cut, packet_samples);
        cut += packet_samples;
        // Forced zeros never open the gate, even where the packet began with earlier real samples.
        const bool speech = !forced_silence && rms(block) > speech_rms_threshold;
        std::vector<std::uint8_t> packet;
        packet.reserve(packet_bytes);
        f32_to_s16le(block, packet);
        if (speech) {
            const auto since = std::chrono::steady_clock::now() - start_;
            stats_->last_speech_ms.store(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()),
                std::memory_order_relaxed);
            if (silence_gate_) {
                hang_over_ = hang_over_packets;
                flush_pre_roll();
            }
            send(std::move(packet));
        } else if (!silence_gate_) {
            send(std::move(packet));
        } else if (hang_over_ > 0) {
            --hang_over_;
            send(std::move(packet));
        } else {
            hold(std::move(packet));
        }
    }
    accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<std::ptrdiff_t>(cut));
}

}  // namespace vx::audio
