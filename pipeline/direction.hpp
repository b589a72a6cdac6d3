#pragma once
// One running direction: its capture and playout, the switches the commands flip, its status, and
// the task that talks to the speech service. Destroying the handle stops all of it; the task ends by
// itself on the stop signal.

#include "audio-core/capture.hpp"
#include "audio-core/playout.hpp"
#include "audio-core/shared_values.hpp"
#include "audio-core/speech_gate.hpp"
#include "base/error.hpp"
#include "base/stop.hpp"
#include "pipeline/credentials.hpp"
#include "pipeline/direction_config.hpp"
#include "pipeline/records.hpp"
#include "pipeline/timings.hpp"
#include "soniox/tts.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace vx::pipeline {

// The status record shared by the direction task (writer) and the status ticker (reader).
struct StatusCell {
    mutable std::mutex mutex;
    DirectionStatus status;
    // The direction stopped for good: the service refuses its request as it stands.
    bool stopped = false;
};

// How a direction reaches its devices; tests point these at a private sound server.
struct DirectionOptions {
    Timings timings;
    // Synthesis streams one run may have open at once with the service, across both directions and the
    // connections a key renewal replaced (the service's default for an organisation is 3).
    std::size_t synthesis_streams = 3;
    // The places of the run those streams share; a run's start makes it (empty: each direction its own).
    std::shared_ptr<soniox::TtsStreamBudget> synthesis_budget{};
    audio::CaptureOptions capture;
    audio::PlayoutOptions playout;
};

class DirectionHandle {
public:
    DirectionHandle(DirectionHandle&&) noexcept = default;
    DirectionHandle& operator=(DirectionHandle&& other) noexcept;
    DirectionHandle(const DirectionHandle&) = delete;
    DirectionHandle& operator=(const DirectionHandle&) = delete;
    ~DirectionHandle();

    Side side() const { return side_; }

    // The switches: read by the capture and the task at each use, so a change acts within one block.
    bool muted() const { return parts_->muted->load(); }
    void set_muted(bool on) { parts_->muted->store(on); }
    bool paused() const { return parts_->paused->load(); }
    void set_paused(bool on) { parts_->paused->store(on); }
    bool bypass() const { return parts_->bypass->load(); }
    void set_bypass(bool on) { parts_->bypass->store(on); }
    float original_gain() const { return parts_->original_gain->load(); }
    void set_original_gain(float gain) { parts_->original_gain->store(gain); }

private:
    friend base::Result<DirectionHandle> open_direction(const boost::asio::any_io_executor&, KeyReceiver,
                                                        DirectionConfig, EventSender, audio::SharedFlag,
                                                        const DirectionOptions&);
    friend void launch_direction(DirectionHandle&);
    friend void stop_direction(DirectionHandle&);
    friend DirectionStatus read_direction_status(const DirectionHandle&);
    friend bool direction_stopped(const DirectionHandle&);

    struct Parts {
        std::unique_ptr<audio::CaptureHandle> capture;
        std::unique_ptr<audio::PlayoutHandle> playout;
        audio::SharedFlag muted;
        audio::SharedFlag paused;
        audio::SharedFlag bypass;
        audio::SharedLevel original_gain;
        std::shared_ptr<StatusCell> status;
        std::unique_ptr<base::StopSource> stop;
        std::shared_ptr<audio::RecognitionSlot> recognition;
        // The task, until it is launched; dropped unlaunched, it ends its event channel unused.
        std::move_only_function<void()> launch;
    };

    DirectionHandle(std::unique_ptr<Parts> parts, Side side) : parts_(std::move(parts)), side_(side) {}
    void destroy();

    std::unique_ptr<Parts> parts_;
    Side side_;
};

// Opens the output, then the input, and makes the direction task, which waits for launch_direction:
// a set of directions sends no event until all of them have opened. Errors: the playout's or the
// capture's, unchanged; nothing stays open after one.
base::Result<DirectionHandle> open_direction(const boost::asio::any_io_executor& runtime, KeyReceiver keys,
                                             DirectionConfig config, EventSender events, audio::SharedFlag echo_guard,
                                             const DirectionOptions& options = {});

// Spawns the opened direction's task on its runtime (each task on a strand of its own). Once only.
void launch_direction(DirectionHandle& direction);

// Signals the task to end and empties the recognition slot, so the capture's packets are discarded.
// Harmless when repeated.
void stop_direction(DirectionHandle& direction);

DirectionStatus read_direction_status(const DirectionHandle& direction);
// True once the direction stopped for good on a request the service refuses (it then waits for the stop).
bool direction_stopped(const DirectionHandle& direction);

}  // namespace vx::pipeline
