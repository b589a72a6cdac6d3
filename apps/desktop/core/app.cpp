#include "apps/desktop/core/app.hpp"

namespace vx::desktop {

App::App(AppPorts ports, std::size_t runtime_threads)
    : ports_(std::move(ports)),
      pool_(4),
      // A dialog or a playback left at the quit is not worth waiting for.
      long_pool_(2, std::chrono::milliseconds(500), 16),
      runtime_(runtime_threads) {}

App::~App() { shutdown(); }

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
        if (auto app = weak.lock()) app->emit("account-changed", snapshot_json(snapshot));
    };
}

Settings settings_snapshot(AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    return state.settings;
}

bool is_session_running(AppState& state) {
    std::lock_guard lock(state.pipeline_mutex);
    return state.pipeline && state.pipeline->has_directions();
}

}  // namespace vx::desktop
