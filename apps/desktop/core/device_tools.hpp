#pragma once
// Which sound devices a run uses when the settings name none, and the device lists the pages show.
// Virtual devices (loopback cables, the audio service's own, monitors, PulseAudio's placeholder
// sink) are never chosen automatically: they carry no real voice.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-core/devices.hpp"
#include "audio-core/sound_server.hpp"
#include "base/error.hpp"

namespace vx::desktop {

enum class DeviceKind { input, output };

// True when the name holds, byte for byte, one of the known virtual-device markers, names a monitor
// source, or is PulseAudio's "Dummy Output".
bool is_virtual_device(std::string_view name);
// The same test on a listed device's display name and id.
bool is_virtual_device(const audio::DeviceInfo& device);

struct RealDevices {
    std::vector<audio::DeviceInfo> inputs;
    std::vector<audio::DeviceInfo> outputs;
};

// enumerate_devices without the virtual devices, in the server's order; its error unchanged.
base::Result<RealDevices> list_real_devices(audio::SoundServer& server);
base::Result<RealDevices> list_real_devices();

// `id` when it is not empty; else the default device of that kind unless it is virtual; else the
// first real device of that kind; else "" (also when the listing fails). Lists only for an empty id.
std::string resolve_device(audio::SoundServer& server, std::string_view id, DeviceKind kind);
std::string resolve_device(std::string_view id, DeviceKind kind);

// The records as the pages read them, keys in field order:
// DeviceInfo {id, name, isDefault, sampleRate, channels}; DeviceList {host, inputs, outputs};
// RealDevices {inputs, outputs}. An unknown rate or channel count is null.
nlohmann::ordered_json device_info_json(const audio::DeviceInfo& device);
std::string device_list_json(const audio::DeviceList& list);
std::string real_devices_json(const RealDevices& devices);

}  // namespace vx::desktop
