// Added latency of the virtual microphone path: from a sample pushed into the mic-pipe writer's
// mixer to its bytes in an isochronous IN transfer of the real audio service.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "audio-core/playout.hpp"
#include "audio-core/tests/audio_service.hpp"
#include "audio-core/tests/helpers.hpp"
#include "audio-core/tests/pipe_test_server.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;

bool has_sound(const usbip::Bytes& data) {
    return std::any_of(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; });
}

void BM_MicPipeLatencyThroughService(benchmark::State& state) {
    test::TempRuntimeDir dir;
    test::AudioService service(dir.path());
    if (!service.start()) {
        state.SkipWithError("vexorandel-audio serve did not come up");
        return;
    }
    PlayoutOptions options;
    options.pipe.runtime_dir = service.runtime_dir();
    const auto sources = test::direction_sources();
    auto playout = open_playout("vexorandel:mic", sources, options);
    test::UsbHost host(service.port(), "1-1");
    if (!playout || !host.ready() || !test::wait_until([&] { return playout->ok(); }, 2000ms)) {
        state.SkipWithError("mic path not connected");
        return;
    }
    // A steady stream of 1 ms transfers, four in flight, as a host's audio stack keeps them.
    std::uint32_t seq = 10;
    auto& usb = host.client();
    for (int i = 0; i < 4; ++i) usb.submit_iso(seq++, 1, 1);
    auto next = [&]() -> std::optional<usbip::test::Reply> {
        auto reply = usb.next_reply();
        if (reply) usb.submit_iso(seq++, 1, 1);
        return reply;
    };
    const std::vector<float> burst(480, 0.5f);
    double worst = 0.0;
    for (auto _ : state) {
        // Let the previous burst drain and silence settle in.
        const auto quiet_until = std::chrono::steady_clock::now() + 100ms;
        while (std::chrono::steady_clock::now() < quiet_until) next();
        const auto pushed = std::chrono::steady_clock::now();
        playout->sources[0].producer.push(burst);
        std::optional<usbip::test::Reply> reply;
        while ((reply = next()) && !has_sound(reply->submit.data)) {
        }
        if (!reply) {
            state.SkipWithError("the service stopped answering");
            return;
        }
        const double seconds = std::chrono::duration<double>(reply->at - pushed).count();
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["worst_ms"] = worst * 1000.0;
}
BENCHMARK(BM_MicPipeLatencyThroughService)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace vx::audio
