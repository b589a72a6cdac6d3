// Hot paths of the audio engine, per block as the audio threads run them.
#include <benchmark/benchmark.h>

#include "audio-core/capture.hpp"
#include "audio-core/mixer.hpp"
#include "audio-core/pcm.hpp"
#include "audio-core/playout.hpp"

namespace vx::audio {
namespace {

// A direction's two sources: synthesised speech, then the original voice at half gain.
std::vector<PlayoutSource> two_sources() {
    return {PlayoutSource{.gain = make_level(1.0f), .rate = 48000, .ring_ms = 60000, .prebuffer_ms = 0},
            PlayoutSource{.gain = make_level(0.5f), .rate = 16000, .ring_ms = 1000, .prebuffer_ms = 60}};
}

void BM_MixSources480TwoSources(benchmark::State& state) {
    auto [mixer, handles] = make_mixer(two_sources());
    mixer.set_output_rate(48000);
    std::vector<float> speech(48000 * 10, 0.1f), voice(16000 - 1, 0.2f);
    for (auto _ : state) {
        if (mixer.sources[0].ring->size() < 1000 || mixer.sources[1].ring->size() < 1000) {
            state.PauseTiming();
            handles[0].producer.push(speech);
            handles[1].producer.push(voice);
            state.ResumeTiming();
        }
        mix_sources(mixer, 480);
        benchmark::DoNotOptimize(mixer.mix.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_MixSources480TwoSources);

void BM_CaptureCallback480StereoFramesTo16k(benchmark::State& state) {
    auto sink = std::make_shared<GuardedSink>();
    sink->sink = std::make_unique<LevelOnlySink>();
    DownmixCallback<float> cb(2, 48000, 16000, make_level(), sink);
    std::vector<float> block(2 * 480);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    for (auto _ : state) cb(block);
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_CaptureCallback480StereoFramesTo16k);

void BM_OutputCallback480StereoFrames(benchmark::State& state) {
    auto mixer = std::make_shared<GuardedMixer>();
    std::vector<SourceHandle> handles;
    std::tie(mixer->mixer, handles) = make_mixer(two_sources());
    mixer->mixer.set_output_rate(48000);
    OutputCallback<float> cb(2, mixer);
    std::vector<float> speech(48000 * 10, 0.1f), voice(16000 - 1, 0.2f), buffer(2 * 480);
    for (auto _ : state) {
        if (mixer->mixer.sources[0].ring->size() < 1000 || mixer->mixer.sources[1].ring->size() < 1000) {
            state.PauseTiming();
            handles[0].producer.push(speech);
            handles[1].producer.push(voice);
            state.ResumeTiming();
        }
        cb(buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_OutputCallback480StereoFrames);

void BM_F32ToS16le1600(benchmark::State& state) {
    std::vector<float> samples(1600, 0.3f);
    std::vector<std::uint8_t> out;
    out.reserve(3200);
    for (auto _ : state) {
        out.clear();
        f32_to_s16le(samples, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1600);
}
BENCHMARK(BM_F32ToS16le1600);

}  // namespace
}  // namespace vx::audio
