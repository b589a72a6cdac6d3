#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/error.hpp"
#include "base/stop.hpp"
#include "usbip-audio/run/pipes.hpp"
#include "usbip-audio/run/watchdog.hpp"
#include "usbip-audio/usb/server.hpp"

namespace vx::usbip {

struct RunConfig {
    std::uint16_t port = 3241;
    std::uint32_t buffer_ms = 40;
    bool loopback = false;
    // The systemd service: the guard runs per active local user unless PULSE_SERVER is set.
    bool service_mode = false;
    PipeOptions pipes;
    std::chrono::milliseconds watchdog_period = std::chrono::seconds(3);
    // Left empty: the real driver tool and the guard, holding back devices the server serves.
    std::optional<WatchdogDeps> watchdog;
    // Left empty: detach_devices with the port.
    std::function<base::Status(std::uint16_t port)> final_detach;
};

// One run on a runtime of two worker threads and a blocking pool: devices, USB/IP server, pipes
// and watchdog until `stop` fires or the server ends, then a final detach. Fails only when the
// listener cannot be bound.
base::Status run_service_runtime(RunConfig config, base::StopToken stop);

}  // namespace vx::usbip
