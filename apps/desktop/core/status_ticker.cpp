#include "apps/desktop/core/status_ticker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/service_status.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace vx::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view log_target = "vexorandel_desktop::session";

bool healthy(const pipeline::DirectionStatus& status) {
    return status.connected && status.input_ok && status.output_ok;
}

// A direction as the windows can show it: the figures that only move, seen by no window, set aside.
pipeline::DirectionStatus shown(pipeline::DirectionStatus status) {
    status.output_level = 0.0f;
    status.speech_buffered_ms = 0.0f;
    status.sent_packets = 0;
    status.gated_packets = 0;
    status.dropped_packets = 0;
    status.idle_ms = 0;
    return status;
}

DirectionSample pipeline_sample(AppState& state) {
    DirectionSample sample;
    std::lock_guard lock(state.pipeline_mutex);
    if (!state.pipeline) return sample;
    sample.running = state.pipeline->has_directions();
    sample.statuses = state.pipeline->direction_statuses();
    sample.all_stopped = state.pipeline->every_direction_stopped();
    return sample;
}

}  // namespace

bool mine_muted(std::span<const pipeline::DirectionStatus> statuses) {
    const auto mine = std::ranges::find(statuses, pipeline::Side::mine, &pipeline::DirectionStatus::side);
    return mine != statuses.end() && mine->muted;
}

TrayCode tray_code(bool running, std::span<const pipeline::DirectionStatus> statuses) {
    if (!running) return TrayCode::idle;
    if (!std::ranges::all_of(statuses, healthy)) return TrayCode::problem;
    return mine_muted(statuses) ? TrayCode::muted : TrayCode::running;
}

bool auto_stop_due(bool running, std::uint32_t minutes, std::span<const pipeline::DirectionStatus> statuses) {
    if (!running || minutes == 0 || statuses.empty()) return false;
    const std::uint64_t limit_ms = std::uint64_t{minutes} * 60'000;
    return std::ranges::all_of(statuses, [limit_ms](const auto& status) { return status.idle_ms > limit_ms; });
}

std::string session_status_json(const SessionStatus& status) {
    // Each part comes from its record's own writer, in the record's key order.
    return fmt::format(
        R"({{"running":{},"directions":{},"sessionSeconds":{},"monthSeconds":{},"balanceSeconds":{},"service":{},"floatingVisible":{}}})",
        status.running, pipeline::to_json(std::span<const pipeline::DirectionStatus>(status.directions)),
        status.session_seconds, status.month_seconds, status.balance_seconds, service_status_json(status.service),
        status.floating_visible);
}

bool status_moved(const SessionStatus& last, const SessionStatus& next) {
    if (last.running != next.running || last.service != next.service ||
        last.floating_visible != next.floating_visible || last.session_seconds != next.session_seconds ||
        !std::ranges::equal(last.directions, next.directions, {}, shown, shown)) {
        return true;
    }
    return !next.running && (last.month_seconds != next.month_seconds || last.balance_seconds != next.balance_seconds);
}

StatusTicker::StatusTicker(std::shared_ptr<App> app, TickerOptions options)
    : app_(std::move(app)), options_(std::move(options)), last_poll_(Clock::now() - std::chrono::seconds(10)) {
    if (!options_.query) options_.query = [] { return query_service_status(); };
    if (!options_.directions) options_.directions = pipeline_sample;
}

bool StatusTicker::tick() {
    App& app = *app_;
    AppState& state = app.state();

    // The query holds no lock, so commands reading the cached status never wait for the service.
    if (Clock::now() - last_poll_ > options_.poll_gap) {
        ServiceStatus answer = options_.query();
        {
            std::lock_guard lock(state.service_status_mutex);
            state.service_status = std::move(answer);
        }
        last_poll_ = Clock::now();
    }

    SessionStatus status;
    DirectionSample sample = options_.directions(state);
    // A tick that ends the run below still counts as one with a run: the next one reports the end.
    run_seen_ = sample.running;
    if (sample.running && sample.all_stopped) {
        // Each direction already told the user why and what to do; the run ends as a stop ends it, so
        // that its lease is finished instead of billed for nothing.
        base::log_warn(log_target, "every direction was refused by the speech service: the run ends");
        stop_session(app);
        // The next tick reports the stopped run.
        return true;
    }
    status.running = sample.running;
    status.directions = std::move(sample.statuses);
    {
        std::lock_guard lock(state.session_start_mutex);
        if (state.session_start) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *state.session_start);
            status.session_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
        }
    }

    // Only a run stops on its own: no copy of the settings while there is none.
    const std::uint32_t minutes = status.running ? settings_snapshot(state).auto_stop_minutes : 0;
    if (auto_stop_due(status.running, minutes, status.directions)) {
        stop_session(app);
        (void)app.emit("auto-stopped", std::to_string(minutes));
        // The next tick reports the stopped run.
        return true;
    }

    status.floating_visible = state.floating_visible.load();
    const AccountSnapshot account = state.account->account_snapshot();
    {
        std::lock_guard lock(state.billing_mutex);
        status.balance_seconds = state.billing ? state.billing->remaining_seconds() : account.balance_seconds;
    }
    status.month_seconds =
        static_cast<std::uint64_t>(std::max<std::int64_t>(account.month_used_seconds, 0)) + status.session_seconds;
    status.service = service_status_snapshot(state);

    if (const auto& tray = app.ports().tray) {
        tray->refresh(static_cast<std::uint8_t>(tray_code(status.running, status.directions)),
                      mine_muted(status.directions), status.floating_visible);
    }
    return send_if_moved(std::move(status));
}

std::chrono::milliseconds StatusTicker::next_wait() const { return run_seen_ ? options_.period : options_.idle_period; }

bool StatusTicker::send_if_moved(SessionStatus status) {
    if (last_sent_ && !status_moved(*last_sent_, status)) return true;
    std::string json = session_status_json(status);
    AppState& state = app_->state();
    {
        // Kept before it is sent: a page that asks after missing this event gets this one or a newer.
        std::lock_guard lock(state.last_status_mutex);
        state.last_status_json = json;
    }
    last_sent_ = std::move(status);
    return app_->emit("session-status", json);
}

TickerThread::TickerThread(std::shared_ptr<App> app, TickerOptions options)
    : period_(options.period), bell_(app->state().status_bell) {
    thread_ = std::thread(&TickerThread::run, this, StatusTicker(std::move(app), std::move(options)));
}

TickerThread::~TickerThread() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void TickerThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    bell_->ring();
}

bool TickerThread::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void TickerThread::run(StatusTicker ticker) {
    base::set_current_thread_name("vx-ticker");
    // A ring from before the start is old news, which the first tick shows anyway.
    (void)bell_->wait_until(std::chrono::steady_clock::now());
    // The sleep comes first and is counted from the end of the last tick: no catch-up.
    for (std::chrono::milliseconds wait = period_;; wait = ticker.next_wait()) {
        (void)bell_->wait_until(std::chrono::steady_clock::now() + wait);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        if (!ticker.tick()) break;
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
}

}  // namespace vx::desktop
