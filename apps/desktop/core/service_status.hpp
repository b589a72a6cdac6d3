#pragma once
// The desktop's one client of the audio service's control socket: a status request answered by one
// JSON line. Any failure is the default status (not running); nothing is logged or retried.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "apps/desktop/core/app_state.hpp"

namespace vx::desktop {

inline constexpr std::string_view control_pipe_name = "vexorandel-audio-control";

struct StatusQueryOptions {
    std::filesystem::path runtime_dir;  // empty: $VEXORANDEL_RUNTIME_DIR, else /run/vexorandel
    // A service that accepts and never answers must not hold the ticker or the device wait.
    std::chrono::milliseconds timeout{1000};
    std::size_t max_reply = 8192;
    // Whether the kernel's USB/IP client is there, asked only while the service runs without both
    // of its devices. Empty: the running kernel's (base::find_usb_client).
    std::function<bool()> usb_client_loaded{};
};

// Blocking; callable from any thread; each call uses its own connection. Only a peer running as
// root or as this user is believed.
ServiceStatus query_service_status(const StatusQueryOptions& options = {});

// The status as the service's reply line gives it: running whenever the line is one JSON value;
// {"error":"not admitted"} is a service that refuses this user.
ServiceStatus parse_status_reply(std::string_view line);

// {"running":…,"micAttached":…,"speakerAttached":…,"micInUse":…,"speakerInUse":…,"version":…,"problem":…}
// with the problem's name (service_problem_name).
std::string service_status_json(const ServiceStatus& status);

}  // namespace vx::desktop
