#include "audio-core/devices.hpp"

#include <gtest/gtest.h>

#include "audio-core/tests/fake_sound_server.hpp"

namespace vx::audio {
namespace {

using test::endpoint;
using test::FakeSoundServer;

ServerSnapshot machine() {
    ServerSnapshot s;
    s.sources = {endpoint("mic.usb", "USB Mic", 48000, 1), endpoint("out.monitor", "Monitor of Out", 48000, 2, true),
                 endpoint("mic.twin1", "Twin", 44100, 2), endpoint("mic.twin2", "Twin", 16000, 1)};
    s.sinks = {endpoint("out", "Out", 48000, 2), endpoint("phones", "Headphones", 44100, 2)};
    s.default_source = "mic.usb";
    s.default_sink = "phones";
    return s;
}

TEST(EnumerateDevices, ListsInputsWithoutMonitorsAndMarksTheDefaults) {
    FakeSoundServer server;
    server.set_snapshot(machine());
    auto list = enumerate_devices(server);
    ASSERT_TRUE(list) << list.error().one_line();
    EXPECT_EQ(list->host, "PulseAudio");
    ASSERT_EQ(list->inputs.size(), 3u);
    EXPECT_EQ(list->inputs[0].id, "mic.usb");
    EXPECT_EQ(list->inputs[0].name, "USB Mic");
    EXPECT_TRUE(list->inputs[0].isDefault);
    EXPECT_EQ(list->inputs[0].sampleRate, 48000u);
    EXPECT_EQ(list->inputs[0].channels, 1);
    EXPECT_FALSE(list->inputs[1].isDefault);
    ASSERT_EQ(list->outputs.size(), 2u);
    EXPECT_FALSE(list->outputs[0].isDefault);
    EXPECT_TRUE(list->outputs[1].isDefault);
}

TEST(EnumerateDevices, WithoutDefaultsNothingIsMarkedAndAMonitorIsNeverTheDefaultInput) {
    FakeSoundServer server;
    auto snap = machine();
    snap.default_sink.reset();
    snap.default_source = "out.monitor";
    server.set_snapshot(snap);
    auto list = enumerate_devices(server);
    ASSERT_TRUE(list);
    for (const auto& d : list->outputs) EXPECT_FALSE(d.isDefault) << d.id;
    for (const auto& d : list->inputs) EXPECT_FALSE(d.isDefault) << d.id;
    EXPECT_EQ(default_input_name(server), std::nullopt);
    EXPECT_EQ(default_output_name(server), std::nullopt);
}

TEST(EnumerateDevices, AServerFailureIsWrapped) {
    FakeSoundServer server;
    server.set_snapshot_error("Connection refused");
    auto list = enumerate_devices(server);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().one_line(), "enumerating input devices: Connection refused");
}

TEST(EnumerateDevices, AFormatThatCannotBeReadIsAbsent) {
    FakeSoundServer server;
    auto snap = machine();
    snap.sinks[0].rate.reset();
    snap.sinks[0].channels.reset();
    server.set_snapshot(snap);
    auto list = enumerate_devices(server);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->outputs[0].sampleRate, std::nullopt);
    EXPECT_EQ(list->outputs[0].channels, std::nullopt);
}

TEST(DefaultNames, AreTheServersDefaults) {
    FakeSoundServer server;
    server.set_snapshot(machine());
    EXPECT_EQ(default_input_name(server), "mic.usb");
    EXPECT_EQ(default_output_name(server), "phones");
}

TEST(FindDevice, MatchesExactIdThenExactDisplayName) {
    FakeSoundServer server;
    server.set_snapshot(machine());
    struct Case {
        bool input;
        std::string name;
        std::string want;  // id, or the error text
    };
    const Case cases[] = {
        {true, "mic.usb", "mic.usb"},
        {true, "USB Mic", "mic.usb"},
        {true, "Twin", "mic.twin1"},  // the first of two with that name
        {true, "usb mic", R"(input device not found: "usb mic")"},
        {true, "USB Mic ", R"(input device not found: "USB Mic ")"},
        {true, "out.monitor", R"(input device not found: "out.monitor")"},
        {true, "Out", R"(input device not found: "Out")"},
        {false, "Headphones", "phones"},
        {false, "", R"(output device not found: "")"},
        {false, "vexorandel:mic", R"(output device not found: "vexorandel:mic")"},
        // A name that came from the page is shown quoted and cut, never whole.
        {false, "a\nb", R"(output device not found: "a\nb")"},
        {false, std::string(20 << 20, 'x'),
         "output device not found: \"" + std::string(160, 'x') + "\u2026\" (" + std::to_string(20 << 20) + " bytes)"},
    };
    for (const auto& c : cases) {
        auto found = c.input ? find_input_device(server, c.name) : find_output_device(server, c.name);
        EXPECT_EQ(found ? found->id : found.error().one_line(), c.want) << c.name.substr(0, 40);
    }
}

}  // namespace
}  // namespace vx::audio
