#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vx::base {

// Linux keeps at most 15 bytes of a thread name; longer names are cut there.
void set_current_thread_name(std::string_view name);

// A thread with an OS-level name ("vx-..."), joined when its owner destroys it. The body must
// return promptly once its owner asked it to stop.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(std::string name, std::function<void()> body);
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&& other) noexcept;
    ~NamedThread() { join(); }

    bool joinable() const { return thread_.joinable(); }
    void join();

private:
    std::thread thread_;
};

}  // namespace vx::base
