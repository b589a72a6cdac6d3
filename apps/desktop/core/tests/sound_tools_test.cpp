// Device choice, the device lists, the test tone and the input monitor against a private PulseAudio.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/audio_tools.hpp"
#include "apps/desktop/core/device_tools.hpp"
#include "apps/desktop/core/tests/sound_peers.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "testing/support.hpp"

namespace vx::desktop::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// The complete reply of a command that succeeds without a result, compared as text.
constexpr std::string_view null_reply = R"({"ok":true,"value":null})";

// Unwraps a reply that should be a success. A failure marks the test as failed but does not stop
// it: the caller then gets a null value.
nlohmann::ordered_json value_of(const std::string& reply) {
    auto parsed = nlohmann::ordered_json::parse(reply);
    EXPECT_TRUE(parsed["ok"].get<bool>()) << reply;
    return parsed["value"];
}

// Relies on the ordered JSON type, which keeps keys as they were written; the plain type would
// sort them by name and hide a change of order.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// The step of 0.05 radians per sample gives about 382 Hz at 48 kHz. The meter tests need loudness,
// not a particular pitch.
std::vector<float> tone(float amplitude, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 48000));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
    return out;
}

class SoundTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon = start_sound_peers(); }
    static void TearDownTestSuite() { daemon.reset(); }

    void SetUp() override {
        ASSERT_TRUE(daemon);
        ::unsetenv("VEXORANDEL_MINE_INPUT");
        // The daemon is shared by the suite and some tests make the cable the default, so each
        // test sets both defaults again.
        set_defaults(headphones, microphone);
        t = make_test_app();
    }
    void TearDown() override { t = TestApp(); }

    // A failed assertion leaves this helper and marks the test as failed, but the caller carries
    // on.
    void set_defaults(const std::string& sink, const std::string& source) {
        ASSERT_TRUE(daemon->pactl({"set-default-sink", sink}));
        ASSERT_TRUE(daemon->pactl({"set-default-source", source}));
    }

    static inline std::unique_ptr<vx::test::PulseDaemon> daemon;
    TestApp t;
};

TEST_F(SoundTools, VirtualMarkersAreCaseSensitiveSubstrings) {
    // "Headset Cable" and "blackhole" lack the capitals of the markers and stay real devices; a
    // marker anywhere in the name is enough. An empty name is not virtual.
    const std::pair<const char*, bool> rows[] = {
        {"CABLE Input (VB-Audio Virtual Cable)", true},
        {"Vexorandel Virtual Speaker", true},
        {"VB-Audio Point", true},
        {"Loopback Audio 2", true},
        {"Headset Cable", false},
        {"vb-audio device", false},
        {"blackhole", false},
        {"", false},
    };
    for (const auto& [name, is_virtual] : rows) EXPECT_EQ(is_virtual_device(name), is_virtual) << name;
}

TEST_F(SoundTools, ResolveDeviceSkipsAVirtualDefaultForTheFirstRealDevice) {
    // Both defaults are now virtual, so an empty choice must fall through to the first real device
    // of each kind.
    set_defaults(cable_sink, cable_source);
    EXPECT_EQ(resolve_device("", DeviceKind::output), headphones);
    EXPECT_EQ(resolve_device("", DeviceKind::input), microphone);
    // A default that is not virtual is taken even though it is not the first in the list.
    set_defaults(feed_sink, microphone);
    EXPECT_EQ(resolve_device("", DeviceKind::output), feed_sink);
    EXPECT_EQ(resolve_device("", DeviceKind::input), microphone);
    // A given id is taken as it is, even a missing or virtual one.
    EXPECT_EQ(resolve_device("no-such-device", DeviceKind::output), "no-such-device");
    EXPECT_EQ(resolve_device(cable_sink, DeviceKind::output), cable_sink);
}

TEST_F(SoundTools, DeviceListsKeepTheirKeyOrderAndRealDevicesLeaveOutTheCables) {
    const auto all = value_of(t.call("list_devices"));
    EXPECT_EQ(keys(all), (std::vector<std::string>{"host", "inputs", "outputs"}));
    EXPECT_EQ(all["host"], "PulseAudio");
    ASSERT_FALSE(all["outputs"].empty());
    EXPECT_EQ(keys(all["outputs"][0]), (std::vector<std::string>{"id", "name", "isDefault", "sampleRate", "channels"}));
    // The headphones, the feed and the cable; the list of real devices below leaves out the last.
    EXPECT_EQ(all["outputs"].size(), 3u);

    const auto real = value_of(t.call("real_devices"));
    EXPECT_EQ(keys(real), (std::vector<std::string>{"inputs", "outputs"}));
    std::vector<std::string> outputs, inputs;
    for (const auto& d : real["outputs"]) outputs.push_back(d["id"]);
    for (const auto& d : real["inputs"]) inputs.push_back(d["id"]);
    EXPECT_EQ(outputs, (std::vector<std::string>{headphones, feed_sink}));
    EXPECT_EQ(inputs, (std::vector<std::string>{microphone}));
    EXPECT_EQ(real["outputs"][0]["name"], "Test Headphones");
    EXPECT_EQ(real["outputs"][0]["isDefault"], true);
    EXPECT_EQ(real["outputs"][0]["sampleRate"], 48000);
}

