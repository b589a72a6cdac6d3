#pragma once

#include "base/error.hpp"
#include "usbip-audio/service/service_manager.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vx::usbip {

inline constexpr const char* service_unit_name = "vexorandel-audio.service";
inline constexpr const char* service_program_name = "vexorandel-audio";
// The port the installed service serves on, whatever a command line says.
inline constexpr std::uint16_t service_port = 3241;

// One attachment as the driver's tool lists it.
struct Attachment {
    std::string host;
    std::string busid;
    std::uint32_t port = 0;
    std::uint16_t tcp_port = 3240;
};

// What the service commands use of the driver's tool; main wires the real tool in.
struct DriverAccess {
    std::function<bool()> installed;
    std::function<vx::base::Result<std::vector<Attachment>>()> list_attachments;
    std::function<vx::base::Status(std::uint16_t server_port)> detach_devices;
};

// The default devices of the local user's sound server, by name.
struct DefaultDevices {
    std::optional<std::string> playback;
    std::optional<std::string> recording;
};

struct ServiceLayout {
    std::filesystem::path unit_dir = "/etc/systemd/system";
    std::filesystem::path install_dir = "/opt/vexorandel/bin";
    // The file this process runs from; empty means /proc/self/exe.
    std::filesystem::path running_program;
};

using ConnectManager = std::function<vx::base::Result<std::unique_ptr<ServiceManager>>()>;

struct ServiceDeps {
    ConnectManager connect = connect_systemd;
    DriverAccess tool;
    std::function<vx::base::Result<DefaultDevices>()> default_devices;
    ServiceLayout layout;
    std::ostream* out = nullptr;  // standard output when null
    std::chrono::milliseconds state_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds state_poll = std::chrono::milliseconds(250);
};

// The unit file that runs `program` with "service".
std::string service_unit_text(const std::filesystem::path& program);

// "install", "uninstall" and "status": lines to standard output, failures returned for main's
// "Error: " report.
class ServiceCommands {
public:
    explicit ServiceCommands(ServiceDeps deps);

    vx::base::Status install_service();
    vx::base::Status uninstall_service();
    vx::base::Status print_status();

    // Where the service's program is installed.
    std::filesystem::path install_dir() const { return deps_.layout.install_dir; }
    std::filesystem::path installed_program() const;
    // False when the unit is unknown or not Running: what set-up reinstalls. Fails when the manager
    // cannot be reached or cannot say (a bus or permission error), since a guess would reinstall.
    vx::base::Result<bool> service_is_running();
    // Polls until the unit reaches `target`; fails after the state timeout.
    vx::base::Status wait_for_state(ServiceManager& manager, ServiceState target);

private:
    std::ostream& out() const;
    std::filesystem::path running_program() const;
    bool running_from_target() const;
    vx::base::Status uninstall_with(ServiceManager& manager);

    ServiceDeps deps_;
};

}  // namespace vx::usbip
