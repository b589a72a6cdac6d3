// Figures of the USB/IP server and the audio ring: isochronous completion accuracy, control
// throughput, heap allocations per transfer on the server's threads, ring copy cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "usbip-audio/ring.hpp"
#include "usbip-audio/server.hpp"
#include "usbip-audio/tests/pipe_client.hpp"
#include "testing/support.hpp"
#include "usbip-audio/tests/usbip_test_client.hpp"

// The global allocator below is replaced to count allocations; g++ cannot see that new and
// delete match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool counted_thread = false;
std::atomic<std::uint64_t> server_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (counted_thread) server_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;
using testing::setup_packet;

// The server on two threads whose allocations are counted.
struct BenchServer {
    BenchServer() : devices(create_devices(40, false)) {
        auto listener = bind_listener(io.get_executor(), 0);
        port = listener->local_endpoint().port();
        auto list = std::make_shared<const std::vector<std::shared_ptr<VirtualDevice>>>(
            std::vector<std::shared_ptr<VirtualDevice>>{devices.mic, devices.speaker});
        boost::asio::co_spawn(io, accept_loop(std::move(*listener), list), boost::asio::detached);
    }
    ~BenchServer() { threads.stop(); }
    vx::test::IoThreads threads{2, [] { counted_thread = true; }};
    boost::asio::io_context& io = threads.io();
    DevicePair devices;
    std::uint16_t port = 0;
};

void stream(TestClient& client) {
    client.import("1-1");
    client.submit_control(1, setup_packet(0x00, 9, 1, 0, 0));
    client.submit_control(2, setup_packet(0x01, 11, 1, 1, 0));
    client.next_reply();
    client.next_reply();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// 1-packet transfers kept 8 deep, as a host keeps its isochronous queue, for 10 s: how far each
// completion lands from its 1 ms slot, and whether the error grows over the run.
void BM_IsoCompletionError(benchmark::State& state) {
    for (auto _ : state) {
        BenchServer server;
        TestClient client(server.port);
        stream(client);
        const int total = static_cast<int>(state.range(0));
        constexpr int depth = 8;
        std::uint32_t seq = 100;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < depth; ++i) client.submit_iso(seq++, 1, 1);
        const auto allocations_before = server_allocations.load();
        // The server's own schedule: each transfer is due one slot after the later of its
        // arrival and the previous due time, so a host that falls behind restarts the grid.
        std::vector<double> errors;
        errors.reserve(static_cast<std::size_t>(total));
        std::vector<std::chrono::steady_clock::time_point> sent(static_cast<std::size_t>(total), start);
        auto due = start;
        for (int k = 0; k < total; ++k) {
            auto reply = client.next_reply();
            if (!reply) break;
            due = std::max(due, sent[static_cast<std::size_t>(k)]) + 1ms;
            errors.push_back(std::chrono::duration<double, std::milli>(reply->at - due).count());
            if (k + depth < total) {
                sent[static_cast<std::size_t>(k + depth)] = std::chrono::steady_clock::now();
                client.submit_iso(seq++, 1, 1);
            }
        }
        const auto allocations = server_allocations.load() - allocations_before;
        std::vector<double> magnitude(errors.size());
        std::transform(errors.begin(), errors.end(), magnitude.begin(), [](double e) { return std::abs(e); });
        const std::size_t tenth = errors.size() / 10;
        double first = 0, last = 0;
        for (std::size_t i = 0; i < tenth; ++i) {
            first += errors[i];
            last += errors[errors.size() - 1 - i];
        }
        state.counters["p50_ms"] = percentile(magnitude, 0.50);
        state.counters["p99_ms"] = percentile(magnitude, 0.99);
        state.counters["max_ms"] = *std::max_element(magnitude.begin(), magnitude.end());
        state.counters["drift_ms"] = (last - first) / static_cast<double>(tenth);
        state.counters["allocs_per_transfer"] = static_cast<double>(allocations) / static_cast<double>(errors.size());
    }
}
BENCHMARK(BM_IsoCompletionError)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Control transfers answered at once, 32 in flight: what one session sustains.
void BM_ControlTransfersPerSecond(benchmark::State& state) {
    BenchServer server;
    TestClient client(server.port);
    stream(client);
    std::uint32_t seq = 100;
    constexpr int depth = 32;
    for (int i = 0; i < depth; ++i) client.submit_control(seq++, setup_packet(0x80, 6, 0x0100, 0, 18));
    std::int64_t done = 0;
    const auto allocations_before = server_allocations.load();
    for (auto _ : state) {
        if (!client.next_reply()) break;
        client.submit_control(seq++, setup_packet(0x80, 6, 0x0100, 0, 18));
        ++done;
    }
    state.counters["transfers_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["allocs_per_transfer"] =
        static_cast<double>(server_allocations.load() - allocations_before) / static_cast<double>(std::max<std::int64_t>(done, 1));
}
BENCHMARK(BM_ControlTransfersPerSecond)->UseRealTime()->MinTime(2.0);

// The speaker socket's 10 ms blocks as a client sees them: how far each gap is from 10 ms.
void BM_SpeakerSocketCadence(benchmark::State& state) {
    for (auto _ : state) {
        testing::Pipes pipes(create_devices(40, false), testing::options_in(testing::fresh_dir("bench-speaker")));
        testing::PipeClient client(pipes.path(speaker_pipe_name));
        client.recv(1920);
        std::vector<double> jitter;
        auto last = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {
            if (client.recv(1920).size() != 1920) break;
            const auto now = std::chrono::steady_clock::now();
            jitter.push_back(std::abs(std::chrono::duration<double, std::milli>(now - last).count() - 10.0));
            last = now;
        }
        state.counters["p50_ms"] = percentile(jitter, 0.50);
        state.counters["p99_ms"] = percentile(jitter, 0.99);
    }
}
BENCHMARK(BM_SpeakerSocketCadence)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A frame written to the microphone socket until it arrives in a USB IN transfer of a host that
// keeps 8 one-packet transfers queued.
void BM_MicSocketToUsbLatency(benchmark::State& state) {
    for (auto _ : state) {
        BenchServer server;
        testing::Pipes pipes(server.devices, testing::options_in(testing::fresh_dir("bench-mic")));
        TestClient host(server.port);
        stream(host);
        testing::PipeClient mic(pipes.path(mic_pipe_name));
        std::uint32_t seq = 100;
        for (int i = 0; i < 8; ++i) host.submit_iso(seq++, 1, 1);
        std::vector<double> latency;
        for (int round = 0; round < 100; ++round) {
            const auto written = std::chrono::steady_clock::now();
            mic.send(std::string(4, static_cast<char>(round + 1)));
            for (;;) {
                auto reply = host.next_reply();
                if (!reply) return;
                host.submit_iso(seq++, 1, 1);
                const auto& data = reply->submit.data;
                if (!data.empty() && data[0] == static_cast<std::uint8_t>(round + 1)) {
                    latency.push_back(std::chrono::duration<double, std::milli>(reply->at - written).count());
                    break;
                }
            }
        }
        state.counters["p50_ms"] = percentile(latency, 0.50);
        state.counters["p99_ms"] = percentile(latency, 0.99);
    }
}
BENCHMARK(BM_MicSocketToUsbLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RingWriteRead(benchmark::State& state) {
    AudioRing ring(40);
    Bytes block(static_cast<std::size_t>(state.range(0)), 7);
    Bytes out(block.size());
    for (auto _ : state) {
        ring.write(block);
        benchmark::DoNotOptimize(ring.read(out));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingWriteRead)->Arg(192)->Arg(3840);

}  // namespace
}  // namespace vx::usbip
