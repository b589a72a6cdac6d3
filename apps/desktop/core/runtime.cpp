#include "apps/desktop/core/runtime.hpp"

namespace vx::desktop {

AppRuntime::AppRuntime(std::size_t threads, std::string thread_name) : work_(io_->get_executor()) {
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back(thread_name, [io = io_.get()] { io->run(); });
    }
}

AppRuntime::~AppRuntime() { stop(); }

void AppRuntime::stop() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    threads_.clear();
    io_.reset();
}

}  // namespace vx::desktop
