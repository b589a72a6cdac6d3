#pragma once
// The kernel's USB/IP client (the vhci-hcd module) as this machine has it, and what brings it when
// it is missing. The desktop's system check and the audio service's console give the same fix.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::base {

enum class UsbClientState : std::uint8_t {
    loaded,     // loaded now, or built into the kernel
    installed,  // a module file for the running kernel: `vexorandel-audio setup` loads it
    missing,    // the running kernel cannot have it
};

struct UsbClient {
    UsbClientState state = UsbClientState::missing;
    std::string kernel{};  // the running kernel's release
    // Missing only. An installed kernel that has the module (the newest): booting it is the fix.
    std::string other_kernel{};
    // Missing, and no installed kernel has it: the package that brings it ("" when unknown).
    std::string package{};
    bool package_needs_restart = false;  // a whole kernel, not the running kernel's extra modules

    bool operator==(const UsbClient&) const = default;
};

struct UsbClientPlaces {
    std::filesystem::path sys_module = "/sys/module";
    std::filesystem::path modules_root = "/lib/modules";
};

// `release` and `machine` as uname gives them; `os_release` the text of /etc/os-release.
UsbClient find_usb_client(std::string_view release, std::string_view machine,
                          const std::optional<std::string>& os_release, const UsbClientPlaces& places = {});

// The module file listed for one kernel (its /lib/modules/<release> folder), built in or loadable.
bool vhci_listed_in(const std::filesystem::path& modules_dir);

std::string_view usb_client_state_name(UsbClientState state);

}  // namespace vx::base
