// The cost of one page call to an inline command, in its parts: the name lookup in the command
// table, reading an argument, forming the reply text, and the whole dispatch. The lookup must not
// allocate; the global allocator is replaced to count what each part allocates.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "apps/desktop/core/tests/test_app.hpp"

// g++ cannot see that the replaced new and delete match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool counting = false;
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vx::desktop {
namespace {

// Counts the allocations made on this thread while the benchmark loop runs.
class AllocationCount {
public:
    AllocationCount() {
        allocations = 0;
        counting = true;
    }
    ~AllocationCount() { counting = false; }
    void report(benchmark::State& state, const char* name) {
        counting = false;
        state.counters[name] =
            benchmark::Counter(static_cast<double>(allocations.load()), benchmark::Counter::kAvgIterations);
    }
};

void BM_NameLookup(benchmark::State& state) {
    // The first and the last name of the table, and a name that is not there.
    const std::string_view names[] = {"login", "window:start_dragging", "start-session"};
    AllocationCount count;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_command(names[i++ % 3]));
    }
    count.report(state, "allocs_per_lookup");
}
BENCHMARK(BM_NameLookup);

void BM_ArgumentRead(benchmark::State& state) {
    const Args args("set_original_gain", Payload(nlohmann::json{{"percent", 40}}), "main");
    for (auto _ : state) {
        benchmark::DoNotOptimize(args.u32("percent"));
    }
}
BENCHMARK(BM_ArgumentRead);

void BM_ReplyText(benchmark::State& state) {
    const Answer answer = Reply::null();
    for (auto _ : state) {
        benchmark::DoNotOptimize(reply_text(answer));
    }
}
BENCHMARK(BM_ReplyText);

// The whole call as the bridge makes it: name and payload handed over, the body run, the reply
// text delivered. "set_original_gain" with no run going touches only the pipeline lock.
void BM_DispatchInlineCommand(benchmark::State& state) {
    auto t = test::make_test_app();
    const nlohmann::json payload{{"percent", 40}};
    std::string delivered;
    AllocationCount count;
    for (auto _ : state) {
        Call call{"set_original_gain", Payload(payload), "main",
                  ReplySlot([&delivered](std::string text) { delivered = std::move(text); })};
        benchmark::DoNotOptimize(invoke_handler(*t.app, call));
    }
    count.report(state, "allocs_per_call");
    if (delivered != R"({"ok":true,"value":null})") state.SkipWithError("unexpected reply");
}
BENCHMARK(BM_DispatchInlineCommand);

}  // namespace
}  // namespace vx::desktop
