#include "base/resolve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <optional>

namespace vx::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers after `delay`, whatever happens meanwhile: the way a hung getaddrinfo behaves.
NameLookup lookup_after(Clock::duration delay, LookupResult answer, std::atomic<int>& calls) {
    return [delay, answer, &calls](std::string, std::string) -> asio::awaitable<LookupResult> {
        ++calls;
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        co_return answer;
    };
}

// Runs one resolve on a fresh runtime and stops as soon as it has answered, leaving a slow lookup
// unfinished behind it.
LookupResult resolve_now(const std::string& host, Clock::duration budget, const NameLookup& lookup) {
    asio::io_context io;
    std::optional<LookupResult> result;
    asio::co_spawn(io, resolve_before(io.get_executor(), host, 443, Clock::now() + budget, lookup),
                   [&](std::exception_ptr e, LookupResult r) {
                       if (e) std::rethrow_exception(e);
                       result = std::move(r);
                       io.stop();
                   });
    io.run();
    return std::move(*result);
}

TEST(ResolveBefore, AnswersByKindOfHostAndLookup) {
    const asio::ip::tcp::endpoint found(asio::ip::make_address("127.0.0.1"), 443);
    const LookupResult good = Endpoints{found};
    const LookupResult bad = std::unexpected(make_error_code(asio::error::host_not_found));
    struct Case {
        const char* name;
        const char* host;
        Clock::duration lookup_time;
        LookupResult lookup_answer;
        LookupResult expected;
        int lookups;
    };
    const Case cases[] = {
        {"address literal", "::1", 0ms, bad, Endpoints{{asio::ip::make_address("::1"), 443}}, 0},
        {"quick lookup", "speech.example", 10ms, good, good, 1},
        {"failed lookup", "speech.example", 10ms, bad, bad, 1},
        {"hung lookup", "speech.example", 20s, good, std::unexpected(make_error_code(asio::error::timed_out)), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> calls{0};
        const auto start = Clock::now();
        const auto result = resolve_now(c.host, 300ms, lookup_after(c.lookup_time, c.lookup_answer, calls));
        EXPECT_LT(Clock::now() - start, 3s);  // the deadline holds, with room for a slow machine
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(calls.load(), c.lookups);
    }
}

}  // namespace
}  // namespace vx::base
