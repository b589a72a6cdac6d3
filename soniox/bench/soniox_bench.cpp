#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "soniox/base64.hpp"
#include "soniox/replies.hpp"
#include "soniox/stt.hpp"
#include "soniox/tts.hpp"
#include "testing/fake_soniox.hpp"
#include "testing/support.hpp"

namespace vx::soniox {
namespace {

// 100 ms of 48 kHz float PCM: one typical synthesis chunk.
std::vector<std::uint8_t> tone_chunk() {
    std::vector<std::uint8_t> bytes(4800 * 4);
    for (std::size_t i = 0; i < 4800; ++i) {
        const float v = 0.5F * std::sin(static_cast<float>(i) * 0.0576F);
        std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
    return bytes;
}

void Base64Decode(benchmark::State& state) {
    const std::string text = encode_base64(tone_chunk());
    std::vector<std::uint8_t> out;
    out.reserve(text.size());
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(decode_base64_into(text, out));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Base64Decode);

void ParseSttReply(benchmark::State& state) {
    const std::string frame =
        R"({"tokens":[{"text":" hello","start_ms":1200,"end_ms":1380,"confidence":0.97,"is_final":true,"translation_status":"original","language":"en"},)"
        R"({"text":"你好","is_final":true,"translation_status":"translation","language":"zh","source_language":"en"},)"
        R"({"text":" wor","start_ms":1400,"end_ms":1500,"confidence":0.6,"is_final":false,"translation_status":"original","language":"en"}],)"
        R"("final_audio_proc_ms":1380,"total_audio_proc_ms":1500})";
    for (auto _ : state) benchmark::DoNotOptimize(parse_stt_response(frame));
}
BENCHMARK(ParseSttReply);

void ParseTtsReply(benchmark::State& state) {
    const std::string frame = R"({"stream_id":"vx-12","audio":")" + encode_base64(tone_chunk()) + R"("})";
    for (auto _ : state) benchmark::DoNotOptimize(parse_tts_response(frame));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(ParseTtsReply);

// From try_send_audio on the caller's thread to the binary frame logged by the fake on loopback.
void TrySendAudioToServerFrame(benchmark::State& state) {
    fake::FakeSpeechServer server({});
    vx::test::IoThreads io;
    auto session =
        io.run(connect_stt_to(server.stt_url(), base::Secret("test-key"), default_stt_config("stt-rt-v5", "en", "zh")));
    if (!session) {
        state.SkipWithError(session.error().one_line().c_str());
        return;
    }
    const std::vector<std::uint8_t> silence(3200);
    std::size_t expected = 1;  // the configuration
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        try_send_audio(session->input, silence);
        ++expected;
        while (server.frame_count(0) < expected) {
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(TrySendAudioToServerFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From a synthesis reply leaving the fake to its decoded samples in the stream's queue.
void SynthesisReplyToSamples(benchmark::State& state) {
    fake::FakeSpeechServer server({});
    vx::test::IoThreads io;
    auto connection = io.run(connect_tts_to(server.tts_url(), base::Secret("test-key")));
    if (!connection) {
        state.SkipWithError(connection.error().one_line().c_str());
        return;
    }
    auto stream = start_tts_stream(*connection, default_tts_config("tts-rt-v2", "en", "Maya"));
    while (server.frame_count(0) < 1) {
    }
    const std::string reply = R"({"stream_id":"vx-1","audio":")" + encode_base64(tone_chunk()) + R"("})";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        server.inject(0, reply);
        auto event = stream->events.pop_blocking();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(SynthesisReplyToSamples)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vx::soniox
