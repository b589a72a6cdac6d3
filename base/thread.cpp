#include "base/thread.hpp"

#include <pthread.h>

namespace vx::base {

void set_current_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : thread_([name = std::move(name), body = std::move(body)] {
          set_current_thread_name(name);
          body();
      }) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void NamedThread::join() {
    if (!thread_.joinable()) return;
    // A body that ends its own owner cannot join itself; it finishes on its own.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

}  // namespace vx::base
