#include "apps/desktop/core/audio_tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "apps/desktop/core/device_tools.hpp"
#include "apps/desktop/core/direction_configs.hpp"
#include "audio-core/capture.hpp"
#include "audio-core/playout.hpp"

namespace vx::desktop {
namespace {

constexpr std::uint32_t capture_rate = 16000;

}  // namespace

base::Status play_samples(std::string_view output, std::uint32_t rate, std::span<const float> samples,
                          const AudioToolOptions& options) {
    if (rate == 0) return base::fail("cannot play samples at a rate of 0 Hz");
    const double seconds = static_cast<double>(samples.size()) / rate;
    const double whole_ms = std::clamp(std::floor(seconds * 1000.0), 0.0, 4294967295.0 - 1000.0);
    audio::PlayoutSource source;
    source.gain = audio::make_level(1.0f);
    source.rate = rate;
    source.ring_ms = static_cast<std::uint32_t>(whole_ms) + 1000;
    source.prebuffer_ms = 0;
    audio::PlayoutOptions playout_options;
    playout_options.server = options.server;
    auto playout = audio::open_playout(output, std::span(&source, 1), std::move(playout_options));
    if (!playout) return base::fail(std::move(playout.error()));
    {
        // The ring holds the whole buffer, so this one write never drops a sample.
        auto writer = std::move(playout->sources.front().producer);
        writer.push(samples);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds) + options.tail);
    }
    return {};  // the playout stops and its thread is joined here
}

std::vector<float> test_tone_samples() {
    constexpr std::size_t count = 33600;  // 0.7 s at 48 kHz
    constexpr float two_pi = 6.2831855f;
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(tone_rate);
        const float envelope = std::min(std::min(t * 20.0f, 1.0f), (0.7f - t) * 20.0f);
        samples[i] = std::sin(t * 660.0f * two_pi) * 0.25f * envelope;
    }
    return samples;
}

base::Status play_test_tone(std::string_view output, const AudioToolOptions& options) {
    const auto tone = test_tone_samples();
    return play_samples(output, tone_rate, tone, options);
}

std::string monitor_input(std::string_view device_id) {
    if (device_id.empty()) {
        auto overridden = env_or(mine_input_variable, "");
        if (!overridden.empty()) return overridden;
    }
    return resolve_device(device_id, DeviceKind::input);
}

std::string sound_test_input(std::string_view mic_id) {
    // A developer's override wins whenever it is set, even empty: then nothing is recorded and the
    // test says which device it could not open.
    const char* raw = std::getenv(mine_input_variable);
    if (raw && *raw == '\0') return {};
    if (raw) {
        auto overridden = env_or(mine_input_variable, "");
        if (!overridden.empty()) return overridden;  // empty here: not UTF-8, so not usable
    }
    return resolve_device(mic_id, DeviceKind::input);
}

base::Result<InputMonitor> open_input_monitor(std::string_view input, const AudioToolOptions& options) {
    audio::CaptureOptions capture_options;
    capture_options.server = options.server;
    auto capture =
        audio::open_capture(input, capture_rate, std::make_unique<audio::LevelOnlySink>(), std::move(capture_options));
    if (!capture) return std::unexpected(std::move(capture.error()));
    return InputMonitor{std::make_unique<audio::CaptureHandle>(std::move(*capture)), {}};
}

std::uint64_t take_monitor_turn(AppState& state) {
    std::lock_guard lock(state.monitor_mutex);
    return ++state.monitor_turn;
}

bool replace_input_monitor(AppState& state, InputMonitor monitor, std::uint64_t turn) {
    std::lock_guard lock(state.monitor_mutex);
    if (state.monitor_turn != turn) return false;
    state.monitor.reset();  // the old capture stops and its thread ends before the new one is stored
    state.monitor = std::move(monitor);
    return true;
}

void stop_input_monitor(AppState& state) {
    std::lock_guard lock(state.monitor_mutex);
    ++state.monitor_turn;
    state.monitor.reset();
}

void stop_input_monitor_of(AppState& state, std::string_view window) {
    std::lock_guard lock(state.monitor_mutex);
    if (state.monitor && state.monitor->window == window) state.monitor.reset();
}

float input_monitor_level(AppState& state) {
    std::lock_guard lock(state.monitor_mutex);
    if (!state.monitor || !state.monitor->capture) return 0.0f;
    // A lost device keeps the last level it measured; the meter shows that nothing comes in.
    if (!state.monitor->capture->ok()) return 0.0f;
    return state.monitor->capture->level();
}

std::optional<std::string> recording_seconds_refusal(float seconds) {
    if (std::isfinite(seconds) && seconds > 0.0f && seconds <= max_recording_seconds) return std::nullopt;
    return fmt::format("录音时长必须大于 0 秒且不超过 {} 秒", static_cast<int>(max_recording_seconds));
}

boost::asio::awaitable<base::Result<std::vector<float>>> record_input(base::BlockingPool& pool, std::string input,
                                                                      float seconds, AudioToolOptions options) {
    auto buffer = std::make_shared<audio::RecordingBuffer>();
    // Opening waits for the device's stream to run, and closing for the capture thread: both on the
    // pool, so the runtime's threads only wait on the timer.
    auto open = [input = std::move(input), buffer,
                 server = options.server]() -> base::Result<std::shared_ptr<audio::CaptureHandle>> {
        audio::CaptureOptions capture_options;
        capture_options.server = server;
        auto capture = audio::open_capture(input, capture_rate, std::make_unique<audio::RecordingSink>(buffer),
                                           std::move(capture_options));
        if (!capture) return std::unexpected(std::move(capture.error()));
        return std::make_shared<audio::CaptureHandle>(std::move(*capture));
    };
    auto capture = co_await base::run_blocking(pool, std::move(open));
    if (!capture) co_return std::unexpected(std::move(capture.error()));
    const auto length = std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto close = [handle = std::move(*capture)]() mutable { handle.reset(); };
    co_await base::run_blocking(pool, std::move(close));
    // The capture thread has ended: nothing appends any more.
    std::lock_guard lock(buffer->mutex);
    co_return std::vector<float>(buffer->samples.begin(), buffer->samples.end());
}

SoundTestPlan prepare_sound_test(const Settings& settings) {
    SoundTestPlan plan;
    plan.my_language = settings.my_language;
    plan.their_language = settings.their_language;
    plan.mine_options = direction_stt_options(settings, true);
    plan.theirs_options = direction_stt_options(settings, false);
    plan.theirs_options.auto_detect = false;
    return plan;
}

}  // namespace vx::desktop
