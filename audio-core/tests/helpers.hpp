#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "audio-core/mixer.hpp"
#include "base/log.hpp"
#include "testing/support.hpp"

namespace vx::audio::test {

using vx::test::eventually_logged;
using vx::test::wait_until;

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
    return {PlayoutSource{.gain = make_level(1.0f), .rate = 48000, .ring_ms = 60000, .prebuffer_ms = 0},
            PlayoutSource{.gain = make_level(original_gain), .rate = 16000, .ring_ms = 1000, .prebuffer_ms = 60}};
}

}  // namespace vx::audio::test
