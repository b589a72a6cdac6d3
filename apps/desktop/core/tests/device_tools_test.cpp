/*
 * Checks how virtual sound devices are told from real ones, and how listing and choosing a device
 * build on that. A fake sound server is given a snapshot or an error, and the listing and
 * resolving functions read it in place of a running sound system. The JSON writers are compared as
 * exact text, so key order and null values are part of what is checked.
 */
#include <gtest/gtest.h>

#include "apps/desktop/core/device_tools.hpp"
#include "audio-core/tests/fake_sound_server.hpp"

namespace vx::desktop::test {
namespace {

using audio::test::endpoint;
using audio::test::FakeSoundServer;

TEST(DeviceTools, VirtualDeviceMarkers) {
    struct Row {
        const char* name;
        bool is_virtual;
    };
    // Matching depends on case: "CABLE Output" is virtual but "cable headset" is not, and
    // "vexorandel speaker" in small letters counts as real. An empty name matches no marker and so
    // is real.
    const Row rows[] = {
        {"Vexorandel Virtual Microphone", true},
        {"CABLE Output (VB-Audio Virtual Cable)", true},
        {"BlackHole 2ch", true},
        {"Loopback Audio", true},
        {"Soundflower (2ch)", true},
        {"ZoomAudioDevice", true},
        {"Microsoft Teams Audio", true},
        {"Virtual Cable 1", true},
        {"Monitor of Built-in Audio", true},
        {"alsa_output.pci.analog-stereo.monitor", true},
        {"Dummy Output", true},
        {"vexorandel speaker", false},
        {"cable headset", false},
        {"Built-in Audio Analog Stereo", false},
        {"USB Headset", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_virtual_device(row.name), row.is_virtual) << row.name;
    // Given a whole device, the check looks at the id as well: the name "plain" has no marker, so
    // the id alone makes it virtual.
    EXPECT_TRUE(
        is_virtual_device(audio::DeviceInfo{"vexorandel_Vexorandel", "plain", false, std::nullopt, std::nullopt}));
}

// Each list holds one real device, at index 1, among virtual ones. The default source is virtual
// and the default sink is real, so the two directions take different paths through resolve_device.
// A later test erases index 1, so keep the order.
audio::ServerSnapshot machine() {
    audio::ServerSnapshot s;
    s.sources = {endpoint("cable.out", "CABLE Output", 48000, 2), endpoint("mic.usb", "USB Mic", 48000, 1),
                 endpoint("phones.monitor", "Monitor of Headphones", 48000, 2, true)};
    s.sinks = {endpoint("auto_null", "Dummy Output", 44100, 2), endpoint("phones", "Headphones", 44100, 2),
               endpoint("blackhole", "BlackHole 2ch", 48000, 2)};
    s.default_source = "cable.out";
    s.default_sink = "phones";
    return s;
}

TEST(DeviceTools, RealDevicesLeaveOutTheVirtualOnes) {
    FakeSoundServer server;
    server.set_snapshot(machine());
    const auto real = list_real_devices(server);
    ASSERT_TRUE(real) << real.error().one_line();
    ASSERT_EQ(real->inputs.size(), 1u);
    EXPECT_EQ(real->inputs[0].id, "mic.usb");
    ASSERT_EQ(real->outputs.size(), 1u);
    EXPECT_EQ(real->outputs[0].id, "phones");
    // The microphone is not marked as default although it is the one input left: the server's
    // default is the cable, and filtering does not promote another device.
    EXPECT_EQ(real_devices_json(*real),
              R"({"inputs":[{"id":"mic.usb","name":"USB Mic","isDefault":false,"sampleRate":48000,"channels":1}],)"
              R"("outputs":[{"id":"phones","name":"Headphones","isDefault":true,"sampleRate":44100,"channels":2}]})");
}

// A listing passes the server's error on, with the failed step in front. Resolving has no error to
// return, so an empty choice stays empty, and a given id comes back without needing the list.
TEST(DeviceTools, ListingErrorsPassUnchanged) {
    FakeSoundServer server;
    server.set_snapshot_error("connection refused");
    const auto real = list_real_devices(server);
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error().one_line(), "enumerating input devices: connection refused");
    EXPECT_EQ(resolve_device(server, "", DeviceKind::input), "");
    EXPECT_EQ(resolve_device(server, "given", DeviceKind::input), "given");
}

TEST(DeviceTools, ResolveDevicePrefersAGivenIdThenARealDefaultThenTheFirstRealDevice) {
    FakeSoundServer server;
    server.set_snapshot(machine());
    EXPECT_EQ(resolve_device(server, "chosen", DeviceKind::output), "chosen");
    EXPECT_EQ(resolve_device(server, "", DeviceKind::output), "phones");  // the real default
    EXPECT_EQ(resolve_device(server, "", DeviceKind::input), "mic.usb");  // default is a cable
    auto only_virtual = machine();
    // Removes mic.usb and phones, the real devices. With the default sink virtual too, neither the
    // default nor the first-device rule finds anything, and the result is an empty id rather than
    // a virtual device.
    only_virtual.sources.erase(only_virtual.sources.begin() + 1);
    only_virtual.sinks.erase(only_virtual.sinks.begin() + 1);
    only_virtual.default_sink = "auto_null";
    server.set_snapshot(only_virtual);
    EXPECT_EQ(resolve_device(server, "", DeviceKind::input), "");
    EXPECT_EQ(resolve_device(server, "", DeviceKind::output), "");
}

TEST(DeviceTools, DeviceListJsonKeepsTheKeyOrder) {
    audio::DeviceList list;
    list.host = "PulseAudio";
    // The quotes in the name test escaping, and the two unset values must appear as null instead
    // of being left out. The empty output list still appears as [].
    list.inputs = {audio::DeviceInfo{"m", "Mic \"1\"", true, std::nullopt, std::nullopt}};
    EXPECT_EQ(device_list_json(list),
              R"({"host":"PulseAudio","inputs":[{"id":"m","name":"Mic \"1\"","isDefault":true,"sampleRate":null,)"
              R"("channels":null}],"outputs":[]})");
}

}  // namespace
}  // namespace vx::desktop::test
