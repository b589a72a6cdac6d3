// Real-time figures against a private PulseAudio daemon.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio-core/playout.hpp"
#include "audio-core/pulse_server.hpp"
#include "audio-core/tests/helpers.hpp"
#include "testing/pulse_fixture.hpp"

namespace vx::audio {
namespace {

using testing::direction_sources;

using Clock = std::chrono::steady_clock;

// From calling open_playout with speech already queued to its first sample at the sink's monitor.
void BM_PlayoutOpenToFirstSampleOnNullSink(benchmark::State& state) {
    auto daemon = vx::testing::PulseDaemon::start();
    if (!daemon) {
        state.SkipWithError(daemon.error().one_line().c_str());
        return;
    }
    if (!(*daemon)->add_null_sink("bench", "Bench", "float32le", 48000)) {
        state.SkipWithError("cannot add a null sink");
        return;
    }
    PulseOptions po;
    po.server = (*daemon)->server();
    auto server = std::make_shared<PulseSoundServer>(po);
    for (auto _ : state) {
        std::atomic<bool> heard{false};
        Clock::time_point heard_at;
        auto monitor = server->open_input(
            "bench.monitor", {48000, 2},
            [&](std::span<const float> data) {
                if (heard.load()) return;
                for (float v : data)
                    if (v != 0.0f) {
                        heard_at = Clock::now();
                        heard.store(true);
                        return;
                    }
            },
            [](std::string_view) {});
        if (!monitor) {
            state.SkipWithError(monitor.error().one_line().c_str());
            return;
        }
        PlayoutOptions options;
        options.server = server;
        const auto t0 = Clock::now();
        auto sources = direction_sources();
        auto playout = open_playout("bench", sources, options);
        if (!playout) {
            state.SkipWithError(playout.error().one_line().c_str());
            return;
        }
        playout->sources[0].producer.push(std::vector<float>(4800, 0.5f));
        while (!heard.load() && Clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(std::chrono::duration<double>(heard_at - t0).count());
    }
}
BENCHMARK(BM_PlayoutOpenToFirstSampleOnNullSink)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::audio
