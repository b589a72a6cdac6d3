// What the gate and the pipe clients allocate on their audio path in steady state: the speaker
// reader's decoding and the mic writer's formatting nothing, the gate one buffer per packet it cuts
// (the packet that moves on into the recognition queue). Counts operator new on this thread only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "audio-core/mic_pipe.hpp"
#include "audio-core/speaker_pipe.hpp"
#include "audio-core/speech_gate.hpp"

namespace {
thread_local std::size_t news_on_this_thread = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++news_on_this_thread;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vx::audio {
namespace {

// Allocations on this thread since it was made.
struct NewCount {
    std::size_t start = news_on_this_thread;
    std::size_t operator()() const { return news_on_this_thread - start; }
};

TEST(AudioPathAllocations, SpeakerDecodingAllocatesNothingForReadsOfAnySize) {
    SpeakerPipeDecoder decoder(16000);
    std::vector<std::uint8_t> bytes(SpeakerPipeDecoder::block_bytes, 0x35);
    for (std::size_t size : {1920u, 7u, 1919u, 1u, 1920u, 3u, 1024u}) {
        const NewCount news;
        decoder.decode(std::span(bytes).first(size));
        EXPECT_EQ(news(), 0u) << size;
    }
}

TEST(AudioPathAllocations, MicFormattingIntoAReservedBufferAllocatesNothing) {
    const std::vector<float> mix(9600, 0.25f);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4 * mix.size());
    const NewCount news;
    for (int i = 0; i < 10; ++i) {
        bytes.clear();
        mono_to_stereo_s16le(mix, bytes);
    }
    EXPECT_EQ(news(), 0u);
}

TEST(AudioPathAllocations, TheGateAllocatesOnlyEachPacketItCuts) {
    for (const bool silence_gate : {false, true}) {
        auto slot = std::make_shared<RecognitionSlot>();
        slot->sender = [](std::vector<std::uint8_t>) { return SendOutcome::queued; };
        GateSwitches switches;
        SpeechGate gate(GateConfig{.mine = false, .half_duplex = false, .silence_gate = silence_gate}, switches,
                        RingProducer(std::make_shared<SampleRing>(16000)), std::make_shared<CaptureStats>(), slot);
        const std::vector<float> block(160, silence_gate ? 0.0f : 0.5f);
        for (int i = 0; i < 100; ++i) gate.push(block);  // past the pre-roll's filling
        // 50 packets of 10 blocks each: silence held and gated, or speech sent.
        const NewCount news;
        for (int i = 0; i < 500; ++i) gate.push(block);
        EXPECT_EQ(news(), 50u) << silence_gate;
    }
}

}  // namespace
}  // namespace vx::audio
