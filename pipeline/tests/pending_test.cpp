/*
 * Runs one coroutine that returns and one that throws through Pending, each on its own io_context,
 * and checks that both deliver an outcome. io.run() drives the operation on the test's thread, so
 * the results are read only after it returns.
 */
#include "pipeline/pending.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "base/error.hpp"

namespace vx::pipeline {
namespace {

using Outcome = base::Result<int>;

boost::asio::awaitable<Outcome> answer(int value) { co_return value; }

boost::asio::awaitable<Outcome> throwing() {
    throw std::runtime_error("out of luck");
    // Never reached, but the co_return makes this function a coroutine. Without it the exception
    // would leave the call itself, before spawn had an operation to watch.
    co_return 0;
}

// A direction waits for its keys and its sessions through Pending: an operation that throws must
// still answer, or the direction stays "connecting" for good.
TEST(Pending, AThrowingOperationAnswersWithAFailureAndRingsTheBell) {
    struct Case {
        const char* what;
        boost::asio::awaitable<Outcome> (*operation)();
        bool ok;
    };
    const Case cases[] = {
        {"answers", [] { return answer(7); }, true},
        {"throws", [] { return throwing(); }, false},
    };
    for (const Case& c : cases) {
        boost::asio::io_context io;
        auto bell = std::make_shared<base::Doorbell>();
        auto pending = Pending<Outcome>::spawn(io.get_executor(), c.operation(), bell, false);
        io.run();
        ASSERT_TRUE(pending.ready()) << c.what;
        EXPECT_TRUE(bell->wait_until(std::chrono::steady_clock::now())) << c.what;
        const auto outcome = pending.take();
        ASSERT_TRUE(outcome) << c.what;
        EXPECT_EQ(outcome->has_value(), c.ok) << c.what;
        if (c.ok) {
            // The first dereference opens what take() gave back, the second opens the Result
            // inside it.
            EXPECT_EQ(**outcome, 7);
        } else {
            EXPECT_EQ(outcome->error().one_line(), "the operation failed: out of luck");
        }
    }
}

}  // namespace
}  // namespace vx::pipeline
