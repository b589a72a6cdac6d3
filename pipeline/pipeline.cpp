/*
 * Runs the directions of one run on two lanes, each an io_context with a single thread.
 * new_pipeline starts the threads, start_directions opens a set and launches it only when
 * complete, and clear_directions takes the set down before a new start, on a stop and in the
 * destructor.
 */
#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <exception>

namespace vx::pipeline {

namespace {
constexpr std::size_t lane_count = 2;
}  // namespace

Pipeline::Pipeline(PipelineOptions options) : options_(std::move(options)) {
    for (std::size_t i = 0; i < lane_count; ++i) lanes_.push_back(std::make_unique<Lane>());
}

// Directions go first, while the lane threads still run. Both contexts are stopped before either
// thread is joined, since a join waits for run() to return.
Pipeline::~Pipeline() {
    clear_directions();
    for (auto& lane : lanes_) {
        lane->work.reset();
        lane->io.stop();
    }
    for (auto& lane : lanes_) lane->thread.reset();  // joins
}

base::Result<std::unique_ptr<Pipeline>> new_pipeline(PipelineOptions options) {
    std::unique_ptr<Pipeline> pipeline(new Pipeline(std::move(options)));
    try {
        for (auto& lane : pipeline->lanes_) {
            // Without the work guard, run() would return at once on a context with nothing queued.
            lane->work.emplace(lane->io.get_executor());
            lane->thread.emplace("vx-pipeline", [io = &lane->io] { io->run(); });
        }
    } catch (const std::exception& e) {
        // Returning destroys the half-built pipeline, so a lane already started is stopped and
        // joined.
        return base::fail(e.what());
    }
    return pipeline;
}

void Pipeline::clear_directions() {
    // In start order, each stopped and its devices closed before the next.
    auto old = std::move(directions_);
    directions_.clear();
    for (auto& d : old) {
        auto gone = std::move(d);
    }
}

base::Status Pipeline::start_directions(KeyReceiver keys, std::vector<DirectionConfig> configs, EventSender events) {
    clear_directions();
    auto echo_guard = audio::make_flag(false);
    auto run_options = options_;
    // A fresh budget for each run, shared by its directions through the copied options; options_
    // stays as given.
    run_options.synthesis_budget = std::make_shared<soniox::TtsStreamBudget>(options_.synthesis_streams);
    std::vector<DirectionHandle> started;
    for (auto& config : configs) {
        // Counts the directions opened so far, so three of them take lanes 0, 1, 0.
        auto& lane = *lanes_[started.size() % lanes_.size()];
        auto direction =
            open_direction(lane.io.get_executor(), keys, std::move(config), events, echo_guard, run_options);
        if (!direction) {
            for (auto& d : started) {
                auto gone = std::move(d);
            }
            return std::unexpected(std::move(direction.error()));
        }
        started.push_back(std::move(*direction));
    }
    // Only a set that opened whole runs: a failed start sends no event.
    for (auto& d : started) launch_direction(d);
    directions_ = std::move(started);
    return {};
}

void Pipeline::stop_directions() { clear_directions(); }

// The pointer goes into directions_, so the next start or stop invalidates it.
DirectionHandle* Pipeline::direction_for_side(Side side) {
    for (auto& d : directions_) {
        if (d.side() == side) return &d;
    }
    return nullptr;
}

bool Pipeline::every_direction_stopped() const {
    // all_of is true for an empty set, which must not count as a stopped run.
    return !directions_.empty() && std::ranges::all_of(directions_, direction_stopped);
}

std::vector<DirectionStatus> Pipeline::direction_statuses() const {
    std::vector<DirectionStatus> out;
    out.reserve(directions_.size());
    for (const auto& d : directions_) out.push_back(read_direction_status(d));
    return out;
}

}  // namespace vx::pipeline
