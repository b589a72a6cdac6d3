#include "apps/desktop/core/runtime.hpp"

#include <utility>

namespace vx::desktop {

AppRuntime::AppRuntime(std::size_t threads, std::string thread_name) : work_(io_->get_executor()) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back(thread_name, [io = io_.get()] { io->run(); });
    }
}

AppRuntime::~AppRuntime() { stop(); }

void AppRuntime::halt() {
    if (halted_) return;
    halted_ = true;
    work_.reset();
    io_->stop();
    threads_.clear();
}

void AppRuntime::stop() {
    if (stopped_) return;
    stopped_ = true;
    halt();
    // The pending tasks go now, and with them what they hold. A context that never runs takes their
    // place, so a thread that still holds the App (a billing end, a forwarder) and posts work late
    // has it dropped instead of reaching a destroyed context.
    std::unique_ptr<boost::asio::io_context> old;
    {
        std::lock_guard lock(io_mutex_);
        old = std::exchange(io_, std::make_unique<boost::asio::io_context>());
    }
    old.reset();
}

boost::asio::any_io_executor AppRuntime::executor() {
    std::lock_guard lock(io_mutex_);
    return io_->get_executor();
}

}  // namespace vx::desktop
