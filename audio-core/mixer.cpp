/*
 * Mixes several mono sources of different rates into one block. make_mixer joins each producer
 * handle to its MixerSource through a shared ring and fill counter. For each block, mix_sources
 * lets every source add its resampled samples, then clips the sum and publishes the level.
 * Resampling position and prebuffering state carry over between blocks. When the output rate
 * differs from a source's rate, set_output_rate must run before mixing, since step starts at 1.0.
 */
#include "audio-core/mixer.hpp"

#include <algorithm>
#include <cmath>

namespace vx::audio {

namespace {
// Device buffers are normally far smaller; larger blocks grow the buffer once.
constexpr std::size_t initial_mix_capacity = 8192;
}  // namespace

// The product is taken in 64 bits because rate times milliseconds can exceed 32. 16000 Hz for 50
// ms gives 800, raised to 1024.
std::size_t ring_capacity(std::uint32_t rate, std::uint32_t ring_ms) {
    const std::uint64_t n = static_cast<std::uint64_t>(rate) * ring_ms / 1000;
    return static_cast<std::size_t>(std::max<std::uint64_t>(n, 1024));
}

float speech_buffered_ms(const SourceHandle& source) {
    if (source.rate == 0 || !source.fill) return 0.0f;
    return static_cast<float>(source.fill->load(std::memory_order_relaxed)) * 1000.0f / static_cast<float>(source.rate);
}

void PlayoutMixer::set_output_rate(std::uint32_t output_rate) {
    for (auto& s : sources) {
        // Source samples advanced per output frame: 24000 Hz into 48000 Hz gives 0.5.
        s.step = static_cast<double>(s.rate) / static_cast<double>(output_rate);
        // A phase of 2.0 makes the next frame load two samples first, so interpolation starts from
        // real samples and not from the zeros below.
        s.phase = 2.0;
        s.previous = 0.0f;
        s.current = 0.0f;
    }
}

std::pair<PlayoutMixer, std::vector<SourceHandle>> make_mixer(std::span<const PlayoutSource> sources) {
    PlayoutMixer mixer;
    mixer.mix.reserve(initial_mix_capacity);
    std::vector<SourceHandle> handles;
    for (const auto& src : sources) {
        auto ring = std::make_shared<SampleRing>(ring_capacity(src.rate, src.ring_ms));
        auto fill = std::make_shared<std::atomic<std::uint32_t>>(0);
        handles.push_back(SourceHandle{RingProducer(ring), fill, src.rate});
        MixerSource m;
        m.ring = std::move(ring);
        m.gain = src.gain ? src.gain : make_level(1.0f);
        m.fill = std::move(fill);
        m.prebuffer = static_cast<std::uint64_t>(src.rate) * src.prebuffer_ms / 1000;
        m.rate = src.rate;
        m.prebuffering = src.prebuffer_ms != 0;
        mixer.sources.push_back(std::move(m));
    }
    return {std::move(mixer), std::move(handles)};
}

namespace {

void mix_one(MixerSource& s, std::span<float> out) {
    const float gain = s.gain->load(std::memory_order_relaxed);
    SampleRing& ring = *s.ring;
    // Read once, so samples that arrive during this block wait for the next one.
    const std::size_t available = ring.size();
    if (s.prebuffering) {
        // Leaving out untouched means silence from this source, while the stored fill still shows
        // the buffer growing.
        if (available < s.prebuffer) {
            s.fill->store(static_cast<std::uint32_t>(available), std::memory_order_relaxed);
            return;
        }
        s.prebuffering = false;
    }
    std::size_t taken = 0;
    for (float& m : out) {
        while (s.phase >= 1.0) {
            if (taken == available) {
                // Dry: keep phase and samples so the next burst continues without a seam.
                s.prebuffering = s.prebuffer != 0;
                goto done;
            }
            s.previous = s.current;
            s.current = ring.peek(taken++);
            s.phase -= 1.0;
        }
        // Linear interpolation, added to what earlier sources left: previous 0.2, current 0.6 and
        // phase 0.5 give 0.4 before gain.
        m += (s.previous + static_cast<float>(s.phase) * (s.current - s.previous)) * gain;
        s.phase += s.step;
    }
done:
    // Peeking left the samples in the ring; they are released together here.
    ring.consume(taken);
    s.fill->store(static_cast<std::uint32_t>(available - taken), std::memory_order_relaxed);
}

}  // namespace

void mix_sources(PlayoutMixer& mixer, std::size_t n) {
    mixer.mix.assign(n, 0.0f);
    for (auto& s : mixer.sources) mix_one(s, mixer.mix);
    float sum = 0.0f;
    // Clipping follows the full sum, so 0.8 and 0.7 become 1.0, and the level measures the clipped
    // signal.
    for (float& m : mixer.mix) {
        // NaN from a producer must not reach a device or an integer conversion.
        m = std::isnan(m) ? 0.0f : std::clamp(m, -1.0f, 1.0f);
        sum += m * m;
    }
    mixer.level->store(n == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(n)), std::memory_order_relaxed);
}

}  // namespace vx::audio
