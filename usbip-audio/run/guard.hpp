#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx::usbip {

// Which sound device: its PulseAudio name (stable id) and its description (what people see).
struct DeviceIdentity {
    std::string id;
    std::string name;
    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// The real defaults last seen, one per direction.
struct Preferred {
    std::optional<DeviceIdentity> render;
    std::optional<DeviceIdentity> capture;
    friend bool operator==(const Preferred&, const Preferred&) = default;
};

enum class Direction { playback, recording };

struct SoundDevice {
    DeviceIdentity identity;
    bool monitor = false;  // a monitor source: never a real input
};

// What the guard needs of one user's sound server.
class GuardSoundServer {
public:
    virtual ~GuardSoundServer() = default;
    // The default device, when there is one.
    virtual base::Result<std::optional<SoundDevice>> default_device(Direction direction) = 0;
    // Every device of the direction, in the server's order.
    virtual base::Result<std::vector<SoundDevice>> devices(Direction direction) = 0;
    virtual base::Status set_default(Direction direction, const std::string& id) = 0;
};

// The sound server of this process's user (PULSE_SERVER and the usual runtime folder apply),
// connected within 5 s.
base::Result<std::unique_ptr<GuardSoundServer>> connect_pulse();

// $XDG_STATE_HOME/vexorandel/preferred-devices.json, else ~/.local/state/vexorandel/...
std::filesystem::path preferred_path();
// Nothing when the text is not exactly such a record (duplicate keys included).
std::optional<Preferred> parse_preferred(std::string_view text);
std::string preferred_text(const Preferred& preferred);

// One guard run: moves a default that is a virtual device to the remembered (or first real)
// device, remembers real defaults. Returns the lines to log.
base::Result<std::vector<std::string>> default_device_guard(GuardSoundServer& server,
                                                            const std::filesystem::path& file);
// The same against this user's PulseAudio and the usual file.
base::Result<std::vector<std::string>> default_device_guard();

// The default device of each direction, as the sound server names it now.
struct CurrentDefaults {
    std::optional<DeviceIdentity> playback;
    std::optional<DeviceIdentity> recording;
};
base::Result<CurrentDefaults> default_device_names(GuardSoundServer& server);
base::Result<CurrentDefaults> default_device_names();

}  // namespace vx::usbip
