#pragma once
// Listing the machine's sound devices, the defaults, and finding one device for a stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/sound_server.hpp"
#include "base/error.hpp"

namespace vx::audio {

// One device as the interface sees it; `id` is what settings store and streams open.
struct DeviceInfo {
    std::string id;
    std::string name;  // display name
    bool isDefault = false;
    std::optional<std::uint32_t> sampleRate;
    std::optional<std::uint16_t> channels;
};

struct DeviceList {
    std::string host;
    std::vector<DeviceInfo> inputs;
    std::vector<DeviceInfo> outputs;
};

// Monitor sources are left out of the inputs.
base::Result<DeviceList> enumerate_devices(SoundServer& server);
base::Result<DeviceList> enumerate_devices();

// Ids of the default recording and playback devices; none when there is none (or it is a monitor).
std::optional<std::string> default_input_name(SoundServer& server);
std::optional<std::string> default_input_name();
std::optional<std::string> default_output_name(SoundServer& server);
std::optional<std::string> default_output_name();

// The device whose id is exactly `name`, else the first whose display name is exactly `name`.
base::Result<DeviceInfo> find_input_device(SoundServer& server, std::string_view name);
base::Result<DeviceInfo> find_output_device(SoundServer& server, std::string_view name);

// What a stream on `device` is opened with: the device's own rate and channel count. A device
// without a readable format, or reporting no channels, cannot be streamed.
base::Result<StreamFormat> device_stream_format(const DeviceInfo& device, bool input);

}  // namespace vx::audio
