#pragma once
// The shared asynchronous runtime of the desktop program: task commands, the lease keeper, the
// account's calls. Destroying it stops the threads after the queued work is abandoned.

#include <cstddef>
#include <memory>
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

    boost::asio::any_io_executor executor() { return io_->get_executor(); }
    // Joins the threads and destroys every task still pending (and what it holds). Executors taken
    // before must not be used afterwards.
    void stop();

private:
    std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<base::NamedThread> threads_;
};

}  // namespace vx::desktop
