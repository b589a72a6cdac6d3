/*
 * Tests playout from the choice of device to the samples in its buffer. The fixture tests open a
 * playout on a fake sound server, push into its sources and ask the newest stream to fill a
 * buffer, as a device would. The OutputCallback tests skip the device and call the callback
 * directly on a shared mixer. Buffers start with odd values such as 9.0 or 7, so a sample the code
 * failed to write shows up. Recovery from a lost device happens in the background, so those tests
 * poll for it.
 */
#include "audio-core/playout.hpp"

#include <gtest/gtest.h>

#include "audio-core/tests/fake_sound_server.hpp"
#include "audio-core/tests/helpers.hpp"
#include "base/log.hpp"

namespace vx::audio {
namespace {

using test::direction_sources;

using namespace std::chrono_literals;
using test::endpoint;
using test::eventually_logged;
using test::FakeSoundServer;
using test::wait_until;

// Offers three outputs: one at 48 kHz, one at 44.1 kHz and one without channels. `server` is
// created by its member initializer before the constructor body runs, and the options share it, so
// a test can change the device list after opening. The short timings let a lost device be found
// again well within the 1 s waits.
class PlayoutTest : public ::testing::Test {
protected:
    PlayoutTest() {
        ServerSnapshot snap;
        snap.sinks = {endpoint("phones", "Headphones", 48000, 2), endpoint("cd", "CD Rate", 44100, 2),
                      endpoint("none", "Nothing", 48000, 0)};
        server->set_snapshot(snap);
        options.server = server;
        options.timing = {20ms, 50ms};
    }

