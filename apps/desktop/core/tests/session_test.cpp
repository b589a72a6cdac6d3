// Runs against real peers: a private PulseAudio with null devices, the fake account server and the
// fake speech service. Device choice goes through the same environment overrides a developer uses.
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/device_tools.hpp"
#include "apps/desktop/core/direction_configs.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "audio-core/pulse_server.hpp"
#include "testing/fake_account_server.hpp"
#include "testing/fake_soniox.hpp"
#include "testing/pulse_fixture.hpp"

namespace vx::desktop::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Events = std::vector<RecordedEvent>;
constexpr std::string_view null_reply = R"({"ok":true,"value":null})";
constexpr const char* user = "ann";

std::string rejected(const std::string& text) { return R"({"ok":false,"error":)" + nlohmann::json(text).dump() + "}"; }

// Polls `done` until it holds; false after `timeout`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 10s, std::chrono::milliseconds step = 20ms) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::vector<std::string> names(const Events& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
}

nlohmann::json payload(const RecordedEvent& e) { return nlohmann::json::parse(e.payload); }

// The session's own events, without the directions' traffic.
Events session_events(const EventRecorder& recorder) {
    auto events = recorder.events();
    std::erase_if(events, [](const RecordedEvent& e) { return e.name == "pipeline-event"; });
    return events;
}

class Session : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto d = vx::test::PulseDaemon::start();
        ASSERT_TRUE(d) << d.error().one_line();
        daemon = std::move(*d);
        ASSERT_TRUE(daemon->add_null_sink("vx_out", "Test Headphones", "float32le", 48000));
        const auto source = daemon->load_module("module-null-source", "source_name=vx_in rate=48000");
        ASSERT_TRUE(source) << source.error().one_line();
        // The device listing of the core uses the process's sound server.
        ::setenv("PULSE_SERVER", daemon->server().c_str(), 1);
        ::setenv(mine_input_variable, "vx_in", 1);
        ::setenv(mine_output_variable, "vx_out", 1);
        ::setenv(theirs_input_variable, "vx_in", 1);
        ::setenv(theirs_output_variable, "vx_out", 1);
        audio::PulseOptions o;
        o.server = daemon->server();
        sound = std::make_shared<audio::PulseSoundServer>(o);
    }

    static void TearDownTestSuite() {
        sound.reset();
        daemon.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(daemon);
        speech = std::make_unique<fake::FakeSpeechServer>(fake::FakeSpeechServer::Options{});
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        fake::FakeServerOptions server_options;
        server_options.users = {{user, "password1", 3600, false}};
        auto server = fake::FakeAccountServer::start(server_options);
        ASSERT_TRUE(server) << server.error().one_line();
        accounts = std::move(*server);
        make_app(default_settings());
    }

    void TearDown() override {
        set_start_probe({});
        t.reset();
        accounts.reset();
        speech.reset();
    }

    void make_app(Settings settings, account::TransportOptions transport = {}) {
        TestAppOptions options;
        options.settings = std::move(settings);
        // A user past the set-up wizard, whose tray, hotkeys and floating bar may start a run.
        options.settings.onboarding_done = true;
        options.billing = account::new_billing_client(accounts->url(), std::move(transport));
        options.pipeline.capture.server = sound;
        options.pipeline.playout.server = sound;
        options.store->entry = remembered_text({user, base::Secret(accounts->issue_token(user))});
        // The old app is destroyed (and its runtime stopped) before the next one is made.
        t.reset();
        t = std::make_unique<TestApp>(make_test_app(std::move(options)));
    }

    void start() {
        ASSERT_EQ(t->call("start_session"), null_reply);
        ASSERT_TRUE(is_session_running(t->state()));
    }

    bool running(pipeline::Side side) {
        std::lock_guard lock(t->state().pipeline_mutex);
        return t->state().pipeline->direction_for_side(side) != nullptr;
    }

    // Reads one direction's switches under the pipeline lock.
    template <class Read>
    auto read_direction(pipeline::Side side, Read read) {
        std::lock_guard lock(t->state().pipeline_mutex);
        auto* direction = t->state().pipeline->direction_for_side(side);
        EXPECT_NE(direction, nullptr);
        return read(*direction);
    }

    // The audio service as the status ticker would have cached it; no ticker runs here, so it is
    // down (never answered) unless a test says otherwise.
    void set_service_up(bool up) {
        ServiceStatus status;
        status.running = status.mic_attached = status.speaker_attached = up;
        std::lock_guard lock(t->state().service_status_mutex);
        t->state().service_status = status;
    }

    bool has_billing() {
        std::lock_guard lock(t->state().billing_mutex);
        return t->state().billing.has_value();
    }

    bool lease_finished(std::size_t index) {
        const auto leases = accounts->leases();
        return leases.size() > index && leases[index].finished;
    }

    AccountSnapshot snapshot() { return t->state().account->account_snapshot(); }

    // Quitting asks for the exit in the background; true once it has, with the moment noted.
    bool exited(std::chrono::milliseconds timeout = 10s) {
        const bool asked = eventually([&] { return t->windows->exit_code().has_value(); }, timeout, 1ms);
        exit_seen = Clock::now();
        return asked;
    }

    bool asked_for(fake::Route route) {
        return eventually([&] {
            return std::ranges::any_of(accounts->requests(),
                                       [&](const fake::RecordedRequest& r) { return r.route == route; });
        });
    }

    bool every_lease_finished() {
        const auto leases = accounts->leases();
        return std::ranges::all_of(leases, [](const fake::FakeLease& l) { return l.finished; });
    }

    Clock::time_point exit_seen;

    static inline std::unique_ptr<vx::test::PulseDaemon> daemon;
    static inline std::shared_ptr<audio::SoundServer> sound;
    std::unique_ptr<fake::FakeSpeechServer> speech;
    std::unique_ptr<fake::FakeAccountServer> accounts;
    std::unique_ptr<TestApp> t;
};

