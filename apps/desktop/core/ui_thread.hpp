#pragma once
// The one thread that runs inline commands, window events, the tray and the hotkeys (the GTK main
// thread in the program, a plain thread in tests). Jobs posted from any thread run there in order.

#include <functional>

namespace vx::desktop {

class UiThread {
public:
    virtual ~UiThread() = default;
    virtual void post(std::move_only_function<void()> job) = 0;
    virtual bool is_current() const = 0;
};

}  // namespace vx::desktop
