#include "audio-core/mic_pipe.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>

#include "audio-core/pcm.hpp"
#include "audio-core/pipe_client.hpp"

namespace vx::audio {

namespace {
constexpr double mic_rate = 48000.0;
}  // namespace

std::uint64_t mic_frames_due(std::chrono::steady_clock::duration elapsed) {
    const double frames = std::chrono::duration<double>(elapsed).count() * mic_rate;
    if (!(frames > 0.0)) return 0;
    if (frames >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(frames);
}

void mono_to_stereo_s16le(std::span<const float> mix, std::vector<std::uint8_t>& bytes) {
    std::size_t at = bytes.size();
    bytes.resize(at + 4 * mix.size());
    for (const float x : mix) {
        const auto v = static_cast<std::uint16_t>(f32_to_s16(x));
        const auto lo = static_cast<std::uint8_t>(v & 0xff);
        const auto hi = static_cast<std::uint8_t>(v >> 8);
        bytes[at++] = lo;
        bytes[at++] = hi;
        bytes[at++] = lo;
        bytes[at++] = hi;
    }
}

void write_mic_pipe(const base::StopToken& stop, const SharedFlag& ok, PlayoutMixer& mixer, const PipeOptions& options,
                    MicPipeTiming timing) {
    const auto path = pipe_runtime_dir(options.runtime_dir) / mic_pipe_name;
    const std::uint64_t cycle_frames = std::max<std::uint64_t>(mic_frames_due(timing.cycle), 1);
    const std::uint64_t max_lag_frames = std::max(mic_frames_due(timing.max_lag), cycle_frames);
    // A late wake-up mixes up to max_lag_frames at once: both buffers hold that from the start, so
    // no cycle allocates, however late the thread comes.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(4 * max_lag_frames);
    mixer.mix.reserve(max_lag_frames);

    while (auto socket = connect_until_stopped(path, "mic", options.retry, stop)) {
        // A new connection restarts the clock and the count; the mixer goes on where it was.
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t written = 0;
        ok->store(true, std::memory_order_relaxed);
        // Wakes on a grid of whole cycles from the connect: one clock reading and one write per cycle.
        const auto cycle = std::max(timing.cycle, std::chrono::milliseconds(1));
        auto wake = start + cycle;
        while (!stop.wait_until(wake)) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            wake = start + (elapsed / cycle + 1) * cycle;
            const std::uint64_t due = mic_frames_due(elapsed);
            if (due <= written) continue;
            // After a stall, send one cycle now instead of the whole backlog, which the service's
            // 40 ms ring would drop anyway; the clock runs on from here.
            if (due - written > max_lag_frames) written = due - cycle_frames;
            const std::uint64_t n = due - written;
            mix_sources(mixer, static_cast<std::size_t>(n));
            bytes.clear();
            mono_to_stereo_s16le(mixer.mix, bytes);
            if (write_all(*socket, bytes, stop) != PipeIo::done) break;
            written += n;
        }
        ok->store(false, std::memory_order_relaxed);
    }
}

base::Result<base::NamedThread> start_mic_pipe_writer(base::StopToken stop, SharedFlag ok, PlayoutMixer mixer,
                                                      PipeOptions options, MicPipeTiming timing) {
    // Shared only because a thread body must be copyable; the thread is its one owner.
    auto owned = std::make_shared<PlayoutMixer>(std::move(mixer));
    try {
        return base::NamedThread("vx-playout-pipe",
                                 [stop = std::move(stop), ok = std::move(ok), owned = std::move(owned),
                                  options = std::move(options), timing]() mutable {
                                     write_mic_pipe(stop, ok, *owned, options, timing);
                                     owned.reset();  // the rings' consuming ends go with the thread
                                 });
    } catch (const std::system_error& e) {
        return base::fail(e.what());
    }
}

}  // namespace vx::audio
