#include "pipeline/status.hpp"

#include <fmt/format.h>

namespace vx::pipeline {

namespace {

std::uint64_t whole_ms(Clock::duration d) {
    if (d <= Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

DirectionState choose_state(const OpenSegment& segment, bool streams_pending, float buffered_ms, float input_level) {
    if (buffered_ms > speaking_threshold_ms) return DirectionState::speaking;
    if (streams_pending) return DirectionState::translating;
    if (!segment.original.empty() && segment.translation.empty() && segment.partial.empty()) {
        return DirectionState::translating;
    }
    if (!segment.partial.empty() || input_level > listening_level) return DirectionState::listening;
    return DirectionState::idle;
}

}  // namespace

StatusOutcome evaluate_status(StatusTracker& tracker, const OpenSegment& segment, bool streams_pending,
                              const StatusReadings& r, Clock::time_point now, const Timings& timings) {
    StatusOutcome out;
    auto& s = out.status;
    s.side = tracker.side;

    s.state = choose_state(segment, streams_pending, r.speech_buffered_ms, r.input_level);
    if (s.state == DirectionState::speaking) tracker.last_speaking = now;

    if (tracker.side == Side::theirs) {
        out.echo_guard = tracker.last_speaking && now - *tracker.last_speaking < timings.echo_hold;
    }

    std::uint64_t last_activity_ms = r.last_speech_ms;
    if (tracker.last_speaking) {
        last_activity_ms = std::max(last_activity_ms, whole_ms(*tracker.last_speaking - tracker.start));
    }
    const auto elapsed = now - tracker.start;
    const std::uint64_t elapsed_ms = whole_ms(elapsed);

    if (elapsed < timings.device_grace) {
        s.input_ok = true;
        s.output_ok = true;
        tracker.reported_input_ok = true;
        tracker.reported_output_ok = true;
    } else {
        s.input_ok = r.input_ok;
        s.output_ok = r.output_ok;
        const bool changed = r.input_ok != tracker.reported_input_ok || r.output_ok != tracker.reported_output_ok;
        if (changed && !(r.input_ok && r.output_ok)) {
            // The input is named whenever it is missing, whatever the output does.
            const char* device = r.input_ok ? "输出设备" : "输入设备";
            out.device_event =
                ErrorEvent{tracker.side, ErrorKind::device, fmt::format("{}不可用，正在等待它重新连接", device)};
        }
        tracker.reported_input_ok = r.input_ok;
        tracker.reported_output_ok = r.output_ok;
    }

    s.muted = r.muted;
    s.paused = r.paused;
    s.bypass = r.bypass;
    s.echo_guard = tracker.side == Side::mine && tracker.half_duplex && r.echo_guard;
    s.input_level = r.input_level;
    s.output_level = r.output_level;
    s.speech_buffered_ms = r.speech_buffered_ms;
    s.sent_packets = r.sent_packets;
    s.gated_packets = r.gated_packets;
    s.dropped_packets = r.dropped_packets;
    s.idle_ms = elapsed_ms >= last_activity_ms ? elapsed_ms - last_activity_ms : 0;
    return out;
}

}  // namespace vx::pipeline
