// Where the kernel's USB/IP client is and what brings it, over tables of module folders as the
// distributions lay them out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/usb_client.hpp"

namespace vx::base {
namespace {

namespace fs = std::filesystem;

constexpr const char* bookworm = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
constexpr const char* noble = "PRETTY_NAME=\"Ubuntu 24.04 LTS\"\nID=ubuntu\nID_LIKE=debian\n";
constexpr const char* mint = "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n";
constexpr const char* vhci_dep = "kernel/drivers/usb/usbip/vhci-hcd.ko: kernel/drivers/usb/usbip/usbip-core.ko\n";
constexpr const char* other_dep = "kernel/drivers/usb/usbip/usbip-host.ko:\n";

struct Kernel {
    const char* release;
    const char* builtin;
    const char* dep;
};

struct Case {
    const char* name;
    bool loaded;
    std::vector<Kernel> installed;
    const char* running;
    const char* machine;
    const char* os_release;
    UsbClient expected;
};

TEST(UsbClient, StateAndFixFromTheModuleFolders) {
    const Case cases[] = {
        {"loaded",
         true,
         {},
         "6.1.0-28-amd64",
         "x86_64",
         bookworm,
         {.state = UsbClientState::loaded, .kernel = "6.1.0-28-amd64"}},
        {"built in",
         false,
         {{"6.1.0-28-amd64", "kernel/drivers/usb/usbip/vhci-hcd.ko\n", ""}},
         "6.1.0-28-amd64",
         "x86_64",
         bookworm,
         {.state = UsbClientState::loaded, .kernel = "6.1.0-28-amd64"}},
        {"installed, not loaded: the set-up loads it",
         false,
         {{"6.1.0-28-amd64", "", vhci_dep}},
         "6.1.0-28-amd64",
         "x86_64",
         bookworm,
         {.state = UsbClientState::installed, .kernel = "6.1.0-28-amd64"}},
        {"a kernel without modules, another installed kernel has it",
         false,
         {{"6.1.0-9-amd64", "", vhci_dep}, {"6.1.0-10-amd64", "", vhci_dep}, {"5.10.0-1-amd64", "", other_dep}},
         "6.18.44-fc-v2836",
         "x86_64",
         bookworm,
         {.state = UsbClientState::missing, .kernel = "6.18.44-fc-v2836", .other_kernel = "6.1.0-10-amd64"}},
        {"Debian kernel built without it",
         false,
         {{"6.1.0-28-cloud-amd64", "", other_dep}},
         "6.1.0-28-cloud-amd64",
         "x86_64",
         bookworm,
         {.state = UsbClientState::missing,
          .kernel = "6.1.0-28-cloud-amd64",
          .package = "linux-image-amd64",
          .package_needs_restart = true}},
        {"Debian on arm",
         false,
         {},
         "6.6.31+rpt-rpi-v8",
         "aarch64",
         bookworm,
         {.state = UsbClientState::missing,
          .kernel = "6.6.31+rpt-rpi-v8",
          .package = "linux-image-arm64",
          .package_needs_restart = true}},
        {"Ubuntu keeps it in the extra modules",
         false,
         {{"6.8.0-45-generic", "", other_dep}},
         "6.8.0-45-generic",
         "x86_64",
         noble,
         {.state = UsbClientState::missing,
          .kernel = "6.8.0-45-generic",
          .package = "linux-modules-extra-6.8.0-45-generic"}},
        {"an Ubuntu derivative",
         false,
         {},
         "6.8.0-45-generic",
         "x86_64",
         mint,
         {.state = UsbClientState::missing,
          .kernel = "6.8.0-45-generic",
          .package = "linux-modules-extra-6.8.0-45-generic"}},
        {"unknown machine, no os-release",
         false,
         {},
         "6.1.0",
         "riscv64",
         nullptr,
         {.state = UsbClientState::missing, .kernel = "6.1.0", .package_needs_restart = true}},
    };
    for (const auto& c : cases) {
        std::string pattern = (fs::temp_directory_path() / "vx-usb-client-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path root = pattern;
        const UsbClientPlaces places{root / "sys", root / "modules"};
        fs::create_directories(places.sys_module);
        fs::create_directories(places.modules_root);
        if (c.loaded) fs::create_directories(places.sys_module / "vhci_hcd");
        for (const auto& kernel : c.installed) {
            fs::create_directories(places.modules_root / kernel.release);
            std::ofstream(places.modules_root / kernel.release / "modules.builtin") << kernel.builtin;
            std::ofstream(places.modules_root / kernel.release / "modules.dep") << kernel.dep;
        }
        const auto os_release = c.os_release ? std::optional<std::string>(c.os_release) : std::nullopt;
        EXPECT_EQ(find_usb_client(c.running, c.machine, os_release, places), c.expected) << c.name;
        fs::remove_all(root);
    }
}

TEST(UsbClient, StateNames) {
    EXPECT_EQ(usb_client_state_name(UsbClientState::loaded), "loaded");
    EXPECT_EQ(usb_client_state_name(UsbClientState::installed), "installed");
    EXPECT_EQ(usb_client_state_name(UsbClientState::missing), "missing");
}

}  // namespace
}  // namespace vx::base
