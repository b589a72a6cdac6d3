/*
 * Checks how evaluate_status turns a tracker, the open segment, a pending-streams flag and one set
 * of readings into a status, an optional echo-guard value and an optional device event. The time
 * is an argument, so the cases step through seconds without sleeping. The tracker remembers
 * earlier calls, which makes the order of calls matter in the echo-guard, idle-time and
 * device-health tests. The last test applies the same fixed times to the pruning of retired
 * connections.
 */
#include "pipeline/status.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vx::pipeline {
namespace {

using namespace std::chrono_literals;

// A fixed instant well away from the default time_point, so a time that was never set cannot pass
// for a recent one.
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// The start is t0, so a call at t0 + 5s means five seconds into the direction's life. Idle time
// and the device grace period both count from there.
StatusTracker tracker_for(Side side, bool half_duplex = false) {
    StatusTracker t;
    t.side = side;
    t.half_duplex = half_duplex;
    t.start = t0;
    return t;
}

OpenSegment segment_with(const char* original, const char* partial, const char* translation) {
    OpenSegment s;
    s.original = original;
    s.partial = partial;
    s.translation = translation;
    return s;
}

// One row of the state table. Together the rows fix the order of the rules: more than 30 ms
// buffered is speaking; then pending streams, or a final original with neither partial nor
// translation, is translating; then a partial or a level above 0.01 is listening; anything else is
// idle.
struct StateCase {
    const char* name;
    float buffered_ms;
    bool streams_pending;
    OpenSegment segment;
    float input_level;
    DirectionState expected;
};

class StatusState : public ::testing::TestWithParam<StateCase> {};

TEST_P(StatusState, FirstRuleThatAppliesWins) {
    const auto& c = GetParam();
    auto tracker = tracker_for(Side::mine);
    StatusReadings r;
    r.speech_buffered_ms = c.buffered_ms;
    r.input_level = c.input_level;
    const auto out = evaluate_status(tracker, c.segment, c.streams_pending, r, t0 + 1s, Timings{});
    EXPECT_EQ(out.status.state, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusState,
    ::testing::Values(
        StateCase{"30.0 ms is not speaking", 30.0f, false, {}, 0.0f, DirectionState::idle},
        StateCase{"30.1 ms is speaking", 30.1f, false, {}, 0.0f, DirectionState::speaking},
        StateCase{"speaking beats pending streams", 31.0f, true, segment_with("a", "b", ""), 0.5f,
                  DirectionState::speaking},
        StateCase{"pending streams", 0.0f, true, {}, 0.0f, DirectionState::translating},
        StateCase{"final original awaiting translation", 0.0f, false, segment_with("Hello", "", ""), 0.0f,
                  DirectionState::translating},
        StateCase{"translation arrived", 0.0f, false, segment_with("Hello", "", "Hallo"), 0.0f, DirectionState::idle},
        StateCase{"translation arrived, voice heard", 0.0f, false, segment_with("Hello", "", "Hallo"), 0.2f,
                  DirectionState::listening},
        StateCase{"original with partial", 0.0f, false, segment_with("Hello", " wor", ""), 0.0f,
                  DirectionState::listening},
        StateCase{"partial only", 0.0f, false, segment_with("", "wor", ""), 0.0f, DirectionState::listening},
        StateCase{"level exactly 0.01", 0.0f, false, {}, 0.01f, DirectionState::idle},
        StateCase{"level above 0.01", 0.0f, false, {}, 0.0101f, DirectionState::listening}));

TEST(EchoGuard, TheirsHoldsItFor400MsAfterTheLastSpeakingTick) {
    auto tracker = tracker_for(Side::theirs);
    StatusReadings speaking;
    speaking.speech_buffered_ms = 40.0f;
    StatusReadings quiet;

    // With no speaking tick yet, theirs still returns a value, and that value is false.
    EXPECT_EQ(evaluate_status(tracker, {}, false, quiet, t0 + 1s, Timings{}).echo_guard, false);
    EXPECT_EQ(evaluate_status(tracker, {}, false, speaking, t0 + 2s, Timings{}).echo_guard, true);
    // Only the tick at 2 s had speech (40 ms, above the 30 ms threshold), so the 400 ms hold runs
    // from there. At 399 ms the guard is still up; at exactly 400 ms it is down.
    EXPECT_EQ(evaluate_status(tracker, {}, false, quiet, t0 + 2s + 399ms, Timings{}).echo_guard, true);
    EXPECT_EQ(evaluate_status(tracker, {}, false, quiet, t0 + 2s + 400ms, Timings{}).echo_guard, false);
}

TEST(EchoGuard, MineNeverWritesItAndShowsItOnlyWithHalfDuplex) {
    StatusReadings raised;
    raised.echo_guard = true;
    // Enough buffered speech to raise the guard on theirs, so the empty results below come from
    // the side and not from silence.
    raised.speech_buffered_ms = 100.0f;

    auto plain = tracker_for(Side::mine, false);
    auto out = evaluate_status(plain, {}, false, raised, t0 + 1s, Timings{});
    EXPECT_FALSE(out.echo_guard.has_value());
    EXPECT_FALSE(out.status.echo_guard);

    auto half = tracker_for(Side::mine, true);
    out = evaluate_status(half, {}, false, raised, t0 + 1s, Timings{});
    EXPECT_FALSE(out.echo_guard.has_value());
    EXPECT_TRUE(out.status.echo_guard);

    // Even with half duplex on and the guard raised, theirs does not show it in its status.
    auto theirs = tracker_for(Side::theirs, true);
    EXPECT_FALSE(evaluate_status(theirs, {}, false, raised, t0 + 1s, Timings{}).status.echo_guard);
}

TEST(IdleTime, CountsFromTheLaterOfSpeechHeardAndSpeechPlayed) {
    auto tracker = tracker_for(Side::theirs);
    StatusReadings r;
    // The extra 700 microseconds are cut off, not rounded up.
    EXPECT_EQ(evaluate_status(tracker, {}, false, r, t0 + 5s + 700us, Timings{}).status.idle_ms, 5000u)
        << "never heard or played: the time since start";
    // Counted in milliseconds from the tracker's start: heard at 4000, now 5000, so idle for 1000.
    r.last_speech_ms = 4000;
    EXPECT_EQ(evaluate_status(tracker, {}, false, r, t0 + 5s, Timings{}).status.idle_ms, 1000u);
    // Buffered speech marks this tick as the last time played, so the count drops to 0. At 9 s the
    // later of 4 s heard and 6 s played wins, which gives 3000.
    r.speech_buffered_ms = 50.0f;
    EXPECT_EQ(evaluate_status(tracker, {}, false, r, t0 + 6s, Timings{}).status.idle_ms, 0u);
    r.speech_buffered_ms = 0.0f;
    EXPECT_EQ(evaluate_status(tracker, {}, false, r, t0 + 9s, Timings{}).status.idle_ms, 3000u);
    // The count is unsigned, so 10000 - 20000 has to be held at 0 instead of wrapping to a huge
    // number.
    r.last_speech_ms = 20000;  // later than now
    EXPECT_EQ(evaluate_status(tracker, {}, false, r, t0 + 10s, Timings{}).status.idle_ms, 0u);
}

TEST(StatusCopy, SwitchesLevelsAndCountsComeFromTheReadings) {
    auto tracker = tracker_for(Side::mine);
    StatusReadings r;
    r.muted = true;
    r.bypass = true;
    r.input_level = 0.25f;
    r.output_level = 0.5f;
    r.speech_buffered_ms = 12.5f;
    // Three different counts, so a mix-up between the fields would show.
    r.sent_packets = 10;
    r.gated_packets = 20;
    r.dropped_packets = 30;
    const auto s = evaluate_status(tracker, {}, false, r, t0 + 1s, Timings{}).status;
    EXPECT_EQ(s.side, Side::mine);
    EXPECT_TRUE(s.muted);
    EXPECT_FALSE(s.paused);
    EXPECT_TRUE(s.bypass);
    EXPECT_EQ(s.input_level, 0.25f);
    EXPECT_EQ(s.output_level, 0.5f);
    EXPECT_EQ(s.speech_buffered_ms, 12.5f);
    EXPECT_EQ(s.sent_packets, 10u);
    EXPECT_EQ(s.gated_packets, 20u);
    EXPECT_EQ(s.dropped_packets, 30u);
}

// One tick: the raw device readings, then what the status should show. The two differ while the
// grace period hides a loss.
struct HealthStep {
    Clock::duration at;
    bool input_ok;
    bool output_ok;
    bool shown_input_ok;
    bool shown_output_ok;
    const char* event;  // nullptr: no event
};

// All steps share one tracker, so each result depends on the steps before it and the times must go
// forward.
void run_health(const std::vector<HealthStep>& steps) {
    auto tracker = tracker_for(Side::theirs);
    for (const auto& step : steps) {
        StatusReadings r;
        r.input_ok = step.input_ok;
        r.output_ok = step.output_ok;
        const auto out = evaluate_status(tracker, {}, false, r, t0 + step.at, Timings{});
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
        EXPECT_EQ(out.status.input_ok, step.shown_input_ok) << ms;
        EXPECT_EQ(out.status.output_ok, step.shown_output_ok) << ms;
        if (step.event) {
            ASSERT_TRUE(out.device_event.has_value()) << ms;
            EXPECT_EQ(*out.device_event, (ErrorEvent{Side::theirs, ErrorKind::device, step.event})) << ms;
        } else {
            EXPECT_FALSE(out.device_event.has_value()) << ms;
        }
    }
}

// The loss is hidden at 2.9 s and reported at exactly 3 s. Later ticks keep showing it but send no
// second event.
TEST(DeviceHealth, AMissingInputShowsAfterThreeSecondsWithOneEvent) {
    run_health({{0s, false, true, true, true, nullptr},
                {2900ms, false, true, true, true, nullptr},
                {3s, false, true, false, true, "输入设备不可用，正在等待它重新连接"},
                {3100ms, false, true, false, true, nullptr},
                {10s, false, true, false, true, nullptr}});
}

// A tick carries at most one event, and the input takes precedence.
TEST(DeviceHealth, BothGoneNamesTheInput) {
    run_health({{3s, false, false, false, false, "输入设备不可用，正在等待它重新连接"}});
}

// The output loss is reported on its first failing tick at 4 s, so the grace period runs from the
// start and not from the loss. The input then gets its own event although the output is already
// down.
TEST(DeviceHealth, OutputLostThenInputToo) {
    run_health({{4s, true, false, true, false, "输出设备不可用，正在等待它重新连接"},
                {5s, false, false, false, false, "输入设备不可用，正在等待它重新连接"}});
}

// The good tick at 4 s sends nothing but re-arms the report, so the loss at 5 s is announced at
// once.
TEST(DeviceHealth, AReturnIsSilentAndASecondLossReportsAgain) {
    run_health({{3s, false, true, false, true, "输入设备不可用，正在等待它重新连接"},
                {4s, true, true, true, true, nullptr},
                {5s, false, true, false, true, "输入设备不可用，正在等待它重新连接"}});
}

TEST(PruneRetired, KeepsFor45Seconds) {
    std::deque<RetiredConnection<std::shared_ptr<int>>> retired;
    auto older = std::make_shared<int>(1);
    auto newer = std::make_shared<int>(2);
    retired.push_back({older, t0});
    retired.push_back({newer, t0 + 100ms});
    std::weak_ptr<int> older_watch = older;
    // Leaves the deque as the only owner, so the weak pointer expires exactly when pruning
    // destroys the entry.
    older.reset();

    prune_retired_sessions(retired, t0 + 44900ms, Timings{}.retired_kept_for);
    ASSERT_EQ(retired.size(), 2u);
    // The older entry is exactly 45 s old and goes; the newer one is 44.9 s old and stays.
    prune_retired_sessions(retired, t0 + 45000ms, Timings{}.retired_kept_for);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(*retired.front().connection, 2);
    EXPECT_TRUE(older_watch.expired()) << "the pruned connection is closed";
}

}  // namespace
}  // namespace vx::pipeline
