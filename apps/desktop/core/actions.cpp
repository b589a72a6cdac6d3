#include "apps/desktop/core/actions.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/billing_client.hpp"
#include "apps/desktop/core/audio_tools.hpp"
#include "apps/desktop/core/commands.hpp"
#include "apps/desktop/core/direction_configs.hpp"
#include "apps/desktop/core/reply.hpp"
#include "apps/desktop/core/speech_models.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "pipeline/credentials.hpp"

namespace vx::desktop {
namespace {

constexpr std::string_view log_target = "vexorandel_desktop::session";
using Clock = std::chrono::steady_clock;

struct WindowSize {
    int width;
    int height;
};
constexpr WindowSize floating_full{560, 116};
constexpr WindowSize floating_compact{210, 52};

// Clears `starting` on every way out of a start that claimed it, also when the task is destroyed.
class StartingClaim {
public:
    explicit StartingClaim(std::atomic<bool>& flag) : flag_(flag) {}
    StartingClaim(const StartingClaim&) = delete;
    StartingClaim& operator=(const StartingClaim&) = delete;
    ~StartingClaim() { flag_.store(false); }

private:
    std::atomic<bool>& flag_;
};

std::mutex probe_mutex;
std::function<void()> start_probe;

void run_start_probe() {
    std::function<void()> probe;
    {
        std::lock_guard lock(probe_mutex);
        probe = start_probe;
    }
    if (probe) probe();
}

template <class Task>
void spawn(App& app, Task task) {
    boost::asio::co_spawn(boost::asio::make_strand(app.runtime()), std::move(task), boost::asio::detached);
}

// The keeper finishes its lease on the stop signal by itself; this only notes how that ended.
boost::asio::awaitable<void> note_keeper_end(account::KeeperWait wait) {
    const auto balance = co_await wait.wait();
    base::log_info(log_target, "the lease of a failed start is finished ({})", balance ? "booked" : "not booked");
}

boost::asio::awaitable<void> start_and_report_task(std::shared_ptr<App> app) {
    const auto started = co_await actions_start(app, ServiceDownStart::ask_the_page);
    if (started) co_return;
    report_in_main(*app, started.error());
}

void ask_page_to_confirm_start(App& app) {
    if (!app.ports().windows->exists(main_window)) {
        base::log_warn(log_target, "a start with the audio service down was dropped: no main window to ask");
        return;
    }
    base::log_info(log_target, "a start with the audio service down waits for the page's confirmation");
    show_main(app);
    app.emit("confirm-start", "null");
}

// A failure of the account server for the user signed in at the start: marks the account and says why.
boost::asio::awaitable<StartResult> refuse_start(std::shared_ptr<Account> account, AccountEmitter emit,
                                                 account::BillingError error, std::uint64_t sign_in) {
    // A refusal of a token that was signed out meanwhile says nothing about the account now.
    if (account->sign_in_generation() != sign_in) co_return std::unexpected(std::string(not_signed_in_text));
    co_await account->handle_account_error_async(emit, error, sign_in);
    if (error.kind() == account::BillingError::Kind::refused && error.text() == "insufficient_balance") {
        account->set_balance(emit, 0, sign_in);
    }
    co_return std::unexpected(account_error_message(error));
}

// What a start answers when a stop, logout, quit or sign-out came after it began; nullopt while it
// may go on. A stop asked for no run, so nothing ran is its success; a logout or sign-out leaves
// the user signed out, which the start says, as a start refused at the gate does. A quit ends the
// program: nobody is left to tell.
std::optional<StartResult> overtaken_start(AppState& state, const StartPass& pass, bool signed_out) {
    if (signed_out) return std::unexpected(std::string(not_signed_in_text));
    if (pass.current()) return std::nullopt;
    if (state.session_gate.closed() && !state.quitting.load()) return std::unexpected(std::string(not_signed_in_text));
    return StartResult{};
}

template <class Change>
void with_direction(App& app, pipeline::Side side, Change change) {
    AppState& state = app.state();
    std::lock_guard lock(state.pipeline_mutex);
    if (!state.pipeline) return;
    if (auto* direction = state.pipeline->direction_for_side(side)) change(*direction);
}

}  // namespace

void set_start_probe(std::function<void()> probe) {
    std::lock_guard lock(probe_mutex);
    start_probe = std::move(probe);
}

boost::asio::awaitable<StartResult> actions_start(std::shared_ptr<App> app, ServiceDownStart when_down) {
    AppState& state = app->state();
    if (is_session_running(state)) co_return StartResult{};
    // The start under way owns the flag; this call leaves it alone.
    if (state.starting.exchange(true)) co_return StartResult{};
    const StartingClaim claim(state.starting);
    // A logout or quit under way holds starts off: the run would belong to nobody.
    const auto ticket = state.session_gate.enter_start();
    if (!ticket) co_return std::unexpected(std::string(not_signed_in_text));
    const StartPass pass(state.session_gate, *ticket);

    const Settings settings = settings_snapshot(state);
    auto configs = build_direction_configs(settings);
    if (configs.empty()) co_return std::unexpected(std::string(no_direction_text));

    const std::shared_ptr<Account> account = state.account;
    // Read before the token: what this run reports later belongs to this sign-in only.
    const std::uint64_t sign_in = account->sign_in_generation();
    auto token = account->current_token();
    if (!token) co_return std::unexpected(std::string(not_signed_in_text));
    // The wizard comes after the sign-in: a signed-out user is told to sign in first.
    if (when_down == ServiceDownStart::ask_the_page && !settings.onboarding_done) {
        co_return std::unexpected(std::string(wizard_unfinished_text));
    }
    // Asked after the refusals above (which the page would show anyway) and before any lease.
    if (when_down == ServiceDownStart::ask_the_page && !reaches_meeting(service_status_snapshot(state))) {
        ask_page_to_confirm_start(*app);
        co_return StartResult{};
    }
    const AccountEmitter emit = app->account_emitter();
    // The server may name newer models than the built-in catalog; made apart from the co_await (g++ 12).
    auto asking = account::get_server_config(account->client());
    auto config = co_await std::move(asking);
    // A stop, logout or quit while the configuration was asked for ends the start before any lease.
    if (auto overtaken = overtaken_start(state, pass, account->sign_in_generation() != sign_in)) {
        co_return std::move(*overtaken);
    }
    // Unreachable now, the lease would only wait out the same timeout again; a server that answers
    // without the names (an older one) leaves the catalog's.
    if (!config && config.error().kind() == account::BillingError::Kind::unreachable) {
        auto refused = refuse_start(account, emit, config.error(), sign_in);
        co_return co_await std::move(refused);
    }
    use_speech_models(configs, speech_models_for(config ? std::optional(std::move(*config)) : std::nullopt));

    auto lease = co_await account::post_lease(account->client(), *token, std::nullopt);
    if (!lease) {
        auto refused = refuse_start(account, emit, lease.error(), sign_in);
        co_return co_await std::move(refused);
    }

    auto [publisher, key_receiver] = pipeline::new_key_channels();
    // The directions find fresh keys at once instead of asking for a renewal.
    publisher.publish_keys(lease->keys.stt, lease->keys.tts);
    account::KeeperInputs inputs{.client = account->client(),
                                 .token = *token,
                                 .keys = std::move(publisher),
                                 .first_lease = std::move(*lease),
                                 .granted_at = std::chrono::steady_clock::now(),
                                 .on_end = billing_end_callback(app, sign_in),
                                 .clock = account::steady_keeper_clock(),
                                 .timings = {}};
    account::BillingSession session = account::start_lease_keeper(app->runtime(), std::move(inputs));
    auto [event_sender, event_receiver] = base::make_queue<pipeline::PipelineEvent>();
    // Started before the directions: a run whose events could reach no page never begins. It ends
    // by itself when the directions (or, on a failed start, the sender here) are gone.
    state.run_has_final_lines.store(false);
    std::thread forwarder;
    try {
        forwarder = std::thread(forward_pipeline_events, std::weak_ptr<App>(app), std::move(event_receiver));
    } catch (const std::system_error& e) {
        spawn(*app, note_keeper_end(account::stop_keeper(std::move(session))));
        co_return std::unexpected(fmt::format("cannot start the run's event thread: {}", e.what()));
    }
    forwarder.detach();

    // From the directions' start to the last event, a stop waits: it then finds the run whole and
    // ends it whole, instead of stopping directions whose billing is stored only afterwards.
    std::unique_lock operation(state.session_operation_mutex);
    // A stop, logout or quit that came while the lease was asked for, or a sign-out, ends this
    // start here: its lease is given back now, while its token is still good, and awaited, so that
    // a quit or logout waiting for this start to settle finds the lease finished.
    if (auto overtaken = overtaken_start(state, pass, account->sign_in_generation() != sign_in)) {
        operation.unlock();
        const auto balance = co_await account::stop_keeper(std::move(session)).wait();
        base::log_info(log_target, "a start overtaken by a stop gave its lease back ({})",
                       balance ? "booked" : "not booked");
        co_return std::move(*overtaken);
    }
    account->set_billing_ended(emit, account::no_billing_end_reason, sign_in);
    base::Status started;
    {
        std::lock_guard lock(state.pipeline_mutex);
        started =
            state.pipeline->start_directions(std::move(key_receiver), std::move(configs), std::move(event_sender));
    }
    if (!started) {
        operation.unlock();
        spawn(*app, note_keeper_end(account::stop_keeper(std::move(session))));
        co_return std::unexpected(started.error().one_line());
    }
    run_start_probe();
    {
        std::lock_guard lock(state.billing_mutex);
        state.billing = std::move(session);
        state.billing_sign_in = sign_in;
    }
    {
        std::lock_guard lock(state.session_start_mutex);
        state.session_start = std::chrono::steady_clock::now();
    }
    if (settings.floating_on_start) set_floating(*app, true);
    app->emit("session-changed", "true");
    co_return StartResult{};
}

void start_and_report(std::shared_ptr<App> app) {
    App& target = *app;
    spawn(target, start_and_report_task(std::move(app)));
}

void forward_pipeline_events(std::weak_ptr<App> app, pipeline::EventReceiver events) {
    // Linux would otherwise show the name of the runtime thread that started it.
    base::set_current_thread_name("vx-forwarder");
    while (auto event = events.pop_blocking()) {
        const std::string payload = pipeline::to_json(*event);
        auto strong = app.lock();
        if (!strong) continue;
        // A finished line is one the page keeps for the run's automatic save.
        if (const auto* segment = std::get_if<pipeline::SegmentEvent>(&*event); segment && segment->done) {
            strong->state().run_has_final_lines.store(true);
        }
        strong->emit("pipeline-event", payload);
    }
}

std::optional<RunBilling> end_session(App& app) {
    AppState& state = app.state();
    const std::lock_guard operation(state.session_operation_mutex);
    {
        std::lock_guard lock(state.pipeline_mutex);
        if (state.pipeline) state.pipeline->stop_directions();
    }
    std::optional<std::chrono::steady_clock::time_point> started;
    {
        std::lock_guard lock(state.session_start_mutex);
        started = std::exchange(state.session_start, std::nullopt);
    }
    if (started) app.emit("session-changed", "false");
    std::optional<RunBilling> run;
    {
        std::lock_guard lock(state.billing_mutex);
        if (state.billing) run = RunBilling{*std::exchange(state.billing, std::nullopt), state.billing_sign_in};
    }
    return run;
}

void stop_session(App& app) {
    app.state().session_gate.supersede();
    auto session = end_session(app);
    spawn(app, finish_session(app.shared_from_this(), std::move(session)));
}

boost::asio::awaitable<void> finish_session(std::shared_ptr<App> app, std::optional<RunBilling> run) {
    if (!run) co_return;
    auto wait = account::stop_keeper(std::move(run->session));
    const auto balance = co_await wait.wait();
    const std::shared_ptr<Account> account = app->state().account;
    const AccountEmitter emit = app->account_emitter();
    if (balance) account->set_balance(emit, *balance, run->sign_in);
    co_await account->refresh_me(emit);
}

void toggle_session(App& app) {
    if (is_session_running(app.state())) {
        stop_session(app);
    } else {
        start_and_report(app.shared_from_this());
    }
}

namespace {

// The blocking part of quitting, on the pool; every wait ends by `deadline`.
void settle_for_quit(App& app, std::chrono::steady_clock::time_point deadline) {
    AppState& state = app.state();
    // Never reopened: from here on no start begins, and one under way gives its lease back.
    if (!state.session_gate.close_and_settle(deadline)) {
        base::log_warn(log_target, "quitting while a start has not settled");
    }
    const std::uint64_t saves = state.transcript_saves.count();
    auto run = end_session(app);
    if (run) {
        auto wait = account::stop_keeper(std::move(run->session));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!wait.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
            base::log_warn(log_target, "quitting before the lease was finished");
        }
    }
    // The page saves the run it was shown once it hears that the run ended; the main loop keeps
    // running meanwhile, so its save can arrive.
    if (run && state.run_has_final_lines.load() && !state.transcript_saves.wait_past(saves, deadline)) {
        base::log_warn(log_target, "quitting before the page saved the run's transcript");
    }
}

}  // namespace

