#pragma once
// The one way a pipeline task sleeps: on its doorbell, bounded by a deadline.

#include "base/doorbell.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace vx::pipeline {

// Returns when `bell` rings (or rang since its last wait) or at `deadline`, whichever comes first.
boost::asio::awaitable<void> wait_bell_until(const std::shared_ptr<base::Doorbell>& bell,
                                             std::chrono::steady_clock::time_point deadline);

}  // namespace vx::pipeline
