#pragma once

#include "base/error.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

namespace vx::base {

namespace detail {
template <class R>
struct BlockingResult {
    using type = Result<R>;
    template <class F>
    static type call(F& f) {
        return f();
    }
};
template <>
struct BlockingResult<void> {
    using type = Status;
    template <class F>
    static type call(F& f) {
        f();
        return {};
    }
};
// A job that already returns a result is not wrapped twice.
template <class T>
struct BlockingResult<Result<T>> {
    using type = Result<T>;
    template <class F>
    static type call(F& f) {
        return f();
    }
};
struct PoolState;
}  // namespace detail

// A few threads for blocking work (file I/O, libsecret, child processes) that must not run on the
// async runtime. Shutdown waits at most the given time; a job still hanging then is abandoned.
// With `most_threads` above `threads`, a job that finds every thread busy starts one more, up to
// that many: the lane for jobs that wait on a person or a sound, which must not queue behind each
// other.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 2, std::chrono::milliseconds shutdown_wait = std::chrono::seconds(2),
                          std::size_t most_threads = 0);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Refuses new jobs, fails the queued ones and waits for running ones up to the shutdown wait.
    void shutdown();

    // Runs `job(true)` on a pool thread, or `job(false)` when the pool shut down before it started.
    void submit(std::move_only_function<void(bool run)> job);

private:
    std::shared_ptr<detail::PoolState> state_;
    std::chrono::milliseconds shutdown_wait_;
};

// Runs `f` on the pool and resumes the calling coroutine on its own executor with f's result.
// g++ 12 destroys a capturing lambda twice when the lambda is a temporary inside a co_await
// expression, so name the job first:  auto job = [x] {...};  co_await run_blocking(pool, std::move(job));
template <class F>
auto run_blocking(BlockingPool& pool, F f)
    -> boost::asio::awaitable<typename detail::BlockingResult<std::invoke_result_t<F&>>::type> {
    using Traits = detail::BlockingResult<std::invoke_result_t<F&>>;
    using R = typename Traits::type;
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
        [&pool](auto handler, F job) {
            // Tracked until the result is posted, so the caller's runtime cannot end under the job.
            auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
            pool.submit([ex = std::move(ex), handler = std::move(handler), job = std::move(job)](bool run) mutable {
                R result = run ? Traits::call(job) : R(fail("the blocking pool has shut down"));
                boost::asio::post(
                    ex, [h = std::move(handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
            });
        },
        boost::asio::use_awaitable, std::move(f));
}

}  // namespace vx::base