TEST_F(Session, StartTakesALeaseHandsOverItsKeysAndRunsBothDirections) {
    start();
    ASSERT_EQ(accounts->leases().size(), 1u);
    EXPECT_FALSE(accounts->leases()[0].finished);
    EXPECT_TRUE(running(pipeline::Side::mine));
    EXPECT_TRUE(running(pipeline::Side::theirs));
    EXPECT_TRUE(has_billing());
    EXPECT_FALSE(t->state().starting.load());
    // The directions connect with the lease's recognition key.
    EXPECT_TRUE(speech->wait_until([](const auto& connections) {
        for (const auto& c : connections) {
            if (c.path == "/transcribe-websocket" && c.authorization.starts_with("Bearer stt-")) return true;
        }
        return false;
    }));
    // The floating bar is shown before the run is announced; the billing-end mark was cleared.
    const auto events = session_events(*t->events);
    const auto order = names(events);
    const auto floating = std::ranges::find(order, "floating-changed");
    const auto started = std::ranges::find(order, "session-changed");
    ASSERT_NE(started, order.end());
    EXPECT_LT(floating, started);
    EXPECT_EQ(events[static_cast<std::size_t>(started - order.begin())].payload, "true");
    EXPECT_EQ(t->windows->calls(), (std::vector<std::string>{"show floating"}));
    EXPECT_TRUE(t->state().floating_visible.load());
    EXPECT_EQ(payload(events.front())["ended"], nullptr);
    // The directions' events reach the pages.
    EXPECT_TRUE(t->events->wait_for([](const auto& log) {
        return std::ranges::any_of(log, [](const RecordedEvent& e) {
            return e.name == "pipeline-event" && e.payload.starts_with(R"({"kind":)");
        });
    }));
    // A start while running does nothing.
    t->events->clear();
    EXPECT_EQ(t->call("start_session"), null_reply);
    EXPECT_EQ(accounts->leases().size(), 1u);
    EXPECT_TRUE(t->events->events_named("session-changed").empty());
}