void quit_app(App& app, std::chrono::milliseconds limit) {
    if (app.state().quitting.exchange(true)) return;
    if (app.ports().on_quitting) app.ports().on_quitting();
    const auto deadline = Clock::now() + limit;
    app.pool().submit([weak = app.weak_from_this(), deadline](bool run) {
        const auto strong = weak.lock();
        if (!strong) return;
        if (run) settle_for_quit(*strong, deadline);
        strong->ports().windows->request_exit(0);
    });
}

account::BillingEndCallback billing_end_callback(const std::shared_ptr<App>& app, std::uint64_t sign_in) {
    return [weak = std::weak_ptr<App>(app), sign_in](account::BillingEndReason reason) {
        if (auto strong = weak.lock()) on_billing_ended(std::move(strong), reason, sign_in);
    };
}

void on_billing_ended(std::shared_ptr<App> app, account::BillingEndReason reason, std::uint64_t sign_in) {
    base::log_info(log_target, "billing ended the run: {}", account::reason_name(reason));
    // Dropped, not finished: the keeper is finishing the expired lease by itself.
    end_session(*app).reset();
    const std::shared_ptr<Account> account = app->state().account;
    const AccountEmitter emit = app->account_emitter();
    account->set_billing_ended(emit, static_cast<std::uint8_t>(reason), sign_in);
    // Only the user whose run it was; a newer sign-in keeps its login.
    if (reason == account::BillingEndReason::unauthorized && account->sign_in_generation() == sign_in) {
        account->sign_out(emit, "expired");
    }
    app->emit("billing-ended", "null");
    App& target = *app;
    spawn(target, refresh_account_task(std::move(app)));
}

