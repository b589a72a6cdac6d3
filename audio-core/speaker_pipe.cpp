#include "audio-core/speaker_pipe.hpp"

#include <algorithm>
#include <system_error>

#include "audio-core/pcm.hpp"
#include "audio-core/pipe_client.hpp"

namespace vx::audio {

SpeakerPipeDecoder::SpeakerPipeDecoder(std::uint32_t target_rate)
    : resampler_(static_cast<double>(pipe_rate) / static_cast<double>(std::max<std::uint32_t>(target_rate, 1))) {
    carry_.reserve(block_bytes + 4);
    mono_.reserve(block_bytes / 4 + 1);
    // At most one output sample per input sample at or below 48 kHz, plus the one the phase adds.
    out_.reserve(block_bytes / 4 + 2);
}

void SpeakerPipeDecoder::reset() {
    carry_.clear();
    resampler_.reset();
    level_ = 0.0f;
}

std::span<const float> SpeakerPipeDecoder::decode(std::span<const std::uint8_t> bytes) {
    carry_.insert(carry_.end(), bytes.begin(), bytes.end());
    mono_.clear();
    const std::size_t rest = stereo_s16_to_mono(carry_, mono_);
    std::copy(carry_.end() - static_cast<std::ptrdiff_t>(rest), carry_.end(), carry_.begin());
    carry_.resize(rest);
    level_ = rms(mono_);
    out_.clear();
    resampler_.process(mono_, out_);
    return out_;
}

void read_speaker_pipe(const base::StopToken& stop, std::uint32_t target_rate, const SharedLevel& level,
                       const SharedFlag& ok, CaptureSink& sink, const PipeOptions& options) {
    const auto path = pipe_runtime_dir(options.runtime_dir) / speaker_pipe_name;
    std::vector<std::uint8_t> buffer(SpeakerPipeDecoder::block_bytes);
    SpeakerPipeDecoder decoder(target_rate);
    bool sink_broken = false;

    while (auto socket = connect_until_stopped(path, "speaker", options.retry, stop)) {
        ok->store(true, std::memory_order_relaxed);
        decoder.reset();
        std::size_t got = 0;
        while (read_some(*socket, buffer, stop, got) == PipeIo::done) {
            const auto block = decoder.decode(std::span(buffer).first(got));
            level->store(decoder.level(), std::memory_order_relaxed);
            if (sink_broken) continue;
            try {
                sink.push(block);
            } catch (...) {
                sink_broken = true;  // later blocks are dropped, as for a device capture
            }
        }
        level->store(0.0f, std::memory_order_relaxed);
        ok->store(false, std::memory_order_relaxed);
    }
}

base::Result<base::NamedThread> start_speaker_pipe_reader(base::StopToken stop, std::uint32_t target_rate,
                                                          SharedLevel level, SharedFlag ok,
                                                          std::unique_ptr<CaptureSink> sink, PipeOptions options) {
    // Shared only because a thread body must be copyable; the thread is its one owner.
    std::shared_ptr<CaptureSink> owned(std::move(sink));
    try {
        return base::NamedThread("vx-capture-pipe",
                                 [stop = std::move(stop), target_rate, level = std::move(level), ok = std::move(ok),
                                  owned = std::move(owned), options = std::move(options)]() mutable {
                                     read_speaker_pipe(stop, target_rate, level, ok, *owned, options);
                                     owned.reset();  // the sink goes with the thread, not with the handle
                                 });
    } catch (const std::system_error& e) {
        return base::fail(e.what());
    }
}

}  // namespace vx::audio
