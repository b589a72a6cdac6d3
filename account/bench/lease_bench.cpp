// Latency of one lease request against the local fake account server, fresh connection each time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account/billing_client.hpp"
#include "testing/fake_account_server.hpp"

namespace {

// Starts one server, client and token up front, so the timings leave their setup out. Each pass
// launches post_lease, runs the context until the answer is decoded and stores the elapsed time as
// one sample. The samples are then sorted to report the median and the 99th percentile as
// counters.
void BM_LeaseRequest(benchmark::State& state) {
    vx::fake::FakeServerOptions options;
    options.users = {{"bench", "password1", INT64_MAX / 2, false}};
    options.lease_seconds = 1;
    auto server = std::move(*vx::fake::FakeAccountServer::start(options));
    const auto client = vx::account::new_billing_client(server->url());
    const vx::base::Secret token(server->issue_token("bench"));

    boost::asio::io_context io;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        bool ok = false;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                ok = (co_await vx::account::post_lease(client, token, std::nullopt)).has_value();
            },
            boost::asio::detached);
        // run() leaves the context stopped once its work is done; without restart() the next run()
        // would return at once and ok would stay false.
        io.restart();
        io.run();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
        if (!ok) state.SkipWithError("lease request failed");
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        // With 2000 samples the index is 1980; min() keeps it inside the vector.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_LeaseRequest)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
