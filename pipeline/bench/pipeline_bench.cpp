// Figures of a running direction against a private PulseAudio and the fake speech service: how long a
// recognition reply takes to become a pipeline event, what handing a synthesis chunk to the playout
// ring costs, and the CPU time one direction takes per second of running.
#include "audio-core/mixer.hpp"
#include "audio-core/pcm.hpp"
#include "audio-core/pulse_server.hpp"
#include "audio-core/sample_ring.hpp"
#include "pipeline/bench/thread_cpu.hpp"
#include "pipeline/pipeline.hpp"
#include "testing/fake_soniox.hpp"
#include "testing/pulse_fixture.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace vx::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One running "theirs" direction, made once for all benchmarks that need it.
struct RunningDirection {
    std::unique_ptr<vx::test::PulseDaemon> daemon;
    std::unique_ptr<vx::fake::FakeSpeechServer> speech;
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<KeyPublisher> publisher;
    std::optional<EventReceiver> events;
    std::string fifo;
    std::size_t stt_connection = 0;
    bool ok = false;

    RunningDirection() {
        auto d = vx::test::PulseDaemon::start();
        if (!d) return;
        daemon = std::move(*d);
        if (!daemon->add_null_sink("bench_out", "Bench Out", "float32le", 48000)) return;
        fifo = (daemon->dir() / "bench_in").string();
        if (!daemon->load_module("module-pipe-source",
                                 "source_name=bench_in file=" + fifo + " format=float32le rate=48000 channels=2")) {
            return;
        }
        speech = std::make_unique<vx::fake::FakeSpeechServer>(vx::fake::FakeSpeechServer::Options{});
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        audio::PulseOptions po;
        po.server = daemon->server();
        auto sound = std::make_shared<audio::PulseSoundServer>(po);
        PipelineOptions options;
        options.capture.server = sound;
        options.playout.server = sound;
        auto p = new_pipeline(options);
        if (!p) return;
        pipeline = std::move(*p);
        auto [pub, keys] = new_key_channels();
        publisher = std::make_unique<KeyPublisher>(std::move(pub));
        publisher->publish_keys(base::Secret("test-key"), base::Secret("test-key"));
        auto [sender, receiver] = base::make_queue<PipelineEvent>();
        events.emplace(std::move(receiver));
        DirectionConfig c;
        c.input = "bench_in";
        c.output = "bench_out";
        c.source_language = "en";
        c.target_language = "de";
        c.voice = "Maya";
        c.stt_model = fake::known_stt_model;
        c.tts_model = fake::known_tts_model;
        c.side = Side::theirs;
        c.original_gain = 0.5f;
        if (!pipeline->start_directions(std::move(keys), {c}, std::move(sender))) return;
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            auto e = events->pop_until(until);
            if (e && std::holds_alternative<ConnectionEvent>(*e)) break;
        }
        const auto all = speech->connections();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].path == "/transcribe-websocket") stt_connection = i;
        }
        ok = true;
    }
};

RunningDirection& running() {
    static RunningDirection r;
    return r;
}

void BM_RecognitionReplyToEvent(benchmark::State& state) {
    auto& r = running();
    if (!r.ok) {
        state.SkipWithError("no PulseAudio or speech service for the benchmark");
        return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string word = "w" + std::to_string(++n);
        const auto sent = Clock::now();
        r.speech->inject(r.stt_connection,
                         R"({"tokens":[{"text":")" + word +
                             R"(","is_final":false}],"final_audio_proc_ms":0,"total_audio_proc_ms":0})");
        for (;;) {
            auto e = r.events->pop_until(Clock::now() + 2s);
            if (!e) {
                state.SkipWithError("no event");
                return;
            }
            const auto* s = std::get_if<SegmentEvent>(&*e);
            if (s && s->original_partial == word) break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
    }
}
BENCHMARK(BM_RecognitionReplyToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// What the direction task does with one 100 ms chunk of synthesised speech: bytes to samples, then
// into the playout's synthesis ring (a consumer keeps room in it, as the mixer does).
void BM_SynthesisChunkToRing(benchmark::State& state) {
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
    std::vector<std::uint8_t> bytes(tone.size() * 4);
    std::memcpy(bytes.data(), tone.data(), bytes.size());
    auto ring = std::make_shared<audio::SampleRing>(audio::ring_capacity(48000, 60000));
    audio::RingProducer producer(ring);
    std::vector<float> drain(tone.size());
    for (auto _ : state) {
        const auto samples = audio::pcm_bytes_to_samples(bytes);
        benchmark::DoNotOptimize(producer.push(samples));
        state.PauseTiming();
        ring->pop(drain);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SynthesisChunkToRing)->Unit(benchmark::kMicrosecond);

// CPU seconds of this process's threads that belong to a direction (not the fake service's), or of
// the direction task's runtime alone.
double direction_cpu_seconds(bool runtime_only = false) {
    return bench::own_threads_cpu_seconds([&](std::string_view name) {
        return runtime_only ? name.starts_with("vx-pipeline") : bench::direction_thread(name);
    });
}

void BM_DirectionCpuPerSecond(benchmark::State& state) {
    auto& r = running();
    if (!r.ok) {
        state.SkipWithError("no PulseAudio or speech service for the benchmark");
        return;
    }
    // Speech half of the time, in real time, into the direction's input.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const int fd = ::open(r.fifo.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        std::vector<float> chunk(960 * 2);
        std::size_t n = 0;
        auto due = Clock::now();
        while (!stop) {
            const bool loud = (n / 50) % 2 == 0;  // one second on, one off
            for (std::size_t k = 0; k < 960; ++k) {
                const float v = loud ? 0.3f * std::sin(static_cast<float>(n * 960 + k) * 0.04f) : 0.0f;
                chunk[2 * k] = chunk[2 * k + 1] = v;
            }
            [[maybe_unused]] auto w = ::write(fd, chunk.data(), chunk.size() * sizeof(float));
            ++n;
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
        ::close(fd);
    });
    double percent = 0;
    double runtime_percent = 0;
    for (auto _ : state) {
        const double cpu0 = direction_cpu_seconds();
        const double runtime0 = direction_cpu_seconds(true);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(4s);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        percent = 100.0 * (direction_cpu_seconds() - cpu0) / wall;
        runtime_percent = 100.0 * (direction_cpu_seconds(true) - runtime0) / wall;
    }
    stop = true;
    feeder.join();
    // All of the direction (task, audio threads, sound server clients), and the task's runtime alone.
    state.counters["cpu_percent_of_one_core"] = percent;
    state.counters["runtime_cpu_percent"] = runtime_percent;
}
BENCHMARK(BM_DirectionCpuPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::pipeline
