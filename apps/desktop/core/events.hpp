#pragma once
// Events towards the pages. Every window receives every event; a payload is serialised once, in its
// record's key order, before it is handed to the windows.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::desktop {

// One window's delivery queue. Replies and events to one window leave through the same ordered
// queue, so an event emitted before a reply reaches the page before it. Called from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    // False when the window cannot take it (gone); a page still loading is not a failure.
    virtual bool deliver(std::string_view name, const std::string& payload_json) = 0;
};

class EventHub {
public:
    void add(std::string label, std::shared_ptr<EventSink> sink);
    void remove(std::string_view label);
    // True when at least one window took the event, or no window exists yet.
    bool emit(std::string_view name, const std::string& payload_json) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<EventSink>>> sinks_;
};

}  // namespace vx::desktop
