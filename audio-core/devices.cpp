/*
 * Answers questions about sound devices from snapshots of the sound server. Each query takes a new
 * snapshot and nothing is cached, so two calls can disagree if a device comes or goes between
 * them. Endpoints are first turned into DeviceInfo entries, which the listing returns and the
 * lookup searches. A stream opener then passes the found entry to device_stream_format to learn
 * what to open it with.
 */
#include "audio-core/devices.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/json.hpp"

namespace vx::audio {

namespace {

// Keeps the server's order. Without a def, no entry is marked as default.
std::vector<DeviceInfo> to_devices(const std::vector<Endpoint>& endpoints, const std::optional<std::string>& def,
                                   bool inputs) {
    std::vector<DeviceInfo> out;
    for (const auto& e : endpoints) {
        if (inputs && e.monitor) continue;
        out.push_back(DeviceInfo{e.id, e.description, def && *def == e.id, e.rate, e.channels});
    }
    return out;
}

// A default that is listed as a monitor counts as none, matching the inputs list, which omits
// monitors. A default missing from the sources is still returned as it is.
std::optional<std::string> usable_default_source(const ServerSnapshot& snap) {
    if (!snap.default_source) return std::nullopt;
    auto it = std::find_if(snap.sources.begin(), snap.sources.end(),
                           [&](const Endpoint& e) { return e.id == *snap.default_source; });
    if (it != snap.sources.end() && it->monitor) return std::nullopt;
    return snap.default_source;
}

base::Result<DeviceInfo> find_device(SoundServer& server, std::string_view name, bool inputs) {
    auto snap = server.snapshot();
    if (!snap) return std::unexpected(snap.error());
    // No default is passed, so isDefault is false in a lookup result even for the default device.
    // Monitors are already filtered out here, so an input lookup cannot find one.
    auto list = inputs ? to_devices(snap->sources, std::nullopt, true) : to_devices(snap->sinks, std::nullopt, false);
    auto it = std::find_if(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.id == name; });
    // Names are tried only after the whole list has failed on ids, so an id match late in the list
    // wins over an earlier device with that display name.
    if (it == list.end())
        it = std::find_if(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.name == name; });
    if (it == list.end())
        return base::fail(fmt::format("{} device not found: {}", inputs ? "input" : "output", base::shown_value(name)));
    return *it;
}

}  // namespace

base::Result<DeviceList> enumerate_devices(SoundServer& server) {
    auto snap = server.snapshot();
    if (!snap) return std::unexpected(snap.error().context("enumerating input devices"));
    DeviceList list;
    list.host = server.host_name();
    list.inputs = to_devices(snap->sources, usable_default_source(*snap), true);
    list.outputs = to_devices(snap->sinks, snap->default_sink, false);
    return list;
}

// A failed snapshot gives the same empty result as having no default.
std::optional<std::string> default_input_name(SoundServer& server) {
    auto snap = server.snapshot();
    return snap ? usable_default_source(*snap) : std::nullopt;
}

std::optional<std::string> default_output_name(SoundServer& server) {
    auto snap = server.snapshot();
    return snap ? snap->default_sink : std::nullopt;
}

base::Result<DeviceInfo> find_input_device(SoundServer& server, std::string_view name) {
    return find_device(server, name, true);
}

base::Result<DeviceInfo> find_output_device(SoundServer& server, std::string_view name) {
    return find_device(server, name, false);
}

base::Result<StreamFormat> device_stream_format(const DeviceInfo& device, bool input) {
    const char* what = input ? "input" : "output";
    if (!device.sampleRate || !device.channels)
        return base::fail(
            base::Error("the device reports no sample format").context(fmt::format("querying {} format", what)));
    // Zero is refused like a missing value, so a returned format has a non-zero rate and channel
    // count, which the capture divides by or builds its ratio from.
    if (*device.channels == 0 || *device.sampleRate == 0)
        return base::fail(fmt::format("{} device has no channels: {}", what, device.id));
    return StreamFormat{*device.sampleRate, *device.channels};
}

base::Result<DeviceList> enumerate_devices() { return enumerate_devices(*default_sound_server()); }
std::optional<std::string> default_input_name() { return default_input_name(*default_sound_server()); }
std::optional<std::string> default_output_name() { return default_output_name(*default_sound_server()); }

}  // namespace vx::audio
