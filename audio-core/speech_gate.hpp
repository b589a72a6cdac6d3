#pragma once
// The capture sink of one direction: applies the direction's switches, passes the voice on to the
// playout, cuts 100 ms packets of 16-bit PCM and sends them to the current recognition session,
// holding silence back behind a short pre-roll when the silence gate is on. It runs on the capture's
// audio thread, so it never waits for the recognition side and never logs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio-core/capture.hpp"
#include "audio-core/sample_ring.hpp"
#include "audio-core/shared_values.hpp"

namespace vx::audio {

// What a non-waiting send into a recognition session's input queue came to.
enum class SendOutcome { queued, full, closed };

// Sends one packet without waiting and without a lock of its own (a session's `try_send_audio`);
// called on the audio thread. Keeps audio-core free of the speech client.
using PacketSender = std::function<SendOutcome(std::vector<std::uint8_t> packet)>;

// The direction's current session as the gate sees it. The direction task swaps `sender` under the
// mutex (empty: no session); the gate only ever tries the mutex.
struct RecognitionSlot {
    std::mutex mutex;
    PacketSender sender;
    // Set when a holder failed mid-exchange (a sender that threw); later packets are discarded.
    bool broken = false;
};

// Written by the gate, read by the direction's status without a lock.
struct CaptureStats {
    std::atomic<std::uint64_t> sent_packets{0};     // accepted by the recognition queue
    std::atomic<std::uint64_t> gated_packets{0};    // silence that left the full pre-roll unsent
    std::atomic<std::uint64_t> dropped_packets{0};  // refused by a full or closed queue
    std::atomic<std::uint64_t> last_speech_ms{0};   // since the gate's start; 0 before any speech
};

// The direction's live switches; the gate reads each once per block.
struct GateSwitches {
    SharedFlag muted = make_flag();
    SharedFlag paused = make_flag();
    SharedFlag bypass = make_flag();      // honoured for "mine" only
    SharedFlag echo_guard = make_flag();  // shared by the directions started together
};

struct GateConfig {
    bool mine = true;           // side "mine", else "theirs"
    bool half_duplex = false;   // honoured for "mine" only
    bool silence_gate = false;  // hold silence back behind the pre-roll
};

inline constexpr std::size_t packet_samples = 1600;  // 100 ms at 16 kHz
inline constexpr std::size_t packet_bytes = 2 * packet_samples;
inline constexpr float speech_rms_threshold = 0.008f;  // strictly above is speech
inline constexpr std::size_t pre_roll_packets = 3;
inline constexpr std::uint32_t hang_over_packets = 15;

// Queued: sent + 1; full or closed: dropped + 1; a busy, broken or empty slot: discarded, uncounted.
void send_stt_packet(RecognitionSlot& slot, std::vector<std::uint8_t> packet, CaptureStats& stats);

class SpeechGate final : public CaptureSink {
public:
    // `passthrough` is the producer of the playout's original-voice source (16 kHz).
    SpeechGate(GateConfig config, GateSwitches switches, RingProducer passthrough, std::shared_ptr<CaptureStats> stats,
               std::shared_ptr<RecognitionSlot> slot,
               std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

    // Packetise and gate one block of 16 kHz mono samples, any length (also 0). Allocates only the
    // 3200-byte buffer of each packet it cuts, which moves on into the recognition queue.
    void push(std::span<const float> samples) override;

private:
    void send(std::vector<std::uint8_t> packet);
    void hold(std::vector<std::uint8_t> packet);
    void flush_pre_roll();

    std::vector<float> accumulator_;
    // The held packets, oldest at pre_roll_first_; a fixed ring so holding allocates nothing.
    std::array<std::vector<std::uint8_t>, pre_roll_packets> pre_roll_;
    std::size_t pre_roll_first_ = 0;
    std::size_t pre_roll_count_ = 0;
    std::chrono::steady_clock::time_point start_;
    GateSwitches switches_;
    RingProducer passthrough_;
    std::shared_ptr<CaptureStats> stats_;
    std::shared_ptr<RecognitionSlot> slot_;
    std::uint32_t hang_over_ = 0;
    bool mine_;
    bool half_duplex_;
    bool silence_gate_;
};

}  // namespace vx::audio
