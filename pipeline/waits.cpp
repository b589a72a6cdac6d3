#include "pipeline/waits.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace vx::pipeline {

boost::asio::awaitable<void> wait_bell_until(const std::shared_ptr<base::Doorbell>& bell,
                                             std::chrono::steady_clock::time_point deadline) {
    if (deadline <= std::chrono::steady_clock::now()) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // The timer only rings the bell, so a single sleep covers both; a late ring is a harmless rescan.
    timer.async_wait([bell](const boost::system::error_code& ec) {
        if (!ec) bell->ring();
    });
    co_await bell->wait();
}

}  // namespace vx::pipeline