boost::asio::awaitable<void> refresh_account_task(std::shared_ptr<App> app) {
    const std::shared_ptr<Account> account = app->state().account;
    co_await account->refresh_me(app->account_emitter());
}

void toggle_mute(App& app) {
    with_direction(app, pipeline::Side::mine, [](pipeline::DirectionHandle& mine) { mine.set_muted(!mine.muted()); });
}

void toggle_bypass(App& app) {
    with_direction(app, pipeline::Side::mine, [](pipeline::DirectionHandle& mine) { mine.set_bypass(!mine.bypass()); });
}

void toggle_pause(App& app) {
    AppState& state = app.state();
    std::lock_guard lock(state.pipeline_mutex);
    if (!state.pipeline) return;
    auto* mine = state.pipeline->direction_for_side(pipeline::Side::mine);
    auto* theirs = state.pipeline->direction_for_side(pipeline::Side::theirs);
    // Both always hold the same value; mine's decides when it runs.
    const bool paused = mine ? !mine->paused() : theirs ? !theirs->paused() : true;
    if (mine) mine->set_paused(paused);
    if (theirs) theirs->set_paused(paused);
}

void set_original_gain(App& app, std::uint32_t percent) {
    const float gain = static_cast<float>(std::min<std::uint32_t>(percent, 100)) / 100.0f;
    with_direction(app, pipeline::Side::theirs,
                   [gain](pipeline::DirectionHandle& theirs) { theirs.set_original_gain(gain); });
}

