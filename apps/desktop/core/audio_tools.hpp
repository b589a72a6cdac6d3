#pragma once
// The sound tools behind the device step and the sound tests: playing one buffer to its end, the
// test tone, the input monitor's level meter, the microphone test's recording and what the two
// sound tests take from the settings.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/desktop/core/app_state.hpp"
#include "apps/desktop/model/settings.hpp"
#include "audio-core/sound_server.hpp"
#include "base/blocking_pool.hpp"
#include "base/error.hpp"
#include "soniox/stt_config.hpp"

namespace vx::desktop {

struct AudioToolOptions {
    std::shared_ptr<audio::SoundServer> server;  // none: the process's sound server
    // Waited after a buffer's end before its playout is closed, so its last block is heard.
    std::chrono::milliseconds tail{300};
};

// Opens a playout on `output` with one source (gain 1, the buffer's rate, a ring that holds the whole
// buffer plus one second), queues every sample, sleeps for the buffer's duration plus the tail and
// closes the playout. Blocks: run it on the blocking pool. Fails only when the output cannot be
// opened, and then at once.
base::Status play_samples(std::string_view output, std::uint32_t rate, std::span<const float> samples,
                          const AudioToolOptions& options = {});

inline constexpr std::uint32_t tone_rate = 48000;
// 0.7 s of a 660 Hz sine at peak 0.25, faded in and out linearly over 50 ms, at 48 kHz.
std::vector<float> test_tone_samples();
// The tone on `output`; returns about 1 s later (0.7 s of tone and the 0.3 s tail). Blocks.
base::Status play_test_tone(std::string_view output, const AudioToolOptions& options = {});

// The input the level meter reads: the override variable's value when the choice is empty and the
// variable is set, else `resolve_device`.
std::string monitor_input(std::string_view device_id);
// The input the microphone test records: the override variable whenever it is set (even empty),
// else `resolve_device`.
std::string sound_test_input(std::string_view mic_id);

// Opens a meter-only capture of `input` at 16 kHz; its level is the root mean square of each block.
base::Result<InputMonitor> open_input_monitor(std::string_view input, const AudioToolOptions& options = {});
// A start of the monitor takes a turn before it opens its capture (which takes a while), and a stop
// takes one too: the latest request wins, so a stop that came while a start was opening stays a stop.
std::uint64_t take_monitor_turn(AppState& state);
// Stores `monitor`, stopping the one it replaces under the monitor lock: the new capture is
// already running by then. False, storing nothing, when a later turn has been taken since `turn`.
bool replace_input_monitor(AppState& state, InputMonitor monitor, std::uint64_t turn);
// Takes the monitor out and stops it (nothing happens without one); takes a turn.
void stop_input_monitor(AppState& state);
// Stops the monitor when the page of `window` started it.
void stop_input_monitor_of(AppState& state, std::string_view window);
// The stored monitor's last block level, 0 without one or while its device is lost.
float input_monitor_level(AppState& state);

// A recording length the microphone test accepts: finite, above 0 and at most 60 s. Otherwise the
// text to refuse it with.
inline constexpr float max_recording_seconds = 60.0f;
std::optional<std::string> recording_seconds_refusal(float seconds);

// Records `input` at 16 kHz for `seconds` (checked by the caller) on a timer of the calling task's
// executor; the device is opened and closed on `pool`. The samples, or the error of opening it.
boost::asio::awaitable<base::Result<std::vector<float>>> record_input(base::BlockingPool& pool, std::string input,
                                                                      float seconds, AudioToolOptions options = {});

struct SoundTestPlan {
    std::string my_language;
    std::string their_language;
    soniox::SttOptions mine_options;
    soniox::SttOptions theirs_options;  // automatic detection always off: the test knows the language
};
SoundTestPlan prepare_sound_test(const Settings& settings);

}  // namespace vx::desktop
