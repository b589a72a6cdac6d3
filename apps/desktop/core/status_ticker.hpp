#pragma once
// The status ticker: one thread that, ten times a second during a run, samples the run and pushes it
// to every window as "session-status" when it changed, keeps the cached audio-service status fresh,
// stops a run nobody speaks in any more ("auto-stopped") or whose every direction the service
// refused, and tells the tray what to show. Without a run it ticks only to ask the service (every
// 2 s) and when the status bell rings (a run began, the floating bar or the account changed), so
// that a program left in the tray all day sleeps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/core/app.hpp"
#include "pipeline/records.hpp"

namespace vx::desktop {

// What the tray shows: 0 idle, 1 running, 2 running with the microphone muted, 3 a problem.
enum class TrayCode : std::uint8_t { idle = 0, running = 1, muted = 2, problem = 3 };

// The mute flag of the first "mine" status; false without one.
bool mine_muted(std::span<const pipeline::DirectionStatus> statuses);
// A problem (a direction not connected or without its input or output) wins over muted.
TrayCode tray_code(bool running, std::span<const pipeline::DirectionStatus> statuses);
// Every direction idle for strictly longer than `minutes`; 0 minutes never stops.
bool auto_stop_due(bool running, std::uint32_t minutes, std::span<const pipeline::DirectionStatus> statuses);

// The payload of "session-status".
struct SessionStatus {
    bool running = false;
    std::vector<pipeline::DirectionStatus> directions;
    std::uint64_t session_seconds = 0;
    std::uint64_t month_seconds = 0;
    std::int64_t balance_seconds = 0;
    ServiceStatus service;
    bool floating_visible = false;
};
// Keys running, directions, sessionSeconds, monthSeconds, balanceSeconds, service, floatingVisible.
std::string session_status_json(const SessionStatus& status);

// Whether `next` shows the windows anything `last` did not, so that it is worth sending. A
// direction's figures that no window shows (packet counts, idle time, buffered speech, output
// level) do not count. During a run the month's use and the balance move with the clock: they go
// out with the next second of the run's clock, so a run that stands still costs one status a second.
bool status_moved(const SessionStatus& last, const SessionStatus& next);

// The run as the pipeline reports it.
struct DirectionSample {
    bool running = false;
    std::vector<pipeline::DirectionStatus> statuses;
    // Every direction stopped for good on a request the service refuses: the run only bills.
    bool all_stopped = false;
};

struct TickerOptions {
    // Between ticks while a run exists.
    std::chrono::milliseconds period{100};
    // Between ticks while none exists: one period past the poll gap, so that each of these ticks asks
    // the service. The status bell ends the wait early.
    std::chrono::milliseconds idle_period{2100};
    // The service is asked again once strictly more than this has passed since the last answer.
    std::chrono::milliseconds poll_gap{2000};
    // Empty: query_service_status with its defaults (bounded at 1 s).
    std::function<ServiceStatus()> query;
    // Empty: the pipeline's directions. Tests and the benchmark give fixed statuses.
    std::function<DirectionSample(AppState&)> directions;
};

// The work of the ticker, one tick at a time; used by the thread below and by tests directly.
class StatusTicker {
public:
    StatusTicker(std::shared_ptr<App> app, TickerOptions options);
    // One tick without the sleep. False when "session-status" could not be delivered: the
    // windows are gone and the ticker ends.
    bool tick();
    // The wait before the next tick: the period while the last tick saw a run (or ended one), the
    // idle period otherwise.
    std::chrono::milliseconds next_wait() const;

private:
    // Sends `status` unless it shows nothing new since the last one sent.
    bool send_if_moved(SessionStatus status);

    std::shared_ptr<App> app_;
    TickerOptions options_;
    std::chrono::steady_clock::time_point last_poll_;
    std::optional<SessionStatus> last_sent_;
    bool run_seen_ = false;
};

// The running ticker thread ("vx-ticker"). The first tick comes one period after the start, each
// later one the ticker's next_wait after the end of the last, or as soon as the app's status bell
// rings; late ticks are not made up. Destroying the handle stops the thread and waits for it (at
// most one tick, whose service query is bounded).
class TickerThread {
public:
    TickerThread(std::shared_ptr<App> app, TickerOptions options = {});
    ~TickerThread();
    TickerThread(const TickerThread&) = delete;
    TickerThread& operator=(const TickerThread&) = delete;

    void stop();
    // True once the thread's loop has ended (stopped, or an emission failed).
    bool finished() const;

private:
    void run(StatusTicker ticker);

    std::chrono::milliseconds period_;
    std::shared_ptr<base::Doorbell> bell_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace vx::desktop
