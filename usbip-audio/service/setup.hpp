#pragma once

#include "base/error.hpp"
#include "base/process.hpp"
#include "usbip-audio/service/file_install.hpp"
#include "usbip-audio/service/service_commands.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace vx::usbip {

// Exit codes of "setup"; 3 stands where Windows would ask for a restart with 3010. A failure the
// user can act on has a code of its own, all below pkexec's own 126 and 127.
inline constexpr int setup_done = 0;
inline constexpr int setup_failed = 2;
inline constexpr int setup_restart_required = 3;
// The chosen file is not a file the user may read, is too large, or its digest is not that of a
// usbip package for this machine in the distribution's signed index.
inline constexpr int setup_package_refused = 4;
// The distribution's repositories did not give the usbip package.
inline constexpr int setup_repository_failed = 5;
// The set-up ran past its time limit; what was running then was stopped.
inline constexpr int setup_timed_out = 6;
// Another program holds the package manager.
inline constexpr int setup_package_manager_busy = 7;

using CommandRunner = std::function<vx::base::Result<vx::base::ProcessResult>(const vx::base::ProcessSpec&)>;

struct SetupDeps {
    CommandRunner run = vx::base::run_process;
    DriverAccess tool;
    ServiceCommands* service = nullptr;
    std::filesystem::path modules_load_file = "/etc/modules-load.d/vexorandel.conf";
    // A private directory for the installer's copy is made in here.
    std::filesystem::path staging_parent = "/var/tmp";
    std::ostream* out = nullptr;  // standard output when null
    // The whole set-up ends within this; the programs it runs are stopped when it has passed. Root
    // must keep this bound itself: the user who started it cannot stop a root process.
    std::chrono::milliseconds time_limit = std::chrono::minutes(30);
    // Who asked for the set-up: a chosen package is opened with this user's rights.
    std::optional<FileUser> invoking_user;
};

struct SetupFailure {
    int exit_code = setup_failed;
    vx::base::Error error;
};

// "setup", run as root: the usbip package when its tool is missing (from the distribution's
// repositories, or from a copy of the given .deb once the copy's SHA-256 digest is among those that
// `apt-cache show usbip` lists for this machine after the lists are updated), vhci-hcd now and at
// boot, the service unless it runs, then a check that the tool can list its ports. Returns
// setup_done or setup_restart_required; a failure carries the exit code for main, which reports it
// with setup_failure_line.
std::expected<int, SetupFailure> setup_driver(const std::optional<std::filesystem::path>& installer, SetupDeps& deps);

// "setup failed: " and the error on one line: the desktop shows this last line to the user.
std::string setup_failure_line(const vx::base::Error& error);

// The user pkexec runs us for (PKEXEC_UID); none when the variable is not set.
vx::base::Result<std::optional<FileUser>> pkexec_invoking_user();

}  // namespace vx::usbip