// The service retired the built-in catalog's models; the account server names the new ones, and both
// directions of a run ask for them.
TEST_F(Session, ARunAsksForTheModelsTheAccountServerNames) {
    fake::FakeSpeechServer::Options o;
    o.stt_models = {"stt-rt-v7"};
    o.tts_models = {"tts-rt-v3"};
    speech = std::make_unique<fake::FakeSpeechServer>(o);
    ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
    ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
    fake::FakeServerOptions server_options;
    server_options.users = {{user, "password1", 3600, false}};
    server_options.lease_key = "test-key";  // what the fake speech service expects
    server_options.stt_model = "stt-rt-v7";
    server_options.tts_model = "tts-rt-v3";
    auto server = fake::FakeAccountServer::start(server_options);
    ASSERT_TRUE(server) << server.error().one_line();
    accounts = std::move(*server);
    make_app(default_settings());
    start();
    // Both recognition sessions are configured with the named model and the service keeps them open.
    ASSERT_TRUE(speech->wait_until([](const auto& connections) {
        int configured = 0;
        for (const auto& c : connections) {
            if (c.path != "/transcribe-websocket" || c.frames.empty()) continue;
            if (nlohmann::json::parse(c.frames.front().data)["model"] != "stt-rt-v7") return false;
            ++configured;
        }
        return configured == 2;
    }));
    std::this_thread::sleep_for(300ms);
    for (const auto& c : speech->connections()) EXPECT_FALSE(c.ended) << c.path << " was refused";
    const auto events = t->events->events_named("pipeline-event");
    EXPECT_TRUE(std::ranges::none_of(
        events, [](const RecordedEvent& e) { return e.payload.starts_with(R"({"kind":"error")"); }));
}

TEST_F(Session, TwoStartsAtOnceTakeOneLease) {
    auto settings = default_settings();
    settings.floating_on_start = false;
    make_app(settings);
    auto first = std::async(std::launch::async, [&] { return t->call("start_session"); });
    auto second = std::async(std::launch::async, [&] { return t->call("start_session"); });
    EXPECT_EQ(first.get(), null_reply);
    EXPECT_EQ(second.get(), null_reply);
    ASSERT_TRUE(eventually([&] { return is_session_running(t->state()); }));
    EXPECT_EQ(accounts->leases().size(), 1u);
    EXPECT_EQ(t->events->events_named("session-changed"), (Events{{"session-changed", "true"}}));
    EXPECT_TRUE(t->events->events_named("floating-changed").empty());
    EXPECT_TRUE(t->windows->calls().empty());
}

TEST_F(Session, RefusedAndUnreachableLeases) {
    accounts->set_balance(user, 0);
    EXPECT_EQ(t->call("start_session"),
              rejected(account_error_message(account::BillingError::refused("insufficient_balance"))));
    EXPECT_EQ(snapshot().balance_seconds, 0);
    EXPECT_TRUE(snapshot().signed_in);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_FALSE(t->state().starting.load());
    EXPECT_TRUE(t->events->events_named("session-changed").empty());

    accounts->stop();
    EXPECT_EQ(t->call("start_session"), rejected(account_error_message(account::BillingError::unreachable("x"))));
    EXPECT_TRUE(snapshot().offline);
    EXPECT_FALSE(is_session_running(t->state()));
}

TEST_F(Session, ASecondDirectionThatCannotOpenItsDeviceLeavesNothingRunning) {
    ::setenv(theirs_output_variable, "vx_missing", 1);
    const auto reply = t->call("start_session");
    ::setenv(theirs_output_variable, "vx_out", 1);
    EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":")")) << reply;
    EXPECT_NE(reply.find("vx_missing"), std::string::npos) << reply;
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_FALSE(has_billing());
    EXPECT_FALSE(t->state().starting.load());
    EXPECT_TRUE(t->events->events_named("session-changed").empty());
    // The keeper finishes the lease in the background.
    EXPECT_TRUE(eventually([&] { return lease_finished(0); }));
    // The next start begins at once.
    start();
    EXPECT_EQ(accounts->leases().size(), 2u);
}

TEST_F(Session, AStopDuringTheStartsLastStepsWaitsAndThenEndsTheWholeRun) {
    std::thread stopper;
    set_start_probe([&] {
        stopper = std::thread([&] { t->ui->run([&] { stop_session(*t->app); }); });
        // Long enough for an unserialised stop to run to its end before the start records the run.
        std::this_thread::sleep_for(300ms);
    });
    EXPECT_EQ(t->call("start_session"), null_reply);
    stopper.join();
    set_start_probe({});
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_FALSE(has_billing());
    {
        std::lock_guard lock(t->state().session_start_mutex);
        EXPECT_FALSE(t->state().session_start.has_value());
    }
    EXPECT_EQ(t->events->events_named("session-changed"),
              (Events{{"session-changed", "true"}, {"session-changed", "false"}}));
    EXPECT_TRUE(eventually([&] { return lease_finished(0); }));
}

