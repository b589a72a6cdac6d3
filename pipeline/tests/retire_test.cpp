/*
 * Runs retire_stt_input on a bounded queue whose reading end plays the session, and checks what
 * gets queued, what is returned and how long it takes. The bell is attached to the stop token on
 * construction and handed over together with it. Full-queue cases end in one of three ways: the
 * limit runs out, a stop arrives, or the reader makes room.
 */
#include "pipeline/direction_task.hpp"

#include "testing/support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vx::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vx::test::run_task;
using Kind = soniox::SttInput::Kind;

struct Retire {
    std::pair<base::Sender<soniox::SttInput>, base::Receiver<soniox::SttInput>> queue =
        base::make_queue<soniox::SttInput>(soniox::stt_input_capacity);
    base::StopSource stop;
    std::shared_ptr<base::Doorbell> bell = std::make_shared<base::Doorbell>();

    Retire() { stop.token().attach(bell); }
    void fill() {
        // Pushes until the queue refuses, so finalize finds no room when a run starts.
        while (queue.first.try_push(soniox::SttInput::audio({0, 0})) == base::PushResult::ok) {
        }
    }
    bool run(std::chrono::milliseconds limit) {
        return run_task(retire_stt_input(queue.first, stop.token(), bell, limit));
    }
};

TEST(RetireSttInput, QueuesFinalizeThenEnd) {
    Retire r;
    EXPECT_TRUE(r.run(1s));
    auto first = r.queue.second.try_pop();
    auto second = r.queue.second.try_pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, Kind::finalize);
    EXPECT_EQ(second->kind, Kind::end);
}

TEST(RetireSttInput, AStalledSessionCountsAsClosedAfterTheLimit) {
    Retire r;
    r.fill();
    const auto started = Clock::now();
    EXPECT_TRUE(r.run(200ms));
    EXPECT_GE(Clock::now() - started, 190ms);
    EXPECT_LT(Clock::now() - started, 2s);
}

TEST(RetireSttInput, AStopEndsTheWaitAtOnce) {
    Retire r;
    r.fill();
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        r.stop.request_stop();
    });
    const auto started = Clock::now();
    // False sets a stop apart from a timeout, which returns true.
    EXPECT_FALSE(r.run(10s));
    stopper.join();
    EXPECT_LT(Clock::now() - started, 1s);
}

TEST(RetireSttInput, ASessionThatIsGoneIsLeftAlone) {
    Retire r;
    { auto gone = std::move(r.queue.second); }
    // The receiver died with the scope above, so true must come back without using up the 10 s
    // limit.
    const auto started = Clock::now();
    EXPECT_TRUE(r.run(10s));
    EXPECT_LT(Clock::now() - started, 1s);
}

TEST(RetireSttInput, RoomMadeByTheSessionIsUsed) {
    Retire r;
    r.fill();
    std::thread reader([&] {
        std::this_thread::sleep_for(30ms);
        // Two pops free exactly the two slots that finalize and end need.
        r.queue.second.try_pop();
        r.queue.second.try_pop();
    });
    EXPECT_TRUE(r.run(5s));
    reader.join();
    std::vector<Kind> kinds;
    while (auto item = r.queue.second.try_pop()) kinds.push_back(item->kind);
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], Kind::finalize);
    EXPECT_EQ(kinds.back(), Kind::end);
}

}  // namespace
}  // namespace vx::pipeline
