#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vx::usbip {

using PacingClock = std::chrono::steady_clock;

// The frame clock of one endpoint and direction: each isochronous transfer of n packets is due
// min(n, 250) ms after the previous one. The grid keeps its origin when the host submits late,
// so the long-run rate stays that of the wall clock: a transfer whose slot has already passed
// is due at once (it completes back to back with the others that are late) instead of moving
// the whole grid. Only a host that stalls for longer than `restart_after` starts a new grid
// from its next transfer. A transfer is never due before its slot, nor before it arrives
// plus its own length when the grid is new.
class PacingGrid {
public:
    static constexpr std::chrono::milliseconds max_delay{250};
    static constexpr std::chrono::milliseconds default_restart_after{100};

    explicit PacingGrid(std::chrono::nanoseconds restart_after = default_restart_after)
        : restart_after_(restart_after) {}

    // The due time of a transfer of `packets` packets that arrived at `now`.
    PacingClock::time_point next_due(PacingClock::time_point now, std::uint32_t packets);

    // How many times a stall started a new grid.
    std::uint64_t restarts() const { return restarts_; }
    // Where the last scheduled transfer ends; nothing before the first.
    std::optional<PacingClock::time_point> end() const { return end_; }

private:
    std::chrono::nanoseconds restart_after_;
    std::optional<PacingClock::time_point> end_;  // where the last scheduled transfer ends
    std::uint64_t restarts_ = 0;
};

// Asks first-in-first-out real-time scheduling for the calling thread. When the system
// does not allow it, the thread stays at normal priority and the first refusal in this process
// is logged once. Returns whether the thread now runs at real-time priority.
bool raise_to_realtime(int priority);

// Gives the calling thread a larger share of the CPU at normal priority (nice `reader_nice`)
// where the system allows it, so that it is served promptly beside busy programs without taking
// the CPU outright at each wake-up as a real-time thread does. Returns whether it did.
bool raise_reader_weight();
inline constexpr int reader_nice = -10;

// A completion this much after its due time counts as late in a session's figures.
inline constexpr std::chrono::milliseconds late_after{2};

// Transfers a pacing thread completes in one go at real-time priority; a longer catch-up goes on
// in such batches with a pause between them, in which the rest of the system runs.
inline constexpr std::size_t max_realtime_batch = 8;
inline constexpr std::chrono::microseconds catch_up_pause{500};

// The priority the pacing threads ask for: above ordinary real-time helpers such as a sound
// server's (which mostly sit at 5 to 10), well below the kernel's own threads.
inline constexpr int pacing_priority = 20;

}  // namespace vx::usbip
