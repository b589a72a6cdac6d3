#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/doorbell.hpp"

namespace vx::soniox {

// Rings a task's doorbell at a deadline, so the task waits on one bell for its queue and its ticks.
class BellTimer {
 public:
  BellTimer(const boost::asio::any_io_executor& ex, std::shared_ptr<base::Doorbell> bell) : timer_(ex), bell_(std::move(bell)) {}

  // Replaces the previous deadline.
  void ring_at(std::chrono::steady_clock::time_point due) {
    timer_.expires_at(due);
    timer_.async_wait([bell = bell_](boost::system::error_code ec) {
      if (!ec) bell->ring();
    });
  }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<base::Doorbell> bell_;
};

}  // namespace vx::soniox
