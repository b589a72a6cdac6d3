#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx::usbip {

// One attachment as `usbip port` lists it.
struct PortEntry {
    std::string host;
    std::string busid;
    std::uint32_t port = 0;         // the local port "detach -p" takes
    std::uint16_t tcp_port = 3240;  // the server's port; 3240 when none was printed

    friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

inline constexpr const char* mic_bus_id = "1-1";
inline constexpr const char* speaker_bus_id = "1-2";

// The usbip tool: $VEXORANDEL_USBIP, else /usr/sbin/usbip; nothing when no file is there.
std::optional<std::string> find_usbip();

// Runs the tool with an empty standard input, bounded in time; output then error output.
base::Result<std::string> run_usbip(const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::vector<PortEntry> parse_usbip_ports(std::string_view output);
std::vector<PortEntry> our_ports(const std::vector<PortEntry>& entries, std::uint16_t server_port);

base::Status usbip_attach(std::uint16_t server_port, const std::string& bus_id);

struct AttachResult {
    std::string text;                    // empty when everything was as wanted
    std::vector<std::string> held_back;  // bus ids not attached because the server still serves them
};

// Brings the attachments to exactly one of each device from our server, the microphone on the
// lower port. A device whose import the server still counts is not attached again.
base::Result<AttachResult> attach_devices(std::uint16_t server_port,
                                          const std::function<bool(const std::string& bus_id)>& still_imported = {});
base::Status detach_devices(std::uint16_t server_port);
base::Result<std::vector<PortEntry>> list_attachments();

}  // namespace vx::usbip
