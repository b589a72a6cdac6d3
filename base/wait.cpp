#include "base/wait.hpp"

#include <boost/asio/this_coro.hpp>

namespace vx::base {

boost::asio::awaitable<void> sleep_on_bell(const std::shared_ptr<Doorbell>& bell,
                                           std::chrono::steady_clock::time_point deadline) {
    if (deadline <= std::chrono::steady_clock::now()) co_return;
    // The timer only rings the bell, so a single sleep covers both; a late ring is a harmless rescan.
    BellTimer timer(co_await boost::asio::this_coro::executor, bell);
    timer.ring_at(deadline);
    co_await bell->wait();
}

}  // namespace vx::base
