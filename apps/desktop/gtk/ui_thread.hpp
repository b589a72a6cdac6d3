#pragma once
// The GTK main thread as the core's UI thread. Jobs posted from any thread run on the default main
// context strictly in the order they were posted: one queue, drained by one idle source, so a reply
// posted after an event can never overtake it.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "apps/desktop/core/ui_thread.hpp"

namespace vx::desktop::gtk {

class GtkUiThread final : public UiThread {
public:
    // Constructed on the thread that will run the GTK main loop.
    GtkUiThread();
    // Main thread. Jobs still queued are dropped unrun.
    ~GtkUiThread() override;

    void post(std::move_only_function<void()> job) override;
    bool is_current() const override { return std::this_thread::get_id() == main_thread_; }
    // Runs `job` at once when called on the main thread, else posts it.
    void run_or_post(std::move_only_function<void()> job);

private:
    static int drain(void* self);  // GSourceFunc

    const std::thread::id main_thread_;
    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool scheduled_ = false;
    unsigned source_ = 0;  // the pending idle source while scheduled_
};

}  // namespace vx::desktop::gtk
