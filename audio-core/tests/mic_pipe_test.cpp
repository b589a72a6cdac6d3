// The mic-pipe writer against a stand-in socket: pacing, byte format, reconnection, a service that
// stops reading or closes mid-write.
#include "audio-core/mic_pipe.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "audio-core/pipe_client.hpp"
#include "audio-core/playout.hpp"
#include "audio-core/tests/helpers.hpp"
#include "audio-core/tests/pipe_test_server.hpp"
#include "base/log.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using test::PipeTestServer;
using test::TempRuntimeDir;
using test::wait_until;

constexpr std::size_t bytes_per_second = 192000;

std::int16_t left(const std::vector<std::uint8_t>& bytes, std::size_t frame) {
    return static_cast<std::int16_t>(bytes[4 * frame] | (bytes[4 * frame + 1] << 8));
}
std::int16_t right(const std::vector<std::uint8_t>& bytes, std::size_t frame) {
    return static_cast<std::int16_t>(bytes[4 * frame + 2] | (bytes[4 * frame + 3] << 8));
}

TEST(MicPipeFormat, WritesEachSampleTwiceAs16BitLittleEndian) {
    struct Case {
        float sample;
        std::vector<std::uint8_t> frame;
    };
    for (const Case& c :
         {Case{1.0f, {0xFF, 0x7F, 0xFF, 0x7F}}, Case{-1.0f, {0x01, 0x80, 0x01, 0x80}},
          Case{0.5f, {0xFF, 0x3F, 0xFF, 0x3F}}, Case{0.0f, {0, 0, 0, 0}}, Case{2.0f, {0xFF, 0x7F, 0xFF, 0x7F}}}) {
        std::vector<std::uint8_t> bytes{0xAA};
        mono_to_stereo_s16le(std::span(&c.sample, 1), bytes);
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()), c.frame) << c.sample;
    }
}

TEST(MicPipeFormat, FramesDueFollowTheClockAt48k) {
    EXPECT_EQ(mic_frames_due(0s), 0u);
    EXPECT_EQ(mic_frames_due(-5ms), 0u);
    EXPECT_EQ(mic_frames_due(1s), 48000u);
    EXPECT_EQ(mic_frames_due(5ms), 240u);
    EXPECT_EQ(mic_frames_due(std::chrono::nanoseconds(20834)), 1u);  // 1.00003 frames
    EXPECT_EQ(mic_frames_due(std::chrono::nanoseconds(20833)), 0u);
}

class MicPipeTest : public ::testing::Test {
protected:
    MicPipeTest() { options.pipe.runtime_dir = dir.path(); }
    void open() {
        auto p = open_playout("vexorandel:mic", sources, options);
        ASSERT_TRUE(p) << p.error().one_line();
        playout.emplace(std::move(*p));
    }
    RingProducer& synthesis() { return playout->sources[0].producer; }

    TempRuntimeDir dir;
    std::vector<PlayoutSource> sources = test::direction_sources();
    PlayoutOptions options;
    std::optional<PlayoutHandle> playout;
};

TEST_F(MicPipeTest, WithoutTheServiceItStartsAtOnceAndSpeechWaitsInItsRing) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    base::set_max_level(base::Level::debug);
    open();
    EXPECT_EQ(playout->output_rate(), 48000u);
    const std::vector<float> speech(4800, 0.5f);
    synthesis().push(speech);
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(playout->ok());
    EXPECT_TRUE(log->contains("DEBUG vexorandel_audio_core::pipe: mic pipe unavailable: No such file or directory"));
    EXPECT_EQ(log->lines().size(), 2u);
    base::set_max_level(base::Level::info);

    PipeTestServer server(dir.path() / mic_pipe_name);
    ASSERT_TRUE(server.accept(1000ms));
    ASSERT_TRUE(wait_until([&] { return playout->ok(); }, 1000ms));
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(server.receive_exactly(4 * 4800, 1000ms, got));
    EXPECT_EQ(left(got, 0), 16383);
    EXPECT_EQ(right(got, 4798), 16383);  // the last one waits for a next sample to interpolate to

    const auto t0 = std::chrono::steady_clock::now();
    server.go_away();
    playout.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(MicPipeTest, DeliversOneSecondOfFramesPerSecondWithLeftEqualRight) {
    PipeTestServer server(dir.path() / mic_pipe_name);
    auto bytes_in = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double>(d).count() * bytes_per_second;
    };
    std::vector<float> tone(9600);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(static_cast<float>(i) * 0.05f) * 0.7f;
    // A busy machine can hold the writer back by more than the tolerance; each retry is a fresh
    // connection with a fresh clock.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The writer's clock starts at its connect, somewhere between these two points.
        const auto before_connect = std::chrono::steady_clock::now();
        if (attempt == 0) {
            open();
        } else {
            server.drop_client();
        }
        ASSERT_TRUE(server.accept());
        const auto accepted = std::chrono::steady_clock::now();
        synthesis().push(tone);  // left and right must still match frame by frame
        std::vector<std::uint8_t> got;
        server.receive_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(accepted + 1s - std::chrono::steady_clock::now()),
            got);
        const auto read_until = std::chrono::steady_clock::now();
        ASSERT_EQ(got.size() % 4, 0u);
        std::size_t nonzero = 0;
        for (std::size_t f = 0; f < got.size() / 4; ++f) {
            ASSERT_EQ(left(got, f), right(got, f)) << f;
            nonzero += left(got, f) != 0;
        }
        EXPECT_GT(nonzero, tone.size() / 2);
        EXPECT_LE(nonzero, tone.size());  // then silence, not a repeat
        const double size = static_cast<double>(got.size());
        const double most = bytes_in(read_until - before_connect) + 3840.0;
        const double least = bytes_in(read_until - accepted) - 3840.0;
        if ((size <= most && size >= least) || attempt == 2) {
            EXPECT_LE(size, most);
            EXPECT_GE(size, least);
            break;
        }
    }
}

