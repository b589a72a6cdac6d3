#pragma once
// The virtual microphone's output: writes a playout's mix into the audio service's mic pipe as
// 48 kHz 16-bit stereo, paced by the clock from the moment it connects, reconnecting for as long as
// it lives.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "audio-core/capture.hpp"
#include "audio-core/mixer.hpp"
#include "audio-core/shared_values.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"

namespace vx::audio {

struct MicPipeTiming {
    // One host transfer's worth: every wake-up costs more than the mixing it does, and the
    // microphone's latency stays one cycle plus one transfer.
    std::chrono::milliseconds cycle{10};
    // Further behind than this (a stalled service or a suspended machine), the clock is re-based
    // instead of mixing and sending the whole backlog at once into the microphone's small ring.
    std::chrono::milliseconds max_lag{200};
};

// Frames the clock says are due `elapsed` after connecting, at 48 kHz (truncated, saturating).
std::uint64_t mic_frames_due(std::chrono::steady_clock::duration elapsed);

// Appends one 4-byte frame per mix sample: the 16-bit value (as f32_to_s16le) for left, then again
// for right.
void mono_to_stereo_s16le(std::span<const float> mix, std::vector<std::uint8_t>& bytes);

// Starts the thread "vx-playout-pipe" and returns at once; the mixer's steps must already be set
// for 48 kHz. A missing service never fails it (it only shows as ok false).
base::Result<base::NamedThread> start_mic_pipe_writer(base::StopToken stop, SharedFlag ok, PlayoutMixer mixer,
                                                      PipeOptions options, MicPipeTiming timing = {});

// The thread's body: connects, mixes, writes and reconnects until the stop. Exposed for tests.
void write_mic_pipe(const base::StopToken& stop, const SharedFlag& ok, PlayoutMixer& mixer, const PipeOptions& options,
                    MicPipeTiming timing = {});

}  // namespace vx::audio
