#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/stop.hpp"

#include <cstdint>
#include <filesystem>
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

// "audio-service.log" in the unit's LogsDirectory ($LOGS_DIRECTORY), else in /var/log/vexorandel.
std::filesystem::path service_log_path();
// The size at which the service log is moved aside (to "audio-service.log.1", replacing an older
// one) and started afresh, so that the log never takes more than twice this on disk.
inline constexpr std::uint64_t service_log_limit = 8 << 20;
// Opens a log file for appending: folder created when missing, file created with mode 0640, a
// symbolic link in its place refused.
vx::base::Result<vx::base::UniqueFd> open_log_file(const std::filesystem::path& path);
// open_log_file of service_log_path.
vx::base::Result<vx::base::UniqueFd> open_service_log();

}  // namespace vx::usbip
