#pragma once
// The open transcript segment of a connected direction: one utterance, from the end of the previous
// one until the service marks its end.

#include "pipeline/records.hpp"

#include <cstdint>
#include <string>

namespace vx::pipeline {

struct OpenSegment {
    std::string original;     // final original tokens so far
    std::string partial;      // not yet final original tokens of the latest reply
    std::string translation;  // final translation tokens so far
    std::uint64_t id = 1;
    bool stream_opened = false;

    // Nothing heard or pending: a renewed session may take over now.
    bool quiet() const { return original.empty() && partial.empty(); }
};

inline OpenSegment new_segment(std::uint64_t id) {
    OpenSegment segment;
    segment.id = id;
    return segment;
}

// Sends the segment as an event unless it has no text at all; the final texts lose their leading
// white space, the partial text is sent as it is.
void emit_segment(EventSender& events, Side side, const OpenSegment& segment, bool done);

}  // namespace vx::pipeline
