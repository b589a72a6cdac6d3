#pragma once
// The shared asynchronous runtime of the desktop program: task commands, the lease keeper, the
// account's calls. Destroying it stops the threads after the queued work is abandoned.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/thread.hpp"

namespace vx::desktop {

class AppRuntime {
public:
    explicit AppRuntime(std::size_t threads = 2, std::string thread_name = "vx-runtime");
    ~AppRuntime();
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;

    boost::asio::any_io_executor executor();
    // Ends the threads; queued work stays queued (and is never run) until stop(). Lets the blocking
    // pool hand back its dropped jobs into a context that still exists.
    void halt();
    // Joins the threads and destroys every task still pending (and what it holds). Executors taken
    // before must not be used afterwards; work given to executor() afterwards never runs.
    void stop();

private:
    std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<base::NamedThread> threads_;
    bool halted_ = false;
    bool stopped_ = false;
    std::mutex io_mutex_;  // guards the swap of io_ in stop() against executor()
};

}  // namespace vx::desktop
