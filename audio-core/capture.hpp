#pragma once
// Capture: one input (a sound device, or the virtual speaker's pipe) as 32-bit float mono at a
// target rate, handed block by block to a sink; with a live level and ok flag.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "audio-core/resampler.hpp"
#include "audio-core/shared_values.hpp"
#include "audio-core/sound_server.hpp"
#include "audio-core/supervisor.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "base/thread.hpp"

namespace vx::audio {

// The input id that selects the virtual speaker's pipe instead of a sound device (byte-exact).
inline constexpr std::string_view speaker_pipe_id = "vexorandel:speaker";

// What a capture feeds. `push` runs on the capture's audio thread, one block at a time; an
// exception from it marks the sink broken and later blocks are dropped.
class CaptureSink {
public:
    virtual ~CaptureSink() = default;
    virtual void push(std::span<const float> samples) = 0;
};

// The microphone sound test's recording: grows without bound while the test records.
struct RecordingBuffer {
    std::mutex mutex;
    std::vector<float> samples;
};

void append_recording(RecordingBuffer& buffer, std::span<const float> samples);

class RecordingSink final : public CaptureSink {
public:
    explicit RecordingSink(std::shared_ptr<RecordingBuffer> buffer) : buffer_(std::move(buffer)) {}
    void push(std::span<const float> samples) override { append_recording(*buffer_, samples); }

private:
    std::shared_ptr<RecordingBuffer> buffer_;
};

// For a level meter: the capture's level is all it needs.
class LevelOnlySink final : public CaptureSink {
public:
    void push(std::span<const float>) override {}
};

struct PipeOptions {
    std::filesystem::path runtime_dir;  // empty: $VEXORANDEL_RUNTIME_DIR, else /run/vexorandel
    std::chrono::milliseconds retry{500};
};

struct CaptureOptions {
    std::shared_ptr<SoundServer> server;  // none: the default sound server
    SupervisorTiming timing;
    PipeOptions pipe;
};

class CaptureHandle {
public:
    CaptureHandle(base::StopSource stop, base::NamedThread worker, SharedLevel level, SharedFlag ok,
                  std::uint32_t input_rate);
    CaptureHandle(CaptureHandle&& other) noexcept = default;
    // The old capture is stopped first: its stop fires, then its thread is joined.
    CaptureHandle& operator=(CaptureHandle&& other) noexcept = default;
    // Stops the capture and waits for its thread.
    ~CaptureHandle();

    float level() const { return level_->load(std::memory_order_relaxed); }
    bool ok() const { return ok_->load(std::memory_order_relaxed); }
    std::uint32_t input_rate() const { return input_rate_; }
    // For readers that outlive the handle or read without it (status, level meter).
    SharedLevel shared_level() const { return level_; }
    SharedFlag shared_ok() const { return ok_; }

private:
    base::StopSource stop_;  // declared before worker_: fired before the thread is joined
    base::NamedThread worker_;
    SharedLevel level_;
    SharedFlag ok_;
    std::uint32_t input_rate_ = 0;
};

// Returns once a device stream runs (or failed to open); for the speaker pipe at once.
base::Result<CaptureHandle> open_capture(std::string_view input_id, std::uint32_t target_rate,
                                         std::unique_ptr<CaptureSink> sink, CaptureOptions options = {});

// The sink as the device stream's callbacks share it. Callbacks only ever try the mutex.
struct GuardedSink {
    std::mutex mutex;
    std::unique_ptr<CaptureSink> sink;
    bool broken = false;
};

// The device stream's data callback for samples of type T (float, int16_t, int32_t, uint16_t):
// downmix to mono, level, resample, push. Allocation-free for blocks up to 4096 frames at or
// above the target rate.
template <typename T>
class DownmixCallback {
public:
    DownmixCallback(std::uint16_t channels, std::uint32_t device_rate, std::uint32_t target_rate, SharedLevel level,
                    std::shared_ptr<GuardedSink> sink);
    void operator()(std::span<const T> interleaved);

private:
    std::vector<float> mono_;
    std::vector<float> out_;
    SharedLevel level_;
    std::shared_ptr<GuardedSink> sink_;
    std::uint16_t channels_;
    LinearResampler resampler_;
};

}  // namespace vx::audio
