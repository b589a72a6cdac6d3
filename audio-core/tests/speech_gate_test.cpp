/*
 * Drives a speech gate from the test thread and checks both of its outputs: packets handed to the
 * recognition sender and samples left in the passthrough ring. Gate bundles one gate with the
 * state it shares, so a test can flip a switch, replace the sender or change its answer between
 * pushes and then read the counters. Blocks of any length are cut into packets of 1600 samples;
 * with the silence gate on, a packet is sent, held as pre-roll or counted as gated. Expected
 * packets are built with f32_to_s16le and compared byte for byte.
 */
#include "audio-core/speech_gate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio-core/pcm.hpp"

namespace vx::audio {
namespace {

using namespace std::chrono_literals;

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

std::vector<std::uint8_t> packet_of(std::span<const float> samples) {
    std::vector<std::uint8_t> p;
    f32_to_s16le(samples, p);
    return p;
}
std::vector<std::uint8_t> packet_of(float v) { return packet_of(constant(packet_samples, v)); }

// The RMS of a constant block is the constant itself, so these lie far above and far below the
// threshold of 0.008.
constexpr float speech = 0.5f;
constexpr float silence = 0.001f;

// One gate with its passthrough ring and a recording recognition queue.
struct Gate {
    // A start in the past keeps last_speech_ms clear of 0, which stands for no speech yet; speech
    // within the first millisecond would otherwise look the same.
    explicit Gate(GateConfig config, std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now()) {
        // The sender keeps a pointer to this object, so a Gate has to stay where it was built.
        slot->sender = [this](std::vector<std::uint8_t> packet) {
            // A refused packet is not recorded: sent lists only what the queue took.
            if (outcome == SendOutcome::queued) sent.push_back(std::move(packet));
            return outcome;
        };
        gate = std::make_unique<SpeechGate>(config, switches, RingProducer(passthrough), stats, slot, start);
    }

    void push(std::size_t n, float v) { gate->push(constant(n, v)); }
    void packets(std::size_t count, float v) {
        for (std::size_t i = 0; i < count; ++i) push(packet_samples, v);
    }
    std::uint64_t sent_count() const { return stats->sent_packets.load(); }
    std::uint64_t gated() const { return stats->gated_packets.load(); }
    std::uint64_t dropped() const { return stats->dropped_packets.load(); }

