#pragma once
// The task of one direction: keys, speech sessions, transcript events, translated speech into the
// playout, status ten times a second, reconnection after failures and the switch to renewed keys.

#include "audio-core/mixer.hpp"
#include "audio-core/shared_values.hpp"
#include "audio-core/speech_gate.hpp"
#include "base/doorbell.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "pipeline/credentials.hpp"
#include "pipeline/direction.hpp"
#include "pipeline/direction_config.hpp"
#include "pipeline/records.hpp"
#include "pipeline/timings.hpp"
#include "soniox/stt.hpp"
#include "soniox/tts.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vx::pipeline {

// Everything the task receives at spawn; the shared parts are also held by the handle, the capture
// or the playout.
struct DirectionTaskContext {
    DirectionConfig config;
    std::chrono::steady_clock::time_point start;
    KeyReceiver keys;
    EventSender events;
    std::shared_ptr<audio::RecognitionSlot> recognition;
    audio::SourceHandle synthesis;
    std::shared_ptr<StatusCell> status;
    audio::SharedLevel input_level;
    audio::SharedFlag input_ok;
    audio::SharedLevel output_level;
    audio::SharedFlag output_ok;
    audio::GateSwitches switches;  // muted, paused, bypass and the shared echo guard
    std::shared_ptr<audio::CaptureStats> stats;
    base::StopToken stop;
    Timings timings;
    std::shared_ptr<soniox::TtsStreamBudget> synthesis_budget;  // shared by the run's directions
};

// A recognition session and a synthesis connection made with one key pair.
struct SessionPair {
    soniox::SttSession stt;
    soniox::TtsConnection tts;
};

// Connects both at once; the first failure ends the whole operation and abandons the other attempt.
// The synthesis connection keeps within `limits` (with the run's shared budget).
boost::asio::awaitable<base::Result<SessionPair>> connect_sessions(soniox::SttConfig config, SharedKeyPair keys,
                                                                   soniox::TtsLimits limits = {});

// Queues finalize and then end for a replaced recognition session while nothing else is handled. A
// session whose input stays full for `limit` counts as closed (a stalled connection must not freeze
// the direction); a stop ends the wait at once (false). `bell` must ring on the stop.
boost::asio::awaitable<bool> retire_stt_input(soniox::SttInputHandle& input, const base::StopToken& stop,
                                              const std::shared_ptr<base::Doorbell>& bell,
                                              std::chrono::milliseconds limit);

// Never fails; ends only on the stop signal.
boost::asio::awaitable<void> run_direction(DirectionTaskContext context);

}  // namespace vx::pipeline
