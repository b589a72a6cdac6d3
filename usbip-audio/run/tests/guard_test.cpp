/*
 * Drives default_device_guard against a sound server held in memory and a preferred-devices file
 * in a temporary folder. A run that finds a real default writes it to the file; one that finds a
 * virtual default goes back to the remembered device or, if that is gone, to the first real one
 * listed. Several tests therefore run the guard twice, first to fill the file and then with
 * another default, and look at the returned lines, the fake's defaults and the file text. The file
 * parser is also tested by itself, as its failures must not stop the guard.
 */
#include "usbip-audio/run/guard.hpp"
#include "usbip-audio/usb/tests/test_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vx::usbip {
namespace {

namespace fs = std::filesystem;

// A sound server that keeps its devices and defaults.
class FakeGuardSoundServer : public GuardSoundServer {
public:
    // The order counts, because the fallback takes the first suitable device in the list.
    std::vector<SoundDevice> sinks, sources;
    std::string default_sink, default_source;
    // The ids passed to set_default, in order. An empty list proves that the guard left the
    // defaults alone, which their final values could not show.
    std::vector<std::string> set_calls;

    base::Result<std::optional<SoundDevice>> default_device(Direction d) override {
        const auto& list = d == Direction::playback ? sinks : sources;
        const auto& id = d == Direction::playback ? default_sink : default_source;
        for (const auto& dev : list)
            if (dev.identity.id == id) return std::optional<SoundDevice>(dev);
        // A default that is not in the list is a success without a device, not an error, so the
        // guard can still handle the other direction.
        return std::optional<SoundDevice>{};
    }
    base::Result<std::vector<SoundDevice>> devices(Direction d) override {
        return d == Direction::playback ? sinks : sources;
    }
    base::Status set_default(Direction d, const std::string& id) override {
        set_calls.push_back(id);
        (d == Direction::playback ? default_sink : default_source) = id;
        return {};
    }
};

SoundDevice dev(std::string id, std::string name, bool monitor = false) {
    return {{std::move(id), std::move(name)}, monitor};
}

class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep the folders apart when tests run at the same time.
        dir = fs::temp_directory_path() / ("vx-guard-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // The parent folder does not exist at this point, so the guard has to create it with the
        // first write.
        file = dir / "vexorandel" / "preferred-devices.json";
        // usb and builtin are real, vx-spk and cable are not. As usb comes first, a return to
        // builtin can only come from the file, not from the fallback.
        server.sinks = {dev("usb", "USB Headphones"), dev("vx-spk", "Vexorandel Speaker Analog Stereo"),
                        dev("cable", "CABLE Input"), dev("builtin", "Built-in Audio")};
        server.sources = {dev("usb.monitor", "Monitor of USB Headphones", true), dev("mic", "Built-in Mic"),
                          dev("vx-mic", "Vexorandel Mic Analog Stereo")};
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file_text() { return test::read_file(file); }
    // Each returned line tells of one default that was moved; an empty list means that none was.
    std::vector<std::string> run() {
        auto lines = default_device_guard(server, file);
        EXPECT_TRUE(lines);
        return lines ? *lines : std::vector<std::string>{};
    }

    fs::path dir, file;
    FakeGuardSoundServer server;
};

TEST_F(Guard, RealDefaultsAreRememberedOnce) {
    server.default_sink = "usb";
    server.default_source = "mic";
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(file_text(),
              "{\n  \"render\": {\n    \"id\": \"usb\",\n    \"name\": \"USB Headphones\"\n  },\n"
              "  \"capture\": {\n    \"id\": \"mic\",\n    \"name\": \"Built-in Mic\"\n  }\n}");
    // An unchanged default must not cause a write, since the guard runs again and again; the
    // modification time shows it. The change to builtin below must cause one.
    const auto written = fs::last_write_time(file);
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(fs::last_write_time(file), written);
    server.default_sink = "builtin";
    run();
    EXPECT_NE(file_text().find("Built-in Audio"), std::string::npos);
}

TEST_F(Guard, OnlyPlaybackSeenLeavesCaptureNull) {
    // No default source is set, so nothing is known for recording. The key is still written, with
    // null.
    server.default_sink = "usb";
    run();
    EXPECT_EQ(
        file_text(),
        "{\n  \"render\": {\n    \"id\": \"usb\",\n    \"name\": \"USB Headphones\"\n  },\n  \"capture\": null\n}");
}

TEST_F(Guard, VirtualDefaultGoesBackToTheRememberedDevice) {
    server.default_sink = "builtin";
    run();
    server.default_sink = "vx-spk";
    EXPECT_EQ(run(), std::vector<std::string>{"default playback: Vexorandel Speaker Analog Stereo -> Built-in Audio"});
    EXPECT_EQ(server.default_sink, "builtin");
}

TEST_F(Guard, UnpluggedRememberedDeviceFallsBackToTheFirstRealOne) {
    server.default_source = "mic";
    run();
    // Takes out mic, the second entry. The list is then usb.monitor, vx-mic, usbmic: the monitor
    // and the virtual device are passed over, and the last one is chosen.
    server.sources.erase(server.sources.begin() + 1);
    server.sources.push_back(dev("usbmic", "USB Mic"));
    server.default_source = "vx-mic";
    EXPECT_EQ(run(), std::vector<std::string>{"default recording: Vexorandel Mic Analog Stereo -> USB Mic"});
    EXPECT_EQ(server.default_source, "usbmic");  // the monitor is never chosen
}

TEST_F(Guard, ExcludedDevicesAreNeitherRememberedNorReplaced) {
    server.sources.push_back(dev("vb", "VB-Audio Point"));
    server.sinks.push_back(dev("lc", "cable in lower case"));
    // Both defaults carry excluded names. They stay as they are and, with nothing to remember, no
    // file is written. The name test heeds case: "CABLE Input" is excluded, while "cable in lower
    // case" counts as a real device and is remembered below.
    server.default_source = "vb";
    server.default_sink = "cable";
    EXPECT_TRUE(run().empty());
    EXPECT_FALSE(fs::exists(file));
    server.default_sink = "lc";
    run();
    EXPECT_NE(file_text().find("cable in lower case"), std::string::npos);
}

TEST_F(Guard, OnlyVirtualDevicesLeaveTheDefault) {
    // There is no real device to move to, so the guard keeps the virtual default and reports
    // nothing.
    server.sinks = {dev("vx-spk", "Vexorandel Speaker"), dev("cable", "CABLE Input")};
    server.default_sink = "vx-spk";
    EXPECT_TRUE(run().empty());
    EXPECT_TRUE(server.set_calls.empty());
}

// Recording what the speakers play is a user's own choice: kept, but never remembered as the
// device to go back to.
TEST_F(Guard, MonitorDefaultChosenByTheUserIsKept) {
    server.default_source = "mic";
    run();
    server.default_source = "usb.monitor";
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(server.default_source, "usb.monitor");
    EXPECT_TRUE(server.set_calls.empty());
    EXPECT_NE(file_text().find("Built-in Mic"), std::string::npos);
    EXPECT_EQ(file_text().find("Monitor"), std::string::npos);
}

TEST(PreferredFile, ParseTable) {
    // Either key may be absent or null, and unknown keys are ignored. A device without a name, a
    // repeated key, text after the closing brace or a top level other than an object makes the
    // whole text invalid.
    const std::pair<std::string, bool> cases[] = {
        {R"({"render":null,"capture":null})", true},
        {R"({"render":{"id":"a","name":"b"},"extra":1})", true},
        {R"({})", true},
        {R"({"render":{"id":"a"}})", false},
        {R"({"render":{"id":"a","name":"b"},"render":null})", false},
        {R"({"render":null} x)", false},
        {"[]", false},
        {"garbage", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parse_preferred(text).has_value(), ok) << text;
    EXPECT_EQ(parse_preferred(R"({"capture":{"id":"a","name":"b"}})")->capture, (DeviceIdentity{"a", "b"}));
}

TEST_F(Guard, CorruptFileCountsAsEmpty) {
    fs::create_directories(file.parent_path());
    // Both values are well formed, but the repeated key spoils the file. The guard goes on as if
    // nothing were remembered and writes a new file over it.
    std::ofstream(file) << R"({"render":{"id":"x","name":"y"},"render":{"id":"x","name":"y"}})";
    server.default_sink = "usb";
    run();
    EXPECT_NE(file_text().find("USB Headphones"), std::string::npos);
}

}  // namespace
}  // namespace vx::usbip
