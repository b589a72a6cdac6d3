// Queue hop latency: the time from try_push on one thread to the item's arrival on another, as a
// blocking receiver thread and as a coroutine on the async runtime. Prints p50 and p99.
#include "base/queue.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

void report(benchmark::State& state, std::vector<double>& ns) {
    std::sort(ns.begin(), ns.end());
    if (ns.empty()) return;
    state.counters["p50_ns"] = ns[ns.size() / 2];
    // Integer division keeps the index below the size: 3 iterations of 2000 items give 6000
    // values, so p50 is at 3000 and p99 at 5940.
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}

void hop_between_threads(benchmark::State& state) {
    std::vector<double> ns;
    for (auto _ : state) {
        auto [tx, rx] = vx::base::make_queue<Clock::time_point>();
        std::vector<double> local;
        // The receiver moves into the thread, while local is only borrowed: the consumer alone
        // writes it and it is read after the join, so it needs no lock.
        std::thread consumer([&, r = std::move(rx)]() mutable {
            while (auto sent = r.pop_blocking())
                local.push_back(std::chrono::duration<double, std::nano>(Clock::now() - *sent).count());
        });
        for (int i = 0; i < 2000; ++i) {
            tx.try_push(Clock::now());
            // The gap gives the receiver time to go back to waiting, so the figure is mostly the
            // wake-up and not time spent behind other items.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        // Closing ends the consumer's loop; without it the join would never return.
        tx.close();
        consumer.join();
        ns.insert(ns.end(), local.begin(), local.end());
    }
    report(state, ns);
}
// Each iteration sleeps for at least 40 ms in all, so the result lies in the counters, not in the
// iteration time.
BENCHMARK(hop_between_threads)->Iterations(3)->Unit(benchmark::kMillisecond);

void hop_through_runtime(benchmark::State& state) {
    std::vector<double> ns;
    for (auto _ : state) {
        asio::io_context io;
        auto [tx, rx] = vx::base::make_queue<Clock::time_point>();
        std::vector<double> local;
        asio::co_spawn(
            io,
            [&, r = std::move(rx)]() mutable -> asio::awaitable<void> {
                while (auto sent = co_await r.pop())
                    local.push_back(std::chrono::duration<double, std::nano>(Clock::now() - *sent).count());
            },
            asio::detached);
        // Started after co_spawn, because run() returns at once when the context has no work.
        std::thread runtime([&] { io.run(); });
        for (int i = 0; i < 2000; ++i) {
            tx.try_push(Clock::now());
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        tx.close();
        // Once the coroutine has ended, run() is out of work and the thread finishes.
        runtime.join();
        ns.insert(ns.end(), local.begin(), local.end());
    }
    report(state, ns);
}
BENCHMARK(hop_through_runtime)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
