// Feeds random and mutated frames to both reply parsers: any input must give a record or an error.
// Built as is, it runs its own mutation loop for the given seconds; with -DVX_LIBFUZZER and
// -fsanitize=fuzzer the same entry point serves libFuzzer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "soniox/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    auto stt = vx::soniox::parse_stt_response(frame);
    auto tts = vx::soniox::parse_tts_response(frame);
    if (stt) {
        for (const auto& token : stt->tokens) (void)token.text.size();
    }
    (void)tts;
    return 0;
}

#ifndef VX_LIBFUZZER
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const std::vector<std::string> seeds = {
        R"({"tokens":[{"text":"你好","start_ms":1,"end_ms":2,"is_final":true,"translation_status":"original","language":"zh"}],"final_audio_proc_ms":5,"total_audio_proc_ms":9})",
        R"({"tokens":[],"finished":true,"error_code":503,"error_message":"busy \"x\" \u00e9"})",
        R"([[["a",null,null,false]],1,2,true,null,"m"])",
        R"({"stream_id":"vx-1","audio":"AAAA","audio_end":true,"terminated":true,"x":{"y":[1,2.5e3,null]}})",
        R"(["vx-2","",false,-1,"e"])",
        "{}\n",
    };
    const std::string alphabet = "{}[]\":,0123456789-.eE+ \n\\ntrufalsenulltokenstextis_final\x80\xff\x00";
    std::mt19937_64 rng(12345);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n ? n : 1)); };
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    std::string frame;
    while (std::chrono::steady_clock::now() < until) {
        for (int batch = 0; batch < 256; ++batch, ++runs) {
            frame = seeds[pick(seeds.size())];
            const int edits = 1 + static_cast<int>(pick(8));
            for (int e = 0; e < edits; ++e) {
                switch (pick(6)) {
                    case 0:
                        if (!frame.empty()) frame[pick(frame.size())] = static_cast<char>(rng());
                        break;
                    case 1: frame.insert(pick(frame.size() + 1), 1, alphabet[pick(alphabet.size())]); break;
                    case 2:
                        if (!frame.empty()) frame.erase(pick(frame.size()), 1 + pick(4));
                        break;
                    case 3: frame.resize(pick(frame.size() + 1)); break;
                    case 4: {
                        const auto& other = seeds[pick(seeds.size())];
                        const std::size_t from = pick(other.size());
                        frame.insert(pick(frame.size() + 1), other.substr(from, pick(other.size() - from + 1)));
                        break;
                    }
                    default: {
                        const std::size_t at = pick(frame.size() + 1);
                        frame.insert(at, frame.substr(0, at));  // nests and repeats structure
                        break;
                    }
                }
            }
            if (frame.size() > 4096) frame.resize(4096);  // many small frames find more than a few huge ones
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
        }
    }
    std::printf("reply parsers: %llu frames in %.0f s without a crash\n", static_cast<unsigned long long>(runs),
                seconds);
    return 0;
}
#endif
