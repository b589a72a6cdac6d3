#pragma once

#include "base/error.hpp"
#include "base/process.hpp"
#include "usbip-audio/service/service_commands.hpp"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

namespace vx::usbip {

// Exit codes of "setup"; 3 stands where Windows would ask for a restart with 3010.
inline constexpr int setup_done = 0;
inline constexpr int setup_failed = 2;
inline constexpr int setup_restart_required = 3;

using CommandRunner = std::function<vx::base::Result<vx::base::ProcessResult>(const vx::base::ProcessSpec&)>;

struct SetupDeps {
    CommandRunner run = vx::base::run_process;
    DriverAccess tool;
    ServiceCommands* service = nullptr;
    std::filesystem::path modules_load_file = "/etc/modules-load.d/vexorandel.conf";
    // A private directory for the installer's copy is made in here.
    std::filesystem::path staging_parent = "/var/tmp";
    std::ostream* out = nullptr;  // standard output when null
};

// "setup", run as root: the usbip package when its tool is missing (from the distribution's
// repositories, or from a copy of the given .deb), vhci-hcd now and at boot, the service unless it
// runs, then a check that the tool can list its ports. Returns setup_done or
// setup_restart_required; a failure is for main to report as "setup failed: " with exit code 2.
vx::base::Result<int> setup_driver(const std::optional<std::filesystem::path>& installer, SetupDeps& deps);

}  // namespace vx::usbip
