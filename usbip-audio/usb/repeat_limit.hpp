#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vx::usbip {

// Keeps a warning that any local user can provoke at will (a refused peer, a refused import) from
// filling the log: per cause, the first occurrence is written and then at most one per interval,
// carrying the number held back since the line before. Any thread.
class RepeatLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatLimiter(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}

    // Nothing when this occurrence is held back; else the number held back since the last line.
    std::optional<std::uint64_t> admit(std::string_view cause, Clock::time_point now = Clock::now());

private:
    struct Cause {
        Clock::time_point written;
        std::uint64_t held = 0;
    };
    Clock::duration interval_;
    std::mutex mutex_;
    std::map<std::string, Cause, std::less<>> causes_;
};

// " (N more since the last report)", or nothing for N = 0.
std::string held_back_text(std::uint64_t held);

}  // namespace vx::usbip
