// What the gate and the pipe clients allocate on their audio path in steady state: the speaker
// reader's decoding and the mic writer's formatting nothing, the gate one buffer per packet it cuts
// (the packet that moves on into the recognition queue); and the two pipe threads as a whole,
// socket waits included, nothing per block once connected. Counts operator new per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "audio-core/mic_pipe.hpp"
#include "audio-core/pipe_client.hpp"
#include "audio-core/speaker_pipe.hpp"
#include "audio-core/speech_gate.hpp"
#include "audio-core/tests/helpers.hpp"
#include "audio-core/tests/pipe_test_server.hpp"

namespace {
thread_local std::size_t news_on_this_thread = 0;
// Allocations of the threads that set `watched_thread`, readable from any thread.
thread_local bool watched_thread = false;
std::atomic<std::size_t> news_on_watched_threads{0};
}  // namespace

void* operator new(std::size_t size) {
    ++news_on_this_thread;
    if (watched_thread) news_on_watched_threads.fetch_add(1, std::memory_order_relaxed);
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

using namespace std::chrono_literals;

// Notes the reader thread's allocation count at every block it is given.
struct CountingSink : CaptureSink {
    CountingSink() { counts.reserve(1000); }
    void push(std::span<const float>) override {
        if (counts.size() < counts.capacity()) counts.push_back(news_on_this_thread);
    }
    std::vector<std::size_t> counts;
};

TEST(AudioPathAllocations, TheSpeakerPipeThreadAllocatesNothingPerBlock) {
    test::TempRuntimeDir dir;
    test::PipeTestServer service(dir.path() / speaker_pipe_name);
    base::StopSource stop;
    CountingSink sink;
    std::thread reader([&, token = stop.token()] {
        read_speaker_pipe(token, 16000, make_level(), make_flag(), sink, PipeOptions{dir.path(), 20ms});
    });
    ASSERT_TRUE(service.accept());
    const std::vector<std::uint8_t> block(SpeakerPipeDecoder::block_bytes, 0x21);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(service.send(block));
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    reader.join();
    ASSERT_GE(sink.counts.size(), 100u);
    EXPECT_GT(sink.counts.front(), 0u) << "the count sees the thread's start";
    EXPECT_EQ(sink.counts.back() - sink.counts[20], 0u) << "over " << sink.counts.size() - 21 << " reads";
}

TEST(AudioPathAllocations, TheMicPipeThreadAllocatesNothingPerCycle) {
    test::TempRuntimeDir dir;
    test::PipeTestServer service(dir.path() / mic_pipe_name);
    auto [mixer, handles] = make_mixer(test::direction_sources());
    mixer.set_output_rate(48000);
    base::StopSource stop;
    std::thread writer([&, token = stop.token()] {
        watched_thread = true;
        write_mic_pipe(token, make_flag(), mixer, PipeOptions{dir.path(), 20ms}, MicPipeTiming{});
    });
    ASSERT_TRUE(service.accept());
    std::vector<std::uint8_t> got;
    got.reserve(1 << 20);
    service.receive_for(300ms, got);  // connected, buffers grown
    const std::size_t before = news_on_watched_threads.load();
    const std::size_t received_before = got.size();
    service.receive_for(1000ms, got);
    const std::size_t during = news_on_watched_threads.load() - before;
    stop.request_stop();
    writer.join();
    EXPECT_GT(got.size() - received_before, 100'000u) << "about a second of audio";
    EXPECT_GT(before, 0u) << "the count sees the thread's start";
    EXPECT_EQ(during, 0u);
}

}  // namespace
}  // namespace vx::audio
