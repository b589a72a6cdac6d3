#pragma once

#include "base/error.hpp"
#include "base/stop.hpp"

#include <functional>

namespace vx::usbip {

// One run of the server; it returns once the token fires or the server ends by itself.
using ServerRun = std::function<vx::base::Status(vx::base::StopToken stop)>;

// "service": the program as systemd's notify service. Call it before any other thread starts:
// it blocks SIGTERM, SIGINT and SIGHUP so that only this thread takes them. Reports READY=1,
// runs the server on its own thread, fires the stop on SIGTERM or SIGINT, reports STOPPING=1 when
// the run is over, and returns success even after a failed run (logged as "service failed: "),
// so that systemd does not restart a service that ended in order. Fails only when not started by
// systemd.
vx::base::Status run_service_dispatcher(const ServerRun& run_server);

}  // namespace vx::usbip