    // The flags are reached through pointers, so a store made here after construction is seen by
    // the gate.
    GateSwitches switches;
    std::shared_ptr<SampleRing> passthrough = std::make_shared<SampleRing>(16000);
    std::shared_ptr<CaptureStats> stats = std::make_shared<CaptureStats>();
    std::shared_ptr<RecognitionSlot> slot = std::make_shared<RecognitionSlot>();
    SendOutcome outcome = SendOutcome::queued;
    std::vector<std::vector<std::uint8_t>> sent;
    std::unique_ptr<SpeechGate> gate;
};

// With the silence gate off silent packets go out too, so tests of cutting, switches and the
// sender need not reckon with pre-roll or hang-over.
constexpr GateConfig mine_open{.mine = true, .half_duplex = false, .silence_gate = false};
constexpr GateConfig mine_gated{.mine = true, .half_duplex = false, .silence_gate = true};

TEST(SpeechGate, CutsOnePacketPer1600SamplesFromBlocksOfAnyLength) {
    struct Case {
        std::size_t block;
        std::size_t blocks;
        std::size_t packets;
    };
    // The remainder carries over between blocks: 4000 twice is 8000 samples and gives 5 packets,
    // not 2 + 2. 1599 twice is 3198, one packet with 1598 left waiting.
    for (const Case c : {Case{4000, 1, 2}, Case{4000, 2, 5}, Case{160, 9, 0}, Case{160, 10, 1}, Case{160, 25, 2},
                         Case{0, 3, 0}, Case{1600, 3, 3}, Case{1599, 2, 1}}) {
        Gate g(mine_open);
        for (std::size_t i = 0; i < c.blocks; ++i) g.push(c.block, speech);
        EXPECT_EQ(g.sent.size(), c.packets) << c.block << " x " << c.blocks;
    }
}

TEST(SpeechGate, AnUncutRemainderStartsTheNextPacket) {
    Gate g(mine_open);
    std::vector<float> block(4000);
    // A rising ramp gives each sample its own value, so a lost, repeated or misplaced sample
    // changes the bytes.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 8000.0f;
    g.gate->push(block);
    ASSERT_EQ(g.sent.size(), 2u);
    g.push(800, 0.25f);
    ASSERT_EQ(g.sent.size(), 3u);
    // Two packets use up 3200 of the 4000 samples; the last 800 and the 800 pushed later make the
    // third.
    std::vector<float> expected(block.begin() + 3200, block.end());
    expected.resize(packet_samples, 0.25f);
    EXPECT_EQ(g.sent[2], packet_of(expected));
    EXPECT_EQ(g.sent[0], packet_of(std::span(block).first(packet_samples)));
}

TEST(SpeechGate, SpeechIsAnRmsStrictlyAbove0_008) {
    // One loud sample among zeros, sized so that the gate's own RMS is exactly the threshold.
    std::vector<float> at(packet_samples, 0.0f);
    // A single sample x among 1600 values has an RMS of x / sqrt(1600), so 0.32 / 40 = 0.008.
    at[0] = 0.32f;
    ASSERT_EQ(rms(at), speech_rms_threshold);
    // The next level the float sum can reach above it.
    std::vector<float> above = at;
    while (rms(above) <= speech_rms_threshold) above[0] = std::nextafter(above[0], 1.0f);
    // Keeps the comparison narrow: the nudged packet is still within 0.0001 of the first, not
    // plainly louder.
    ASSERT_LT(above[0], 0.3201f);

    Gate g(mine_gated);
    g.gate->push(at);
    // A packet exactly at the threshold counts as silence, so it is held and sets no speech time.
    EXPECT_EQ(g.stats->last_speech_ms.load(), 0u);
    EXPECT_TRUE(g.sent.empty());
    g.gate->push(above);
    // The held packet goes out ahead of the one that counted as speech.
    EXPECT_EQ(g.sent.size(), 2u);
}

TEST(SpeechGate, HoldsThreeOfPreRollAndEachFurtherSilentPacketIsGated) {
    for (std::size_t n : {0u, 1u, 3u, 4u, 10u}) {
        Gate g(mine_gated);
        g.packets(n, silence);
        EXPECT_TRUE(g.sent.empty());
        // A packet counts as gated only when a newer one pushes it out of the pre-roll: 4 give 1,
        // 10 give 7. The condition keeps the unsigned n - 3 from wrapping round.
        EXPECT_EQ(g.gated(), n < 3 ? 0 : n - 3) << n;
    }
}

TEST(SpeechGate, SpeechSendsTheHeldPacketsFirstThenFifteenOfHangOver) {
    Gate g(mine_gated);
    // All five levels are below 0.008 but differ, so the packets can be told apart and their order
    // checked.
    for (int i = 1; i <= 5; ++i) g.packets(1, 0.001f * static_cast<float>(i));  // 3, 4, 5 stay held
    g.packets(1, speech);
    ASSERT_EQ(g.sent.size(), 4u);
    EXPECT_EQ(g.sent[0], packet_of(0.003f));
    EXPECT_EQ(g.sent[1], packet_of(0.004f));
    EXPECT_EQ(g.sent[2], packet_of(0.005f));
    EXPECT_EQ(g.sent[3], packet_of(speech));
    EXPECT_EQ(g.sent_count(), 4u);
    // Only 0.001 and 0.002 were pushed out; packets released from the pre-roll count as sent.
    EXPECT_EQ(g.gated(), 2u);

    g.packets(15, silence);
    EXPECT_EQ(g.sent.size(), 19u);
    // The hang-over is used up, so these three refill the pre-roll: neither sent nor gated until a
    // fourth comes.
    g.packets(3, silence);
    EXPECT_EQ(g.sent.size(), 19u);
    EXPECT_EQ(g.gated(), 2u);
    g.packets(1, silence);
    EXPECT_EQ(g.gated(), 3u);

    // Speech in the middle of the hang-over starts it again.
    g.packets(1, speech);
    g.packets(10, silence);
    g.packets(1, speech);
    g.packets(15, silence);
    // 49 by now: 19, then 3 held and the speech, 10 of hang-over, speech again and a full 15. Had
    // the second speech not restarted the count, only 5 of those 15 would have gone out.
    const auto before = g.sent.size();
    g.packets(1, silence);
    EXPECT_EQ(g.sent.size(), before);
}

TEST(SpeechGate, WithTheSilenceGateOffEveryPacketIsSent) {
    Gate g(mine_open);
    g.packets(5, silence);
    g.packets(1, speech);
    g.packets(20, 0.0f);
    // 5 + 1 + 20: leading silence is not held back, and packets of pure zeros go out as well.
    EXPECT_EQ(g.sent.size(), 26u);
    EXPECT_EQ(g.sent_count(), 26u);
    EXPECT_EQ(g.gated(), 0u);
}

TEST(SpeechGate, SwitchesDecidePassthroughAndWhatRecognitionHears) {
    struct Case {
        std::string name;
        bool mine, half_duplex, muted, paused, bypass, echo_guard;
        bool passes_through, hears_voice;
    };
    // The rows amount to this: mine passes through only with bypass on and neither muted nor
    // guarded, theirs unless muted. Recognition loses the voice when muted or paused, and for mine
    // also under bypass or the echo guard, which acts only together with half duplex.
    const Case cases[] = {
        {"mine", true, false, false, false, false, false, false, true},
        {"mine muted", true, false, true, false, false, false, false, false},
        {"mine paused", true, false, false, true, false, false, false, false},
        {"mine bypass", true, false, false, false, true, false, true, false},
        {"mine guarded", true, true, false, false, false, true, false, false},
        {"mine guard without half duplex", true, false, false, false, false, true, false, true},
        {"mine half duplex unguarded", true, true, false, false, false, false, false, true},
        {"mine bypass guarded", true, true, false, false, true, true, false, false},
        {"mine muted bypass", true, false, true, false, true, false, false, false},
        {"theirs", false, false, false, false, false, false, true, true},
        {"theirs muted", false, false, true, false, false, false, false, false},
        {"theirs paused", false, false, false, true, false, false, true, false},
        {"theirs bypass ignored", false, false, false, false, true, false, true, true},
        {"theirs never guarded", false, true, false, false, false, true, true, true},
    };
    for (const Case& c : cases) {
        Gate g(GateConfig{.mine = c.mine, .half_duplex = c.half_duplex, .silence_gate = false},
               std::chrono::steady_clock::now() - 10s);
        g.switches.muted->store(c.muted);
        g.switches.paused->store(c.paused);
        g.switches.bypass->store(c.bypass);
        g.switches.echo_guard->store(c.echo_guard);
        g.push(packet_samples, speech);
        EXPECT_EQ(g.passthrough->size(), c.passes_through ? packet_samples : 0u) << c.name;
        // Silencing replaces the samples with zeros and does not withhold the packet, so one goes
        // out in every row.
        ASSERT_EQ(g.sent.size(), 1u) << c.name;
        EXPECT_EQ(g.sent[0], packet_of(c.hears_voice ? speech : 0.0f)) << c.name;
        // The start lies ten seconds back, so a packet taken as speech stamps about 10000 and one
        // taken as silence leaves 0.
        EXPECT_EQ(g.stats->last_speech_ms.load() > 0, c.hears_voice) << c.name;
    }
}

TEST(SpeechGate, PassthroughCarriesTheSamplesUnchanged) {
    Gate g(GateConfig{.mine = false});
    // 1.5 and -3.0 are outside the nominal range and must arrive unclipped. Four samples are far
    // from a packet, so passthrough cannot wait for one to fill.
    std::vector<float> block{0.1f, -0.2f, 1.5f, -3.0f};
    g.gate->push(block);
    std::vector<float> out(4);
    g.passthrough->pop(out);
    EXPECT_EQ(out, block);
}

TEST(SpeechGate, AForcedSilenceBlockMakesEveryPacketItCompletesSilence) {
    Gate g(mine_gated, std::chrono::steady_clock::now() - 10s);
    g.push(800, speech);
    g.switches.paused->store(true);
    // Half a packet at 0.5 and half at zero has an RMS of about 0.35, far above the threshold, so
    // only the forced silence can make this packet count as silent.
    g.push(800, speech);
    EXPECT_TRUE(g.sent.empty());  // held as silence although half of it is voice
    EXPECT_EQ(g.stats->last_speech_ms.load(), 0u);
    g.switches.paused->store(false);
    g.packets(1, speech);
    ASSERT_EQ(g.sent.size(), 2u);
    // Only the block pushed while paused is zeroed; the voice from before the pause stays in the
    // packet.
    std::vector<float> mixed(800, speech);
    mixed.resize(packet_samples, 0.0f);
    EXPECT_EQ(g.sent[0], packet_of(mixed));
}

TEST(SpeechGate, MutedAfterSpeechSendsTheRestOfTheHangOverThenHolds) {
    Gate g(mine_gated);
    g.packets(1, speech);
    g.switches.muted->store(true);
    // Muted audio is silence to the gate: of the 20 packets 15 go out as hang-over, 3 are held and
    // 2 are gated, which with the first speech makes 16 sent.
    g.packets(20, speech);
    EXPECT_EQ(g.sent.size(), 16u);
    EXPECT_EQ(g.sent.back(), packet_of(0.0f));
    EXPECT_EQ(g.gated(), 2u);
    EXPECT_EQ(g.passthrough->size(), 0u);
}

TEST(SpeechGate, LastSpeechIsTheTimeSinceStartOfTheLatestSpeechPacket) {
    const auto start = std::chrono::steady_clock::now() - 5s;
    Gate g(mine_open, start);
    g.packets(2, silence);
    EXPECT_EQ(g.stats->last_speech_ms.load(), 0u);
    g.packets(1, speech);
    const auto first = g.stats->last_speech_ms.load();
    EXPECT_GE(first, 5000u);
    EXPECT_LT(first, 6000u);
    std::this_thread::sleep_for(20ms);
    g.packets(1, silence);
    EXPECT_EQ(g.stats->last_speech_ms.load(), first);
    g.packets(1, speech);
    // The sleep lasts at least 20 ms, and cutting both times to whole milliseconds cannot make
    // their difference less than 20.
    EXPECT_GE(g.stats->last_speech_ms.load(), first + 20);
}

TEST(SpeechGate, AnEmptyBusyOrBrokenSlotDiscardsThePacketUncounted) {
    Gate empty(mine_open);
    empty.slot->sender = nullptr;
    empty.packets(3, speech);

    Gate busy(mine_open);
    {
        std::lock_guard held(busy.slot->mutex);  // a session switch in progress
        // Audio must not wait for a session switch, so packets that meet a held lock are given up,
        // not kept for later.
        busy.packets(3, speech);
    }
    Gate broken(mine_open);
    broken.slot->broken = true;
    broken.packets(3, speech);

    for (Gate* g : {&empty, &busy, &broken}) {
        EXPECT_TRUE(g->sent.empty());
        EXPECT_EQ(g->sent_count(), 0u);
        // Dropped is kept for packets that a sender refused; here no sender was asked.
        EXPECT_EQ(g->dropped(), 0u);
    }
    busy.packets(1, speech);  // the lock is free again
    EXPECT_EQ(busy.sent_count(), 1u);
}

TEST(SpeechGate, WithNoSessionThePreRollOverflowIsStillGated) {
    Gate g(mine_gated);
    g.slot->sender = nullptr;
    g.packets(7, silence);
    g.packets(1, speech);
    g.packets(3, silence);
    // Seven silent packets leave 3 held and 4 gated. Speech then releases the held ones to nobody,
    // uncounted, and the last three fall in the hang-over, so the count stays at 4.
    EXPECT_EQ(g.gated(), 4u);
    EXPECT_EQ(g.sent_count(), 0u);
    EXPECT_EQ(g.dropped(), 0u);
}

TEST(SpeechGate, AFullOrClosedQueueCountsDroppedAndSendingResumesAfter) {
    for (SendOutcome refused : {SendOutcome::full, SendOutcome::closed}) {
        Gate g(mine_open);
        g.packets(2, speech);
        g.outcome = refused;
        g.packets(3, speech);
        g.outcome = SendOutcome::queued;
        g.packets(1, speech);
        // 2 before and 1 after; the three refused packets are not tried again once the queue
        // accepts.
        EXPECT_EQ(g.sent_count(), 3u);
        EXPECT_EQ(g.dropped(), 3u);
    }
}

TEST(SpeechGate, ASenderThatThrowsBreaksTheSlotForGood) {
    Gate g(mine_open);
    g.slot->sender = [](std::vector<std::uint8_t>) -> SendOutcome { throw std::runtime_error("boom"); };
    g.packets(1, speech);
    EXPECT_TRUE(g.slot->broken);
    // A working sender alone does not revive the slot: broken stays set, and later packets are
    // discarded without being counted.
    g.slot->sender = [](std::vector<std::uint8_t>) { return SendOutcome::queued; };
    g.packets(2, speech);
    EXPECT_EQ(g.sent_count(), 0u);
    EXPECT_EQ(g.dropped(), 0u);
}

}  // namespace
}  // namespace vx::audio
