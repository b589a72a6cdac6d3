#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/blocking_pool.hpp"
#include "base/error.hpp"
#include "base/usb_client.hpp"
#include "usbip-audio/run/driver_tool.hpp"

namespace vx::usbip {

struct WatchdogDeps {
    std::function<base::Result<AttachResult>(std::uint16_t port)> attach;
    std::function<base::Result<std::vector<std::string>>()> guard;
    // What to do when the kernel's USB/IP client or the sound server is missing, as a user types it
    // on this machine; unset: usb_client_advice() and sound_server_advice().
    std::function<std::string()> usb_client_fix;
    std::function<std::string()> sound_server_fix;
};

// The line for a missing vhci-hcd: what is missing on this kernel and the fix, with this program's
// own set-up command (`setup_program`: the path as it runs).
std::string usb_client_advice(const base::UsbClient& client, const std::string& setup_program);
std::string usb_client_advice();
// The line for a guard that reaches no sound server, naming the server this machine has.
std::string sound_server_advice(bool pipewire);
std::string sound_server_advice();

// attach_devices that holds back devices whose imports the server in `devices` still counts,
// and the default-device guard: of this process's user in a console run or with PULSE_SERVER
// set, else of each active local user, run as that user.
WatchdogDeps real_watchdog_deps(std::function<bool(const std::string& bus_id)> still_imported,
                                bool service_mode = false);

// What the steps have reported already, so that a lasting condition is said once, not every tick.
struct AttachMemory {
    std::set<std::string> held_back;    // devices reported as held back
    bool said_client_missing = false;   // the kernel's USB/IP client (vhci-hcd) was reported missing
    bool said_no_sound_server = false;  // the guard found no sound server to talk to
};

// The tool's own words when the kernel's USB/IP client is not loaded.
bool usb_client_missing(const base::Error& error);
// The guard's words when it cannot connect to the sound server at all.
bool sound_server_missing(const base::Error& error);

// What one step leaves to log; `memory` keeps what earlier steps reported.
std::vector<std::string> attach_step(std::uint16_t port, const WatchdogDeps& deps, AttachMemory& memory);

// Runs a step at once and then every period (missed ticks catch up on the grid), each on the
// blocking pool, and logs its lines. Ends only when cancelled.
boost::asio::awaitable<void> watchdog(std::uint16_t port, WatchdogDeps deps, base::BlockingPool& pool,
                                      std::chrono::milliseconds period = std::chrono::seconds(3));

}  // namespace vx::usbip
