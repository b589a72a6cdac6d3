#pragma once
// What a direction is doing, ten times a second: its state, the idle time, device health with its
// one-time loss report, and the echo guard that the "theirs" playout raises for "mine".

#include "pipeline/records.hpp"
#include "pipeline/segment.hpp"
#include "pipeline/timings.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace vx::pipeline {

using Clock = std::chrono::steady_clock;

// More buffered synthesised speech than this counts as speaking.
inline constexpr float speaking_threshold_ms = 30.0f;
// An input level above this counts as listening.
inline constexpr float listening_level = 0.01f;

// The live values one update reads (levels, ok flags, switches, counters), taken at the tick.
struct StatusReadings {
    float input_level = 0.0f;
    float output_level = 0.0f;
    bool input_ok = true;
    bool output_ok = true;
    float speech_buffered_ms = 0.0f;
    bool muted = false;
    bool paused = false;
    bool bypass = false;
    bool echo_guard = false;  // the shared guard as it stands
    std::uint64_t sent_packets = 0;
    std::uint64_t gated_packets = 0;
    std::uint64_t dropped_packets = 0;
    std::uint64_t last_speech_ms = 0;  // since the direction's start
};

// What the direction task keeps across ticks and reconnections.
struct StatusTracker {
    Side side = Side::mine;
    bool half_duplex = false;
    Clock::time_point start;
    std::optional<Clock::time_point> last_speaking;
    bool reported_input_ok = true;
    bool reported_output_ok = true;
};

struct StatusOutcome {
    DirectionStatus status;                  // every field but connected, which the caller keeps
    std::optional<bool> echo_guard;          // "theirs" only: the value to store in the shared guard
    std::optional<ErrorEvent> device_event;  // a device newly reported lost
};

// One update without side effects beyond the tracker; the direction task applies the outcome.
StatusOutcome evaluate_status(StatusTracker& tracker, const OpenSegment& segment, bool streams_pending,
                              const StatusReadings& readings, Clock::time_point now, const Timings& timings);

// A synthesis connection replaced at a key switch: its streams keep playing until it is pruned.
template <class Connection>
struct RetiredConnection {
    Connection connection;
    Clock::time_point retired_at;
};

// Closes (drops) the connections retired `keep_for` ago or longer; the rest keep their order.
template <class Connection>
void prune_retired_sessions(std::deque<RetiredConnection<Connection>>& retired, Clock::time_point now,
                            std::chrono::milliseconds keep_for) {
    std::erase_if(retired, [&](const RetiredConnection<Connection>& r) { return now - r.retired_at >= keep_for; });
}

}  // namespace vx::pipeline
