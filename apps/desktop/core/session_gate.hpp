#pragma once
// Orders the session operations (start, stop, logout, quit) that come from the page, the tray, the
// hotkeys and the ticker at any moment. A start takes its lease over the network without holding
// any lock; whatever it finds at the end decides whether it may still run:
// - a stop, logout or quit that came meanwhile supersedes it: it gives its lease back instead;
// - a logout or quit holds new starts off until it is done (quit for good), and waits, within its
//   bound, until the starts under way have settled, so that none runs or bills behind it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vx::desktop {

class SessionGate {
public:
    struct Ticket {
        std::uint64_t epoch = 0;
    };

    // A start's way in; nullopt while a logout or quit holds starts off. Every ticket handed out
    // is given back with leave_start, once the start has run or given up.
    std::optional<Ticket> enter_start();
    void leave_start();
    // False once a stop, logout or quit came after `ticket` was taken. Read under the session
    // operation lock, which the stops take too, so a start either is ended by them or sees them.
    bool current(Ticket ticket) const;

    // A stop: the starts under way give up.
    void supersede();
    // A logout or quit: supersedes the starts under way, holds new ones off until reopen(), and
    // waits until those under way have settled or `deadline` passed; false when one still has not.
    bool close_and_settle(std::chrono::steady_clock::time_point deadline);
    void reopen();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::uint64_t epoch_ = 0;
    int closers_ = 0;
    int starts_ = 0;
};

// Gives a ticket back on every way out of a start, also when its task is destroyed.
class StartPass {
public:
    StartPass(SessionGate& gate, SessionGate::Ticket ticket) : gate_(gate), ticket_(ticket) {}
    StartPass(const StartPass&) = delete;
    StartPass& operator=(const StartPass&) = delete;
    ~StartPass() { gate_.leave_start(); }
    bool current() const { return gate_.current(ticket_); }

private:
    SessionGate& gate_;
    SessionGate::Ticket ticket_;
};

// Holds starts off from a logout's beginning to its end, on every way out.
class GateClosure {
public:
    GateClosure(SessionGate& gate, std::chrono::steady_clock::time_point deadline) : gate_(gate) {
        settled_ = gate_.close_and_settle(deadline);
    }
    GateClosure(const GateClosure&) = delete;
    GateClosure& operator=(const GateClosure&) = delete;
    ~GateClosure() { gate_.reopen(); }
    bool settled() const { return settled_; }

private:
    SessionGate& gate_;
    bool settled_ = false;
};

}  // namespace vx::desktop
