#pragma once
// An interpretation run's life: its start, its stop, quitting during it and the end that billing
// forces; the live switches of its directions; and the window operations of the session control.
// Shared by the commands, the tray, the hotkeys and the status ticker.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/lease_keeper.hpp"
#include "apps/desktop/core/app.hpp"
#include "pipeline/records.hpp"

namespace vx::desktop {

inline constexpr std::string_view no_direction_text = "请至少开启一个翻译方向";
inline constexpr std::string_view not_signed_in_text = "请先登录账号";
inline constexpr std::string_view settings_need_sign_in_text = "请先登录账号，再打开设置";
inline constexpr std::string_view wizard_unfinished_text = "请先完成设置向导，再开始同传";

// How long quitting waits in all: for a start to settle, the run's lease to be finished and the
// page to save the run's transcript.
inline constexpr std::chrono::milliseconds quit_finish_limit{5000};

// Success also when nothing was done (a run already running or already starting, a stop or quit that
// came while it started); a logout or sign-out that came meanwhile makes it fail with not_signed_in_text.
using StartResult = std::expected<void, std::string>;

// What a start does while the audio service is down (the run would be billed and the meeting would
// hear nothing): the page's own start has asked its user already and goes ahead; any other start
// brings the main window forward, asks its page to put the same question ("confirm-start") and
// starts nothing itself. Without a main window nobody could ask, and nothing starts. Such a start
// is also refused with wizard_unfinished_text while the set-up wizard has not been finished: the
// main page shows the wizard then and has no start of its own.
enum class ServiceDownStart { go_ahead, ask_the_page };

// Starts a run: the account server's configuration (the model names; an unreachable server fails
// the start here), the first lease, the keeper, the directions, and "session-changed" true. A task
// on the shared runtime. Its direction steps are serialised with end_session, so a stop that comes
// while they run waits and then ends the whole run.
boost::asio::awaitable<StartResult> actions_start(std::shared_ptr<App> app,
                                                  ServiceDownStart when_down = ServiceDownStart::go_ahead);

// A background start (tray, hotkey, "toggle_session"), which asks the page first while the audio
// service is down: on failure "app-error" with the text, then the main window to the front.
// Nothing waits for it.
void start_and_report(std::shared_ptr<App> app);

// The body of a run's forwarder thread: every event of the directions, in order, as
// "pipeline-event"; ends when the directions are gone. It holds the App weakly, so a run that is
// never stopped does not keep the App alive through its own pipeline.
void forward_pipeline_events(std::weak_ptr<App> app, pipeline::EventReceiver events);

// Stops the directions, sends "session-changed" false when a run had started, and hands back the
// run's billing session with the sign-in it bills. Blocks while the directions' audio threads are joined.
struct RunBilling {
    account::BillingSession session;
    std::uint64_t sign_in = 0;
};
std::optional<RunBilling> end_session(App& app);
// end_session, then the lease is finished and the account updated in the background.
void stop_session(App& app);
// Stops the keeper, waits for its finish, shows the balance it returned and refreshes the profile.
boost::asio::awaitable<void> finish_session(std::shared_ptr<App> app, std::optional<RunBilling> run);
// Stops a running run, otherwise starts one in the background.
void toggle_session(App& app);
// Any thread; returns at once, and later calls do nothing. In the background, within `limit` in
// all: holds every start off and waits for one under way to settle, ends the run, waits for its
// lease to be finished (the outcome is ignored) and, when the run showed finished lines, for the
// page's automatic save of them; then asks the shell to exit with code 0. The main loop runs on.
void quit_app(App& app, std::chrono::milliseconds limit = quit_finish_limit);
// The keeper's report that billing ended the run by itself; runs on a thread of its own.
void on_billing_ended(std::shared_ptr<App> app, account::BillingEndReason reason, std::uint64_t sign_in);
// The keeper's callback for one run; it holds the App weakly, since the thread that calls it may
// outlive everything else.
account::BillingEndCallback billing_end_callback(const std::shared_ptr<App>& app, std::uint64_t sign_in);
boost::asio::awaitable<void> refresh_account_task(std::shared_ptr<App> app);

// Switches of the running directions; with nothing running they do nothing.
void toggle_mute(App& app);                               // mine
void toggle_bypass(App& app);                             // mine
void toggle_pause(App& app);                              // both, to one new value
void set_original_gain(App& app, std::uint32_t percent);  // theirs, bounded to 100 %

// Window operations; a missing window makes them do nothing.
void set_floating(App& app, bool visible);
void set_floating_compact(App& app, bool compact);
void show_main(App& app);
// What a control away from the main window could not do, and why: "app-error" with the text, then
// the main window to the front, whose page (sign-in, wizard or console) shows it.
void report_in_main(App& app, std::string_view text);
// Without a sign-in there are no settings to show: reports that in the main window instead.
void show_settings_window(App& app);
// The shell, once the window `label` is destroyed: what its page started natively and only its
// page would have ended (a hotkey suspension for a key capture, the input monitor) ends here.
void release_window_holds(App& app, std::string_view label);

// A seam for tests: runs inside every start right after its directions started, before the run is
// recorded. Empty by default.
void set_start_probe(std::function<void()> probe);

}  // namespace vx::desktop
