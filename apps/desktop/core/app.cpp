#include "apps/desktop/core/app.hpp"

#include "apps/desktop/core/actions.hpp"

namespace vx::desktop {

App::App(AppPorts ports, std::size_t runtime_threads)
    : ports_(std::move(ports)),
      pool_(4),
      // A dialog or a playback left at the quit is not worth waiting for.
      long_pool_(2, std::chrono::milliseconds(500), 16),
      runtime_(runtime_threads) {}

App::~App() { shutdown(); }

namespace {

// The events whose news a status shows too.
bool moves_the_status(std::string_view name) {
    return name == "session-changed" || name == "floating-changed" || name == "account-changed" ||
           name == "billing-ended";
}

}  // namespace

bool App::emit(std::string_view name, const std::string& payload_json) {
    const bool delivered = events_.emit(name, payload_json);
    if (state_ && moves_the_status(name)) state_->status_bell->ring();
    return delivered;
}

void App::shutdown() {
    runtime_.halt();
    // A run's billing session wakes its keeper when it goes, and the pool's jobs post their
    // results: both reach the runtime's context, so it must outlive them.
    if (state_) {
        std::lock_guard lock(state_->billing_mutex);
        state_->billing.reset();
    }
    long_pool_.shutdown();
    pool_.shutdown();
    runtime_.stop();
}

AccountEmitter App::account_emitter() {
    return [weak = weak_from_this()](const AccountSnapshot& snapshot) {
        auto app = weak.lock();
        if (!app) return;
        app->emit("account-changed", snapshot_json(snapshot));
        // A floating bar left on top after a sign-out would offer a start that nobody can make.
        if (!snapshot.signed_in && app->state().floating_visible.load()) set_floating(*app, false);
    };
}

Settings settings_snapshot(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    return state.settings;
}

ServiceStatus service_status_snapshot(AppState& state) {
    std::lock_guard lock(state.service_status_mutex);
    return state.service_status;
}

std::uint64_t TranscriptSaves::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void TranscriptSaves::note() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_all();
}

bool TranscriptSaves::wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return count_ > seen; });
}

bool is_session_running(AppState& state) {
    std::lock_guard lock(state.pipeline_mutex);
    return state.pipeline && state.pipeline->has_directions();
}

}  // namespace vx::desktop
