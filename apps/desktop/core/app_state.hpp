#pragma once
// The program's shared state. Each field has its own lock and no code holds two of them at once;
// stopping a run takes them in the order pipeline, session_start, billing. Nothing calls into the
// account or emits an event while holding one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/lease_keeper.hpp"
#include "apps/desktop/core/session_gate.hpp"
#include "apps/desktop/model/account_state.hpp"
#include "apps/desktop/model/settings.hpp"
#include "audio-core/capture.hpp"
#include "base/doorbell.hpp"
#include "pipeline/pipeline.hpp"

namespace vx::desktop {

// The desktop's view of the audio service, as the status ticker last saw it.
struct ServiceStatus {
    bool running = false;
    bool mic_attached = false;
    bool speaker_attached = false;
    bool mic_in_use = false;
    bool speaker_in_use = false;
    std::optional<std::string> version;
    // The service runs but refuses this user: not root, not its own user, not at a local seat and
    // not in the group "vexorandel".
    bool not_admitted = false;
    // Another user of this computer holds the call's audio: this user's run would be refused it.
    bool other_user_holds_audio = false;
    // Looked at only while the service runs without both devices: the kernel has no USB/IP client.
    bool no_usb_client = false;

    bool operator==(const ServiceStatus&) const = default;
};

// Why a run would not reach the meeting, the first cause that holds; the page names it.
enum class ServiceProblem : std::uint8_t {
    none,
    not_running,
    not_admitted,
    no_usb_client,
    not_attached,
    other_user_holds_audio,
};
ServiceProblem service_problem(const ServiceStatus& status);
// "", "notRunning", "notAdmitted", "noUsbClient", "notAttached", "otherUserHoldsAudio".
std::string_view service_problem_name(ServiceProblem problem);

// A run reaches the meeting only through the service with both of its devices attached and the
// audio this user's; anything less is the page's "service down".
inline bool reaches_meeting(const ServiceStatus& status) { return service_problem(status) == ServiceProblem::none; }

// The one optional meter-only capture of an input device.
struct InputMonitor {
    std::unique_ptr<audio::CaptureHandle> capture;
    std::string window;  // the window whose page started it; it ends when that window goes
};

// Counts the page's automatic transcript saves, so that quitting can give the page its chance to
// save the run it has just ended.
class TranscriptSaves {
public:
    std::uint64_t count() const;
    void note();
    // True once the count is past `seen`; false at `deadline`.
    bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

struct AppState {
    AppState(std::filesystem::path settings_path, std::shared_ptr<Account> account,
             std::unique_ptr<pipeline::Pipeline> pipeline, Settings settings)
        : settings_path(std::move(settings_path)),
          account(std::move(account)),
          pipeline(std::move(pipeline)),
          settings(std::move(settings)) {}

    const std::filesystem::path settings_path;
    const std::shared_ptr<Account> account;

    std::mutex pipeline_mutex;
    std::unique_ptr<pipeline::Pipeline> pipeline;

    std::mutex settings_mutex;
    Settings settings;

    std::mutex billing_mutex;
    std::optional<account::BillingSession> billing;
    // The sign-in the running run bills; its balance and end marks never land on a later one.
    std::uint64_t billing_sign_in = 0;

    std::mutex session_start_mutex;
    std::optional<std::chrono::steady_clock::time_point> session_start;

    std::mutex monitor_mutex;
    std::optional<InputMonitor> monitor;
    std::uint64_t monitor_turn = 0;  // taken by each start and stop of the monitor

    std::mutex service_status_mutex;
    ServiceStatus service_status;

    // The last "session-status" the ticker sent, for a page that starts after it (empty before the
    // first): the ticker sends a status only when it changed.
    std::mutex last_status_mutex;
    std::string last_status_json;

    std::atomic<bool> starting{false};
    std::atomic<bool> quitting{false};
    // Whether the run since its start sent the page a finished line, which the page then saves.
    std::atomic<bool> run_has_final_lines{false};
    TranscriptSaves transcript_saves;
    // The window whose page suspended the hotkeys for a key capture; empty while they act.
    std::mutex hotkeys_suspension_mutex;
    std::string hotkeys_suspended_by;
    std::atomic<bool> install_cancel{false};
    std::atomic<bool> floating_visible{false};
    // Rung when something a status shows has moved (a run began or ended, the floating bar, the
    // account): the ticker, which waits long between its ticks while no run exists, then looks at once.
    // Shared with the ticker's thread, which may outlive the state's other users by a tick.
    const std::shared_ptr<base::Doorbell> status_bell = std::make_shared<base::Doorbell>();

    // Serialises a start's direction steps with end_session, so a stop can never fall between the
    // directions starting and the billing session being stored.
    std::mutex session_operation_mutex;
    SessionGate session_gate;
};

// A copy taken under the settings lock; readers never hold the lock.
Settings settings_snapshot(AppState& state);
// The audio service's status as the ticker last cached it; the socket is never asked from here.
ServiceStatus service_status_snapshot(AppState& state);
bool is_session_running(AppState& state);

}  // namespace vx::desktop
