#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "usbip-audio/device.hpp"

namespace vx::usbip {

inline constexpr const char* mic_pipe_name = "vexorandel-audio-mic";
inline constexpr const char* speaker_pipe_name = "vexorandel-audio-speaker";
inline constexpr const char* control_pipe_name = "vexorandel-audio-control";
inline constexpr const char* pipes_lock_name = "vexorandel-audio.lock";
inline constexpr const char* service_version = "0.1.0";

// $VEXORANDEL_RUNTIME_DIR, else /run/vexorandel.
std::filesystem::path runtime_dir();

// Root, this process's user, a user with an active local session, or a member of "vexorandel".
bool default_peer_allowed(uid_t uid, gid_t gid);

struct PipeOptions {
    std::filesystem::path dir = runtime_dir();
    std::function<bool(uid_t, gid_t)> peer_allowed = default_peer_allowed;
    std::size_t max_clients = 255;  // per socket
    std::size_t max_line = 65'536;  // control request bytes before a line feed
    std::chrono::milliseconds speaker_period{10};
};

// The control socket's answer to {"cmd":"status"}: keys in ascending order, no white space.
std::string status_json(const VirtualDevice& mic, const VirtualDevice& speaker);
// The reply line (without its line feed) to one request line.
std::string control_reply(std::string_view line, const VirtualDevice& mic, const VirtualDevice& speaker);

// Serves the three sockets until one of their servers fails; holds the runtime folder's lock.
boost::asio::awaitable<base::Status> run_pipes(DevicePair devices, PipeOptions options = {});

}  // namespace vx::usbip
