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

using test::direction_sources;

using Clock = std::chrono::steady_clock;

// From calling open_playout with speech already queued to its first sample at the sink's monitor.
// A null sink that has been idle renders in blocks of up to 2 s, so the monitor stays open and the
// sink settles before the first measurement.
void BM_PlayoutOpenToFirstSampleOnNullSink(benchmark::State& state) {
    auto daemon = vx::test::PulseDaemon::start();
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
    std::atomic<bool> armed{false};
    std::atomic<bool> heard{false};
    std::atomic<Clock::rep> heard_at{0};
    auto monitor = server->open_input(
        "bench.monitor", {48000, 2},
        [&](std::span<const float> data) {
            if (!armed.load() || heard.load()) return;
            for (float v : data)
                if (v != 0.0f) {
                    heard_at.store(Clock::now().time_since_epoch().count());
                    heard.store(true);
                    return;
                }
        },
        [](std::string_view) {});
    if (!monitor) {
        state.SkipWithError(monitor.error().one_line().c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    PlayoutOptions options;
    options.server = server;
    const std::vector<float> speech(4800, 0.5f);
    double open_ms = 0.0;
    for (auto _ : state) {
        heard.store(false);
        armed.store(true);
        const auto t0 = Clock::now();
        auto playout = open_playout("bench", direction_sources(), options);
        if (!playout) {
            state.SkipWithError(playout.error().one_line().c_str());
            return;
        }
        open_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        playout->sources[0].producer.push(speech);
        while (!heard.load() && Clock::now() - t0 < std::chrono::seconds(3))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        armed.store(false);
        const auto end = heard.load() ? Clock::time_point(Clock::duration(heard_at.load())) : Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - t0).count());
        playout = base::fail("stopped");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the sink drains to silence
    }
    // How much of it open_playout itself takes (device lookup, connecting, starting the stream).
    state.counters["open_ms"] = open_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlayoutOpenToFirstSampleOnNullSink)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::audio