// Every wake-up of the writer, and every read it causes in the service, costs more than the mixing
// it carries: one write per 10 ms host transfer, not one every few milliseconds.
TEST_F(MicPipeTest, WritesAtMostOnceAHostTransfer) {
    PipeTestServer server(dir.path() / mic_pipe_name);
    open();
    ASSERT_TRUE(server.accept());
    std::vector<std::uint8_t> got;
    server.receive_for(1000ms, got);
    // A busy machine only delays writes, and a late one carries the whole backlog: fewer reads.
    EXPECT_LE(server.reads(), 110u);
    EXPECT_GE(server.reads(), 10u);
    EXPECT_GE(got.size(), bytes_per_second / 4);
}

TEST_F(MicPipeTest, AReconnectRestartsTheCountButNotTheMixer) {
    PipeTestServer server(dir.path() / mic_pipe_name);
    open();
    // A ramp whose 16-bit values are 1, 2, 3, ...: where the second connection starts shows whether
    // the mixer went on or started over.
    std::vector<float> ramp(30000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = (static_cast<float>(i) + 1.5f) / 32767.0f;
    synthesis().push(ramp);
    ASSERT_TRUE(server.accept());
    std::vector<std::uint8_t> first;
    server.receive_for(200ms, first);
    ASSERT_GT(first.size(), 4u);
    const int last_first = left(first, first.size() / 4 - 1);
    // Zeros until the writer first finds the ramp, then the ramp from its start.
    std::size_t f = 0;
    while (f + 1 < first.size() / 4 && left(first, f) == 0) ++f;
    EXPECT_EQ(left(first, f), 1);

    server.go_away();
    ASSERT_TRUE(wait_until([&] { return !playout->ok(); }, 200ms));
    const auto before_connect = std::chrono::steady_clock::now();
    server.come_back();
    ASSERT_TRUE(server.accept(1000ms));
    const auto accepted = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> second;
    server.receive_for(500ms, second);
    const auto read_until = std::chrono::steady_clock::now();
    auto bytes_in = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration<double>(d).count() * bytes_per_second;
    };
    // A count carried over would send nothing for a while (or a burst, with the clock carried over
    // too); a busy machine only makes the writer a little late.
    EXPECT_LE(static_cast<double>(second.size()), bytes_in(read_until - before_connect) + 3840.0);
    EXPECT_GE(static_cast<double>(second.size()), bytes_in(read_until - accepted) - 4 * 3840.0);
    ASSERT_GT(second.size(), 4u);
    // What the first connection never took continues here; nothing is replayed.
    EXPECT_GT(left(second, 0), last_first);
    EXPECT_LT(left(second, 0), last_first + 1000);
}

TEST_F(MicPipeTest, AServiceClosingMidWriteEndsTheConnectionNotTheProgram) {
    // The default action of SIGPIPE is to end the process; this test would not survive one.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    PipeTestServer server(dir.path() / mic_pipe_name);
    open();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(server.accept(1000ms)) << i;
        std::vector<std::uint8_t> got;
        server.receive_for(20ms, got);
        server.drop_client();  // the writer's next send meets a closed socket, then it reconnects
    }
    server.go_away();
    EXPECT_TRUE(wait_until([&] { return !playout->ok(); }, 200ms));
}

TEST_F(MicPipeTest, StopsPromptlyWhileTheServiceStopsReading) {
    // A small ring, so that what is timed is the writer's stop and not the release of 11 MB.
    sources = {PlayoutSource{.gain = make_level(1.0f), .rate = 48000, .ring_ms = 1000, .prebuffer_ms = 0}};
    PipeTestServer server(dir.path() / mic_pipe_name);
    open();
    ASSERT_TRUE(server.accept());
    std::this_thread::sleep_for(1500ms);  // the socket's buffer fills; the writer waits to send
    const auto t0 = std::chrono::steady_clock::now();
    playout.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
}

TEST_F(MicPipeTest, RebasesItsClockAfterAStallInsteadOfSendingTheBacklog) {
    PipeTestServer server(dir.path() / mic_pipe_name);
    open();
    ASSERT_TRUE(server.accept());
    const auto connected = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> got;
    server.receive_for(200ms, got);
    std::this_thread::sleep_for(2s);  // a stalled service: the writer blocks once the buffer is full
    server.receive_for(500ms, got);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
    // Catching up would have delivered every frame of the 2.7 s; the re-based clock skips what the
    // writer could not send while it was blocked.
    EXPECT_LT(static_cast<double>(got.size()), (elapsed - 0.5) * bytes_per_second);

    // From then on it streams again, never ahead of the real rate. A writer starved by a loaded
    // machine falls behind it, so only a stalled writer fails the lower bound; one run late just
    // before the window sends what fell due meanwhile inside it, up to the lag where it re-bases.
    std::vector<std::uint8_t> after;
    const auto t0 = std::chrono::steady_clock::now();
    server.receive_for(500ms, after);
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double most_behind = std::chrono::duration<double>(MicPipeTiming{}.max_lag).count() * bytes_per_second;
    EXPECT_LE(static_cast<double>(after.size()), span * bytes_per_second + most_behind + 2 * 3840.0);
    EXPECT_GE(static_cast<double>(after.size()), span * bytes_per_second / 4);
}

}  // namespace
}  // namespace vx::audio