TEST_F(SoundTools, TestToneIsHeardOnTheFirstRealOutputWhenTheDefaultIsACable) {
    set_defaults(cable_sink, cable_source);
    // Started before the call, so that the beginning of the tone is not missed and its length can
    // be measured.
    MonitorRecording recording;
    const auto start = Clock::now();
    EXPECT_EQ(t.call("test_tone", {{"deviceId", ""}}), null_reply);
    const auto took = std::chrono::duration<double>(Clock::now() - start).count();
    const auto recorded = recording.wait_for_silence_after_sound();
    const auto heard = analyse(recorded);
    std::printf("tone: call %.3f s, heard %.3f s, peak %.4f, %.2f Hz\n", took, heard.seconds(), heard.peak,
                heard.frequency);
    // The tone lasts 0.7 s, so the lower bound shows that the call does not return while it is
    // still playing.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 2.0);
    EXPECT_NEAR(heard.frequency, 660.0, 2.0);
    EXPECT_NEAR(heard.peak, 0.25, 0.01);
    EXPECT_NEAR(heard.seconds(), 0.7, 0.05);
}

TEST_F(SoundTools, TestToneSamplesFadeInAndOut) {
    const auto samples = test_tone_samples();
    // 0.7 s at 48 kHz is 33,600 samples.
    ASSERT_EQ(samples.size(), 33600u);
    EXPECT_EQ(samples[0], 0.0f);
    float peak = 0.0f;
    // Leaves out the first and the last 2,400 samples, 50 ms at each end, so the peak is taken
    // where the tone has its full height.
    for (std::size_t i = 2400; i < 31200; ++i) peak = std::max(peak, std::fabs(samples[i]));
    EXPECT_NEAR(peak, 0.25f, 1e-4f);
    EXPECT_LT(std::fabs(samples.back()), 0.25f * 0.001f);
}

TEST_F(SoundTools, TestToneOnAMissingDeviceFailsAtOnce) {
    const auto start = Clock::now();
    const auto reply = t.call("test_tone", {{"deviceId", "no-such-device"}});
    // Shorter than the 0.7 s tone, so the call cannot have played it somewhere else first.
    EXPECT_LT(Clock::now() - start, 500ms);
    const auto parsed = nlohmann::json::parse(reply);
    EXPECT_FALSE(parsed["ok"].get<bool>());
    EXPECT_TRUE(parsed["error"].get<std::string>().starts_with(R"(output device not found: "no-such-device")"))
        << reply;
}

