#pragma once
// The interpretation pipeline as the rest of the program sees it: its own runtime and the directions
// of the current run. Every call is made under the session layer's pipeline lock.

#include "base/error.hpp"
#include "base/thread.hpp"
#include "pipeline/credentials.hpp"
#include "pipeline/direction.hpp"
#include "pipeline/direction_config.hpp"
#include "pipeline/records.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace vx::pipeline {

using PipelineOptions = DirectionOptions;

class Pipeline {
public:
    // Stops the directions, then the runtime.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Replaces whatever runs by the given directions, started in order. On the first failure nothing
    // stays running and that direction's error is returned.
    base::Status start_directions(KeyReceiver keys, std::vector<DirectionConfig> configs, EventSender events);
    void stop_directions();

    // The first running direction of that side; the caller flips its switches under the pipeline lock.
    DirectionHandle* direction_for_side(Side side);
    // A run is going exactly while at least one direction is held.
    bool has_directions() const { return !directions_.empty(); }
    std::vector<DirectionStatus> direction_statuses() const;
    // Directions are running and every one of them stopped for good (see direction_stopped): the run
    // can no longer do anything.
    bool every_direction_stopped() const;

    boost::asio::any_io_executor executor() { return lanes_.front()->io.get_executor(); }

private:
    friend base::Result<std::unique_ptr<Pipeline>> new_pipeline(PipelineOptions options);
    explicit Pipeline(PipelineOptions options);
    void clear_directions();

    // One worker thread with a context of its own. A direction keeps to one lane: on a context
    // shared by both workers each of its steps (a packet, a reply, a tick) woke the idle worker to
    // take it over, two to three wake-ups where one does.
    struct Lane {
        boost::asio::io_context io{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
        std::optional<base::NamedThread> thread;
    };

    PipelineOptions options_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<DirectionHandle> directions_;
};

// Builds the runtime: two worker threads named "vx-pipeline"; the directions of a run take them in
// turn.
base::Result<std::unique_ptr<Pipeline>> new_pipeline(PipelineOptions options = {});

}  // namespace vx::pipeline
