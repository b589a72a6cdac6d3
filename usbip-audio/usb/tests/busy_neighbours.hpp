#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vx::usbip::test {

// One spinning thread per core at normal priority while it lives, as a build would be.
class BusyNeighbours {
public:
    explicit BusyNeighbours(bool on = true) {
        if (!on) return;
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
            threads_.emplace_back([this] {
                volatile std::uint64_t n = 0;
                while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
            });
    }
    ~BusyNeighbours() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    BusyNeighbours(const BusyNeighbours&) = delete;
    BusyNeighbours& operator=(const BusyNeighbours&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace vx::usbip::test