TEST_F(SoundTools, MonitorMetersTheFedMicrophoneUntilStopped) {
    // With no monitor running the level is a plain zero, not an error.
    EXPECT_EQ(t.call("monitor_level"), R"({"ok":true,"value":0.0})");
    EXPECT_EQ(t.call("start_monitor", {{"deviceId", microphone}}), null_reply);
    std::atomic<bool> feeding{true};
    // Keeps the microphone fed from a second thread while this one polls the meter. It has to be
    // joined before the test ends.
    std::thread feeder([&] {
        while (feeding) ASSERT_TRUE(play_samples(feed_sink, 48000, tone(0.5f, 0.5), {.server = {}, .tail = 0ms}));
    });
    auto level = [&] { return value_of(t.call("monitor_level")).get<double>(); };
    // The feed's sink starts in one long block, later under load; the chunks leave short gaps.
    auto level_rises = [&] {
        const auto until = Clock::now() + 20s;
        // Polls until one reading is above the threshold. A single low reading proves nothing,
        // because the feed has gaps between its pieces.
        while (level() <= 0.05) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    EXPECT_TRUE(level_rises());
    // A device that cannot be opened leaves the running monitor in place.
    const auto refused = nlohmann::json::parse(t.call("start_monitor", {{"deviceId", "no-such-input"}}));
    EXPECT_FALSE(refused["ok"].get<bool>());
    EXPECT_TRUE(level_rises());
    feeding = false;
    feeder.join();
    EXPECT_EQ(t.call("stop_monitor"), null_reply);
    EXPECT_EQ(level(), 0.0);
    // Stopping when nothing is running succeeds as well.
    EXPECT_EQ(t.call("stop_monitor"), null_reply);
}

TEST_F(SoundTools, AStopThatCameWhileAStartWasOpeningStaysAStop) {
    // The turn is taken before the device is opened, as a start does. The stop below comes in
    // between, so the monitor opened under this turn is out of date and must not be stored.
    const auto turn = take_monitor_turn(t.state());
    auto opened = open_input_monitor(microphone);
    ASSERT_TRUE(opened) << opened.error().one_line();
    EXPECT_EQ(t.call("stop_monitor"), null_reply);
    EXPECT_FALSE(replace_input_monitor(t.state(), std::move(*opened), turn));
    std::lock_guard lock(t.state().monitor_mutex);
    EXPECT_FALSE(t.state().monitor.has_value());
}

// The settings window closes while its monitor is still opening: the window's clean-up finds nothing
// stored yet, and the start, once open, finds its window gone and closes the microphone again.
TEST_F(SoundTools, AMonitorStillOpeningWhenItsWindowClosesLeavesNoCapture) {
    // The short listing has one line per capture stream, so counting line ends counts streams. A
    // failed listing gives -1, which is no possible count.
    auto capture_streams = [&] {
        const auto listed = daemon->pactl({"list", "short", "source-outputs"});
        EXPECT_TRUE(listed) << listed.error().one_line();
        return listed ? std::ranges::count(*listed, '\n') : -1;
    };
    // The peers' own loopbacks capture too.
    const auto before = capture_streams();
    t.windows->set_exists(settings_window, true);
    // Every thread of the short lane is busy, so the start waits with its turn taken and nothing open.
    std::promise<void> release_pool;
    // Shared, because all the blocking tasks wait for the same release and a plain future can be
    // waited on by one holder.
    const std::shared_future<void> released = release_pool.get_future().share();
    for (int i = 0; i < 4; ++i) t.app->pool().submit([released](bool) { released.wait(); });
    const std::uint64_t turn_before = [&] {
        std::lock_guard lock(t.state().monitor_mutex);
        return t.state().monitor_turn;
    }();
    // The call cannot return while the pool is blocked, so it needs a thread of its own.
    auto started = std::async(std::launch::async, [&] {
        return t.call("start_monitor", {{"deviceId", microphone}}, std::string(settings_window));
    });
    // A changed turn is the sign that the start is under way. Closing the window before that would
    // test a different order of events.
    ASSERT_TRUE(vx::test::wait_until(
        [&] {
            std::lock_guard lock(t.state().monitor_mutex);
            return t.state().monitor_turn != turn_before;
        },
        10s));
    // What the window host does when the window is destroyed.
    t.windows->set_exists(settings_window, false);
    release_window_holds(*t.app, settings_window);
    release_pool.set_value();
    // The start still answers as a success, although its monitor was given up.
    EXPECT_EQ(started.get(), null_reply);
    EXPECT_TRUE(vx::test::wait_until([&] { return capture_streams() == before; }, 5s))
        << *daemon->pactl({"list", "source-outputs"});
    std::lock_guard lock(t.state().monitor_mutex);
    EXPECT_FALSE(t.state().monitor.has_value());
}

TEST_F(SoundTools, MonitorLevelFallsToZeroWhenItsDeviceIsLost) {
    // A microphone of its own, fed like the others, that can be unplugged.
    const auto plug = daemon->load_module("module-remap-source",
                                          std::string("master=") + feed_sink + ".monitor source_name=vx_unplugged_mic");
    ASSERT_TRUE(plug) << plug.error().one_line();
    EXPECT_EQ(t.call("start_monitor", {{"deviceId", "vx_unplugged_mic"}}), null_reply);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) ASSERT_TRUE(play_samples(feed_sink, 48000, tone(0.5f, 0.5), {.server = {}, .tail = 0ms}));
    });
    auto level = [&] { return value_of(t.call("monitor_level")).get<double>(); };
    // The meter has to be above zero first; otherwise the zero awaited later would prove nothing.
    EXPECT_TRUE(vx::test::wait_until([&] { return level() > 0.05; }, 20s));
    ASSERT_TRUE(daemon->unload_module(*plug));
    // The meter shows that nothing comes in, not the last block it measured.
    EXPECT_TRUE(vx::test::wait_until([&] { return level() == 0.0; }, 5s)) << level();
    // The feed ran on until here, so the zero seen above came from the lost device and not from
    // silence.
    feeding = false;
    feeder.join();
    EXPECT_EQ(t.call("stop_monitor"), null_reply);
}

TEST_F(SoundTools, MonitorWithNoChoiceTakesTheOverrideOrTheFirstRealInput) {
    // Both defaults are virtual here, so the microphone can come up below as the first real input
    // and not as the default.
    set_defaults(cable_sink, cable_source);
    EXPECT_EQ(monitor_input(""), microphone);
    EXPECT_EQ(monitor_input("given"), "given");
    ::setenv("VEXORANDEL_MINE_INPUT", "vexorandel:speaker", 1);
    EXPECT_EQ(monitor_input(""), "vexorandel:speaker");
    // For the monitor a given id wins over the override; the sound test on the next line does the
    // opposite.
    EXPECT_EQ(monitor_input("given"), "given");
    EXPECT_EQ(sound_test_input("given"), "vexorandel:speaker");
    ::setenv("VEXORANDEL_MINE_INPUT", "", 1);
    EXPECT_EQ(monitor_input(""), microphone);
    // An override that is set but empty still replaces the given id for the sound test, while the
    // monitor above treats it as not set.
    EXPECT_EQ(sound_test_input("given"), "");
    ::unsetenv("VEXORANDEL_MINE_INPUT");
    EXPECT_EQ(sound_test_input(""), microphone);
}

}  // namespace
}  // namespace vx::desktop::test
