#pragma once
// Every wait and age limit of the pipeline in one record, so tests can shorten them.

#include <chrono>

namespace vx::pipeline {

struct Timings {
    // Status refresh and switch-over check of a direction.
    std::chrono::milliseconds tick{100};
    // A published key pair is used for new sessions while younger than this.
    std::chrono::milliseconds key_fresh_for{std::chrono::seconds(40)};
    // How long a direction waits for the billing side to publish a fresh pair.
    std::chrono::milliseconds key_wait{std::chrono::seconds(20)};
    // Renewed sessions take over after this long even while the user keeps talking.
    std::chrono::milliseconds switch_after_ready{std::chrono::seconds(10)};
    // The replaced recognition session may deliver its last replies for this long.
    std::chrono::milliseconds retiring_for{std::chrono::seconds(5)};
    // A replaced synthesis connection keeps playing its streams for this long.
    std::chrono::milliseconds retired_kept_for{std::chrono::seconds(45)};
    // Pause before the first reconnection after a failure, and after an authorisation failure; each
    // further failure in a row doubles it up to `max_reconnect_delay` (the service counts requests per
    // minute for the whole organisation). A connection that served a reply, or stayed up for
    // `stable_connection`, starts the count again.
    std::chrono::milliseconds reconnect_delay{std::chrono::seconds(2)};
    std::chrono::milliseconds auth_reconnect_delay{std::chrono::seconds(5)};
    std::chrono::milliseconds max_reconnect_delay{std::chrono::seconds(60)};
    std::chrono::milliseconds stable_connection{std::chrono::seconds(10)};
    // Bound on handing finalize and end to a replaced session that no longer reads its input.
    std::chrono::milliseconds retire_send_limit{std::chrono::seconds(1)};
    // Device health is reported only after this long, so opening streams do not count as lost.
    std::chrono::milliseconds device_grace{std::chrono::seconds(3)};
    // The echo guard stays raised this long after translated speech stopped playing.
    std::chrono::milliseconds echo_hold{400};
};

}  // namespace vx::pipeline
