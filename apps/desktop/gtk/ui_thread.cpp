#include "apps/desktop/gtk/ui_thread.hpp"

#include <glib.h>

namespace vx::desktop::gtk {

GtkUiThread::GtkUiThread() : main_thread_(std::this_thread::get_id()) {}

GtkUiThread::~GtkUiThread() {
    std::lock_guard lock(mutex_);
    // The idle source must not outlive the queue it drains.
    if (scheduled_) g_source_remove(source_);
}

void GtkUiThread::post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
    // An idle source even on the main thread: a post never runs its job inside the caller. Added
    // under the lock so that the destructor always knows the source; GLib never calls back into
    // this object while adding it.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkUiThread::drain, this, nullptr);
}

void GtkUiThread::run_or_post(std::move_only_function<void()> job) {
    if (is_current()) {
        job();
    } else {
        post(std::move(job));
    }
}

int GtkUiThread::drain(void* self_ptr) {
    auto* self = static_cast<GtkUiThread*>(self_ptr);
    // One job per turn of the loop: a job that opens a dialog or runs long lets input and drawing
    // in between, and jobs posted meanwhile keep their place behind the ones already queued.
    std::move_only_function<void()> job;
    {
        std::lock_guard lock(self->mutex_);
        if (self->jobs_.empty()) {
            self->scheduled_ = false;
            return G_SOURCE_REMOVE;
        }
        job = std::move(self->jobs_.front());
        self->jobs_.pop_front();
    }
    job();
    std::lock_guard lock(self->mutex_);
    if (self->jobs_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace vx::desktop::gtk
