/*
 * Rations repeated reports per cause under one lock; the count admit returns is what
 * held_back_text words.
 */
#include "usbip-audio/usb/repeat_limit.hpp"

#include <fmt/format.h>

namespace vx::usbip {

// With a one-minute interval, calls at 0, 10, 20 and 60 s return 0, nothing, nothing and 2.
std::optional<std::uint64_t> RepeatLimiter::admit(std::string_view cause, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = causes_.find(cause);
    if (it == causes_.end()) {
        causes_.emplace(std::string(cause), Cause{now, 0});
        return 0;
    }
    if (now - it->second.written < interval_) {
        ++it->second.held;
        return std::nullopt;
    }
    const std::uint64_t held = it->second.held;
    it->second = Cause{now, 0};
    return held;
}

std::string held_back_text(std::uint64_t held) {
    if (held == 0) return {};
    return fmt::format(" ({} more since the last report)", held);
}

}  // namespace vx::usbip
