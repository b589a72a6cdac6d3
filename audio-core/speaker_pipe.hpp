#pragma once
// The virtual speaker's capture: reads the audio service's speaker pipe (48 kHz 16-bit stereo) and
// feeds the capture's sink with mono f32 at the target rate, reconnecting for as long as it lives.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio-core/capture.hpp"
#include "audio-core/resampler.hpp"
#include "audio-core/shared_values.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"

namespace vx::audio {

// Turns the byte stream of one connection into sink blocks. A read may end inside a frame: the
// partial frame waits for the next read. Allocates nothing after construction for reads of up to
// one pipe block (1920 bytes) at a target rate of 48 kHz or less.
class SpeakerPipeDecoder {
public:
    static constexpr std::size_t block_bytes = 1920;  // 10 ms of 48 kHz 16-bit stereo
    static constexpr std::uint32_t pipe_rate = 48000;

    explicit SpeakerPipeDecoder(std::uint32_t target_rate);

    // A new connection: nothing from before the break is used.
    void reset();
    // One read's bytes; returns the resampled block, valid until the next call.
    std::span<const float> decode(std::span<const std::uint8_t> bytes);
    // RMS at 48 kHz of the mono audio of the last read, before resampling; 0 for a read of no frame.
    float level() const { return level_; }
    // Bytes of an incomplete frame waiting for the next read (0-3).
    std::size_t carried() const { return carry_.size(); }

private:
    std::vector<std::uint8_t> carry_;
    std::vector<float> mono_;
    std::vector<float> out_;
    LinearResampler resampler_;
    float level_ = 0.0f;
};

// Starts the thread "vx-capture-pipe" and returns at once; a missing service never fails it (it
// only shows as ok false and level 0). The sink is destroyed with the thread.
base::Result<base::NamedThread> start_speaker_pipe_reader(base::StopToken stop, std::uint32_t target_rate,
                                                          SharedLevel level, SharedFlag ok,
                                                          std::unique_ptr<CaptureSink> sink, PipeOptions options);

// The thread's body: connects, reads, pushes and reconnects until the stop. Exposed for tests.
void read_speaker_pipe(const base::StopToken& stop, std::uint32_t target_rate, const SharedLevel& level,
                       const SharedFlag& ok, CaptureSink& sink, const PipeOptions& options);

}  // namespace vx::audio