void set_floating(App& app, bool visible) {
    WindowHost& windows = *app.ports().windows;
    if (!windows.exists(floating_window)) return;
    if (visible) {
        windows.show(floating_window);
    } else {
        windows.hide(floating_window);
    }
    app.state().floating_visible.store(visible);
    app.emit("floating-changed", visible ? "true" : "false");
}

void set_floating_compact(App& app, bool compact) {
    WindowHost& windows = *app.ports().windows;
    if (!windows.exists(floating_window)) return;
    const WindowSize size = compact ? floating_compact : floating_full;
    windows.set_inner_size(floating_window, size.width, size.height);
}

void show_main(App& app) {
    WindowHost& windows = *app.ports().windows;
    if (!windows.exists(main_window)) return;
    windows.unminimize(main_window);
    windows.show(main_window);
    windows.focus(main_window);
}

void report_in_main(App& app, std::string_view text) {
    app.emit("app-error", Reply::text(std::string(text)).json);
    show_main(app);
}

void show_settings_window(App& app) {
    // A settings window closes itself at once without a sign-in; the sign-in page says why instead.
    if (!app.state().account->account_snapshot().signed_in) {
        report_in_main(app, settings_need_sign_in_text);
        return;
    }
    std::shared_ptr<WindowHost> windows = app.ports().windows;
    if (windows->exists(settings_window)) {
        // A minimised settings window stays minimised: only the main window is restored.
        windows->show(settings_window);
        windows->focus(settings_window);
        return;
    }
    // Windows are built on the UI thread.
    app.ports().ui->post([windows] { windows->open_settings_window(); });
}

void release_window_holds(App& app, std::string_view label) {
    commands::resume_hotkeys_suspended_by(app, label);
    stop_input_monitor_of(app.state(), label);
}

}  // namespace vx::desktop
