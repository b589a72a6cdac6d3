#pragma once
// The set-up wizard's look at this machine: the system and its kernel, the USB/IP tool, the audio
// service and its devices, and whether the account server can be reached. Every probe that fails
// only sets its own field; the check itself never fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/core/service_status.hpp"
#include "base/usb_client.hpp"

namespace vx::desktop {

// JSON keys in the order of the fields.
struct SystemCheck {
    std::string platform;        // "linux"
    std::uint32_t os_build = 0;  // the kernel version as major*1000000 + minor*1000 + patch
    std::string os_version;      // "Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-28-amd64"
    bool os_ok = false;          // the kernel's USB/IP client (vhci-hcd) is loaded, built in or installed
    std::string arch;            // "x64", "arm64", "x86" or the machine name in lower case
    bool arch_ok = false;
    std::optional<std::string> webview;
    bool driver_installed = false;              // the usbip tool is there
    std::optional<std::string> driver_version;  // as the tool reports it
    std::string bundled_version;                // "": nothing is bundled, the distribution's package is installed
    bool driver_outdated = false;
    bool service_running = false;
    bool devices_ready = false;
    // Why a run would not reach the meeting, as the main window's banner names it (service_problem_name).
    std::string service_problem;
    std::string mic_permission;  // "granted"
    bool network_ok = false;
    // The kernel's USB/IP client and what brings it: the page's system row says the fix.
    base::UsbClient usb_client;
    std::string setup_command;  // the set-up as a user types it for this install: "sudo <dir>/vexorandel-audio setup"

    bool operator==(const SystemCheck&) const = default;
};

struct KernelNames {
    std::string release;  // uname -r
    std::string machine;  // uname -m
};

// Where the check looks; every unset reader reads the running system.
struct SystemProbes {
    std::function<std::optional<std::string>()> os_release;
    std::function<KernelNames()> kernel;
    // The kernel's USB/IP client for this kernel and system (base::find_usb_client).
    std::function<base::UsbClient(const KernelNames& kernel, const std::optional<std::string>& os_release)> usb_client;
    // This install's set-up program; empty: named without a folder.
    std::filesystem::path setup_program;
    // Empty: $VEXORANDEL_USBIP, else /usr/sbin/usbip.
    std::filesystem::path usbip;
    // The account server's address; its host and port are what networkOk connects to. Empty: false.
    std::string account_url;
    std::chrono::milliseconds network_timeout = std::chrono::seconds(4);
    StatusQueryOptions status;
};

// Blocking; runs on the blocking pool.
SystemCheck collect_system_check(std::optional<std::string> webview_version, const SystemProbes& probes = {});
std::string system_check_json(const SystemCheck& check);

// Pieces of the check, exposed for tests.
std::uint32_t kernel_version_number(std::string_view release);
std::string arch_name(std::string_view machine);
bool vhci_available_for(const std::filesystem::path& sys_module, const std::filesystem::path& modules_dir);
// The version in `usbip version`'s "usbip (usbip-utils 2.0)"; nullopt when it says none.
std::optional<std::string> usbip_version_text(std::string_view output);
// "sudo <program> setup", the program quoted for a shell where it needs it.
std::string setup_command_text(const std::filesystem::path& program);
// A TCP connection to host:port made within `timeout` (resolution included where it answers in time).
bool can_connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

}  // namespace vx::desktop
