/*
 * Opens an input and returns a handle that shares the stop source, level and ok flag with the
 * worker thread. open_capture either starts the pipe reader or gives the supervisor an opener that
 * it can call again to reopen the device. Each call of the opener looks the device up afresh and
 * builds a new DownmixCallback, so resampler state belongs to one stream. The sink outlives the
 * streams: successive callbacks share one GuardedSink, including its broken mark.
 */
#include "audio-core/capture.hpp"

#include <fmt/format.h>

#include "audio-core/devices.hpp"
#include "audio-core/pcm.hpp"
#include "audio-core/speaker_pipe.hpp"
#include "base/log.hpp"

namespace vx::audio {

namespace {

constexpr const char* log_target = "vexorandel_audio_core::io";
constexpr std::size_t callback_capacity = 4096;

base::Result<OpenStream> open_input_stream(SoundServer& server, std::string_view device_id, std::uint32_t target_rate,
                                           const SharedLevel& level, const std::shared_ptr<GuardedSink>& sink) {
    // One flag per opened stream, so a late error from an old stream cannot mark its successor as
    // failed.
    auto error = make_flag();
    auto device = find_input_device(server, device_id);
    if (!device) return std::unexpected(device.error());
    auto found = device_stream_format(*device, true);
    if (!found) return std::unexpected(found.error());
    const StreamFormat format = *found;
    auto stream = server.open_input(device->id, format,
                                    DownmixCallback<float>(format.channels, format.rate, target_rate, level, sink),
                                    [error](std::string_view text) {
                                        base::log_warn(log_target, "capture error: {}", text);
                                        error->store(true, std::memory_order_relaxed);
                                    });
    if (!stream) return std::unexpected(stream.error());
    return OpenStream{std::move(*stream), format.rate, std::move(error)};
}

}  // namespace

// The insert may reallocate, so readers of the samples must hold the same mutex.
void append_recording(RecordingBuffer& buffer, std::span<const float> samples) {
    std::lock_guard lock(buffer.mutex);
    buffer.samples.insert(buffer.samples.end(), samples.begin(), samples.end());
}

// The resampling ratio is device rate over target rate, 48000 to 16000 giving 3.0, so target_rate
// must not be 0; open_capture rejects that before a stream is built.
template <typename T>
DownmixCallback<T>::DownmixCallback(std::uint16_t channels, std::uint32_t device_rate, std::uint32_t target_rate,
                                    SharedLevel level, std::shared_ptr<GuardedSink> sink)
    : level_(std::move(level)),
      sink_(std::move(sink)),
      channels_(channels),
      resampler_(static_cast<double>(device_rate) / static_cast<double>(target_rate)) {
    mono_.reserve(callback_capacity);
    out_.reserve(callback_capacity);
}

template <typename T>
void DownmixCallback<T>::operator()(std::span<const T> interleaved) {
    mono_.clear();
    out_.clear();
    if (channels_ == 0) return;
    // Integer division leaves out an incomplete last frame: 7 samples of stereo make 3 frames.
    const std::size_t frames = interleaved.size() / channels_;
    const float divisor = static_cast<float>(channels_);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels_; ++c) sum += device_sample_to_f32<T>(interleaved[f * channels_ + c]);
        mono_.push_back(sum / divisor);
    }
    // Level and resampler are updated before the lock is tried, so the meter keeps moving and the
    // resampler sees every sample even when the block is then dropped.
    level_->store(rms(mono_), std::memory_order_relaxed);
    resampler_.process(mono_, out_);

    // Held elsewhere only while an old and a new stream overlap during a reopen: that block is
    // dropped rather than have the audio thread wait.
    std::unique_lock lock(sink_->mutex, std::try_to_lock);
    if (!lock.owns_lock() || sink_->broken) return;
    try {
        sink_->sink->push(out_);
    } catch (...) {
        // The exception stops here instead of unwinding into the sound server's thread. The mark
        // is set under the lock and is kept across reopens.
        sink_->broken = true;
    }
}

// The member definitions are in this source file, so other files can link only against the sample
// types instantiated here.
template class DownmixCallback<float>;
template class DownmixCallback<std::int16_t>;
template class DownmixCallback<std::int32_t>;
template class DownmixCallback<std::uint16_t>;

CaptureHandle::CaptureHandle(base::StopSource stop, base::NamedThread worker, SharedLevel level, SharedFlag ok,
                             std::uint32_t input_rate)
    : stop_(std::move(stop)),
      worker_(std::move(worker)),
      level_(std::move(level)),
      ok_(std::move(ok)),
      input_rate_(input_rate) {}

// The stop must come before the join, which would otherwise wait for a worker that was never told
// to end.
CaptureHandle::~CaptureHandle() {
    stop_.request_stop();
    worker_.join();
}

base::Result<CaptureHandle> open_capture(std::string_view input_id, std::uint32_t target_rate,
                                         std::unique_ptr<CaptureSink> sink, CaptureOptions options) {
    auto level = make_level();
    auto ok = make_flag();
    base::StopSource stop;
    if (target_rate == 0) return base::fail("capture target rate must not be 0");

    if (input_id == speaker_pipe_id) {
        auto worker = start_speaker_pipe_reader(stop.token(), target_rate, level, ok, std::move(sink), options.pipe);
        if (!worker) return std::unexpected(worker.error());
        return CaptureHandle(std::move(stop), std::move(*worker), std::move(level), std::move(ok), 48000);
    }

    auto server = options.server ? options.server : default_sound_server();
    // Created outside the opener so that a reopened stream feeds the same sink.
    auto guarded = std::make_shared<GuardedSink>();
    guarded->sink = std::move(sink);
    // The id is copied because input_id is only a view and a reopen can happen long after this
    // call has returned.
    StreamOpener open = [server, id = std::string(input_id), target_rate, level, guarded] {
        return open_input_stream(*server, id, target_rate, level, guarded);
    };
    auto started =
        start_supervisor("vx-capture", "vexorandel-capture", std::move(open), stop.token(), ok, options.timing);
    if (!started) return std::unexpected(started.error());
    // The handle keeps the rate reported at the start; a later reopen does not change it.
    return CaptureHandle(std::move(stop), std::move(started->thread), std::move(level), std::move(ok), started->rate);
}

}  // namespace vx::audio
