#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <string_view>
#include <thread>

#include "audio-core/mixer.hpp"
#include "base/log.hpp"

namespace vx::audio::testing {

// Polls `done` every millisecond until it holds or `limit` passes; true when it held.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs `call` on another thread while this one holds `busy`; true when it returned without
// waiting for the mutex. `busy` is let go afterwards either way, so the thread always ends.
inline bool returns_while_held(std::mutex& busy, const std::function<void()>& call,
                               std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    std::unique_lock held(busy);
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    const bool in_time = wait_until([&] { return done.load(); }, limit);
    held.unlock();
    caller.join();
    return in_time;
}

// The two sources every direction opens: synthesised speech, then the original voice.
inline std::vector<PlayoutSource> direction_sources(float original_gain = 1.0f) {
    return {PlayoutSource{make_level(1.0f), 48000, 60000, 0}, PlayoutSource{make_level(original_gain), 16000, 1000, 60}};
}

// Log lines are written after the state change a test waits for, so they get a moment too.
inline bool eventually_logged(const base::CaptureSink& log, std::string_view text,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    return wait_until([&] { return log.contains(text); }, limit);
}

}  // namespace vx::audio::testing
