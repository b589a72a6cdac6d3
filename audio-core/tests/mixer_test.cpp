/*
 * Exercises the mixing path sample by sample, with no audio device. Samples pushed through a
 * handle's producer wait in that source's ring until mix_sources resamples them to the output
 * rate, applies the gain, sums and clips them into mixer.mix. The output rate has to be set before
 * frames are mixed. Mixing also publishes the level and each handle's fill, so these describe the
 * last block and not later pushes. Many sample counts below follow from linear interpolation,
 * which needs the sample after the current position.
 */
#include "audio-core/mixer.hpp"

#include <gtest/gtest.h>

#include "audio-core/mic_pipe.hpp"
#include "audio-core/pulse_server.hpp"
#include "audio-core/tests/helpers.hpp"

#include <algorithm>
#include <numeric>

namespace vx::audio {
namespace {

using test::direction_sources;

PlayoutSource source(std::uint32_t rate, std::uint32_t ring_ms, std::uint32_t prebuffer_ms, float gain = 1.0f) {
    return PlayoutSource{.gain = make_level(gain), .rate = rate, .ring_ms = ring_ms, .prebuffer_ms = prebuffer_ms};
}

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

TEST(RingCapacity, IsRateTimesMillisecondsWithAFloorOf1024) {
    struct Case {
        std::uint32_t rate, ms;
        std::size_t want;
    };
    // 8000 * 100 / 1000 gives 800 and is raised to 1024, while 1025 lies just above the floor.
    // 48000 * 60000 is 2,880,000,000: too large for a signed 32-bit integer, but within an
    // unsigned one.
    const Case cases[] = {{8000, 100, 1024},  {16000, 1000, 16000}, {48000, 60000, 2880000},
                          {1025, 1000, 1025}, {1, 1, 1024},         {0, 0, 1024}};
    for (const auto& c : cases) EXPECT_EQ(ring_capacity(c.rate, c.ms), c.want) << c.rate << " " << c.ms;
}

TEST(Mixer, FullRingKeepsWhatFitsAndDropsTheRest) {
    auto [mixer, handles] = make_mixer(direction_sources());
    std::vector<float> big(3000000, 0.1f);
    // push returns the number of samples that did not fit: 3,000,000 offered to a ring of
    // 2,880,000 loses 120,000. The block of zero frames that follows consumes nothing and only
    // publishes the fill.
    EXPECT_EQ(handles[0].producer.push(big), 120000u);
    mix_sources(mixer, 0);
    EXPECT_EQ(handles[0].fill->load(), 2880000u);
}

TEST(Mixer, PrebufferWaitsForItsFullAmount) {
    auto [mixer, handles] = make_mixer(std::vector{source(48000, 1000, 20)});  // 960 samples
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(959, 0.5f));
    // 959 samples are one short, so the block is silent and consumes none of them. The single
    // sample pushed next releases the source.
    mix_sources(mixer, 480);
    EXPECT_EQ(mixer.mix[0], 0.0f);
    EXPECT_EQ(handles[0].fill->load(), 959u);
    handles[0].producer.push(constant(1, 0.5f));
    mix_sources(mixer, 480);
    EXPECT_EQ(mixer.mix[0], 0.5f);
    EXPECT_EQ(mixer.mix[479], 0.5f);
}

TEST(Mixer, SourceWithPrebufferWaitsAgainAfterAnUnderrun) {
    auto [mixer, handles] = make_mixer(std::vector{source(48000, 1000, 20)});
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(1000, 0.5f));
    // At equal rates frame i needs samples i and i + 1, so 1000 samples make frames 0 to 998.
    mix_sources(mixer, 1200);  // runs dry within the block
    EXPECT_EQ(mixer.mix[998], 0.5f);
    EXPECT_EQ(mixer.mix[1100], 0.0f);
    handles[0].producer.push(constant(500, 0.5f));
    mix_sources(mixer, 100);
    EXPECT_EQ(mixer.mix[0], 0.0f);  // 500 < 960: prebuffering again
}

