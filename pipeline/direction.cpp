/*
 * Opens, launches, stops and tears down one direction: a capture whose gate feeds recognition and
 * the passthrough source, and a playout that mixes that source with synthesized speech.
 * open_direction builds the devices and stores the task as a callable, launch_direction spawns it,
 * and stop_direction or the handle's destruction ends it. The handle, the gate and the task hold
 * the same switches through shared pointers. The status cell and the recognition slot are each
 * guarded by their own mutex, since different threads use them.
 */
#include "pipeline/direction.hpp"

#include "audio-core/mixer.hpp"
#include "pipeline/direction_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <utility>

namespace vx::pipeline {

// Written out because a defaulted move would free the old parts without the stop signal and the
// ordered teardown in destroy().
DirectionHandle& DirectionHandle::operator=(DirectionHandle&& other) noexcept {
    if (this != &other) {
        destroy();
        parts_ = std::move(other.parts_);
        side_ = other.side_;
    }
    return *this;
}

DirectionHandle::~DirectionHandle() { destroy(); }

// Does nothing on a moved-from handle, whose parts_ is null. The resets drop only this handle's
// references, so a task still winding down keeps its own copies of the switches and the status
// cell.
void DirectionHandle::destroy() {
    if (!parts_) return;
    stop_direction(*this);
    auto& p = *parts_;
    p.muted.reset();
    p.paused.reset();
    p.bypass.reset();
    p.original_gain.reset();
    p.status.reset();
    p.stop.reset();  // a task still waiting sees the signal closed
    p.recognition.reset();
    p.launch = nullptr;  // a task never launched ends its event channel here
    p.capture.reset();   // joins the capture thread; the gate goes with it
    p.playout.reset();   // joins the playout thread
    parts_.reset();
}

void stop_direction(DirectionHandle& direction) {
    auto* p = direction.parts_.get();
    if (!p) return;
    if (p->stop) p->stop->request_stop();
    if (!p->recognition) return;
    audio::PacketSender sender;
    {
        std::lock_guard lock(p->recognition->mutex);
        sender = std::move(p->recognition->sender);
        // The move alone does not promise an empty sender, so it is cleared explicitly.
        p->recognition->sender = nullptr;
    }
    // Released outside the lock: it may be the session input's last sender.
}

// Copies the record under the lock, so the caller gets one whole update. The handle must not be
// moved-from: unlike stop_direction, this does not check parts_.
DirectionStatus read_direction_status(const DirectionHandle& direction) {
    const auto& cell = *direction.parts_->status;
    std::lock_guard lock(cell.mutex);
    return cell.status;
}

bool direction_stopped(const DirectionHandle& direction) {
    const auto& cell = *direction.parts_->status;
    std::lock_guard lock(cell.mutex);
    return cell.stopped;
}

base::Result<DirectionHandle> open_direction(const boost::asio::any_io_executor& runtime, KeyReceiver keys,
                                             DirectionConfig config, EventSender events, audio::SharedFlag echo_guard,
                                             const DirectionOptions& options) {
    auto parts = std::make_unique<DirectionHandle::Parts>();
    parts->muted = audio::make_flag(false);
    parts->paused = audio::make_flag(false);
    parts->bypass = audio::make_flag(false);
    parts->original_gain = audio::make_level(config.original_gain);
    // Nothing else ever changes the synthesis gain.
    auto synthesis_gain = audio::make_level(1.0f);

    // The order matters: synthesis is taken from the front below and passthrough from the back. At
    // 48000 Hz, 60000 ms of ring is 2,880,000 samples per channel; the passthrough prebuffer is
    // 960 (60 ms at 16000 Hz).
    const std::array<audio::PlayoutSource, 2> sources{
        audio::PlayoutSource{.gain = synthesis_gain, .rate = 48000, .ring_ms = 60000, .prebuffer_ms = 0},
        audio::PlayoutSource{.gain = parts->original_gain, .rate = 16000, .ring_ms = 1000, .prebuffer_ms = 60},
    };
    auto playout = audio::open_playout(config.output, sources, options.playout);
    if (!playout) return std::unexpected(std::move(playout.error()));
    auto passthrough = std::move(playout->sources.back());
    auto synthesis = std::move(playout->sources.front());
    playout->sources.clear();
    parts->playout = std::make_unique<audio::PlayoutHandle>(std::move(*playout));

    // One origin for the gate and the task's status tracker.
    const auto start = std::chrono::steady_clock::now();
    parts->recognition = std::make_shared<audio::RecognitionSlot>();
    auto stats = std::make_shared<audio::CaptureStats>();
    const audio::GateSwitches switches{parts->muted, parts->paused, parts->bypass, echo_guard};
    const bool mine = config.side == Side::mine;
    // Half duplex reaches the gate only on the `mine` side: with half_duplex true and side
    // `theirs`, the second field is false.
    auto gate =
        std::make_unique<audio::SpeechGate>(audio::GateConfig{mine, config.half_duplex && mine, config.silence_gate},
                                            switches, passthrough.producer, stats, parts->recognition, start);

    auto capture = audio::open_capture(config.input, 16000, std::move(gate), options.capture);
    if (!capture) return std::unexpected(std::move(capture.error()));  // the playout closes with `parts`
    parts->capture = std::make_unique<audio::CaptureHandle>(std::move(*capture));

    parts->status = std::make_shared<StatusCell>();
    parts->status->status = initial_status(config.side);
    parts->stop = std::make_unique<base::StopSource>();

    // Copied out before config is moved into the context.
    const Side side = config.side;
    DirectionTaskContext context{
        std::move(config),
        start,
        std::move(keys),
        std::move(events),
        parts->recognition,
        std::move(synthesis),
        parts->status,
        parts->capture->shared_level(),
        parts->capture->shared_ok(),
        parts->playout->shared_level(),
        parts->playout->shared_ok(),
        switches,
        std::move(stats),
        parts->stop->token(),
        options.timings,
        options.synthesis_budget ? options.synthesis_budget
                                 : std::make_shared<soniox::TtsStreamBudget>(options.synthesis_streams),
    };
    // Captures the executor by value, as the reference may be gone by launch. Running it moves the
    // context out, so it can run only once.
    parts->launch = [runtime, context = std::move(context)]() mutable {
        boost::asio::co_spawn(boost::asio::make_strand(runtime), run_direction(std::move(context)),
                              boost::asio::detached);
    };
    return DirectionHandle(std::move(parts), side);
}

void launch_direction(DirectionHandle& direction) {
    auto* p = direction.parts_.get();
    if (!p || !p->launch) return;
    // Emptied before the call, so a second launch returns at the check above.
    auto launch = std::exchange(p->launch, nullptr);
    launch();
}

}  // namespace vx::pipeline
