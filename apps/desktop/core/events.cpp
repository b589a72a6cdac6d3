#include "apps/desktop/core/events.hpp"

#include <algorithm>

namespace vx::desktop {

void EventHub::add(std::string label, std::shared_ptr<EventSink> sink) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const auto& entry) { return entry.first == label; });
    sinks_.emplace_back(std::move(label), std::move(sink));
}

void EventHub::remove(std::string_view label) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const auto& entry) { return entry.first == label; });
}

bool EventHub::emit(std::string_view name, const std::string& payload_json) const {
    std::vector<std::shared_ptr<EventSink>> sinks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : sinks_) sinks.push_back(entry.second);
    }
    // Delivered outside the lock: a sink may hop threads or call back into the hub.
    bool delivered = sinks.empty();
    for (const auto& sink : sinks) delivered = sink->deliver(name, payload_json) || delivered;
    return delivered;
}

}  // namespace vx::desktop