TEST(Mixer, SynthesisBurstsAreHeardAtOnceAndSilenceBetweenIsTheOtherSourceAlone) {
    auto [mixer, handles] = make_mixer(direction_sources());
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(100, 0.25f));
    mix_sources(mixer, 200);
    EXPECT_EQ(mixer.mix[0], 0.25f);
    EXPECT_EQ(mixer.mix[98], 0.25f);
    EXPECT_EQ(mixer.mix[150], 0.0f);
    handles[1].producer.push(constant(2000, 0.125f));  // original voice past its prebuffer
    mix_sources(mixer, 300);
    EXPECT_EQ(mixer.mix[150], 0.125f);
    handles[0].producer.push(constant(100, 0.25f));
    mix_sources(mixer, 50);
    // Both sources sound together here: 0.25 + 0.125 = 0.375, which is exact in binary and needs
    // no tolerance.
    EXPECT_EQ(mixer.mix[10], 0.375f);
}

TEST(Mixer, ClipsTheSumThenMeasuresTheLevel) {
    auto [mixer, handles] = make_mixer(std::vector{source(48000, 1000, 0), source(48000, 1000, 0)});
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(64, 0.8f));
    handles[1].producer.push(constant(64, 0.8f));
    // 0.8 + 0.8 = 1.6 is clipped to 1.0; a level taken before clipping would come out above 1.0.
    mix_sources(mixer, 32);
    EXPECT_EQ(mixer.mix[0], 1.0f);
    EXPECT_EQ(mixer.level->load(), 1.0f);
}

TEST(Mixer, NanFromAProducerBecomesSilence) {
    auto [mixer, handles] = make_mixer(std::vector{source(48000, 1000, 0)});
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(64, std::numeric_limits<float>::quiet_NaN()));
    // NaN spreads through sums, so one left in the mix would turn the level into NaN as well.
    mix_sources(mixer, 32);
    EXPECT_EQ(mixer.mix[5], 0.0f);
    EXPECT_EQ(mixer.level->load(), 0.0f);
}

TEST(Mixer, GainZeroSilencesButStillDrains) {
    auto [mixer, handles] = make_mixer(std::vector{source(48000, 1000, 0, 0.0f)});
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(1000, 0.9f));
    // Muting must not stop consumption, or the ring would fill and stale audio would be heard once
    // the gain is raised.
    mix_sources(mixer, 480);
    EXPECT_EQ(mixer.mix[100], 0.0f);
    EXPECT_EQ(handles[0].fill->load(), 1000u - 481u);  // one sample ahead for the interpolation
}

TEST(Mixer, ZeroFramesGiveAnEmptyMixAndLevelZero) {
    auto [mixer, handles] = make_mixer(std::vector{source(48000, 1000, 0)});
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(100, 0.9f));
    mix_sources(mixer, 10);
    EXPECT_GT(mixer.level->load(), 0.0f);
    mix_sources(mixer, 0);
    EXPECT_TRUE(mixer.mix.empty());
    EXPECT_EQ(mixer.level->load(), 0.0f);
}

TEST(Mixer, SpeechBufferedMsIsTheFillAfterTheLastBlock) {
    auto [mixer, handles] = make_mixer(direction_sources());
    mixer.set_output_rate(48000);
    handles[0].producer.push(constant(4800 + 481, 0.1f));
    // The block takes 481 samples, 480 frames plus the one ahead, and leaves 4800: 100 ms at 48
    // samples per ms.
    mix_sources(mixer, 480);
    EXPECT_EQ(speech_buffered_ms(handles[0]), 100.0f);
    handles[0].producer.push(constant(480, 0.1f));  // not seen until the next block
    EXPECT_EQ(speech_buffered_ms(handles[0]), 100.0f);
}

TEST(Mixer, OriginalVoiceIsInterpolatedTo48kStartingAtItsFirstSample) {
    auto [mixer, handles] = make_mixer(std::vector{source(16000, 1000, 0)});
    mixer.set_output_rate(48000);
    handles[0].producer.push(std::vector<float>{0.0f, 0.3f, 0.6f, 0.9f});
    // The step of 16000 / 48000 = 1/3 makes three frames per pair of neighbours. Four samples form
    // three pairs, so nine frames are all they cover; playing 0.9 itself would take a fifth
    // sample.
    mix_sources(mixer, 9);
    const float want[] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(mixer.mix[i], want[i], 1e-6f) << i;
}

