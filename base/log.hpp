#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vx::base {

enum class Level { error = 1, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;  // e.g. "vexorandel_pipeline"
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

// Where records go. A program installs its own (file, standard error); tests install a CaptureSink.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Records above this level are dropped before formatting. Default: info.
void set_max_level(Level level);
bool enabled(Level level);

// The longest message a record carries, in bytes. A longer one is cut at a character boundary and
// ends with "…" and its full size: a value that came from outside cannot fill the log in one line.
inline constexpr std::size_t max_message_bytes = 16 * 1024;

namespace detail {
// `full_size` is the size of the whole message; `message` holds at least its first max_message_bytes.
void dispatch(Level level, std::string_view target, std::string_view message, std::size_t full_size);
}  // namespace detail

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    // One byte over the bound shows whether the message was cut; the rest is only counted.
    std::string message;
    const auto written =
        fmt::format_to_n(std::back_inserter(message), max_message_bytes + 1, format, std::forward<Args>(args)...);
    detail::dispatch(level, target, message, written.size);
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::debug, target, format, std::forward<Args>(args)...);
}

// Keeps "LEVEL target: message" lines for tests; install it with a ScopedSink.
class CaptureSink : public Sink {
public:
    void write(const Record& record) override;
    std::vector<std::string> lines() const;
    // True when some line contains `text`.
    bool contains(std::string_view text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Removes the sink it holds when it goes out of scope.
class ScopedSink {
public:
    explicit ScopedSink(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) { add_sink(sink_); }
    ~ScopedSink() { remove_sink(sink_); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace vx::base
