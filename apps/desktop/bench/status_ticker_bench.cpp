// One status tick while a run with both directions is active: sampling, the account and billing
// reads, the tray's compare, and, when the microphone's level moved, "session-status" handed to three
// windows (a run that stands still sends nothing). The directions' statuses are made-up records (no
// audio runs); the windows copy the payload as the GTK host's queue does. The service query is not
// part of a normal tick (it comes every 2 s) and is left out.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "apps/desktop/core/status_ticker.hpp"
#include "apps/desktop/core/tests/test_app.hpp"

namespace {

using namespace vx::desktop;

class CopyingWindow final : public EventSink {
public:
    bool deliver(std::string_view name, const std::string& payload_json) override {
        std::lock_guard lock(mutex_);
        last_name_ = name;
        last_payload_ = payload_json;
        return true;
    }

private:
    std::mutex mutex_;
    std::string last_name_;
    std::string last_payload_;
};

// Compares with what it showed last, under a lock, as the tray does every tick.
class ComparingTray final : public TrayPort {
public:
    void set_hotkey_texts(const std::string&, const std::string&) override {}
    void refresh(std::uint8_t code, bool muted, bool floating) override {
        std::lock_guard lock(mutex_);
        changed_ = code != code_ || muted != muted_ || floating != floating_;
        code_ = code;
        muted_ = muted;
        floating_ = floating;
    }

private:
    std::mutex mutex_;
    std::uint8_t code_ = 0;
    bool muted_ = false;
    bool floating_ = false;
    bool changed_ = false;
};

vx::pipeline::DirectionStatus busy(vx::pipeline::Side side) {
    auto status = vx::pipeline::initial_status(side);
    status.connected = true;
    status.state = vx::pipeline::DirectionState::translating;
    status.input_level = 0.42f;
    status.output_level = 0.17f;
    status.speech_buffered_ms = 380.5f;
    status.sent_packets = 123456;
    status.gated_packets = 2345;
    status.idle_ms = 1200;
    return status;
}

// Argument 1: the level moves at every tick, so every tick sends; 0: the run stands still.
void BM_StatusTickTwoDirectionsThreeWindows(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    AppPorts ports;
    ports.tray = std::make_shared<ComparingTray>();
    auto t = test::make_test_app({}, std::move(ports));
    t.app->events().remove("main");
    for (const char* label : {"main", "floating", "settings"})
        t.app->events().add(label, std::make_shared<CopyingWindow>());
    t.state().session_start = std::chrono::steady_clock::now();

    DirectionSample run{true, {busy(vx::pipeline::Side::mine), busy(vx::pipeline::Side::theirs)}};
    TickerOptions options;
    options.query = [] {
        ServiceStatus status;
        status.running = status.mic_attached = status.speaker_attached = status.speaker_in_use = true;
        status.version = "0.1.0";
        return status;
    };
    options.directions = [&run, moving](AppState&) {
        if (moving) run.statuses[0].input_level = run.statuses[0].input_level > 0.5f ? 0.25f : 0.75f;
        return run;
    };
    StatusTicker ticker(t.app, std::move(options));
    for (auto _ : state) {
        if (!ticker.tick()) state.SkipWithError("the status was not delivered");
    }
}
BENCHMARK(BM_StatusTickTwoDirectionsThreeWindows)
    ->ArgName("moving")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_SessionStatusJson(benchmark::State& state) {
    SessionStatus status;
    status.running = true;
    status.directions = {busy(vx::pipeline::Side::mine), busy(vx::pipeline::Side::theirs)};
    status.session_seconds = 3600;
    status.month_seconds = 7200;
    status.balance_seconds = 5400;
    status.service = {true, true, true, false, true, "0.1.0"};
    for (auto _ : state) benchmark::DoNotOptimize(session_status_json(status));
}
BENCHMARK(BM_SessionStatusJson)->Unit(benchmark::kMicrosecond);

}  // namespace
