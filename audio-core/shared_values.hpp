#pragma once
// Live values that an audio thread writes and other threads read without a lock.

#include <atomic>
#include <memory>

namespace vx::audio {

using SharedLevel = std::shared_ptr<std::atomic<float>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedLevel make_level(float v = 0.0f) { return std::make_shared<std::atomic<float>>(v); }
inline SharedFlag make_flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

static_assert(std::atomic<float>::is_always_lock_free);

}  // namespace vx::audio
