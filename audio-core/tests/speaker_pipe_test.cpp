// The speaker-pipe reader against a stand-in socket: what the real service cannot be made to do on
// cue (stay silent, split frames, vanish and come back).
#include "audio-core/speaker_pipe.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "audio-core/pipe_client.hpp"
#include "audio-core/tests/helpers.hpp"
#include "audio-core/tests/pipe_test_server.hpp"
#include "base/log.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;
using test::PipeTestServer;
using test::TempRuntimeDir;
using test::wait_until;

// Records every block it is given.
struct RecordedBlocks {
    // Guards blocks, which the reader thread appends to while the test thread polls; samples() and
    // count() hand back copies, so nothing refers to blocks once the lock is gone.
    std::mutex mutex;
    std::vector<std::vector<float>> blocks;

    std::vector<float> samples() {
        std::lock_guard lock(mutex);
        std::vector<float> all;
        for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    // Counts pushes, those without samples included, which samples() cannot show.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
};

class RecordingBlocksSink final : public CaptureSink {
public:
    // The sink is moved into the reader, so the record is shared: the test keeps its own reference
    // and can read it whatever becomes of the sink.
    explicit RecordingBlocksSink(std::shared_ptr<RecordedBlocks> out) : out_(std::move(out)) {}
    void push(std::span<const float> samples) override {
        std::lock_guard lock(out_->mutex);
        out_->blocks.emplace_back(samples.begin(), samples.end());
    }

private:
    std::shared_ptr<RecordedBlocks> out_;
};

// Each value becomes one stereo frame of four bytes, the same sample for both channels, low byte
// first: 1000 is 0x03e8 and gives e8 03 e8 03. With equal channels the expected mono value is
// simply mono(v).
std::vector<std::uint8_t> frames_of(std::initializer_list<std::int16_t> values) {
    std::vector<std::uint8_t> bytes;
    for (std::int16_t v : values)
        for (int ch = 0; ch < 2; ++ch) {
            // Through uint16_t first, so that a negative sample splits into its two's complement
            // bytes: -2 is 0xfffe and gives fe ff.
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff));
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
        }
    return bytes;
}

// Tests compare this with the reader's samples by exact equality, so it has to divide as the
// reader does; 32767 maps to 1.0.
float mono(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }

class SpeakerPipeTest : public ::testing::Test {
protected:
    ~SpeakerPipeTest() override { stop.request_stop(); }  // before the thread member is joined

    void start() {
        options.runtime_dir = dir.path();
        // The timings below rest on this value: two attempts within 700 ms, and a reconnect in
        // under 900 ms.
        options.retry = 500ms;
        auto worker = start_speaker_pipe_reader(stop.token(), 16000, level, ok,
                                                std::make_unique<RecordingBlocksSink>(recorded), options);
        // A fatal assertion in a helper leaves only start(); the test is marked as failed but runs
        // on.
        ASSERT_TRUE(worker) << worker.error().one_line();
        thread = std::move(*worker);
    }
    // Stops the reader and returns how long that took.
    std::chrono::milliseconds stop_reader() {
        // The time covers the join as well, so it includes waking a blocked reader. Afterwards the
        // thread has ended and what it last stored can be checked without polling.
        const auto t0 = std::chrono::steady_clock::now();
        stop.request_stop();
        thread.join();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }

    TempRuntimeDir dir;
    PipeOptions options;
    base::StopSource stop;
    SharedLevel level = make_level();
    SharedFlag ok = make_flag();
    std::shared_ptr<RecordedBlocks> recorded = std::make_shared<RecordedBlocks>();
    // Declared last and so destroyed first, which lets the members above outlive the reader.
    base::NamedThread thread;
};

TEST_F(SpeakerPipeTest, WithoutTheServiceItWaitsLogsAndStopsPromptly) {
    // This is the log's CaptureSink from base, not the audio interface of that name which the
    // recording sink implements.
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    // Lowered before start(), because the first attempt comes at once and its debug line would
    // otherwise be filtered out.
    base::set_max_level(base::Level::debug);
    start();
    // Falls between the second attempt at 500 ms and a third at 1000 ms, so the line count below
    // is exact.
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(ok->load());
    EXPECT_EQ(level->load(), 0.0f);
    EXPECT_EQ(recorded->count(), 0u);
    EXPECT_TRUE(
        log->contains("DEBUG vexorandel_audio_core::pipe: speaker pipe unavailable: No such file or directory"));
    EXPECT_EQ(log->lines().size(), 2u);  // one attempt at once, one 500 ms later
    EXPECT_LT(stop_reader(), 500ms);
    base::set_max_level(base::Level::info);
}

TEST_F(SpeakerPipeTest, ThroughOpenCaptureTheSpeakerIdStartsAtOnceWithRate48000) {
    PipeTestServer server(dir.path() / speaker_pipe_name);
    CaptureOptions capture_options;
    capture_options.pipe.runtime_dir = dir.path();
    auto capture =
        open_capture("vexorandel:speaker", 16000, std::make_unique<RecordingBlocksSink>(recorded), capture_options);
    ASSERT_TRUE(capture) << capture.error().one_line();
    // The rate is known before the server has accepted anything, and it is the pipe's own, not the
    // 16000 asked for.
    EXPECT_EQ(capture->input_rate(), 48000u);
    ASSERT_TRUE(server.accept());
    EXPECT_TRUE(wait_until([&] { return capture->ok(); }, 1000ms));
    // 1920 bytes are 480 frames of four bytes, 10 ms at 48000 Hz; at 16000 Hz that makes 160
    // samples.
    ASSERT_TRUE(server.send(std::vector<std::uint8_t>(1920, 0)));
    EXPECT_TRUE(wait_until([&] { return recorded->samples().size() == 160; }, 1000ms));
}

