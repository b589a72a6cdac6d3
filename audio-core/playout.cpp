/*
 * Builds one mixer from the given sources and hands it either to the mic pipe's writer thread or
 * to a supervised sound device stream. On the device path the mixer sits in a GuardedMixer: the
 * opener sets its rate under the mutex, and the stream's callback mixes only when it gets that
 * mutex without waiting. A stream error goes to the log and into a flag returned with the stream.
 * The handle keeps the stop source, the thread and the values shared with them.
 */
#include "audio-core/playout.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "audio-core/devices.hpp"
#include "audio-core/mic_pipe.hpp"
#include "audio-core/pcm.hpp"
#include "base/log.hpp"

namespace vx::audio {

namespace {

constexpr const char* log_target = "vexorandel_audio_core::io";

base::Result<OpenStream> open_output_stream(SoundServer& server, std::string_view device_id,
                                            const std::shared_ptr<GuardedMixer>& mixer) {
    // Made anew for each open, so an error from an earlier stream cannot mark this one as failed.
    auto error = make_flag();
    auto device = find_output_device(server, device_id);
    if (!device) return std::unexpected(device.error());
    auto found = device_stream_format(*device, false);
    if (!found) return std::unexpected(found.error());
    const StreamFormat format = *found;
    {
        // The rate must be in place before the callback can run, and an overlapping old stream may
        // be mixing, hence the lock. It ends before the open, or the new callback's try_lock could
        // fail.
        std::lock_guard lock(mixer->mutex);
        mixer->mixer.set_output_rate(format.rate);
    }
    auto stream = server.open_output(device->id, format, OutputCallback<float>(format.channels, mixer),
                                     [error](std::string_view text) {
                                         base::log_warn(log_target, "playout error: {}", text);
                                         error->store(true, std::memory_order_relaxed);
                                     });
    if (!stream) return std::unexpected(stream.error());
    return OpenStream{std::move(*stream), format.rate, std::move(error)};
}

}  // namespace

template <typename T>
void OutputCallback<T>::operator()(std::span<T> interleaved) {
    const T silence = f32_to_device_sample<T>(0.0f);
    // With 2 channels and 513 samples this gives 256 frames and 512 filled samples, so only the
    // last sample is silenced here. Zero channels give no frames.
    const std::size_t frames = channels_ == 0 ? 0 : interleaved.size() / channels_;
    const std::size_t filled = frames * channels_;
    std::fill(interleaved.begin() + static_cast<std::ptrdiff_t>(filled), interleaved.end(), silence);

    // Held elsewhere only while a stream (re)opens or an old and a new stream overlap: that block
    // is played as silence rather than have the audio thread wait.
    std::unique_lock lock(mixer_->mutex, std::try_to_lock);
    if (lock.owns_lock() && !mixer_->broken) {
        try {
            mix_sources(mixer_->mixer, frames);
        } catch (...) {
            mixer_->broken = true;
        }
    }
    // `broken` belongs to the mutex: the short-circuit reads it only when the lock is owned.
    if (!lock.owns_lock() || mixer_->broken) {
        std::fill(interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(filled), silence);
        return;
    }
    const auto& mix = mixer_->mixer.mix;
    for (std::size_t f = 0; f < frames; ++f) {
        const T v = f32_to_device_sample<T>(mix[f]);
        std::fill_n(interleaved.begin() + static_cast<std::ptrdiff_t>(f * channels_), channels_, v);
    }
}

// The body is defined in this source file, so each sample type in use must be instantiated here to
// link.
template class OutputCallback<float>;
template class OutputCallback<std::int16_t>;
template class OutputCallback<std::int32_t>;
template class OutputCallback<std::uint16_t>;

PlayoutHandle::PlayoutHandle(base::StopSource stop, base::NamedThread worker, SharedLevel level, SharedFlag ok,
                             std::uint32_t output_rate, std::vector<SourceHandle> sources)
    : sources(std::move(sources)),
      stop_(std::move(stop)),
      worker_(std::move(worker)),
      level_(std::move(level)),
      ok_(std::move(ok)),
      output_rate_(output_rate) {}

PlayoutHandle::~PlayoutHandle() {
    stop_.request_stop();
    worker_.join();
}

base::Result<PlayoutHandle> open_playout(std::string_view output_id, std::span<const PlayoutSource> sources,
                                         PlayoutOptions options) {
    auto [mixer, handles] = make_mixer(sources);
    // Taken before the mixer is moved away, so the handle can read its level.
    auto level = mixer.level;
    auto ok = make_flag();
    base::StopSource stop;

    if (output_id == mic_pipe_id) {
        mixer.set_output_rate(48000);
        auto worker = start_mic_pipe_writer(stop.token(), ok, std::move(mixer), options.pipe);
        if (!worker) return std::unexpected(worker.error());
        return PlayoutHandle(std::move(stop), std::move(*worker), std::move(level), std::move(ok), 48000,
                             std::move(handles));
    }

    auto server = options.server ? options.server : default_sound_server();
    auto guarded = std::make_shared<GuardedMixer>();
    guarded->mixer = std::move(mixer);
    // The opener can run after this function has returned, so it owns a copy of the id rather than
    // the caller's view.
    StreamOpener open = [server, id = std::string(output_id), guarded] {
        return open_output_stream(*server, id, guarded);
    };
    auto started =
        start_supervisor("vx-playout", "vexorandel-playout", std::move(open), stop.token(), ok, options.timing);
    if (!started) return std::unexpected(started.error());
    // The handle keeps this rate for good; a later open changes only the mixer's rate.
    return PlayoutHandle(std::move(stop), std::move(started->thread), std::move(level), std::move(ok), started->rate,
                         std::move(handles));
}

}  // namespace vx::audio
