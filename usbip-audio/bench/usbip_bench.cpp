// Figures of the USB/IP server and the audio ring: isochronous completion accuracy beside the
// machine's own timer floor (quiet and with a busy neighbour thread per core), control
// throughput, heap allocations per transfer on the server's threads, the cost of a hop through
// the asynchronous runtime beside a plain thread hop, ring copy cost.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "pipeline/bench/figures.hpp"
#include "testing/support.hpp"
#include "usbip-audio/run/tests/pipe_client.hpp"
#include "usbip-audio/usb/pacing.hpp"
#include "usbip-audio/usb/ring.hpp"
#include "usbip-audio/usb/server.hpp"
#include "usbip-audio/usb/tests/busy_neighbours.hpp"
#include "usbip-audio/usb/tests/usbip_test_client.hpp"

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
using test::TestClient;
using test::setup_packet;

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

struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};

Spread spread(const std::vector<double>& errors) {
    std::vector<double> magnitude(errors.size());
    std::transform(errors.begin(), errors.end(), magnitude.begin(), [](double e) { return std::abs(e); });
    return {percentile(magnitude, 0.50), percentile(magnitude, 0.99),
            *std::max_element(magnitude.begin(), magnitude.end())};
}

std::string pipeline_build_text() {
#ifdef NDEBUG
    return "Release";
#else
    return "Debug";
#endif
}

// The calling thread at the pacing threads' real-time priority while it lives.
class RealtimeHere {
public:
    RealtimeHere() { realtime_ = raise_to_realtime(pacing_priority); }
    ~RealtimeHere() {
        sched_param normal{};
        if (realtime_) pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    }
    bool realtime() const { return realtime_; }

private:
    bool realtime_ = false;
};

// The floor: a bare absolute-deadline sleep loop at 1 ms, how late each wake-up is.
std::vector<double> timer_floor(int total) {
    std::vector<double> errors;
    errors.reserve(static_cast<std::size_t>(total));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < total; ++i) {
        next.tv_nsec += 1'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        errors.push_back(static_cast<double>(now.tv_sec - next.tv_sec) * 1e3 +
                         static_cast<double>(now.tv_nsec - next.tv_nsec) / 1e6);
    }
    return errors;
}

// 1-packet transfers kept 8 deep, as a host keeps its isochronous queue: how far each completion
// lands from its 1 ms slot, beside the timer floor measured at the same time (both from threads
// at the pacing priority; a completion is two wake-ups, the pacing thread's and the host's). Arg 1: with a busy
// neighbour thread per core.
void BM_IsoCompletionError(benchmark::State& state) {
    for (auto _ : state) {
        const int total = static_cast<int>(state.range(0));
        test::BusyNeighbours neighbours(state.range(1) != 0);
        RealtimeHere realtime;
        BenchServer server;
        // The floor runs beside the transfers, so that both see the same load.
        std::vector<double> floor_errors;
        std::thread floor_thread([&] {
            RealtimeHere floor_realtime;
            floor_errors = timer_floor(total);
        });
        TestClient client(server.port);
        stream(client);
        constexpr int depth = 8;
        std::uint32_t seq = 100;
        std::vector<std::chrono::steady_clock::time_point> sent(static_cast<std::size_t>(total));
        for (int i = 0; i < depth; ++i) {
            sent[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
            client.submit_iso(seq++, 1, 1);
        }
        const auto allocations_before = server_allocations.load();
        // The server's own grid, replayed from the send times.
        PacingGrid grid;
        std::vector<double> errors;
        errors.reserve(static_cast<std::size_t>(total));
        for (int k = 0; k < total; ++k) {
            auto reply = client.next_reply();
            if (!reply) break;
            const auto due = grid.next_due(sent[static_cast<std::size_t>(k)], 1);
            errors.push_back(std::chrono::duration<double, std::milli>(reply->at - due).count());
            if (k + depth < total) {
                sent[static_cast<std::size_t>(k + depth)] = std::chrono::steady_clock::now();
                client.submit_iso(seq++, 1, 1);
            }
        }
        const auto allocations = server_allocations.load() - allocations_before;
        floor_thread.join();
        const Spread floor = spread(floor_errors);
        // The grid's origin is the server's arrival time of the first transfer, which the client
        // cannot see: the earliest completion stands for it (no completion is early).
        const double origin = std::max(0.0, *std::min_element(errors.begin(), errors.end()));
        for (double& e : errors) e -= origin;
        const Spread iso = spread(errors);
        state.counters["origin_ms"] = origin;
        state.counters["floor_p50_ms"] = floor.p50;
        state.counters["floor_p99_ms"] = floor.p99;
        state.counters["floor_max_ms"] = floor.max;
        state.counters["p50_ms"] = iso.p50;
        state.counters["p99_ms"] = iso.p99;
        state.counters["max_ms"] = iso.max;
        state.counters["p99_x_floor"] = iso.p99 / floor.p99;
        state.counters["max_x_floor"] = iso.max / floor.max;
        // Whether the completions keep the wall clock's rate: the typical error at the end
        // against the one at the start.
        const std::size_t tenth = errors.size() / 10;
        const std::vector<double> head(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(tenth));
        const std::vector<double> tail(errors.end() - static_cast<std::ptrdiff_t>(tenth), errors.end());
        state.counters["drift_ms"] = percentile(tail, 0.5) - percentile(head, 0.5);
        state.counters["restarts"] = static_cast<double>(grid.restarts());
        state.counters["allocs_per_transfer"] = static_cast<double>(allocations) / static_cast<double>(errors.size());
        state.SetLabel(fmt::format("{}{}; goal: p99 and max within 1.2x floor, 0 allocs, drift 0",
                                   state.range(1) ? "busy neighbour per core" : "quiet",
                                   realtime.realtime() ? ", real-time" : ", NORMAL priority"));
    }
}
BENCHMARK(BM_IsoCompletionError)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->ArgNames({"transfers", "busy"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What one session's threads cost while a host streams one direction: CPU time and wake-ups of
// the pacing thread (the only one at real-time priority) and of the reading thread (normal
// priority). The host keeps 3 transfers queued and resubmits at each completion. Args: direction
// (1 microphone IN, 0 speaker OUT) and packets (1 ms each) per transfer: 10 as the desktop
// program's host reads, 1 as the kernel's USB audio driver captures.
struct ThreadCost {
    double cpu_seconds = 0;
    double wakeups = 0;
};

ThreadCost thread_cost(const std::string& name) {
    ThreadCost cost;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm_file(task.path() / "comm");
        std::string comm;
        std::getline(comm_file, comm);
        if (comm != name) continue;
        std::ifstream schedstat(task.path() / "schedstat");
        double on_cpu_ns = 0;
        schedstat >> on_cpu_ns;
        cost.cpu_seconds += on_cpu_ns / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) cost.wakeups += std::stod(line.substr(24));
        }
    }
    return cost;
}

