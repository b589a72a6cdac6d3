#pragma once
// Playout: the mix of a playout's sources on a sound device, or into the virtual microphone's pipe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "audio-core/capture.hpp"
#include "audio-core/mixer.hpp"
#include "audio-core/shared_values.hpp"
#include "audio-core/sound_server.hpp"
#include "audio-core/supervisor.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"

namespace vx::audio {

// The output id that selects the virtual microphone's pipe instead of a sound device (byte-exact).
inline constexpr std::string_view mic_pipe_id = "vexorandel:mic";

struct PlayoutOptions {
    std::shared_ptr<SoundServer> server;  // none: the default sound server
    SupervisorTiming timing;
    PipeOptions pipe;
};

class PlayoutHandle {
public:
    PlayoutHandle(base::StopSource stop, base::NamedThread worker, SharedLevel level, SharedFlag ok,
                  std::uint32_t output_rate, std::vector<SourceHandle> sources);
    PlayoutHandle(PlayoutHandle&& other) noexcept = default;
    // The old playout is stopped first: its stop fires, then its thread is joined.
    PlayoutHandle& operator=(PlayoutHandle&& other) noexcept = default;
    // Stops the playout and waits for its thread.
    ~PlayoutHandle();

    float level() const { return level_->load(std::memory_order_relaxed); }
    bool ok() const { return ok_->load(std::memory_order_relaxed); }
    std::uint32_t output_rate() const { return output_rate_; }
    SharedLevel shared_level() const { return level_; }
    SharedFlag shared_ok() const { return ok_; }

    // One per source, in the order given to open_playout; producers take theirs out.
    std::vector<SourceHandle> sources;

private:
    base::StopSource stop_;  // declared before worker_: fired before the thread is joined
    base::NamedThread worker_;
    SharedLevel level_;
    SharedFlag ok_;
    std::uint32_t output_rate_ = 0;
};

// For a device, returns once its stream plays (or failed to open); for the mic pipe at once.
base::Result<PlayoutHandle> open_playout(std::string_view output_id, std::span<const PlayoutSource> sources,
                                         PlayoutOptions options = {});

// The mixer as the device stream's callbacks share it. Callbacks only ever try the mutex.
struct GuardedMixer {
    std::mutex mutex;
    PlayoutMixer mixer;
    bool broken = false;
};

// The device stream's data callback for samples of type T (float, int16_t, int32_t, uint16_t): mixes
// one frame per whole frame of the buffer and copies it to every channel. What is not mixed (a
// trailing partial frame, or everything while the mixer is broken or busy elsewhere) is written as
// silence, because the buffer handed over is not cleared.
template <typename T>
class OutputCallback {
public:
    OutputCallback(std::uint16_t channels, std::shared_ptr<GuardedMixer> mixer)
        : mixer_(std::move(mixer)), channels_(channels) {}
    void operator()(std::span<T> interleaved);

private:
    std::shared_ptr<GuardedMixer> mixer_;
    std::uint16_t channels_;
};

}  // namespace vx::audio