TEST_F(Session, StopEndsTheRunThenShowsTheFinishedBalanceAndRefreshes) {
    start();
    std::this_thread::sleep_for(1200ms);  // at least one second to bill
    t->events->clear();
    EXPECT_EQ(t->call("stop_session"), null_reply);
    EXPECT_FALSE(is_session_running(t->state()));
    ASSERT_TRUE(t->events->wait_for([](const auto& log) {
        return std::ranges::count(log, std::string("account-changed"), &RecordedEvent::name) >= 2;
    }));
    // The run's end comes before the reply; the finish runs in the background, so its events may
    // come before or after the reply.
    auto log = t->events->log();
    std::erase_if(log, [](const RecordedEvent& e) { return e.name == "pipeline-event"; });
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0], (RecordedEvent{"session-changed", "false"}));
    EXPECT_LT(std::ranges::find(log, RecordedEvent{"reply", std::string(null_reply)}) - log.begin(), 4);
    std::erase_if(log, [](const RecordedEvent& e) { return e.name == "reply"; });
    ASSERT_TRUE(lease_finished(0));
    const auto lease = accounts->leases()[0];
    EXPECT_GE(lease.used, 1);
    EXPECT_TRUE(lease.end_session);
    const std::int64_t balance = *accounts->balance(user);
    EXPECT_EQ(balance, 3600 - lease.used);
    EXPECT_EQ(log[1].name, "account-changed");
    EXPECT_EQ(payload(log[1])["balanceSeconds"], balance);
    EXPECT_EQ(payload(log[1])["updatedAt"], 0);
    EXPECT_EQ(log[2].name, "account-changed");  // the refreshed profile
    EXPECT_NE(payload(log[2])["updatedAt"], 0);
    // A second stop sends nothing and finishes nothing.
    t->events->clear();
    EXPECT_EQ(t->call("stop_session"), null_reply);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(session_events(*t->events).empty());
    EXPECT_EQ(accounts->leases()[0].finish_count, 1);
}

TEST_F(Session, LogoutDuringARunStopsItBooksTheLeaseThenSignsOut) {
    start();
    std::this_thread::sleep_for(1200ms);  // at least one second to bill
    t->events->clear();
    EXPECT_EQ(t->call("logout"), null_reply);
    EXPECT_FALSE(is_session_running(t->state()));
    ASSERT_TRUE(lease_finished(0));
    const std::int64_t balance = *accounts->balance(user);
    EXPECT_EQ(balance, 3600 - accounts->leases()[0].used);
    const auto log = session_events(*t->events);
    // The sign-out hides the floating bar the run showed.
    ASSERT_EQ(names(log), (std::vector<std::string>{"session-changed", "account-changed", "account-changed",
                                                    "account-changed", "floating-changed"}));
    EXPECT_EQ(log[0].payload, "false");
    EXPECT_EQ(payload(log[1])["balanceSeconds"], balance);
    EXPECT_NE(payload(log[2])["updatedAt"], 0);  // the refreshed profile
    EXPECT_EQ(payload(log[3])["signedIn"], false);
    EXPECT_EQ(t->events->log().back(), (RecordedEvent{"reply", std::string(null_reply)}));
    EXPECT_FALSE(snapshot().signed_in);
}

TEST_F(Session, ToggleStartsAndStops) {
    set_service_up(true);
    EXPECT_EQ(t->call("toggle_session"), null_reply);
    ASSERT_TRUE(eventually([&] { return is_session_running(t->state()); }));
    ASSERT_TRUE(t->events->wait_for([](const auto& log) {
        return std::ranges::count(log, RecordedEvent{"session-changed", "true"}) == 1;
    }));
    EXPECT_EQ(t->call("toggle_session"), null_reply);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_TRUE(eventually([&] { return lease_finished(0); }));
    EXPECT_TRUE(t->events->events_named("app-error").empty());
}