TEST_F(SpeakerPipeTest, SamplesLevelAndPartialFramesFromTheSocket) {
    PipeTestServer server(dir.path() / speaker_pipe_name);
    start();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(wait_until([&] { return ok->load(); }, 1000ms));
    // Three input frames go to one output sample, so frames 0, 3 and 6 come through (1000, 4000,
    // 7000); the small values between them would show up in any blend. The closing 8 is there
    // because frame 6 needs a successor.
    const auto bytes = frames_of({1000, 1, 2, 4000, 5, 6, 7000, 8});
    // One frame and half of the next: the resampler needs a second frame before it gives the first,
    // so the sink gets an empty block, and the level that one frame.
    ASSERT_TRUE(server.send(std::span(bytes).first(6)));
    ASSERT_TRUE(wait_until([&] { return recorded->count() == 1; }, 1000ms));
    EXPECT_TRUE(recorded->samples().empty());
    // Read without waiting once the block has arrived, so the level has to be stored before the
    // push.
    EXPECT_FLOAT_EQ(level->load(), mono(1000));
    // These bytes begin in the middle of frame 1. If the two bytes already received were lost, all
    // later frames would be read one channel out of step.
    ASSERT_TRUE(server.send(std::span(bytes).subspan(6)));
    ASSERT_TRUE(wait_until([&] { return recorded->samples().size() == 3; }, 1000ms));
    EXPECT_EQ(recorded->samples(), (std::vector<float>{mono(1000), mono(4000), mono(7000)}));
}

TEST_F(SpeakerPipeTest, ReconnectsAfterTheServiceRestartsWithAFreshResampler) {
    PipeTestServer server(dir.path() / speaker_pipe_name);
    start();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send(frames_of({1000, 1, 2, 3000, 4})));  // the next sample due is frame 6
    ASSERT_TRUE(wait_until([&] { return recorded->samples().size() == 2; }, 1000ms));
    EXPECT_GT(level->load(), 0.0f);

    server.go_away();
    // 100 ms is well below the retry time, so ok has to fall on the hang-up itself and not at the
    // next attempt.
    EXPECT_TRUE(wait_until([&] { return !ok->load(); }, 100ms));
    // No wait here either: the level must be zeroed no later than ok is cleared.
    EXPECT_EQ(level->load(), 0.0f);

    server.come_back();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.accept(1000ms));
    ASSERT_TRUE(wait_until([&] { return ok->load(); }, 1000ms));
    // Within one retry of 500 ms, with room for a loaded machine (or ThreadSanitizer), below two.
    EXPECT_LT(std::chrono::steady_clock::now() - back, 900ms);
    ASSERT_TRUE(server.send(frames_of({9000, 1, 2, 8000, 4})));
    // The record runs on across connections: two samples from the old one, then two from the new
    // at indexes 2 and 3.
    ASSERT_TRUE(wait_until([&] { return recorded->samples().size() == 4; }, 1000ms));
    const auto got = recorded->samples();
    EXPECT_EQ(got[2], mono(9000));  // the first frame of the new connection, not a blend with the old
    EXPECT_EQ(got[3], mono(8000));
}

TEST_F(SpeakerPipeTest, AClosedConnectionDropsLevelAndOkAtOnce) {
    PipeTestServer server(dir.path() / speaker_pipe_name);
    start();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send(frames_of({20000, 20000, 20000})));
    ASSERT_TRUE(wait_until([&] { return level->load() > 0.0f; }, 1000ms));
    server.drop_client();  // the listener stays: the reader comes straight back
    ASSERT_TRUE(server.accept(1000ms));
    // The second connection shows that the reader has left the first, and nothing has been sent on
    // it yet, so zero must already be there.
    EXPECT_EQ(level->load(), 0.0f);
    EXPECT_TRUE(wait_until([&] { return ok->load(); }, 1000ms));
}

TEST_F(SpeakerPipeTest, StopsWithin50msWhenConnectedButSilent) {
    PipeTestServer server(dir.path() / speaker_pipe_name);
    start();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(wait_until([&] { return ok->load(); }, 1000ms));
    std::this_thread::sleep_for(50ms);  // the reader is blocked waiting for data
    EXPECT_LT(stop_reader(), 50ms);
    EXPECT_FALSE(ok->load());
}

TEST_F(SpeakerPipeTest, ASinkThatThrowsIsBrokenButTheLevelGoesOn) {
    // Counts before it throws, so the test can tell a push that failed from one that was never
    // made.
    struct Throwing final : CaptureSink {
        std::shared_ptr<std::atomic<int>> calls;
        void push(std::span<const float>) override {
            ++*calls;
            throw std::runtime_error("sink failed");
        }
    };
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto sink = std::make_unique<Throwing>();
    sink->calls = calls;
    PipeTestServer server(dir.path() / speaker_pipe_name);
    // start() would install the recording sink, so the reader is started by hand with the throwing
    // one.
    options.runtime_dir = dir.path();
    auto worker = start_speaker_pipe_reader(stop.token(), 16000, level, ok, std::move(sink), options);
    ASSERT_TRUE(worker);
    thread = std::move(*worker);
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send(frames_of({100})));
    ASSERT_TRUE(wait_until([&] { return calls->load() == 1; }, 1000ms));
    // 20000 is a level of about 0.61 and the earlier 100 only about 0.003, so passing 0.5 proves
    // that this second block was measured after the throw.
    ASSERT_TRUE(server.send(frames_of({20000})));
    ASSERT_TRUE(wait_until([&] { return level->load() > 0.5f; }, 1000ms));
    EXPECT_EQ(calls->load(), 1);
}

}  // namespace
}  // namespace vx::audio
