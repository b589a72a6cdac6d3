/*
 * Measures in real time that the speaker pipe paces its output instead of sending as fast as the
 * client reads.
 */
#include <gtest/gtest.h>

#include "usbip-audio/run/tests/pipe_client.hpp"

namespace vx::usbip {
namespace {

using namespace test;

TEST(SpeakerPipeTiming, DeliversBlocksEvery10Ms) {
    Pipes pipes(create_devices(40, false), options_in(fresh_dir("speaker")));
    PipeClient c(pipes.path(speaker_pipe_name));
    const std::string first = c.recv(1920, 200ms);
    EXPECT_EQ(first, std::string(1920, '\0'));
    // Timing starts once a first block has arrived, leaving out the connection delay: 100 further
    // blocks of 10 ms should take 1 s.
    const auto start = std::chrono::steady_clock::now();
    const std::string second = c.recv(1920 * 100, 3s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(second.size(), 1920u * 100);
    EXPECT_NEAR(seconds, 1.0, 0.05);
}

}  // namespace
}  // namespace vx::usbip