// The tray's start entry and the start/stop hotkey both run toggle_session on the main thread; the
// page's "toggle_session" command and the floating bar's start start the same way. None of them may
// begin a billed run that the meeting cannot hear: the main window comes forward and its page asks,
// as its own start does.
TEST_F(Session, AStartFromTheTrayAHotkeyOrTheFloatingBarWithTheAudioServiceDownAsksThePageAndTakesNoLease) {
    struct Row {
        const char* what;
        bool main_exists;
        std::function<void()> toggle;
    };
    const Row rows[] = {
        {"tray entry or hotkey", true, [&] { t->ui->run([&] { toggle_session(*t->app); }); }},
        {"the toggle_session command", true, [&] { EXPECT_EQ(t->call("toggle_session"), null_reply); }},
        {"the floating bar's start button", true,
         [&] { EXPECT_EQ(t->call("start_session", nlohmann::json::object(), "floating"), null_reply); }},
        // Nobody could ask: nothing starts and no window is touched.
        {"no main window", false, [&] { t->ui->run([&] { toggle_session(*t->app); }); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        t->events->clear();
        t->windows->clear();
        t->windows->set_exists(main_window, row.main_exists);
        row.toggle();
        const Events asked = row.main_exists ? Events{{"confirm-start", "null"}} : Events{};
        if (row.main_exists) {
            ASSERT_TRUE(t->events->wait_for([](const auto& log) { return !log.empty(); }));
        }
        EXPECT_TRUE(eventually([&] { return !t->state().starting.load(); }));
        // Time for a start that wrongly went on to reach the account server.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(session_events(*t->events), asked);
        EXPECT_EQ(t->windows->calls(), row.main_exists
                                           ? (std::vector<std::string>{"unminimize main", "show main", "focus main"})
                                           : std::vector<std::string>{});
        EXPECT_FALSE(is_session_running(t->state()));
        EXPECT_FALSE(has_billing());
        EXPECT_TRUE(std::ranges::none_of(accounts->requests(),
                                         [](const fake::RecordedRequest& r) { return r.route == fake::Route::lease; }));
        EXPECT_TRUE(accounts->leases().empty());
    }
    // The user's "仍然开始" on the page is its own start, which goes ahead.
    t->windows->set_exists(main_window, true);
    start();
    EXPECT_EQ(accounts->leases().size(), 1u);
    // With the service back, the tray or hotkey stops and starts again without asking.
    set_service_up(true);
    t->ui->run([&] { toggle_session(*t->app); });
    EXPECT_TRUE(eventually([&] { return lease_finished(0); }));
    t->events->clear();
    t->ui->run([&] { toggle_session(*t->app); });
    ASSERT_TRUE(eventually([&] { return is_session_running(t->state()); }));
    EXPECT_EQ(accounts->leases().size(), 2u);
    EXPECT_TRUE(t->events->events_named("confirm-start").empty());
}

TEST_F(Session, QuitFinishesTheLeaseAndExits) {
    start();
    t->events->clear();
    t->ui->run([&] { quit_app(*t->app); });
    ASSERT_TRUE(exited());
    EXPECT_EQ(t->windows->exit_code(), 0);
    EXPECT_TRUE(lease_finished(0));  // waited for, within the limit
    EXPECT_EQ(accounts->leases()[0].finish_count, 1);
    std::this_thread::sleep_for(200ms);
    // The outcome is ignored: no balance shown and no refresh.
    EXPECT_EQ(session_events(*t->events), (Events{{"session-changed", "false"}}));
}

TEST_F(Session, QuitGivesUpWaitingForASilentServerAfterFiveSeconds) {
    start();
    accounts->script(fake::Route::finish, fake::RouteScript::hanging());
    t->events->clear();
    // The limit counts from the directions' stop, which "session-changed" false follows at once.
    auto stopped = std::async(std::launch::async, [&] {
        t->events->wait_for([](const auto& log) {
            return std::ranges::count(log, RecordedEvent{"session-changed", "false"}) > 0;
        });
        return Clock::now();
    });
    t->ui->run([&] { quit_app(*t->app); });
    ASSERT_TRUE(exited(8s));
    const auto exit_asked = exit_seen;
    const auto waited = exit_asked - stopped.get();
    EXPECT_EQ(t->windows->exit_code(), 0);
    // Five seconds, and not a second wait after it; a loaded machine wakes the quit a little late.
    EXPECT_LE(waited, 6s);
    EXPECT_GE(waited, 4500ms);
    EXPECT_EQ(session_events(*t->events), (Events{{"session-changed", "false"}}));
}

TEST_F(Session, AToggleWhileLogoutBooksTheRunStartsNothingForTheLeavingUser) {
    start();
    accounts->clear_requests();
    // Logout waits here for the run's lease to be booked, with the user still signed in.
    accounts->script(fake::Route::finish, fake::RouteScript::delayed(1500ms).once());
    auto logout = std::async(std::launch::async, [&] { return t->call("logout"); });
    ASSERT_TRUE(asked_for(fake::Route::finish));
    set_service_up(true);
    // The hotkey's toggle in that moment.
    t->ui->run([&] { toggle_session(*t->app); });
    EXPECT_EQ(logout.get(), null_reply);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(snapshot().signed_in);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_FALSE(has_billing());
    EXPECT_TRUE(eventually([&] { return every_lease_finished(); }));
    EXPECT_EQ(accounts->leases().size(), 1u);
}

TEST_F(Session, AStopWhileTheStartWaitsForItsLeaseEndsThatStartAndBooksItsLease) {
    accounts->script(fake::Route::lease, fake::RouteScript::delayed(800ms).once());
    auto started = std::async(std::launch::async, [&] { return t->call("start_session"); });
    ASSERT_TRUE(asked_for(fake::Route::lease));
    EXPECT_EQ(t->call("stop_session"), null_reply);
    EXPECT_EQ(started.get(), null_reply);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_FALSE(t->state().starting.load());
    EXPECT_TRUE(t->events->events_named("session-changed").empty());
    ASSERT_EQ(accounts->leases().size(), 1u);
    EXPECT_TRUE(lease_finished(0));
    // The next start runs.
    start();
}

TEST_F(Session, AStopWhileTheStartAsksForTheConfigurationTakesNoLease) {
    accounts->script(fake::Route::config, fake::RouteScript::delayed(800ms).once());
    auto started = std::async(std::launch::async, [&] { return t->call("start_session"); });
    ASSERT_TRUE(asked_for(fake::Route::config));
    EXPECT_EQ(t->call("stop_session"), null_reply);
    EXPECT_EQ(started.get(), null_reply);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_FALSE(t->state().starting.load());
    EXPECT_TRUE(accounts->leases().empty());
    EXPECT_TRUE(std::ranges::none_of(accounts->requests(),
                                     [](const fake::RecordedRequest& r) { return r.route == fake::Route::lease; }));
    // The next start runs.
    start();
}

// An account server that does not answer: the start says so after the configuration's one wait,
// without asking for a lease that would wait as long again.
TEST_F(Session, AStartWithTheServerSilentFailsAfterOneWait) {
    account::TransportOptions quick;
    quick.connect_timeout = 1000ms;
    quick.overall_timeout = 1000ms;
    make_app(default_settings(), quick);
    accounts->script(fake::Route::config, fake::RouteScript::hanging());
    accounts->script(fake::Route::lease, fake::RouteScript::hanging());
    EXPECT_EQ(t->call("start_session"), rejected(account_error_message(account::BillingError::unreachable("x"))));
    EXPECT_TRUE(std::ranges::none_of(accounts->requests(),
                                     [](const fake::RecordedRequest& r) { return r.route == fake::Route::lease; }));
    EXPECT_TRUE(snapshot().offline);
    EXPECT_TRUE(snapshot().signed_in);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_FALSE(t->state().starting.load());
}

// The user's own logout cancels the start: it answers that nobody is signed in, not that it ran.
TEST_F(Session, ALogoutWhileTheStartWaitsForItsLeaseAnswersThatStartAsSignedOut) {
    accounts->script(fake::Route::lease, fake::RouteScript::delayed(1000ms).once());
    auto started = std::async(std::launch::async, [&] { return t->call("start_session"); });
    ASSERT_TRUE(asked_for(fake::Route::lease));
    EXPECT_EQ(t->call("logout"), null_reply);
    EXPECT_EQ(started.get(), rejected(std::string(not_signed_in_text)));
    EXPECT_FALSE(snapshot().signed_in);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_TRUE(t->events->events_named("session-changed").empty());
    ASSERT_EQ(accounts->leases().size(), 1u);
    EXPECT_TRUE(lease_finished(0));
}

TEST_F(Session, QuitWhileTheStartWaitsForItsLeaseFinishesThatLeaseBeforeExiting) {
    set_service_up(true);
    accounts->script(fake::Route::lease, fake::RouteScript::delayed(1000ms).once());
    t->ui->run([&] { toggle_session(*t->app); });
    ASSERT_TRUE(asked_for(fake::Route::lease));
    t->ui->run([&] { quit_app(*t->app); });
    ASSERT_TRUE(exited());
    // At the moment the exit is asked for, the lease the start got is already booked.
    const auto leases = accounts->leases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_TRUE(leases[0].finished);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_TRUE(t->events->events_named("session-changed").empty());
    // Nothing starts after the quit.
    t->ui->run([&] { toggle_session(*t->app); });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_EQ(accounts->leases().size(), 1u);
}

TEST_F(Session, AStartRefusedForATokenSignedOutMeanwhileLeavesTheSignOutAsItWas) {
    // Longer than logout waits for the start, so logout signs out before the refusal comes.
    accounts->script(fake::Route::lease, fake::RouteScript::delayed(6500ms).once());
    auto started = std::async(std::launch::async, [&] { return t->call("start_session"); });
    ASSERT_TRUE(asked_for(fake::Route::lease));
    EXPECT_EQ(t->call("logout"), null_reply);
    EXPECT_FALSE(snapshot().signed_in);
    EXPECT_EQ(started.get(), rejected(std::string(not_signed_in_text)));
    const auto account = snapshot();
    EXPECT_FALSE(account.signed_in);
    EXPECT_EQ(account.notice, std::nullopt);
    EXPECT_FALSE(is_session_running(t->state()));
}

TEST_F(Session, TheWizardAskedForDuringARunEndsTheRunFirst) {
    start();
    // The main window's "修复" on the service banner.
    EXPECT_EQ(t->call("set_onboarding", {{"done", false}, {"step", 0}}), null_reply);
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_EQ(t->events->events_named("session-changed"),
              (Events{{"session-changed", "true"}, {"session-changed", "false"}}));
    EXPECT_TRUE(eventually([&] { return lease_finished(0); }));
    EXPECT_FALSE(settings_snapshot(t->state()).onboarding_done);
}

TEST_F(Session, SignOutHidesTheFloatingBarTheRunShowed) {
    start();
    ASSERT_TRUE(t->state().floating_visible.load());
    t->windows->clear();
    EXPECT_EQ(t->call("logout"), null_reply);
    EXPECT_FALSE(snapshot().signed_in);
    EXPECT_FALSE(t->state().floating_visible.load());
    EXPECT_EQ(t->windows->calls(), (std::vector<std::string>{"hide floating"}));
    EXPECT_EQ(t->events->events_named("floating-changed").back(), (RecordedEvent{"floating-changed", "false"}));
}

TEST_F(Session, BillingEndStopsTheRunMarksTheAccountAndRefreshes) {
    struct Row {
        const char* what;
        std::function<void(fake::FakeAccountServer&)> refuse_renewal;
        std::string ended;
        bool signed_in;
        nlohmann::json notice;
        bool lease_booked;  // a revoked sign-in cannot book its last lease
    };
    const Row rows[] = {
        {"unauthorized", [](fake::FakeAccountServer& s) { s.revoke_tokens(user); }, "unauthorized", false, "expired",
         false},
        {"out of balance", [](fake::FakeAccountServer& s) { s.set_balance(user, 0); }, "outOfBalance", true, nullptr,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        make_app(default_settings());
        accounts->set_lease_seconds(2);  // renewal due after 1 s, expiry after 2 s
        start();
        row.refuse_renewal(*accounts);
        t->events->clear();
        ASSERT_TRUE(t->events->wait_for(
            [](const auto& log) { return std::ranges::count(log, std::string("billing-ended"), &RecordedEvent::name); },
            10s));
        EXPECT_FALSE(is_session_running(t->state()));
        EXPECT_FALSE(has_billing());
        // What came up to "billing-ended"; the refresh that follows may or may not be in yet.
        auto log = session_events(*t->events);
        log.erase(std::ranges::find(log, RecordedEvent{"billing-ended", "null"}) + 1, log.end());
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[0], (RecordedEvent{"session-changed", "false"}));
        EXPECT_EQ(log[1].name, "account-changed");
        EXPECT_EQ(payload(log[1])["ended"], row.ended);
        if (!row.signed_in) {
            // The sign-out, then the floating bar the run showed hidden with it.
            ASSERT_EQ(log.size(), 5u);
            EXPECT_EQ(log[2].name, "account-changed");
            EXPECT_EQ(payload(log[2])["signedIn"], false);
            EXPECT_EQ(payload(log[2])["notice"], row.notice);
            EXPECT_EQ(log[3], (RecordedEvent{"floating-changed", "false"}));
        }
        EXPECT_EQ(log.back(), (RecordedEvent{"billing-ended", "null"}));
        const auto account = snapshot();
        EXPECT_EQ(account.signed_in, row.signed_in);
        EXPECT_EQ(account.notice ? nlohmann::json(*account.notice) : nlohmann::json(), row.notice);
        // A sign-out starts from a clean state; otherwise the reason stays marked.
        EXPECT_EQ(account.ended, row.signed_in ? std::optional<std::string>(row.ended) : std::nullopt);
        // The billing end's own thread still holds the app until it has handed the refresh over,
        // and the refresh until it is done; the app is replaced only after both.
        EXPECT_TRUE(eventually([&] { return t->app.use_count() == 1; }));
        if (row.lease_booked) {
            // The keeper finishes the expired lease by itself, counting the whole grant.
            ASSERT_TRUE(eventually([&] { return lease_finished(accounts->leases().size() - 1); }));
            EXPECT_EQ(accounts->leases().back().used, 2);
        }
        accounts->set_balance(user, 3600);
        accounts->set_lease_seconds(600);
    }
}

TEST_F(Session, SwitchesActOnTheRunningDirections) {
    using pipeline::DirectionHandle;
    using pipeline::Side;
    start();
    EXPECT_EQ(t->call("toggle_mute"), null_reply);
    EXPECT_TRUE(read_direction(Side::mine, [](DirectionHandle& d) { return d.muted(); }));
    EXPECT_FALSE(read_direction(Side::theirs, [](DirectionHandle& d) { return d.muted(); }));
    EXPECT_EQ(t->call("toggle_bypass"), null_reply);
    EXPECT_TRUE(read_direction(Side::mine, [](DirectionHandle& d) { return d.bypass(); }));
    EXPECT_FALSE(read_direction(Side::theirs, [](DirectionHandle& d) { return d.bypass(); }));
    for (const bool paused : {true, false}) {
        EXPECT_EQ(t->call("toggle_pause"), null_reply);
        EXPECT_EQ(read_direction(Side::mine, [](DirectionHandle& d) { return d.paused(); }), paused);
        EXPECT_EQ(read_direction(Side::theirs, [](DirectionHandle& d) { return d.paused(); }), paused);
    }
    const std::pair<std::uint32_t, float> gains[] = {
        {0, 0.0f}, {37, 0.37f}, {100, 1.0f}, {150, 1.0f}, {4294967295u, 1.0f}};
    for (const auto& [percent, gain] : gains) {
        EXPECT_EQ(t->call("set_original_gain", {{"percent", percent}}), null_reply);
        EXPECT_EQ(read_direction(Side::theirs, [](DirectionHandle& d) { return d.original_gain(); }), gain) << percent;
        EXPECT_EQ(read_direction(Side::mine, [](DirectionHandle& d) { return d.original_gain(); }), 1.0f);
    }
    // A new run starts with every switch off.
    EXPECT_EQ(t->call("stop_session"), null_reply);
    start();
    EXPECT_FALSE(read_direction(Side::mine, [](DirectionHandle& d) { return d.muted() || d.bypass() || d.paused(); }));
}

TEST_F(Session, WithOnlyTheirsRunningPauseActsOnTheirsAndMuteOnNothing) {
    using pipeline::DirectionHandle;
    using pipeline::Side;
    auto settings = default_settings();
    settings.mine_enabled = false;
    make_app(settings);
    start();
    EXPECT_FALSE(running(Side::mine));
    EXPECT_EQ(t->call("toggle_mute"), null_reply);
    EXPECT_EQ(t->call("toggle_pause"), null_reply);
    EXPECT_TRUE(read_direction(Side::theirs, [](DirectionHandle& d) { return d.paused(); }));
    EXPECT_FALSE(read_direction(Side::theirs, [](DirectionHandle& d) { return d.muted(); }));
}

TEST_F(Session, ListDevicesRepliesTheSoundServersDevices) {
    const auto listed = audio::enumerate_devices(*sound);
    ASSERT_TRUE(listed) << listed.error().one_line();
    const auto reply = t->call("list_devices");
    EXPECT_EQ(reply, R"({"ok":true,"value":)" + device_list_json(*listed) + "}");
    EXPECT_NE(reply.find(R"("id":"vx_out")"), std::string::npos);
    EXPECT_EQ(resolve_device("", DeviceKind::output), "vx_out");
}

}  // namespace
}  // namespace vx::desktop::test
