/*
 * Keeps the process-wide list of log sinks and the level threshold, and hands each record to the
 * sinks. The logging templates test the threshold before formatting and then call dispatch, which
 * shortens long messages and writes to a snapshot of the list. The mutex guards only the list; the
 * threshold is atomic.
 */
#include "base/log.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <atomic>

namespace vx::base {

namespace {
std::mutex sinks_mutex;
// Callers hold sinks_mutex while they use the returned reference.
std::vector<std::shared_ptr<Sink>>& sinks() {
    static std::vector<std::shared_ptr<Sink>> list;
    return list;
}
std::atomic<int> max_level{static_cast<int>(Level::info)};
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "INFO";
}

void add_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(sinks_mutex);
    sinks().push_back(std::move(sink));
}

// A dispatch that took its snapshot earlier may still write to the sink after this returns; the
// snapshot keeps it alive.
void remove_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(sinks_mutex);
    auto& list = sinks();
    list.erase(std::remove(list.begin(), list.end(), sink), list.end());
}

void set_max_level(Level level) { max_level.store(static_cast<int>(level)); }
// Smaller numbers are more severe: with the threshold at info (3), warn (2) passes and debug (4)
// does not.
bool enabled(Level level) { return static_cast<int>(level) <= max_level.load(std::memory_order_relaxed); }

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message, std::size_t full_size) {
    // Writing outside the lock lets a sink add or remove sinks without deadlock, but several
    // threads may call one sink's write at the same time.
    std::vector<std::shared_ptr<Sink>> snapshot;
    {
        std::lock_guard lock(sinks_mutex);
        snapshot = sinks();
    }
    std::string cut;
    if (full_size > max_message_bytes) {
        cut = utf8_prefix(message, max_message_bytes);
        cut += fmt::format("\u2026 ({} bytes)", full_size);
        // The record only views its text, so the cut string must outlive the loop below.
        message = cut;
    }
    const Record record{level, target, message, std::chrono::system_clock::now()};
    for (const auto& sink : snapshot) sink->write(record);
}
}  // namespace detail

void CaptureSink::write(const Record& record) {
    std::string line;
    line.append(level_name(record.level)).append(" ").append(record.target).append(": ").append(record.message);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CaptureSink::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

}  // namespace vx::base
