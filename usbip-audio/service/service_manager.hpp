#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx::usbip {

// The service's state and start type in the words "status" prints.
enum class ServiceState { stopped, start_pending, stop_pending, running };
enum class StartType { auto_start, on_demand, disabled };

std::string_view service_state_name(ServiceState state);
std::string_view start_type_name(StartType type);
// From systemd's ActiveState and UnitFileState.
ServiceState service_state_from(std::string_view active_state);
StartType start_type_from(std::string_view unit_file_state);

struct UnitStatus {
    ServiceState state = ServiceState::stopped;
    StartType start_type = StartType::on_demand;
    std::uint32_t main_pid = 0;  // 0: no process
    std::string command;         // the program and its arguments as the manager holds them
};

// What the service commands need of the system's service manager.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Nothing when the manager knows no unit of that name.
    virtual vx::base::Result<std::optional<UnitStatus>> unit_status(const std::string& unit) = 0;
    // Makes the manager read unit files again after one was written or removed.
    virtual vx::base::Status reload() = 0;
    virtual vx::base::Status enable(const std::string& unit) = 0;
    virtual vx::base::Status disable(const std::string& unit) = 0;
    virtual vx::base::Status start(const std::string& unit) = 0;
    virtual vx::base::Status stop(const std::string& unit) = 0;
};

// systemd over the system bus (or $DBUS_SYSTEM_BUS_ADDRESS); fails when the bus or systemd
// cannot be reached.
vx::base::Result<std::unique_ptr<ServiceManager>> connect_systemd();

}  // namespace vx::usbip
