#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "usbip-audio/run/login_seats.hpp"
#include "usbip-audio/usb/device.hpp"

namespace vx::usbip {

inline constexpr const char* mic_pipe_name = "vexorandel-audio-mic";
inline constexpr const char* speaker_pipe_name = "vexorandel-audio-speaker";
inline constexpr const char* control_pipe_name = "vexorandel-audio-control";
inline constexpr const char* pipes_lock_name = "vexorandel-audio.lock";
inline constexpr const char* service_version = "0.1.0";

// $VEXORANDEL_RUNTIME_DIR, else /run/vexorandel.
std::filesystem::path runtime_dir();

// One of a user's login sessions as sd-login reports it.
struct LoginSession {
    bool active = false;  // in the foreground; logind says so of every seatless session too
    bool remote = false;
    bool on_seat = false;
};

// The user's sessions through sd-login; none where logind does not run.
std::vector<LoginSession> login_sessions(uid_t uid);
// An active session at one of this machine's seats, not a remote one.
bool has_active_local_session(const std::vector<LoginSession>& sessions);

// Root, this process's user, a user with an active local session, or a member of "vexorandel".
bool peer_allowed(uid_t uid, gid_t gid, const std::function<std::vector<LoginSession>(uid_t)>& sessions_of);
// peer_allowed with the sessions of sd-login.
bool default_peer_allowed(uid_t uid, gid_t gid);

// Root and this process's user: never refused as another user, never counted against a user's share.
bool exempt_peer(uid_t uid);

struct PipeOptions {
    std::filesystem::path dir = runtime_dir();
    std::function<bool(uid_t, gid_t)> peer_allowed = default_peer_allowed;
    std::size_t max_clients = 255;         // per socket
    std::size_t max_clients_per_user = 8;  // per socket and user; the exempt users are not counted
    std::size_t max_line = 65'536;         // control request bytes before a line feed
    // A control client that leaves a request line unfinished this long after connecting or after
    // its last reply, or leaves a reply unread this long, is closed; the desktop program asks with
    // one line per connection.
    std::chrono::milliseconds control_idle_timeout{std::chrono::seconds(10)};
    // A client refused because another user owns the audio is held this long before it is closed,
    // so that a program which connects again at once does not spin.
    std::chrono::milliseconds refusal_hold{500};
    // Who is at the seats (null: sd-login's); the audio sockets belong to the seat's user.
    std::shared_ptr<LoginSeats> seats;
    // How often the audio clients' right, and the seats, are checked again.
    std::chrono::milliseconds access_recheck{1000};
    // One 1920-byte block each; the microphone's and the speaker's clients run on an `AudioPipeThread`.
    std::chrono::milliseconds speaker_period{10};
};

// The control socket's answer to {"cmd":"status"}: keys in ascending order, no white space.
// otherUserHoldsAudio: the asking user would be refused the audio sockets now because another user of
// this computer holds the audio.
std::string status_json(const VirtualDevice& mic, const VirtualDevice& speaker, bool other_user_holds_audio = false);
// The reply line (without its line feed) to one request line.
std::string control_reply(std::string_view line, const VirtualDevice& mic, const VirtualDevice& speaker,
                          bool other_user_holds_audio = false);

// The runtime folder's lock and the three listening sockets; the socket files go with it.
struct PipeListeners;
// Takes the runtime folder (created when missing) and listens there. A folder that cannot be made
// or written fails here, with its name and the reason, before anything is served.
base::Result<std::shared_ptr<PipeListeners>> open_pipes(const boost::asio::any_io_executor& executor,
                                                        const std::filesystem::path& dir);
// Serves the three sockets until one of their servers fails. The microphone and speaker clients
// already served then go on until they leave; a cancel (the run's stop) ends them too. Run it on a
// strand: its servers wait as one group, cancelled from the thread of the one that ended.
boost::asio::awaitable<base::Status> serve_pipes(std::shared_ptr<PipeListeners> listeners, DevicePair devices,
                                                 PipeOptions options);
// open_pipes in options.dir, then serve_pipes.
boost::asio::awaitable<base::Status> run_pipes(DevicePair devices, PipeOptions options = {});

}  // namespace vx::usbip
