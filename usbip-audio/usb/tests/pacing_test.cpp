#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "usbip-audio/usb/pacing.hpp"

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

// A console run without the right to real-time scheduling: no RTPRIO limit, and (for a root
// run) no CAP_SYS_NICE in the calling thread, whose capabilities are its own.
TEST(PacingPriority, WithoutTheRightPacingStaysAtNormalPriorityAndSaysSoOnce) {
    auto sink = std::make_shared<base::CaptureSink>();
    base::add_sink(sink);
    rlimit saved{};
    ::getrlimit(RLIMIT_RTPRIO, &saved);
    rlimit none{0, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &none), 0);
    std::vector<bool> raised;
    int policy = -1;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        raised.push_back(raise_to_realtime(pacing_priority));
        raised.push_back(raise_to_realtime(pacing_priority));
        sched_param param{};
        ::pthread_getschedparam(::pthread_self(), &policy, &param);
    }).join();
    ::setrlimit(RLIMIT_RTPRIO, &saved);
    base::remove_sink(sink);
    EXPECT_EQ(raised, (std::vector<bool>{false, false}));
    EXPECT_EQ(policy, SCHED_OTHER);
    const auto lines = sink->lines();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& l) { return l.find("pacing runs at normal priority") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
}

TEST(PacingPriority, WithTheRightTheThreadRunsFirstInFirstOut) {
    if (::geteuid() != 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_RTPRIO, &limit);
        if (limit.rlim_cur < static_cast<rlim_t>(pacing_priority))
            GTEST_SKIP() << "no right to real-time priority here";
    }
    int policy = -1;
    sched_param param{};
    bool raised = false;
    std::thread([&] {
        raised = raise_to_realtime(pacing_priority);
        ::pthread_getschedparam(::pthread_self(), &policy, &param);
    }).join();
    EXPECT_TRUE(raised);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, pacing_priority);
}

}  // namespace
}  // namespace vx::usbip