TEST(Mixer, ADrySourceKeepsItsPhaseSoTheNextBurstHasNoSeam) {
    std::vector<float> ramp(40);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    for (auto& v : ramp) v /= 100.0f;

    auto [whole, wh] = make_mixer(std::vector{source(16000, 1000, 0)});
    whole.set_output_rate(48000);
    wh[0].producer.push(ramp);
    mix_sources(whole, 90);
    const std::vector<float> want = whole.mix;

    auto [split, sh] = make_mixer(std::vector{source(16000, 1000, 0)});
    split.set_output_rate(48000);
    std::vector<float> got;
    sh[0].producer.push(std::span(ramp).first(10));
    // Ten samples form nine pairs, at three frames each. The tenth has to be remembered until the
    // next call, because frame 27 is that sample and frames 28 and 29 blend it with the eleventh.
    mix_sources(split, 27);  // exactly what the first 10 samples cover
    got.insert(got.end(), split.mix.begin(), split.mix.end());
    sh[0].producer.push(std::span(ramp).subspan(10));
    mix_sources(split, 63);
    got.insert(got.end(), split.mix.begin(), split.mix.end());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
}

TEST(Mixer, NewOutputRateRestartsResamplingButKeepsRingsAndPrebuffering) {
    auto [mixer, handles] = make_mixer(direction_sources());
    mixer.set_output_rate(44100);
    EXPECT_DOUBLE_EQ(mixer.sources[0].step, 48000.0 / 44100.0);
    EXPECT_DOUBLE_EQ(mixer.sources[1].step, 16000.0 / 44100.0);
    EXPECT_EQ(mixer.sources[1].phase, 2.0);
    handles[1].producer.push(constant(10, 0.5f));
    // The 10 queued samples must survive the change of rate. The ring is asked directly because
    // fill is published only by mixing, and nothing has been mixed here.
    mixer.set_output_rate(48000);
    EXPECT_TRUE(mixer.sources[1].prebuffering);
    EXPECT_EQ(mixer.sources[1].ring->size(), 10u);
}

// The microphone's original voice reaches the virtual microphone through its prebuffer: capture blocks
// of the sound server's fragment, some a whole fragment late, must keep the 10 ms mixing cycles fed.
TEST(Mixer, OriginalVoiceInCaptureFragmentsNeverRunsDryOnceStarted) {
    const auto fragment_ms = static_cast<int>(PulseOptions{}.capture_fragment.count());
    const auto cycle_ms = static_cast<int>(MicPipeTiming{}.cycle.count());
    // 0 means no block is late; it is tested before the modulo, which would otherwise divide by
    // zero. With 3, every third block is held back, so block 4 delivers blocks 3 and 4 together.
    for (const int late_every : {0, 3}) {
        auto [mixer, handles] = make_mixer(direction_sources());
        mixer.set_output_rate(48000);
        bool started = false;
        int held = 0;  // blocks due but not yet delivered
        // Each t is one millisecond, worth 16 samples in and 48 frames out. Delivery comes before
        // mixing, so a block due in the same millisecond can feed that cycle.
        for (int t = 1, block = 0; t <= 3000; ++t) {
            if (t % fragment_ms == 0) {
                ++held;
                ++block;
                // A late block comes one fragment after it was due, together with the next one.
                if (late_every == 0 || block % late_every != 0) {
                    handles[1].producer.push(constant(static_cast<std::size_t>(16 * fragment_ms * held), 0.125f));
                    held = 0;
                }
            }
            if (t % cycle_ms != 0) continue;
            mix_sources(mixer, static_cast<std::size_t>(48 * cycle_ms));
            // The input is a constant 0.125, so an exact 0.0 after the start is a gap. Silence
            // before that is only the prebuffer filling.
            if (!started) started = mixer.mix.back() != 0.0f;
            if (!started) continue;
            const auto silent = std::find(mixer.mix.begin(), mixer.mix.end(), 0.0f);
            ASSERT_EQ(silent, mixer.mix.end()) << "dry at " << t << " ms; one block in " << late_every << " late";
        }
        EXPECT_TRUE(started);
    }
}

}  // namespace
}  // namespace vx::audio
