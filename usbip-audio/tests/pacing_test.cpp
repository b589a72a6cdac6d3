#include <gtest/gtest.h>

#include "usbip-audio/pacing.hpp"

namespace vx::usbip {
namespace {

using namespace std::chrono_literals;

// The grid is driven by the arrival times it is given, so a whole session's clock is replayed here.
struct Arrival {
    std::chrono::microseconds at;  // since the first transfer
    std::uint32_t packets;
    std::chrono::microseconds due;
};

void replay(PacingGrid& grid, const std::vector<Arrival>& arrivals) {
    const PacingClock::time_point origin{};
    for (const Arrival& a : arrivals) {
        const auto due = grid.next_due(origin + a.at, a.packets);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(due - origin).count(), a.due.count())
            << "arrival at " << a.at.count() << " us";
    }
}

TEST(PacingGrid, TransfersFollowEachOtherOnePacketPerMillisecond) {
    PacingGrid grid;
    replay(grid, {{0us, 8, 8ms}, {100us, 8, 16ms}, {200us, 1, 17ms}, {300us, 1000, 267ms}});
}

TEST(PacingGrid, LateTransfersAreCaughtUpInsteadOfMovingTheGrid) {
    PacingGrid grid;
    // A host that keeps 8 one-packet transfers queued and then is 11 ms late with the next ones:
    // they are due in the past (answered at once) and the grid keeps its origin.
    replay(grid, {{0us, 1, 1ms},
                  {0us, 1, 2ms},
                  {14ms, 1, 3ms},
                  {14ms, 1, 4ms},
                  {14ms, 12, 16ms},
                  {14ms, 1, 17ms},
                  // 90 ms after the grid ran out is still lateness, not a stall.
                  {107ms, 1, 18ms}});
    EXPECT_EQ(grid.restarts(), 0u);
}

TEST(PacingGrid, OnlyALongStallStartsANewGrid) {
    PacingGrid grid;
    replay(grid, {{0us, 4, 4ms}, {103ms, 4, 8ms}, {209ms, 4, 213ms}, {210ms, 4, 217ms}});
    EXPECT_EQ(grid.restarts(), 1u);
}

TEST(PacingGrid, TheStallLimitIsConfigurable) {
    PacingGrid grid(20ms);
    replay(grid, {{0us, 4, 4ms}, {23ms, 4, 8ms}, {30ms, 4, 34ms}});
    EXPECT_EQ(grid.restarts(), 1u);
}

}  // namespace
}  // namespace vx::usbip
