#include "usbip-audio/run/watchdog.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <functional>

#include "base/interval.hpp"
#include "base/log.hpp"
#include "usbip-audio/run/guard_users.hpp"

namespace vx::usbip {

namespace {
constexpr const char* log_target = "vexorandel_audio";
}

WatchdogDeps real_watchdog_deps(std::function<bool(const std::string&)> still_imported, bool service_mode) {
    WatchdogDeps deps;
    deps.attach = [still_imported](std::uint16_t port) { return attach_devices(port, still_imported); };
    deps.guard = make_guard(guard_in_process(service_mode, std::getenv("PULSE_SERVER")), real_guard_deps());
    return deps;
}

bool usb_client_missing(const base::Error& error) {
    return error.one_line().find("open vhci_driver") != std::string::npos;
}

std::vector<std::string> attach_step(std::uint16_t port, const WatchdogDeps& deps, AttachMemory& memory) {
    std::vector<std::string> lines;
    auto& held_back = memory.held_back;
    auto attached = deps.attach(port);
    const bool client_missing = !attached && usb_client_missing(attached.error());
    if (client_missing) {
        // Nothing changes until someone loads the module, so the advice is given once.
        if (!memory.said_client_missing)
            lines.push_back(
                "the kernel's USB/IP client is not loaded, so the virtual devices cannot attach: load it with "
                "\"sudo modprobe vhci-hcd\", or run \"sudo vexorandel-audio setup\" to load it now and at every boot; "
                "the devices attach as soon as it is there");
    } else if (!attached) {
        lines.push_back("attach failed: " + attached.error().one_line());
    } else {
        if (!attached->text.empty()) lines.push_back(attached->text);
        std::set<std::string> now(attached->held_back.begin(), attached->held_back.end());
        for (const auto& bus : now) {
            if (!held_back.contains(bus))
                lines.push_back(fmt::format("not attaching {} again: the server still serves an import of it", bus));
        }
        held_back = std::move(now);
    }
    memory.said_client_missing = client_missing;
    auto guarded = deps.guard();
    if (!guarded) {
        lines.push_back("default-device guard failed: " + guarded.error().one_line());
    } else {
        lines.insert(lines.end(), guarded->begin(), guarded->end());
    }
    return lines;
}

boost::asio::awaitable<void> watchdog(std::uint16_t port, WatchdogDeps deps, base::BlockingPool& pool,
                                      std::chrono::milliseconds period) {
    base::Interval ticks(co_await boost::asio::this_coro::executor, period);
    auto memory = std::make_shared<AttachMemory>();
    auto shared_deps = std::make_shared<const WatchdogDeps>(std::move(deps));
    // The job lives in this frame and goes to the pool by reference: g++ 12 destroys a lambda
    // temporary inside a co_await expression twice, which would drop a reference too many.
    auto step = [port, shared_deps, memory] { return attach_step(port, *shared_deps, *memory); };
    for (;;) {
        co_await ticks.tick();
        auto lines = co_await base::run_blocking(pool, std::ref(step));
        if (!lines) continue;  // the step did not complete
        for (const auto& line : *lines) base::log_info(log_target, "{}", line);
    }
}

}  // namespace vx::usbip
