#pragma once
// How long a direction waits before it tries the speech service again, and the text it shows when a
// request can never succeed as it stands.

#include "base/error.hpp"
#include "pipeline/timings.hpp"

#include <chrono>
#include <string>

namespace vx::pipeline {

// The first delay of a failure's kind, doubled for every failure since the last success, at most
// `timings.max_reconnect_delay`.
class ReconnectBackoff {
public:
    explicit ReconnectBackoff(const Timings& timings) : timings_(timings) {}

    // The delay before the next attempt; counts this failure.
    std::chrono::milliseconds next_delay(bool auth);
    void succeeded() { failures_ = 0; }

private:
    Timings timings_;
    unsigned failures_ = 0;
};

// When to try to replace a synthesis connection the service could not continue: at once the first
// time, then after ReconnectBackoff's delays, until succeeded() (a replacement that stayed up).
class ReplaceBackoff {
public:
    explicit ReplaceBackoff(const Timings& timings) : backoff_(timings) {}

    // The delay before the next attempt; counts it.
    std::chrono::milliseconds next_delay();
    void succeeded();

private:
    ReconnectBackoff backoff_;
    unsigned attempts_ = 0;
};

// What the user is told when the service refused a direction's request as it stands (see
// soniox::is_refused_request): that the direction stopped, why, and what to do.
std::string refused_request_text(const base::Error& error);

}  // namespace vx::pipeline