void BM_ServiceCostPerDirection(benchmark::State& state) {
    const bool mic = state.range(0) == 1;
    const auto packets = static_cast<std::uint32_t>(state.range(1));
    for (auto _ : state) {
        BenchServer server;
        TestClient host(server.port);
        host.import(mic ? "1-1" : "1-2");
        host.submit_control(1, setup_packet(0x00, 9, 1, 0, 0));
        host.submit_control(2, setup_packet(0x01, 11, 1, 1, 0));
        host.next_reply();
        host.next_reply();
        const std::uint32_t direction = mic ? 1 : 0;
        const Bytes out(mic ? 0 : packets * 192, 0);
        std::uint32_t seq = 100;
        constexpr int depth = 3;
        for (int i = 0; i < depth; ++i) host.submit_iso(seq++, direction, packets, 192, out);
        // Settled first: the pacing thread starts with the first transfer that waits.
        for (int i = 0; i < 50; ++i) {
            host.next_reply();
            host.submit_iso(seq++, direction, packets, 192, out);
        }
        const ThreadCost pace0 = thread_cost("vx-usbip-pace");
        const ThreadCost read0 = thread_cost("vx-usbip-read");
        const auto start = std::chrono::steady_clock::now();
        const auto length = std::chrono::seconds(5);
        std::uint64_t completions = 0;
        while (std::chrono::steady_clock::now() - start < length) {
            if (!host.next_reply()) break;
            host.submit_iso(seq++, direction, packets, 192, out);
            ++completions;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const ThreadCost pace1 = thread_cost("vx-usbip-pace");
        const ThreadCost read1 = thread_cost("vx-usbip-read");
        const double realtime_pct = 100.0 * (pace1.cpu_seconds - pace0.cpu_seconds) / seconds;
        const double normal_pct = 100.0 * (read1.cpu_seconds - read0.cpu_seconds) / seconds;
        const double pace_wakeups = (pace1.wakeups - pace0.wakeups) / seconds;
        const double read_wakeups = (read1.wakeups - read0.wakeups) / seconds;
        state.counters["completions_per_s"] = static_cast<double>(completions) / seconds;
        state.counters["realtime_cpu_pct"] = realtime_pct;
        state.counters["normal_cpu_pct"] = normal_pct;
        state.counters["realtime_wakeups_per_s"] = pace_wakeups;
        state.counters["normal_wakeups_per_s"] = read_wakeups;
        const double due_per_s = 1000.0 / packets;
        state.SetLabel(
            fmt::format("{} {}-packet transfers; goal: real-time wake-ups at most one per transfer ({:.0f}/s)",
                        mic ? "microphone IN" : "speaker OUT", packets, due_per_s));
        pipeline::bench::print_figure(
            {fmt::format("audio service's USB side, {} direction, a host of {} ms transfers ({}, {} cores)",
                         mic ? "\"mine\" (virtual microphone)" : "\"theirs\" (virtual speaker)", packets,
                         pipeline_build_text(), std::thread::hardware_concurrency()),
             fmt::format("{:.3f} % of one core at real-time priority ({:.0f} wake-ups/s), {:.3f} % at normal "
                         "priority ({:.0f} wake-ups/s)",
                         realtime_pct, pace_wakeups, normal_pct, read_wakeups),
             fmt::format("{:.0f} real-time wake-ups/s (one per transfer)", due_per_s),
             "real-time wake-ups at most one per transfer", pace_wakeups <= due_per_s * 1.1});
    }
}
BENCHMARK(BM_ServiceCostPerDirection)
    ->Args({1, 10})
    ->Args({0, 10})
    ->Args({1, 1})
    ->ArgNames({"mic", "packets"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A hop from an outside thread onto a connection's strand (the runtime's two threads, as the
// service runs it) beside a hop between two plain threads over a condition variable. Hops are
// spaced 200 µs apart so that each one finds its receiver asleep, as audio events do.
void BM_RuntimeHop(benchmark::State& state) {
    for (auto _ : state) {
        constexpr int hops = 5'000;
        using clock = std::chrono::steady_clock;
        std::vector<double> runtime_us, plain_us;
        runtime_us.reserve(hops);
        plain_us.reserve(hops);
        {
            boost::asio::io_context io;
            auto work = boost::asio::make_work_guard(io);
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
            auto strand = boost::asio::make_strand(io.get_executor());
            for (int i = 0; i < hops; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                std::atomic<bool> done{false};
                const auto posted = clock::now();
                boost::asio::post(strand, [&] {
                    runtime_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - posted).count());
                    done.store(true, std::memory_order_release);
                });
                while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
            }
            work.reset();
            for (auto& t : threads) t.join();
        }
        {
            std::mutex m;
            std::condition_variable cv;
            bool pending = false, quit = false;
            clock::time_point posted;
            std::atomic<int> taken{0};
            std::thread receiver([&] {
                std::unique_lock lock(m);
                for (;;) {
                    cv.wait(lock, [&] { return pending || quit; });
                    if (quit) return;
                    plain_us.push_back(std::chrono::duration<double, std::micro>(clock::now() - posted).count());
                    pending = false;
                    taken.fetch_add(1, std::memory_order_release);
                }
            });
            for (int i = 0; i < hops; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                {
                    std::lock_guard lock(m);
                    posted = clock::now();
                    pending = true;
                }
                cv.notify_one();
                while (taken.load(std::memory_order_acquire) <= i) std::this_thread::yield();
            }
            {
                std::lock_guard lock(m);
                quit = true;
            }
            cv.notify_one();
            receiver.join();
        }
        state.counters["runtime_p50_us"] = percentile(runtime_us, 0.50);
        state.counters["runtime_p99_us"] = percentile(runtime_us, 0.99);
        state.counters["plain_p50_us"] = percentile(plain_us, 0.50);
        state.counters["plain_p99_us"] = percentile(plain_us, 0.99);
        state.counters["p99_x_plain"] = percentile(runtime_us, 0.99) / percentile(plain_us, 0.99);
        state.SetLabel("goal: runtime p99 within 2x plain");
    }
}
BENCHMARK(BM_RuntimeHop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Transfers answered at once, 32 in flight: what one session sustains and what each costs the
// server's threads in allocations. `submit` sends one transfer with the seqnum it is given.
template <class Submit>
void immediate_transfers(benchmark::State& state, Submit submit) {
    BenchServer server;
    TestClient client(server.port);
    stream(client);
    std::uint32_t seq = 100;
    constexpr int depth = 32;
    for (int i = 0; i < depth; ++i) submit(client, seq++);
    std::int64_t done = 0;
    const auto allocations_before = server_allocations.load();
    for (auto _ : state) {
        if (!client.next_reply()) break;
        submit(client, seq++);
        ++done;
    }
    state.counters["transfers_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    state.counters["allocs_per_transfer"] = static_cast<double>(server_allocations.load() - allocations_before) /
                                            static_cast<double>(std::max<std::int64_t>(done, 1));
    state.SetLabel("goal: 0 allocs");
}

// GET_DESCRIPTOR on endpoint 0.
void BM_ControlTransfersPerSecond(benchmark::State& state) {
    immediate_transfers(
        state, [](TestClient& c, std::uint32_t seq) { c.submit_control(seq, setup_packet(0x80, 6, 0x0100, 0, 18)); });
}
BENCHMARK(BM_ControlTransfersPerSecond)->UseRealTime()->MinTime(2.0);

// Bulk (non-isochronous) IN transfers on the microphone's endpoint.
void BM_BulkTransfersPerSecond(benchmark::State& state) {
    immediate_transfers(state, [](TestClient& c, std::uint32_t seq) { c.submit_bulk(seq, 1, 192); });
}
BENCHMARK(BM_BulkTransfersPerSecond)->UseRealTime()->MinTime(1.0);

// The speaker socket's 10 ms blocks as a client sees them: how far each gap is from 10 ms.
void BM_SpeakerSocketCadence(benchmark::State& state) {
    for (auto _ : state) {
        test::Pipes pipes(create_devices(40, false), test::options_in(test::fresh_dir("bench-speaker")));
        test::PipeClient client(pipes.path(speaker_pipe_name));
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
        test::Pipes pipes(server.devices, test::options_in(test::fresh_dir("bench-mic")));
        TestClient host(server.port);
        stream(host);
        test::PipeClient mic(pipes.path(mic_pipe_name));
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