    std::shared_ptr<FakeSoundServer> server = std::make_shared<FakeSoundServer>();
    PlayoutOptions options;
};

TEST_F(PlayoutTest, OpensAtTheDeviceRateWithOneHandlePerSource) {
    auto playout = open_playout("CD Rate", direction_sources(), options);
    ASSERT_TRUE(playout) << playout.error().one_line();
    EXPECT_TRUE(playout->ok());
    EXPECT_EQ(playout->output_rate(), 44100u);
    ASSERT_EQ(playout->sources.size(), 2u);
    // A handle keeps the rate its producer must write at, whatever the device runs at; the mixer
    // converts.
    EXPECT_EQ(playout->sources[1].rate, 16000u);
    EXPECT_EQ(server->latest()->format.rate, 44100u);
}

TEST_F(PlayoutTest, OutputIdsAreExact) {
    // "headphones" differs from the existing "Headphones" only in case and must still fail. The
    // channel-less output below is found, and so fails with a different message.
    for (std::string id : {"Vexorandel:mic", "vexorandel:mic ", "headphones"}) {
        auto playout = open_playout(id, direction_sources(), options);
        ASSERT_FALSE(playout) << id;
        EXPECT_EQ(playout.error().one_line(), "output device not found: \"" + id + "\"");
    }
    auto none = open_playout("none", direction_sources(), options);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().one_line(), "output device has no channels: none");
}

TEST_F(PlayoutTest, EveryChannelOfAFrameCarriesTheMixSample) {
    auto playout = open_playout("phones", direction_sources(), options);
    ASSERT_TRUE(playout);
    playout->sources[0].producer.push(std::vector<float>(1000, 0.5f));
    // 960 values are 480 stereo frames, which need 481 of the 1000 queued samples.
    std::vector<float> buffer(960, 9.0f);
    ASSERT_TRUE(server->latest()->fill(buffer));
    for (float v : buffer) ASSERT_EQ(v, 0.5f);
    EXPECT_FLOAT_EQ(playout->level(), 0.5f);
}

// A 48 kHz output's mixer, as the device callback shares it, with `speech` queued for synthesis.
std::pair<std::shared_ptr<GuardedMixer>, std::vector<SourceHandle>> mixer_with_speech(
    const std::vector<float>& speech) {
    auto mixer = std::make_shared<GuardedMixer>();
    std::vector<SourceHandle> handles;
    // The mixer lives inside the guarded object, so tie assigns into it where a structured binding
    // would create a separate one. The rate is set by hand because no device is opened.
    std::tie(mixer->mixer, handles) = make_mixer(direction_sources());
    mixer->mixer.set_output_rate(48000);
    handles[0].producer.push(speech);
    return {mixer, std::move(handles)};
}

TEST(OutputCallback, Signed16StereoScalesBy32768InBothChannels) {
    // 481 samples cover 480 frames, as interpolation reads one ahead. 0.5 * 32768 = 16384.
    auto [mixer, handles] = mixer_with_speech(std::vector<float>(481, 0.5f));
    OutputCallback<std::int16_t> cb(2, mixer);
    std::vector<std::int16_t> buffer(960, 7);
    cb(buffer);
    for (auto v : buffer) ASSERT_EQ(v, 16384);
}

TEST(OutputCallback, ATrailingPartialFrameIsSilencedNotLeftAsGiven) {
    auto [mixer, handles] = mixer_with_speech(std::vector<float>(100, 1.0f));
    OutputCallback<std::uint16_t> cb(3, mixer);
    // With 3 channels, 11 values are three whole frames and two left over. Silence in unsigned
    // 16-bit is 32768, so filling the rest with 0 would be full negative level.
    std::vector<std::uint16_t> buffer(11, 7);
    cb(buffer);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(buffer[i], 65535) << i;
    EXPECT_EQ(buffer[9], 32768);
    EXPECT_EQ(buffer[10], 32768);
}

TEST(OutputCallback, ABrokenMixerLeavesSilence) {
    auto [mixer, handles] = mixer_with_speech(std::vector<float>(100, 1.0f));
    mixer->broken = true;
    OutputCallback<float> cb(2, mixer);
    std::vector<float> buffer(20, 0.3f);
    cb(buffer);
    for (float v : buffer) EXPECT_EQ(v, 0.0f);
    // fill reads 0 although 100 samples are queued, because it is published by mixing and not by
    // push.
    EXPECT_EQ(handles[0].fill->load(), 0u);  // untouched: nothing was mixed
}

TEST(OutputCallback, ABusyMixerGivesSilenceInsteadOfWaiting) {
    auto [mixer, handles] = mixer_with_speech(std::vector<float>(481, 0.5f));
    const auto queued = handles[0].fill->load();
    OutputCallback<float> cb(2, mixer);
    std::vector<float> buffer(20, 0.3f);
    // The callback has to return while the mutex is held elsewhere: waiting for it could make the
    // device miss its deadline. The 0.5 after release shows that the skipped block lost no speech.
    EXPECT_TRUE(test::returns_while_held(mixer->mutex, [&] { cb(buffer); }));
    for (float v : buffer) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(handles[0].fill->load(), queued);  // kept for the next block
    cb(buffer);
    for (float v : buffer) EXPECT_EQ(v, 0.5f);
}

TEST_F(PlayoutTest, LostDeviceKeepsQueuedSpeechForWhenItIsBack) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    auto playout = open_playout("phones", direction_sources(), options);
    ASSERT_TRUE(playout);
    auto first = server->latest();
    std::vector<float> warm(64);
    first->fill(warm);
    // The device leaves the list before its stream fails; the other way round, a reopen could find
    // it still there and succeed at once.
    server->remove_device("phones");
    first->fail("Entity killed");
    ASSERT_TRUE(wait_until([&] { return !playout->ok(); }, 1s));
    // Checked without waiting, so the error has to be logged before ok() turns false. The message
    // about waiting may come later and is polled for.
    EXPECT_TRUE(log->contains("WARN vexorandel_audio_core::io: playout error: Entity killed"));
    EXPECT_TRUE(eventually_logged(
        *log, "WARN vexorandel_audio_core::io: vexorandel-playout: device lost, waiting for it to come back"));

    // The handle from before the loss is used, so the reopened stream must be attached to the same
    // rings. latest() below is the new stream, not `first`.
    playout->sources[0].producer.push(std::vector<float>(2000, 0.25f));
    auto snap = server->current();
    snap.sinks.push_back(endpoint("phones", "Headphones", 48000, 2));
    server->set_snapshot(snap);
    ASSERT_TRUE(wait_until([&] { return playout->ok(); }, 1s));
    EXPECT_TRUE(eventually_logged(*log, "INFO vexorandel_audio_core::io: vexorandel-playout: device back"));
    std::vector<float> buffer(200, 9.0f);
    ASSERT_TRUE(server->latest()->fill(buffer));
    EXPECT_EQ(buffer[0], 0.25f);
    EXPECT_EQ(buffer[199], 0.25f);
}

TEST_F(PlayoutTest, DestroyingWhileTheDeviceIsLostReturnsPromptly) {
    options.timing = {20ms, 1000ms};
    auto playout = open_playout("phones", direction_sources(), options);
    ASSERT_TRUE(playout);
    server->remove_device("phones");
    server->latest()->fail("Entity killed");
    ASSERT_TRUE(wait_until([&] { return !playout->ok(); }, 1s));
    // The playout is moved into a local that dies at the closing brace, inside the timed span.
    // Finishing in under 100 ms with a 1000 ms timing shows that destruction does not sit out that
    // wait.
    const auto t0 = std::chrono::steady_clock::now();
    { auto gone = std::move(*playout); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

}  // namespace
}  // namespace vx::audio
