#include "base/usb_client.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <vector>

namespace vx::base {
namespace {

namespace fs = std::filesystem;

// True when one line of the file, or the part of it before ':', names the module's file.
bool module_listed(const fs::path& list) {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view name = std::string_view(line).substr(0, line.find(':'));
        const auto slash = name.rfind('/');
        const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
        if (file == "vhci-hcd.ko" || file.starts_with("vhci-hcd.ko.")) return true;
    }
    return false;
}

// ID and ID_LIKE of os-release name the family whose packaging the fix follows.
bool ubuntu_family(const std::optional<std::string>& os_release) {
    if (!os_release) return false;
    std::string_view text = *os_release;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if ((line.starts_with("ID=") || line.starts_with("ID_LIKE=")) && line.find("ubuntu") != std::string_view::npos)
            return true;
    }
    return false;
}

// Debian's kernel meta-package for this machine; "" where the name is not known.
std::string kernel_package(std::string_view machine) {
    if (machine == "x86_64") return "linux-image-amd64";
    if (machine == "aarch64") return "linux-image-arm64";
    return "";
}

// Kernel releases in version order ("6.1.0-9" before "6.1.0-10").
bool older_release(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string_view na = std::string_view(a).substr(i, ei - i),
                                   nb = std::string_view(b).substr(j, ej - j);
            const auto ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const auto tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

bool vhci_listed_in(const fs::path& modules_dir) {
    return module_listed(modules_dir / "modules.builtin") || module_listed(modules_dir / "modules.dep");
}

UsbClient find_usb_client(std::string_view release, std::string_view machine,
                          const std::optional<std::string>& os_release, const UsbClientPlaces& places) {
    UsbClient client;
    client.kernel = std::string(release);
    std::error_code error;
    if (fs::exists(places.sys_module / "vhci_hcd", error)) {
        client.state = UsbClientState::loaded;
        return client;
    }
    if (!release.empty() && vhci_listed_in(places.modules_root / release)) {
        // Built in shows in /sys/module as soon as the kernel runs; a listed module is only a file.
        client.state = module_listed(places.modules_root / release / "modules.builtin") ? UsbClientState::loaded
                                                                                        : UsbClientState::installed;
        return client;
    }
    client.state = UsbClientState::missing;
    std::vector<std::string> with_module;
    for (const auto& entry : fs::directory_iterator(places.modules_root, error)) {
        const std::string name = entry.path().filename().string();
        if (name != release && vhci_listed_in(entry.path())) with_module.push_back(name);
    }
    if (!with_module.empty()) {
        client.other_kernel = *std::max_element(with_module.begin(), with_module.end(), older_release);
        return client;
    }
    if (ubuntu_family(os_release) && !release.empty()) {
        // Ubuntu keeps the USB/IP modules in the running kernel's "extra" package.
        client.package = "linux-modules-extra-" + std::string(release);
    } else {
        client.package = kernel_package(machine);
        client.package_needs_restart = true;
    }
    return client;
}

std::string_view usb_client_state_name(UsbClientState state) {
    switch (state) {
        case UsbClientState::loaded: return "loaded";
        case UsbClientState::installed: return "installed";
        case UsbClientState::missing: return "missing";
    }
    return "missing";
}

}  // namespace vx::base
