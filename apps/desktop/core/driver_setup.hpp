#pragma once
// Installing the USB/IP tool and the audio service in one elevated step, and the driver's facts.
// The root helper does the work (`pkexec <program dir>/vexorandel-audio setup`, argument vector, no
// shell); this side checks the helper, maps its exit code and waits for the two virtual devices.
// Nothing is downloaded: the packages come from the distribution's signed repositories.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/core/service_status.hpp"

namespace vx::desktop {

class App;

// The rejection of "install_driver" and "uninstall_driver"; JSON keys code, detail in this order.
// Codes: "installFailed", "cancelled", "helperMissing", "uacDenied", "rebootRequired", "offline" (the
// repositories did not give the package) and "hash" (the chosen file is not a usable usbip package).
// The detail says why, and for "installFailed" what to do about it.
struct SetupError {
    std::string code;
    std::string detail;

    bool operator==(const SetupError&) const = default;
};

// The payload of "setup-progress"; stages "install" then "devices", received always 0, total null.
struct SetupProgress {
    std::string stage;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

std::string setup_error_json(const SetupError& error);
std::string setup_progress_json(const SetupProgress& progress);

inline constexpr std::string_view helper_program_name = "vexorandel-audio";

struct DriverInstallOptions {
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    // Empty: the folder of the running program (app.ports().program_dir).
    std::filesystem::path program_dir;
    // The helper and its folder must belong to this user (root) and be writable by no one else,
    // or pkexec would run as root whatever another user put there.
    std::uint32_t helper_owner = 0;
    // The helper bounds its own work at 30 minutes: once root, it cannot be stopped from here. This
    // bound adds time for the password prompt; past it pkexec is stopped if it still can be, and the
    // run ends as soon as the helper has.
    std::chrono::milliseconds elevated_timeout = std::chrono::minutes(40);
    std::chrono::milliseconds device_wait = std::chrono::seconds(40);
    std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500);
    StatusQueryOptions status;
};

// Blocking; runs on the blocking pool. One run at a time in the process: a second call while one
// runs is refused with "installFailed". Clears the app's install_cancel flag when it starts; a set
// flag ends the device wait at its next poll with "cancelled". Emits "setup-progress" through the app.
std::expected<void, SetupError> run_driver_install(App& app, const std::optional<std::string>& manual_path,
                                                   const DriverInstallOptions& options = {});

// Removes nothing: always "installFailed" with a text naming the real steps.
SetupError uninstall_driver_task();

// The distribution's usbip package: JSON keys version (installed, or ""), url and releasePage (its
// package page), sha256 (always "": the package manager checks its own signatures), package (its name).
struct DriverInfo {
    std::string version;
    std::string url;
    std::string release_page;
    std::string sha256;
    std::string package;
};

struct DriverInfoSources {
    // The text of os-release; unset: /etc/os-release, else /usr/lib/os-release.
    std::function<std::optional<std::string>()> os_release;
    // The installed version of a package, "" when it is not installed; unset: dpkg-query.
    std::function<std::string(const std::string& package)> installed_version;
};

DriverInfo build_driver_info(const DriverInfoSources& sources = {});
std::string driver_info_json(const DriverInfo& info);

// os-release's KEY=value lines with their shell-style quoting undone; nullopt when the key is absent.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);
// /etc/os-release, else /usr/lib/os-release; nullopt when neither can be read.
std::optional<std::string> read_os_release();

}  // namespace vx::desktop
