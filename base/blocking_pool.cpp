#include "base/blocking_pool.hpp"

#include "base/thread.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vx::base {

namespace detail {
struct PoolState {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable idle;
    std::deque<std::move_only_function<void(bool)>> jobs;
    std::size_t running_threads = 0;
    std::size_t idle_threads = 0;  // waiting for a job
    std::size_t most_threads = 0;
    bool stopping = false;
};

static void worker(std::shared_ptr<PoolState> state) {
    set_current_thread_name("vx-blocking");
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle_threads;
        state->work.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        --state->idle_threads;
        if (state->jobs.empty()) break;
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job(true);
        lock.lock();
    }
    --state->running_threads;
    state->idle.notify_all();
}
}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads, std::chrono::milliseconds shutdown_wait, std::size_t most_threads)
    : state_(std::make_shared<detail::PoolState>()), shutdown_wait_(shutdown_wait) {
    state_->running_threads = threads;
    state_->most_threads = std::max(threads, most_threads);
    // The threads are detached and share the state, so that a hung job cannot hold up shutdown.
    for (std::size_t i = 0; i < threads; ++i) std::thread(detail::worker, state_).detach();
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::move_only_function<void(bool)> job) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->stopping) {
            state_->jobs.push_back(std::move(job));
            // More queued jobs than idle threads: one more thread, while the pool may grow.
            if (state_->jobs.size() > state_->idle_threads && state_->running_threads < state_->most_threads) {
                try {
                    std::thread(detail::worker, state_).detach();
                    ++state_->running_threads;
                } catch (const std::system_error&) {
                    // The job waits for a thread that is already there.
                }
            }
            state_->work.notify_one();
            return;
        }
    }
    job(false);
}

void BlockingPool::shutdown() {
    std::deque<std::move_only_function<void(bool)>> dropped;
    {
        std::unique_lock lock(state_->mutex);
        if (state_->stopping) return;  // the first shutdown did the waiting
        state_->stopping = true;
        dropped.swap(state_->jobs);
        state_->work.notify_all();
    }
    for (auto& job : dropped) job(false);
    std::unique_lock lock(state_->mutex);
    state_->idle.wait_for(lock, shutdown_wait_, [&] { return state_->running_threads == 0; });
}

}  // namespace vx::base
