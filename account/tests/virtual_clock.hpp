#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "account/keeper_clock.hpp"

namespace vx::account::test {

// Time that moves only when a test says so. `advance_to` rings every alarm due on the way, in
// order, and lets the context run everything that became ready at each step.
class VirtualClock final : public KeeperClock, public std::enable_shared_from_this<VirtualClock> {
public:
    explicit VirtualClock(Clock::time_point start = Clock::time_point(std::chrono::hours(1000)))
        : now_(start), start_(start) {}

    Clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    Clock::time_point start() const { return start_; }
    Clock::time_point at(double seconds) const {
        return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    std::unique_ptr<Alarm> ring_at(const boost::asio::any_io_executor&, Clock::time_point deadline,
                                   std::shared_ptr<base::Doorbell> bell) override {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            if (deadline > now_) {
                alarms_[id] = Entry{deadline, bell};
                return std::make_unique<VirtualAlarm>(shared_from_this(), id);
            }
        }
        bell->ring();
        return std::make_unique<VirtualAlarm>(shared_from_this(), id);
    }

    void advance_to(Clock::time_point target, boost::asio::io_context& io) {
        for (;;) {
            io.restart();
            io.poll();
            std::shared_ptr<base::Doorbell> bell;
            {
                std::lock_guard lock(mutex_);
                auto due = std::min_element(alarms_.begin(), alarms_.end(), [](const auto& a, const auto& b) {
                    return a.second.deadline < b.second.deadline;
                });
                if (due == alarms_.end() || due->second.deadline > target) break;
                now_ = std::max(now_, due->second.deadline);
                bell = due->second.bell.lock();
                alarms_.erase(due);
            }
            if (bell) bell->ring();
        }
        {
            std::lock_guard lock(mutex_);
            now_ = std::max(now_, target);
        }
        io.restart();
        io.poll();
    }
    void advance_to_seconds(double seconds, boost::asio::io_context& io) { advance_to(at(seconds), io); }

private:
    struct Entry {
        Clock::time_point deadline;
        std::weak_ptr<base::Doorbell> bell;
    };
    class VirtualAlarm final : public Alarm {
    public:
        VirtualAlarm(std::shared_ptr<VirtualClock> clock, std::uint64_t id) : clock_(std::move(clock)), id_(id) {}
        ~VirtualAlarm() override {
            std::lock_guard lock(clock_->mutex_);
            clock_->alarms_.erase(id_);
        }

    private:
        std::shared_ptr<VirtualClock> clock_;
        std::uint64_t id_;
    };

    mutable std::mutex mutex_;
    Clock::time_point now_;
    Clock::time_point start_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Entry> alarms_;
};

}  // namespace vx::account::test
