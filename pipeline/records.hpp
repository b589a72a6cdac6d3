#pragma once
// What the pipeline shows the rest of the program: sides, states, status snapshots, events and the
// class of an error, with their exact JSON forms.

#include "base/queue.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vx::pipeline {

enum class Side : std::uint8_t { mine = 0, theirs = 1 };
enum class DirectionState : std::uint8_t { idle = 0, listening = 1, translating = 2, speaking = 3 };
enum class ErrorKind : std::uint8_t { auth = 0, network = 1, device = 2, service = 3, other = 4 };

// "mine" / "theirs".
std::string_view side_json_text(Side side);
// "Mine" / "Theirs", as log lines begin.
std::string_view side_log_text(Side side);
std::string_view state_json_text(DirectionState state);
std::string_view error_kind_json_text(ErrorKind kind);

struct DirectionStatus {
    Side side = Side::mine;
    bool connected = false;
    DirectionState state = DirectionState::idle;
    bool muted = false;
    bool paused = false;
    bool bypass = false;
    bool echo_guard = false;
    float input_level = 0.0f;
    float output_level = 0.0f;
    bool input_ok = true;
    bool output_ok = true;
    float speech_buffered_ms = 0.0f;
    std::uint64_t sent_packets = 0;
    std::uint64_t gated_packets = 0;
    std::uint64_t dropped_packets = 0;
    std::uint64_t idle_ms = 0;

    bool operator==(const DirectionStatus&) const = default;
};

// The snapshot of a direction that has just started.
inline DirectionStatus initial_status(Side side) {
    DirectionStatus status;
    status.side = side;
    return status;
}

struct SegmentEvent {
    Side side = Side::mine;
    std::uint64_t id = 0;
    std::string original;
    std::string original_partial;
    std::string translation;
    bool done = false;

    bool operator==(const SegmentEvent&) const = default;
};

struct ConnectionEvent {
    Side side = Side::mine;
    bool connected = false;

    bool operator==(const ConnectionEvent&) const = default;
};

struct ErrorEvent {
    Side side = Side::mine;
    ErrorKind error = ErrorKind::other;
    std::string message;

    bool operator==(const ErrorEvent&) const = default;
};

using PipelineEvent = std::variant<SegmentEvent, ConnectionEvent, ErrorEvent>;

// The event queue: unbounded, so a send never waits; the session layer holds the receiving end.
using EventSender = base::Sender<PipelineEvent>;
using EventReceiver = base::Receiver<PipelineEvent>;

// Sends without waiting; an event nobody will read any more is dropped silently.
inline void send_event(EventSender& events, PipelineEvent event) { events.try_push(std::move(event)); }

// Compact JSON, keys in field order, floats as the shortest text that reads back as the same 32-bit
// value, non-finite floats as null.
std::string to_json(const DirectionStatus& status);
std::string to_json(std::span<const DirectionStatus> statuses);
// The first key is "kind".
std::string to_json(const PipelineEvent& event);

// Sorts an error text into a class by the words it contains, case-insensitively. The status codes
// 401, 402 and 403 count only as numbers of their own; addresses ("ws://host:40123/...") are skipped.
ErrorKind classify_error(std::string_view text);

}  // namespace vx::pipeline
