#pragma once
// The playout mixer: per-source rings, prebuffering, linear resampling to the output rate, clip, level.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "audio-core/sample_ring.hpp"
#include "audio-core/shared_values.hpp"

namespace vx::audio {

// One input of a playout, as its opener describes it.
struct PlayoutSource {
    SharedLevel gain;  // read once per mixed block; the caller may change it at any time
    std::uint32_t rate = 48000;
    std::uint32_t ring_ms = 1000;
    std::uint32_t prebuffer_ms = 0;
};

// Ring size in samples: rate * ring_ms / 1000, never under 1024.
std::size_t ring_capacity(std::uint32_t rate, std::uint32_t ring_ms);

// What the producer of one source holds.
struct SourceHandle {
    RingProducer producer;
    std::shared_ptr<std::atomic<std::uint32_t>> fill;  // ring fill as the mixer last saw it
    std::uint32_t rate = 0;
};

// Milliseconds of audio waiting in the source's ring after the last mixed block.
float speech_buffered_ms(const SourceHandle& source);

struct MixerSource {
    std::shared_ptr<SampleRing> ring;  // consuming end
    SharedLevel gain;
    std::shared_ptr<std::atomic<std::uint32_t>> fill;
    double step = 1.0;
    double phase = 2.0;
    float previous = 0.0f;
    float current = 0.0f;
    std::uint64_t prebuffer = 0;  // samples
    std::uint32_t rate = 0;
    bool prebuffering = false;
};

struct PlayoutMixer {
    std::vector<MixerSource> sources;
    std::vector<float> mix;  // one mono sample per output frame of the last block
    SharedLevel level = make_level();

    // Restarts every source's resampling for a new output rate; rings and prebuffering stay.
    void set_output_rate(std::uint32_t output_rate);
};

// Builds the rings, the mixer and the producers' handles, one per source in order.
std::pair<PlayoutMixer, std::vector<SourceHandle>> make_mixer(std::span<const PlayoutSource> sources);

// Mixes n frames into mixer.mix (clipped to [-1, 1]); updates every fill and the level.
// Allocates nothing once mix has grown to n.
void mix_sources(PlayoutMixer& mixer, std::size_t n);

}  // namespace vx::audio
