#include "apps/desktop/core/device_tools.hpp"

#include <algorithm>
#include <array>

namespace vx::desktop {
namespace {

// Markers of loopback cables and of conferencing programs' own devices, matched with case.
constexpr std::array<std::string_view, 9> virtual_markers{"Vexorandel",  "Virtual Cable",   "VB-Audio",
                                                          "CABLE",       "BlackHole",       "Loopback Audio",
                                                          "Soundflower", "ZoomAudioDevice", "Microsoft Teams Audio"};

// A sink's monitor repeats what is played there; it is no microphone.
bool names_monitor(std::string_view name) { return name.starts_with("Monitor of ") || name.ends_with(".monitor"); }

nlohmann::ordered_json device_array(const std::vector<audio::DeviceInfo>& devices) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& device : devices) out.push_back(device_info_json(device));
    return out;
}

std::vector<audio::DeviceInfo> without_virtual(std::vector<audio::DeviceInfo> devices) {
    std::erase_if(devices, [](const audio::DeviceInfo& device) { return is_virtual_device(device); });
    return devices;
}

std::string dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool is_virtual_device(std::string_view name) {
    if (name == "Dummy Output" || names_monitor(name)) return true;
    return std::ranges::any_of(virtual_markers, [&](std::string_view marker) { return name.contains(marker); });
}

bool is_virtual_device(const audio::DeviceInfo& device) {
    return is_virtual_device(device.name) || is_virtual_device(device.id);
}

base::Result<RealDevices> list_real_devices(audio::SoundServer& server) {
    auto list = audio::enumerate_devices(server);
    if (!list) return std::unexpected(list.error());
    return RealDevices{without_virtual(std::move(list->inputs)), without_virtual(std::move(list->outputs))};
}

base::Result<RealDevices> list_real_devices() { return list_real_devices(*audio::default_sound_server()); }

std::string resolve_device(audio::SoundServer& server, std::string_view id, DeviceKind kind) {
    if (!id.empty()) return std::string(id);
    // One listing serves both the default and the fallback: the default is the entry marked so.
    auto list = audio::enumerate_devices(server);
    if (!list) return {};
    const auto& devices = kind == DeviceKind::input ? list->inputs : list->outputs;
    const auto default_device = std::ranges::find_if(devices, [](const audio::DeviceInfo& d) { return d.isDefault; });
    if (default_device != devices.end() && !is_virtual_device(*default_device)) return default_device->id;
    const auto first_real =
        std::ranges::find_if(devices, [](const audio::DeviceInfo& d) { return !is_virtual_device(d); });
    return first_real != devices.end() ? first_real->id : std::string();
}

std::string resolve_device(std::string_view id, DeviceKind kind) {
    if (!id.empty()) return std::string(id);
    return resolve_device(*audio::default_sound_server(), id, kind);
}

nlohmann::ordered_json device_info_json(const audio::DeviceInfo& device) {
    nlohmann::ordered_json out;
    out["id"] = device.id;
    out["name"] = device.name;
    out["isDefault"] = device.isDefault;
    out["sampleRate"] = device.sampleRate ? nlohmann::ordered_json(*device.sampleRate) : nlohmann::ordered_json();
    out["channels"] = device.channels ? nlohmann::ordered_json(*device.channels) : nlohmann::ordered_json();
    return out;
}

std::string device_list_json(const audio::DeviceList& list) {
    nlohmann::ordered_json out;
    out["host"] = list.host;
    out["inputs"] = device_array(list.inputs);
    out["outputs"] = device_array(list.outputs);
    return dump(out);
}

std::string real_devices_json(const RealDevices& devices) {
    nlohmann::ordered_json out;
    out["inputs"] = device_array(devices.inputs);
    out["outputs"] = device_array(devices.outputs);
    return dump(out);
}

}  // namespace vx::desktop
