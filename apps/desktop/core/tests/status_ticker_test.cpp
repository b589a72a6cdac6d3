/*
 * Checks how the desktop app turns session, service and tray state into "session-status" events.
 * The pure rules (tray code, auto stop, what counts as a change) run over tables. The ticker
 * itself is driven in two ways: by calling tick() on the test's own thread, where no waiting is
 * involved, and through a TickerThread, where the pace matters and waits have upper limits. Events
 * land in the test app's recorder and tray calls in a recording port, so the tests compare what
 * went out. Runs are faked through session_start, and the audio service either by a function or by
 * a real Unix socket in a temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/service_status.hpp"
#include "apps/desktop/core/status_ticker.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "testing/support.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pipeline::DirectionStatus;
using pipeline::Side;
using Clock = std::chrono::steady_clock;

// The defaults describe a healthy connected direction, so a test names only what differs. The
// flags are positional: direction(Side::mine, true, false, false) is connected, not muted and
// without input, while its output stays fine.
DirectionStatus direction(Side side, bool connected = true, bool muted = false, bool input_ok = true,
                          bool output_ok = true, std::uint64_t idle_ms = 0) {
    DirectionStatus status = pipeline::initial_status(side);
    status.connected = connected;
    status.muted = muted;
    status.input_ok = input_ok;
    status.output_ok = output_ok;
    status.idle_ms = idle_ms;
    return status;
}

// The expected code and the expected mute flag are separate results: a stale muted direction
// without a run gives idle and still counts as muted.
struct TrayCase {
    const char* name;
    bool running;
    std::vector<DirectionStatus> statuses;
    TrayCode code;
    bool muted;
};

// The rows fix the precedence: no run wins over everything, then a problem wins over muted, and
// muted over running. Only the mine side can mute the tray, so the flag on theirs changes neither
// result.
TEST(TrayCodeTest, FollowsTheRunAndItsDirections) {
    const std::vector<TrayCase> cases = {
        {"no run", false, {}, TrayCode::idle, false},
        {"no run, stale mine muted", false, {direction(Side::mine, true, true)}, TrayCode::idle, true},
        {"both healthy", true, {direction(Side::mine), direction(Side::theirs)}, TrayCode::running, false},
        {"mine muted", true, {direction(Side::mine, true, true), direction(Side::theirs)}, TrayCode::muted, true},
        {"mine muted, theirs disconnected",
         true,
         {direction(Side::mine, true, true), direction(Side::theirs, false)},
         TrayCode::problem,
         true},
        {"theirs alone, healthy", true, {direction(Side::theirs)}, TrayCode::running, false},
        {"theirs alone, muted flag ignored", true, {direction(Side::theirs, true, true)}, TrayCode::running, false},
        {"theirs alone, output missing",
         true,
         {direction(Side::theirs, true, false, true, false)},
         TrayCode::problem,
         false},
        {"mine input missing", true, {direction(Side::mine, true, false, false)}, TrayCode::problem, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_code(c.running, c.statuses), c.code) << c.name;
        EXPECT_EQ(mine_muted(c.statuses), c.muted) << c.name;
    }
}

// One idle time per direction; an empty list stands for a run that has no directions yet.
struct AutoStopCase {
    std::uint32_t minutes;
    std::vector<std::uint64_t> idle_ms;
    bool running;
    bool stops;
};

// The limit is minutes times 60,000 ms and must be exceeded: at 1 minute, 60,000 keeps the run and
// 60,001 ends it. One direction at 10 ms is enough to keep it. Zero minutes turns the stop off
// even at 100,000,000 ms, and an empty list never counts as idle.
TEST(AutoStopTest, EveryDirectionIdleStrictlyLonger) {
    const std::vector<AutoStopCase> cases = {
        {1, {60'000, 90'000}, true, false},
        {1, {60'001, 90'000}, true, true},
        {1, {60'001}, true, true},
        {1, {90'000, 10}, true, false},
        {0, {100'000'000, 100'000'000}, true, false},
        {1, {60'001, 90'000}, false, false},
        {1, {}, true, false},
        {10, {600'000, 600'001}, true, false},
        {10, {600'001, 600'001}, true, true},
    };
    for (const auto& c : cases) {
        std::vector<DirectionStatus> statuses;
        for (std::size_t i = 0; i < c.idle_ms.size(); ++i) {
            // The first idle time belongs to mine and the next to theirs, so a single entry is a
            // run with the microphone side alone.
            statuses.push_back(direction(i == 0 ? Side::mine : Side::theirs, true, false, true, true, c.idle_ms[i]));
        }
        EXPECT_EQ(auto_stop_due(c.running, c.minutes, statuses), c.stops)
            << c.minutes << " min, " << c.idle_ms.size() << " directions";
    }
}

// A tray that records what the ticker hands it.
class RecordingTrayPort final : public TrayPort {
public:
    void set_hotkey_texts(const std::string&, const std::string&) override {}
    void refresh(std::uint8_t code, bool muted, bool floating) override {
        // With a TickerThread this runs on the ticker's thread while the test reads calls(), so
        // both sides take the lock.
        std::lock_guard lock(mutex_);
        // fmt writes a uint8_t as a number, not as a character, which gives texts such as "3 true
        // false" that compare at a glance.
        calls_.push_back(fmt::format("{} {} {}", code, muted, floating));
    }
    // Hands out a copy taken under the lock, so the caller can compare it while further ticks add
    // to the list.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The caller keeps its own shared_ptr to the recorder and passes another one in; that is how it
// can still read the calls after the app has taken the port.
TestApp app_with_tray(std::shared_ptr<RecordingTrayPort> tray, Settings settings = default_settings()) {
    AppPorts ports;
    ports.tray = std::move(tray);
    TestAppOptions options;
    options.settings = std::move(settings);
    return make_test_app(std::move(options), std::move(ports));
}

// A default status has running unset, which makes it the answer of a service that is not there.
ServiceStatus dead_service() { return {}; }

// The optional is filled on every normal return, so callers take value() directly; a payload that
// is not JSON throws from parse and fails the test.
std::optional<bool> service_running(const RecordedEvent& event) {
    const auto json = nlohmann::json::parse(event.payload);
    return json["service"]["running"].get<bool>();
}

// Tests that leave `directions` empty expect statuses without a run. The 100 ms period is the one
// the timing limits further down are reckoned from.
TickerOptions ticker_options(std::function<ServiceStatus()> query,
                             std::function<DirectionSample(AppState&)> directions = {},
                             std::chrono::milliseconds period = 100ms) {
    TickerOptions options;
    options.period = period;
    options.query = std::move(query);
    options.directions = std::move(directions);
    return options;
}

TEST(StatusTickerTest, IdleStatusHasTheSevenKeysInOrder) {
    auto tray = std::make_shared<RecordingTrayPort>();
    TestApp t = app_with_tray(tray);
    t.state().floating_visible = true;
    StatusTicker ticker(t.app, ticker_options([] {
                            ServiceStatus status;
                            status.running = true;
                            status.mic_attached = true;
                            status.version = "1.2.3";
                            return status;
                        }));
    ASSERT_TRUE(ticker.tick());
    const auto statuses = t.events->events_named("session-status");
    ASSERT_EQ(statuses.size(), 1u);
    // Compared as raw text, because parsing would hide a change in the order of the keys.
    EXPECT_EQ(statuses[0].payload,
              R"({"running":false,"directions":[],"sessionSeconds":0,"monthSeconds":0,"balanceSeconds":0,)"
              R"("service":{"running":true,"micAttached":true,"speakerAttached":false,"micInUse":false,)"
              R"("speakerInUse":false,"version":"1.2.3","problem":"notAttached"},"floatingVisible":true})");
    // Code 0 is idle: the running service does not make the tray show a run. Only the floating
    // flag set above comes through.
    EXPECT_EQ(tray->calls(), std::vector<std::string>{"0 false true"});
}

// A run the test declares: running while the session has a start instant, with fixed statuses.
DirectionSample declared_run(AppState& state, const std::vector<DirectionStatus>& statuses) {
    // Reading session_start at each call ties the fake to the real state: once an auto stop clears
    // the start, the next tick gets an empty sample and reports no run.
    std::lock_guard lock(state.session_start_mutex);
    if (!state.session_start) return {};
    return {true, statuses};
}

TEST(StatusTickerTest, RunningStatusCarriesTheDirectionsAndTheTrayCode) {
    auto tray = std::make_shared<RecordingTrayPort>();
    TestApp t = app_with_tray(tray);
    // Starting 65 s in the past gives exact figures without waiting, as long as the tick comes
    // within the same second. No lock is needed here, since tick() runs on this thread.
    t.state().session_start = Clock::now() - 65s;
    const std::vector<DirectionStatus> run = {direction(Side::mine, true, true), direction(Side::theirs, false)};
    // The function refers to `run` by reference, so `run` has to be declared before the ticker and
    // outlive it.
    StatusTicker ticker(t.app, ticker_options(dead_service, [&](AppState& s) { return declared_run(s, run); }));
    ASSERT_TRUE(ticker.tick());
    const auto statuses = t.events->events_named("session-status");
    ASSERT_EQ(statuses.size(), 1u);
    // ordered_json keeps the keys as they were sent. The plain json type sorts them, and the dump
    // of a direction below would then no longer match the text from to_json.
    const auto json = nlohmann::ordered_json::parse(statuses[0].payload);
    EXPECT_TRUE(json["running"].get<bool>());
    ASSERT_EQ(json["directions"].size(), 2u);
    EXPECT_EQ(json["directions"][0].dump(), pipeline::to_json(run[0]));
    EXPECT_EQ(json["sessionSeconds"].get<std::uint64_t>(), 65u);
    // The finished months are empty here, so the month shows the current run alone: its 65 seconds
    // are counted while it is still going.
    EXPECT_EQ(json["monthSeconds"].get<std::uint64_t>(), 65u);
    // Theirs is disconnected, so the code is the one for a problem (3) although mine is muted; the
    // mute still reaches the tray as its own flag.
    EXPECT_EQ(tray->calls(), std::vector<std::string>{"3 true false"});
}

struct AutoStopTickCase {
    std::uint64_t mine_idle;
    std::uint64_t theirs_idle;
    std::uint32_t minutes;
    bool stops;
};

// The same limits as in the table for auto_stop_due, now through a whole tick: the setting, the
// state change, the events and the tray.
TEST(StatusTickerTest, AutoStopTickEndsTheRunAndSendsNoStatus) {
    const AutoStopTickCase cases[] = {
        {60'000, 90'000, 1, false},
        {60'001, 90'000, 1, true},
        {60'001, 90'000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {} ms, {} min", c.mine_idle, c.theirs_idle, c.minutes));
        auto tray = std::make_shared<RecordingTrayPort>();
        Settings settings = default_settings();
        settings.auto_stop_minutes = c.minutes;
        TestApp t = app_with_tray(tray, settings);
        t.state().session_start = Clock::now();
        const std::vector<DirectionStatus> run = {direction(Side::mine, true, false, true, true, c.mine_idle),
                                                  direction(Side::theirs, true, false, true, true, c.theirs_idle)};
        StatusTicker ticker(t.app, ticker_options(dead_service, [&](AppState& s) { return declared_run(s, run); }));
        ASSERT_TRUE(ticker.tick());
        std::vector<std::string> names;
        // All event names are collected, not just the statuses, so an unexpected extra event or a
        // different order fails too.
        for (const auto& event : t.events->events()) names.push_back(event.name);
        if (!c.stops) {
            EXPECT_EQ(names, std::vector<std::string>{"session-status"});
            EXPECT_TRUE(t.state().session_start.has_value());
            continue;
        }
        // Windows first hear that the run is over and then why. No "session-status" goes out in
        // this tick, since its sample was taken while the run was still on.
        EXPECT_EQ(names, (std::vector<std::string>{"session-changed", "auto-stopped"}));
        EXPECT_EQ(t.events->events()[0].payload, "false");
        // The payload equals the minutes of the only row that stops.
        EXPECT_EQ(t.events->events()[1].payload, "1");
        // The tick leaves before it reaches the tray, which therefore keeps its former look until
        // the next tick.
        EXPECT_TRUE(tray->calls().empty());
        // The next tick reports the stopped run.
        ASSERT_TRUE(ticker.tick());
        const auto statuses = t.events->events_named("session-status");
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_TRUE(statuses[0].payload.starts_with(R"({"running":false,"directions":[])"));
        EXPECT_EQ(tray->calls(), std::vector<std::string>{"0 false false"});
    }
}

// `change` edits a copy of the last status, so each row shows the effect of that edit alone.
struct MovedCase {
    const char* name;
    bool running;
    std::function<void(SessionStatus&)> change;
    bool moved;
};

TEST(StatusMovedTest, OnlyWhatAWindowShowsCounts) {
    // While idle, a new balance or month counts by itself. In a run it does not, because
    // session_seconds already moves once a second and the status sent then carries the new figures
    // along.
    const std::vector<MovedCase> cases = {
        {"nothing", false, [](SessionStatus&) {}, false},
        {"nothing in a run", true, [](SessionStatus&) {}, false},
        {"the run starts", false, [](SessionStatus& s) { s.running = true; }, true},
        {"the service answers", false, [](SessionStatus& s) { s.service.running = true; }, true},
        {"the service's version", false, [](SessionStatus& s) { s.service.version = "0.2.0"; }, true},
        {"the floating bar shows", false, [](SessionStatus& s) { s.floating_visible = true; }, true},
        {"the balance while idle", false, [](SessionStatus& s) { s.balance_seconds -= 60; }, true},
        {"the month while idle", false, [](SessionStatus& s) { s.month_seconds += 60; }, true},
        {"the balance in a run", true, [](SessionStatus& s) { s.balance_seconds -= 1; }, false},
        {"the month in a run", true, [](SessionStatus& s) { s.month_seconds += 1; }, false},
        {"the run's clock", true, [](SessionStatus& s) { s.session_seconds += 1; }, true},
        {"a direction mutes", true, [](SessionStatus& s) { s.directions[0].muted = true; }, true},
        {"a direction loses its output", true, [](SessionStatus& s) { s.directions[1].output_ok = false; }, true},
        {"a direction speaks", true,
         [](SessionStatus& s) { s.directions[1].state = pipeline::DirectionState::speaking; }, true},
        {"the microphone's level", true, [](SessionStatus& s) { s.directions[0].input_level = 0.01f; }, true},
        {"a direction ends", true, [](SessionStatus& s) { s.directions.pop_back(); }, true},
        {"idle time, packets, buffer and output level", true,
         [](SessionStatus& s) {
             // These figures move with nearly every packet or tick. If they counted, a run would
             // send a status at every tick, ten a second at the usual period.
             for (auto& d : s.directions) {
                 d.idle_ms += 100;
                 d.sent_packets += 5;
                 d.gated_packets += 1;
                 d.dropped_packets += 1;
                 d.speech_buffered_ms += 20.0f;
                 d.output_level = 0.5f;
             }
         },
         false},
    };
    for (const auto& c : cases) {
        SessionStatus last;
        last.running = c.running;
        // Only rows with running set have directions, so a change that touches directions[0] or
        // directions[1] must be marked as a run.
        if (c.running) last.directions = {direction(Side::mine), direction(Side::theirs)};
        last.session_seconds = 30;
        last.month_seconds = 600;
        last.balance_seconds = 3600;
        SessionStatus next = last;
        c.change(next);
        EXPECT_EQ(status_moved(last, next), c.moved) << c.name;
    }
}

TEST(StatusTickerTest, AnIdleTickerSendsNothingAfterTheFirstStatus) {
    auto tray = std::make_shared<RecordingTrayPort>();
    TestApp t = app_with_tray(tray);
    TickerOptions options = ticker_options(dead_service);
    options.poll_gap = 0ms;  // the service is asked at every tick and answers the same
    StatusTicker ticker(t.app, std::move(options));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(ticker.tick());
    EXPECT_EQ(t.events->events_named("session-status").size(), 1u);
    // The tray still hears every tick.
    EXPECT_EQ(tray->calls().size(), 50u);
}

TEST(StatusTickerTest, AChangeIsSentAtTheNextTick) {
    TestApp t = make_test_app();
    ServiceStatus service;
    // The query reads the local variable by reference, so an assignment below is what the next
    // query answers.
    TickerOptions options = ticker_options([&] { return service; });
    // With a longer gap the second tick could still use the first answer, and the change would
    // show up later than the next tick.
    options.poll_gap = 0ms;
    StatusTicker ticker(t.app, std::move(options));
    const auto sent = [&] { return t.events->events_named("session-status"); };
    ASSERT_TRUE(ticker.tick());
    ASSERT_EQ(sent().size(), 1u);

    service.running = true;
    ASSERT_TRUE(ticker.tick());
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_TRUE(service_running(sent().back()).value());

    t.state().floating_visible = true;
    ASSERT_TRUE(ticker.tick());
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_TRUE(nlohmann::json::parse(sent().back().payload)["floatingVisible"].get<bool>());

    // Nothing was touched since the last tick, so the count stays at 3.
    ASSERT_TRUE(ticker.tick());
    EXPECT_EQ(sent().size(), 3u);
}

TEST(StatusTickerTest, ARunThatStandsStillSendsAtMostOneStatusASecond) {
    TestApp t = make_test_app();
    t.state().session_start = Clock::now();
    // Only the figures no window shows move, as in a run where nobody speaks.
    std::uint64_t idle_ms = 0;
    StatusTicker ticker(t.app, ticker_options(dead_service, [&](AppState& s) {
                            idle_ms += 100;
                            return declared_run(s, {direction(Side::mine, true, false, true, true, idle_ms)});
                        }));
    // Ten ticks a second for 4.5 s; the run's start is moved back instead of waiting.
    constexpr int ticks = 45;
    // Tick i sees a clock of about i times 0.1 s: it reaches 1 at tick 10 and 4 at tick 40, and
    // ends at 4.4 s. That gives seconds 0 to 4, five statuses, provided the loop itself takes less
    // than about half a second.
    for (int i = 0; i < ticks; ++i) {
        ASSERT_TRUE(ticker.tick());
        // Held only to the end of the loop's body, so it is free again when the next tick reads
        // the start through declared_run.
        std::lock_guard lock(t.state().session_start_mutex);
        *t.state().session_start -= 100ms;
    }
    const auto statuses = t.events->events_named("session-status");
    // The first status, then one for each second of the run's clock.
    ASSERT_EQ(statuses.size(), 5u);
    // The clock in status i being exactly i shows that no second was skipped or sent twice.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(nlohmann::json::parse(statuses[i].payload)["sessionSeconds"].get<std::uint64_t>(), i);
    }
}

TEST(SessionStatusCommandTest, AnswersTheLastStatusSentOrNullBeforeTheFirst) {
    TestApp t = make_test_app();
    EXPECT_EQ(t.call("session_status"), R"({"ok":true,"value":null})");
    StatusTicker ticker(t.app, ticker_options(dead_service));
    ASSERT_TRUE(ticker.tick());
    const auto sent = t.events->events_named("session-status");
    ASSERT_EQ(sent.size(), 1u);
    // The answer holds the sent payload unchanged, so a window that opens late sees the same
    // status as one that was listening.
    EXPECT_EQ(t.call("session_status"), R"({"ok":true,"value":)" + sent[0].payload + "}");
}

TEST(TrayAvailableTest, AnswersWhetherATrayHostShowsTheIcon) {
    class HostlessTray final : public TrayPort {
    public:
        void set_hotkey_texts(const std::string&, const std::string&) override {}
        bool has_host() const override { return false; }
    };
    // Three cases in turn: no tray passed in, a tray that leaves has_host as it is in TrayPort,
    // and a tray that reports no host.
    EXPECT_EQ(make_test_app().call("tray_available"), R"({"ok":true,"value":false})");
    EXPECT_EQ(app_with_tray(std::make_shared<RecordingTrayPort>()).call("tray_available"),
              R"({"ok":true,"value":true})");
    AppPorts ports;
    ports.tray = std::make_shared<HostlessTray>();
    EXPECT_EQ(make_test_app({}, std::move(ports)).call("tray_available"), R"({"ok":true,"value":false})");
}

TEST(StatusTickerTest, EndsWhenNoWindowTakesTheStatus) {
    class ClosedWindow final : public EventSink {
    public:
        bool deliver(std::string_view, const std::string&) override { return false; }
    };
    TestApp t = make_test_app();
    // The test app's recorder sits under "main" and would accept the status, so it is taken out
    // before the refusing sink takes its place.
    t.app->events().remove("main");
    t.app->events().add("main", std::make_shared<ClosedWindow>());
    TickerThread thread(t.app, ticker_options(dead_service, {}, 10ms));
    const auto deadline = Clock::now() + 5s;
    while (!thread.finished() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Nobody called stop(): the thread ended by itself after the refused delivery.
    EXPECT_TRUE(thread.finished());
}

// A program left in the tray: without a run the thread ticks for the service's poll alone, about every
// two seconds, not ten times a second.
TEST(StatusTickerThreadTest, WithoutARunTicksOnlyForTheServicePoll) {
    auto tray = std::make_shared<RecordingTrayPort>();
    TestApp t = app_with_tray(tray);
    // A plain int written on the ticker's thread, which is why it is read only after finished()
    // reports the end.
    int asked = 0;
    TickerThread thread(t.app, ticker_options([&] {
                            ++asked;
                            return dead_service();
                        }));
    ASSERT_TRUE(vx::test::wait_until([&] { return !tray->calls().empty(); }, 5s));
    std::this_thread::sleep_for(1500ms);
    // The first tick, and at most the next one two seconds later (a busy machine only delays it).
    EXPECT_LE(tray->calls().size(), 2u);
    // Shows that the quiet above was a slow pace and not a thread that had stopped: the third tick
    // is due after about four seconds.
    ASSERT_TRUE(vx::test::wait_until([&] { return tray->calls().size() >= 3; }, 10s));
    thread.stop();
    // Each of those ticks asked the service, at most one in two seconds.
    ASSERT_TRUE(vx::test::wait_until([&] { return thread.finished(); }, 5s));
    EXPECT_EQ(asked, static_cast<int>(tray->calls().size()));
}

// What a window is told in an event (the floating bar shown, a run begun) reaches the statuses at
// once, however long the idle wait; a run then ticks every period.
TEST(StatusTickerThreadTest, AnEventEndsTheIdleWaitAndARunTicksEveryPeriod) {
    auto tray = std::make_shared<RecordingTrayPort>();
    TestApp t = app_with_tray(tray);
    TickerOptions options =
        ticker_options(dead_service, [](AppState& s) { return declared_run(s, {direction(Side::mine, true, false)}); });
    // With an hour between idle ticks, the second and third status can only come from a tick that
    // an event woke.
    options.idle_period = 1h;
    TickerThread thread(t.app, std::move(options));
    const auto sent = [&] { return t.events->events_named("session-status"); };
    // How many statuses a log holds; the recorder's lock is held while its predicate runs.
    const auto statuses = [](std::size_t count) {
        // The count is copied into the predicate, which is still in use after the outer function
        // has returned.
        return [count](const std::vector<RecordedEvent>& log) {
            return static_cast<std::size_t>(std::ranges::count(log, "session-status", &RecordedEvent::name)) == count;
        };
    };
    ASSERT_TRUE(t.events->wait_for(statuses(1), 5s));

    EXPECT_EQ(t.call("set_floating", {{"visible", true}}), R"({"ok":true,"value":null})");
    ASSERT_TRUE(t.events->wait_for(statuses(2), 10s));
    EXPECT_TRUE(nlohmann::json::parse(sent().back().payload)["floatingVisible"].get<bool>());

    {
        // The ticker's thread is already running, so the start is written under the lock, and
        // before the event goes out: the tick it wakes must find the run.
        std::lock_guard lock(t.state().session_start_mutex);
        t.state().session_start = Clock::now();
    }
    (void)t.app->emit("session-changed", "true");
    ASSERT_TRUE(t.events->wait_for(statuses(3), 10s));
    EXPECT_TRUE(nlohmann::json::parse(sent().back().payload)["running"].get<bool>());
    const auto before = tray->calls().size();
    std::this_thread::sleep_for(1s);
    // About ten periods fit in a second; asking for four leaves room for a busy machine and is
    // still far more than the idle wait would give.
    EXPECT_GE(tray->calls().size(), before + 4);
    thread.stop();
}

// The audio service's control socket, played by the test: notes when each request came and when
// its answer left; answers, or stays silent while `silent` is set.
class ControlSocket {
public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns, even if accept has not been reached yet.
    explicit ControlSocket(fs::path folder) : folder_(std::move(folder)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (folder_ / control_pipe_name).string();
        // The address starts zeroed and one byte is left out of the copy, which keeps the
        // terminator. The folder's path must be short enough to fit in sun_path with the socket's
        // name.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
            throw std::runtime_error("control socket: " + std::string(std::strerror(errno)));
        }
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag first, then shutdown to wake a blocked accept, then the join,
    // and only then close, so the thread never uses a descriptor that is already gone. A silent
    // connection is left only when its client hangs up, so a ticker using this socket must end
    // first.
    ~ControlSocket() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    void set_silent(bool silent) { silent_ = silent; }
    struct Request {
        Clock::time_point asked;
        // Stays empty for a request that was met with silence.
        std::optional<Clock::time_point> answered;
    };
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Serves one client at a time on its own thread; a second one waits in the listen queue until
    // the first is closed.
    void serve() {
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            // Shutting the socket down makes accept fail, and this is how the thread leaves its
            // wait.
            if (client < 0) return;
            char buffer[256];
            (void)::recv(client, buffer, sizeof buffer, 0);
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                // Stamped after recv returned, so it marks when the request arrived rather than
                // when the client connected.
                requests_.push_back({Clock::now(), std::nullopt});
                index = requests_.size() - 1;
            }
            if (silent_) {
                // Holds the connection open without a word until the client gives up.
                while (!stop_ && ::recv(client, buffer, sizeof buffer, 0) > 0) {
                }
            } else {
                // One JSON object ended by a newline. It is sent without the lock, so requests()
                // is not held up by the client, and with MSG_NOSIGNAL, so a client that has left
                // causes an error and not a signal that ends the test program.
                const std::string reply =
                    R"({"version":"0.1.0","mic":{"attached":true,"inUse":false},"speaker":{"attached":true,"inUse":true}})"
                    "\n";
                (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                std::lock_guard lock(mutex_);
                requests_[index].answered = Clock::now();
            }
            ::close(client);
        }
    }

    fs::path folder_;
    // Needs no lock: it is set before the thread starts and closed after the thread has been
    // joined.
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// The random suffix keeps tests that run side by side from binding the same socket path. The
// caller removes the folder.
fs::path fresh_folder() {
    std::random_device random;
    auto folder = fs::temp_directory_path() / fmt::format("vx-ticker-{:x}", random());
    fs::create_directories(folder);
    return folder;
}

TEST(StatusTickerServiceTest, AsksAtTheFirstTickThenAfterMoreThanTwoSeconds) {
    const fs::path folder = fresh_folder();
    ControlSocket service(folder);
    TestApp t = make_test_app();
    const auto started = Clock::now();
    {
        // The inner block destroys the ticker before the requests are read, so the list no longer
        // grows.
        TickerThread thread(t.app, ticker_options([&] { return query_service_status({.runtime_dir = folder}); }));
        // Polled: a status is sent only when it changed, so no event marks the second request.
        ASSERT_TRUE(vx::test::wait_until([&] { return service.requests().size() >= 2; }, 10s));
    }
    const auto requests = service.requests();
    // The first tick (one period after the start) asks before it reports anything.
    const auto first_status = t.events->events_named("session-status").front();
    EXPECT_TRUE(service_running(first_status).value());
    // The lower limit sits 10 ms under the 100 ms period, to allow for small differences between
    // the clock readings.
    EXPECT_GE(requests[0].asked - started, 90ms);
    EXPECT_LT(requests[0].asked - started, 1s);
    ASSERT_TRUE(requests[0].answered.has_value());
    // Counted from when the first query ended, which is after the answer left.
    EXPECT_GT(requests[1].asked - *requests[0].answered, 2s);
    // The upper limit allows the gap of two seconds, the wait for the next tick and some delay
    // from a busy machine.
    EXPECT_LT(requests[1].asked - *requests[0].answered, 3s);
    fs::remove_all(folder);
}

TEST(StatusTickerServiceTest, SilentServiceIsReportedDownWhileTicksGoOn) {
    const fs::path folder = fresh_folder();
    ControlSocket service(folder);
    service.set_silent(true);
    auto tray = std::make_shared<RecordingTrayPort>();
    TestApp t = app_with_tray(tray);
    // Without this the status would start as down, and the report below would pass even if the
    // ticker ignored the failed query.
    t.state().service_status.running = true;  // as a healthy earlier answer left it
    // A declared run keeps the thread on the 100 ms period; without one the idle wait would leave
    // too few ticks to count.
    t.state().session_start = Clock::now();
    const auto started = Clock::now();
    TickerThread thread(
        t.app, ticker_options([&] { return query_service_status({.runtime_dir = folder}); },
                              [](AppState& s) { return declared_run(s, {direction(Side::mine, true, false)}); }));
    ASSERT_TRUE(t.events->wait_for([](const auto& log) { return !log.empty(); }, 5s));
    const auto first_report = Clock::now();
    // One tick waited for the bounded query, then reported the service down.
    EXPECT_FALSE(service_running(t.events->events_named("session-status").front()).value());
    // Covers the first period of 100 ms and the time limit of the query, with some room to spare.
    EXPECT_LT(first_report - started, 1500ms);
    // During a run, ticks go on every period while the service stays silent (the tray hears each one).
    const auto before = tray->calls().size();
    std::this_thread::sleep_for(1s);
    // Ten periods fit in the second. Five are enough to show that ticks do not each wait for the
    // silent service.
    EXPECT_GE(tray->calls().size(), before + 5);
    // The ticker is stopped while the socket still exists, and as locals are destroyed in reverse
    // order it is also gone before the socket's thread is joined.
    thread.stop();
    fs::remove_all(folder);
}

}  // namespace
}  // namespace vx::desktop::test
