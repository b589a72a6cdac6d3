#include "pipeline/segment.hpp"

#include <string_view>

namespace vx::pipeline {

namespace {

// Length in bytes of the Unicode white space character at the front of `v`, 0 when there is none.
std::size_t leading_space_length(std::string_view v) {
    if (v.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(v[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (v.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(v[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, no-break space
    }
    if (v.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(v[1]);
        const auto b2 = static_cast<unsigned char>(v[2]);
        const char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
        if ((b0 & 0xF0) == 0xE0 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
            if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                cp == 0x205F || cp == 0x3000) {
                return 3;
            }
        }
    }
    return 0;
}

std::string trim_start(std::string_view v) {
    while (const auto n = leading_space_length(v)) v.remove_prefix(n);
    return std::string(v);
}

}  // namespace

void emit_segment(EventSender& events, Side side, const OpenSegment& segment, bool done) {
    if (segment.original.empty() && segment.partial.empty() && segment.translation.empty()) return;
    send_event(events, SegmentEvent{side, segment.id, trim_start(segment.original), segment.partial,
                                    trim_start(segment.translation), done});
}

}  // namespace vx::pipeline
