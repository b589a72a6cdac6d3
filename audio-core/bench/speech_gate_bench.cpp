// Per-packet cost of the speech gate and per-read cost of the speaker-pipe decoding, on the audio
// thread's path.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio-core/mic_pipe.hpp"
#include "audio-core/speaker_pipe.hpp"
#include "audio-core/speech_gate.hpp"

namespace vx::audio {
namespace {

std::vector<float> voice(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
    return v;
}

// One iteration is one 100 ms packet, handed over in blocks of `block` samples (160: a 10 ms device
// or pipe block). "theirs" also passes the voice through to the playout ring, which the loop drains
// as the mixer would.
void run_gate(benchmark::State& state, bool mine, bool silence_gate, float amplitude) {
    const auto block_size = static_cast<std::size_t>(state.range(0));
    auto ring = std::make_shared<SampleRing>(16000);
    auto stats = std::make_shared<CaptureStats>();
    auto slot = std::make_shared<RecognitionSlot>();
    slot->sender = [](std::vector<std::uint8_t> packet) {
        benchmark::DoNotOptimize(packet.data());
        return SendOutcome::queued;
    };
    GateSwitches switches;
    SpeechGate gate(GateConfig{.mine = mine, .half_duplex = false, .silence_gate = silence_gate}, switches,
                    RingProducer(ring), stats, slot);
    auto samples = voice(packet_samples);
    for (float& s : samples) s *= amplitude;
    std::vector<float> drain(packet_samples);
    for (auto _ : state) {
        for (std::size_t at = 0; at < packet_samples; at += block_size)
            gate.push(std::span(samples).subspan(at, std::min(block_size, packet_samples - at)));
        if (!mine) ring->pop(drain);
    }
}

void BM_GatePacketMineSpeechSent(benchmark::State& state) { run_gate(state, true, false, 1.0f); }
void BM_GatePacketMineSilenceHeld(benchmark::State& state) { run_gate(state, true, true, 0.0f); }
void BM_GatePacketTheirsSpeechPassedAndSent(benchmark::State& state) { run_gate(state, false, false, 1.0f); }
BENCHMARK(BM_GatePacketMineSpeechSent)->Arg(160)->Arg(1600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatePacketMineSilenceHeld)->Arg(160)->Arg(1600)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatePacketTheirsSpeechPassedAndSent)->Arg(160)->Unit(benchmark::kMicrosecond);

void BM_SpeakerPipeDecodeRead(benchmark::State& state) {
    SpeakerPipeDecoder decoder(16000);
    std::vector<std::uint8_t> read(SpeakerPipeDecoder::block_bytes);
    for (std::size_t i = 0; i < read.size(); ++i) read[i] = static_cast<std::uint8_t>(i * 37);
    for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(read).data());
}
BENCHMARK(BM_SpeakerPipeDecodeRead);

void BM_MicPipeFormatCycle(benchmark::State& state) {
    const auto mix = voice(480);  // one 10 ms writing cycle
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4 * mix.size());
    for (auto _ : state) {
        bytes.clear();
        mono_to_stereo_s16le(mix, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_MicPipeFormatCycle);

}  // namespace
}  // namespace vx::audio
