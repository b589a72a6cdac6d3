// Against a private PulseAudio daemon: listing, capture from a pipe source, playout into a null
// sink read back from its monitor, and unplugging devices while streams run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <regex>
#include <thread>

#include "audio-core/capture.hpp"
#include "audio-core/devices.hpp"
#include "audio-core/playout.hpp"
#include "audio-core/pulse_server.hpp"
#include "audio-core/tests/helpers.hpp"
#include "base/log.hpp"
#include "testing/pulse_fixture.hpp"

namespace vx::audio {
namespace {

using test::direction_sources;

using namespace std::chrono_literals;
using test::eventually_logged;
using test::wait_until;

class PulseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto d = vx::test::PulseDaemon::start();
        ASSERT_TRUE(d) << d.error().one_line();
        daemon = std::move(*d);
    }
    static void TearDownTestSuite() { daemon.reset(); }

    void SetUp() override {
        ASSERT_TRUE(daemon);
        server = std::make_shared<PulseSoundServer>(pulse_options(daemon->server()));
    }

    static PulseOptions pulse_options(std::string address) {
        PulseOptions o;
        o.server = std::move(address);
        return o;
    }
    CaptureOptions capture_options() const {
        CaptureOptions o;
        o.server = server;
        return o;
    }
    PlayoutOptions playout_options() const {
        PlayoutOptions o;
        o.server = server;
        return o;
    }

    static std::string fifo_path(std::string_view name) { return (daemon->dir() / name).string(); }

    // A float32le 48 kHz stereo source fed through a FIFO that the test writes.
    static std::uint32_t add_pipe_source(std::string_view name, std::string_view description) {
        auto index = daemon->load_module("module-pipe-source",
                                         fmt::format("source_name={} file={} format=float32le rate=48000 channels=2 "
                                                     "source_properties='device.description=\"{}\"'",
                                                     name, fifo_path(name), description));
        EXPECT_TRUE(index) << index.error().one_line();
        return index.value_or(0);
    }

    static inline std::unique_ptr<vx::test::PulseDaemon> daemon;
    std::shared_ptr<PulseSoundServer> server;
};

// Reads a monitor source's raw interleaved float frames.
class MonitorRecorder {
public:
    MonitorRecorder(SoundServer& server, const std::string& monitor, std::uint16_t channels) {
        auto s = server.open_input(
            monitor, {48000, channels},
            [this](std::span<const float> data) {
                std::lock_guard lock(mutex_);
                samples_.insert(samples_.end(), data.begin(), data.end());
            },
            [](std::string_view) {});
        EXPECT_TRUE(s) << s.error().one_line();
        if (s) stream_ = std::move(*s);
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    std::mutex mutex_;
    std::vector<float> samples_;
    std::unique_ptr<SoundStream> stream_;
};

float ramp(std::size_t k) { return 0.01f + 0.001f * static_cast<float>(k % 400); }

std::size_t first_nonzero(const std::vector<float>& v, std::size_t step = 1) {
    for (std::size_t i = 0; i < v.size(); i += step)
        if (v[i] != 0.0f) return i;
    return v.size();
}

TEST_F(PulseTest, ListsDevicesWithDefaultsAndDuplicateNames) {
    auto s16 = daemon->add_null_sink("list_s16", "List S16", "s16le", 48000);
    auto f32 = daemon->add_null_sink("list_f32", "Twin", "float32le", 44100);
    auto s24 = daemon->add_null_sink("list_s24", "Twin", "s24le", 48000);
    ASSERT_TRUE(s16 && f32 && s24);
    const auto pipe = add_pipe_source("list_pipe", "List Pipe");
    ASSERT_TRUE(daemon->pactl({"set-default-sink", "list_s24"}));
    ASSERT_TRUE(daemon->pactl({"set-default-source", "list_pipe"}));

    auto list = enumerate_devices(*server);
    ASSERT_TRUE(list) << list.error().one_line();
    EXPECT_EQ(list->host, "PulseAudio");
    auto find = [](const std::vector<DeviceInfo>& v, std::string_view id) {
        return std::find_if(v.begin(), v.end(), [&](const DeviceInfo& d) { return d.id == id; });
    };
    auto out_s16 = find(list->outputs, "list_s16");
    ASSERT_NE(out_s16, list->outputs.end());
    EXPECT_EQ(out_s16->name, "List S16");
    EXPECT_EQ(out_s16->sampleRate, 48000u);
    EXPECT_EQ(out_s16->channels, 2);
    auto out_f32 = find(list->outputs, "list_f32");
    ASSERT_NE(out_f32, list->outputs.end());
    EXPECT_EQ(out_f32->sampleRate, 44100u);
    EXPECT_EQ(out_f32->name, "Twin");
    EXPECT_EQ(find(list->outputs, "list_s24")->name, "Twin");
    EXPECT_TRUE(find(list->outputs, "list_s24")->isDefault);
    EXPECT_EQ(std::count_if(list->outputs.begin(), list->outputs.end(), [](auto& d) { return d.isDefault; }), 1);
    EXPECT_TRUE(find(list->inputs, "list_pipe")->isDefault);
    for (const auto& d : list->inputs) EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;

    EXPECT_EQ(default_output_name(*server), "list_s24");
    EXPECT_EQ(default_input_name(*server), "list_pipe");
    auto twin = find_output_device(*server, "Twin");
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->id, "list_f32");  // the first of the two in the server's order
    EXPECT_FALSE(find_output_device(*server, "twin"));

    for (auto m : {*s16, *f32, *s24, pipe}) EXPECT_TRUE(daemon->unload_module(m));
}

TEST_F(PulseTest, ASignalFedIntoAPipeSourceReachesTheSinkAt16kMono) {
    const auto module = add_pipe_source("cap_pipe", "Capture Pipe");
    auto recording = std::make_shared<RecordingBuffer>();
    auto capture = open_capture("cap_pipe", 16000, std::make_unique<RecordingSink>(recording), capture_options());
    ASSERT_TRUE(capture) << capture.error().one_line();
    EXPECT_EQ(capture->input_rate(), 48000u);

    // 0.3 s of a ramp, left and right equal, written into the source's FIFO.
    constexpr std::size_t frames = 14400;
    std::vector<float> pcm;
    for (std::size_t k = 0; k < frames; ++k) pcm.insert(pcm.end(), {ramp(k), ramp(k)});
    int fd = ::open(fifo_path("cap_pipe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto* bytes = reinterpret_cast<const char*>(pcm.data());
    std::size_t left = pcm.size() * sizeof(float);
    while (left > 0) {
        ssize_t n = ::write(fd, bytes, left);
        ASSERT_GT(n, 0);
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);

    auto got = [&] {
        std::lock_guard lock(recording->mutex);
        return recording->samples;
    };
    ASSERT_TRUE(wait_until([&] { return got().size() - first_nonzero(got()) >= frames / 3 - 1; }, 3s));
    const auto rec = got();
    const std::size_t start = first_nonzero(rec);
    // The 3:1 decimation grid may start at any of the first three frames of the signal.
    std::size_t offset = 0;
    while (offset < 3 && ramp(offset) != rec[start]) ++offset;
    ASSERT_LT(offset, 3u);
    for (std::size_t j = 0; 3 * j + offset + 1 < frames; ++j) ASSERT_EQ(rec[start + j], ramp(3 * j + offset)) << j;
    EXPECT_GT(capture->level(), 0.0f);
    capture = base::fail("stopped");
    EXPECT_TRUE(daemon->unload_module(module));
}

TEST_F(PulseTest, PlayoutIsReadBackFromTheMonitorWithEveryChannelEqual) {
    auto module = daemon->add_null_sink("play_s16", "Play S16", "s16le", 48000);
    ASSERT_TRUE(module);
    MonitorRecorder monitor(*server, "play_s16.monitor", 2);
    auto playout = open_playout("play_s16", direction_sources(), playout_options());
    ASSERT_TRUE(playout) << playout.error().one_line();
    EXPECT_EQ(playout->output_rate(), 48000u);

    constexpr std::size_t frames = 9600;
    std::vector<float> speech(frames);
    for (std::size_t k = 0; k < frames; ++k) speech[k] = ramp(k);
    playout->sources[0].producer.push(speech);
    auto heard = [&] {
        auto rec = monitor.samples();
        return rec.size() > first_nonzero(rec, 2) + 2 * frames;
    };
    ASSERT_TRUE(wait_until(heard, 3s)) << monitor.samples().size();

    const auto rec = monitor.samples();
    const std::size_t start = first_nonzero(rec, 2);
    for (std::size_t i = 0; i + 1 < rec.size(); i += 2) ASSERT_EQ(rec[i], rec[i + 1]) << i;
    // The sink stores 16 bits: each value comes back within one step of 1/32768.
    for (std::size_t k = 0; k + 1 < frames; ++k) ASSERT_NEAR(rec[start + 2 * k], speech[k], 1.0f / 32768.0f) << k;
    playout = base::fail("stopped");
    EXPECT_TRUE(daemon->unload_module(*module));
}

TEST_F(PulseTest, UnpluggedPlayoutDeviceIsReopenedAndQueuedSpeechIsHeardAfter) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    auto module = daemon->add_null_sink("lossy", "Lossy Phones", "float32le", 48000);
    ASSERT_TRUE(module);
    auto playout = open_playout("Lossy Phones", direction_sources(), playout_options());
    ASSERT_TRUE(playout) << playout.error().one_line();

    ASSERT_TRUE(daemon->unload_module(*module));
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !playout->ok(); }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 400ms);  // 250 ms watch plus the server's notice
    EXPECT_TRUE(log->contains("WARN vexorandel_audio_core::io: playout error: "));
    EXPECT_TRUE(eventually_logged(
        *log, "WARN vexorandel_audio_core::io: vexorandel-playout: device lost, waiting for it to come back"));

    playout->sources[0].producer.push(std::vector<float>(24000, 0.5f));
    module = daemon->add_null_sink("lossy", "Lossy Phones", "float32le", 48000);
    ASSERT_TRUE(module);
    const auto replugged = std::chrono::steady_clock::now();
    MonitorRecorder monitor(*server, "lossy.monitor", 2);
    ASSERT_TRUE(wait_until([&] { return playout->ok(); }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - replugged, 1500ms);
    EXPECT_TRUE(eventually_logged(*log, "INFO vexorandel_audio_core::io: vexorandel-playout: device back"));
    ASSERT_TRUE(wait_until(
        [&] {
            auto rec = monitor.samples();
            return std::count(rec.begin(), rec.end(), 0.5f) >= 2000;
        },
        2s));
    playout = base::fail("stopped");
    EXPECT_TRUE(daemon->unload_module(*module));
}

TEST_F(PulseTest, UnpluggedCaptureDeviceComesBackAndADestroyWhileLostIsPrompt) {
    auto log = std::make_shared<base::CaptureSink>();
    base::ScopedSink scoped(log);
    auto module = add_pipe_source("lossy_mic", "Lossy Mic");
    auto capture = open_capture("lossy_mic", 16000, std::make_unique<LevelOnlySink>(), capture_options());
    ASSERT_TRUE(capture) << capture.error().one_line();

    ASSERT_TRUE(daemon->unload_module(module));
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !capture->ok(); }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 400ms);  // 250 ms watch plus the server's notice
    EXPECT_TRUE(log->contains("WARN vexorandel_audio_core::io: capture error: "));
    EXPECT_TRUE(eventually_logged(
        *log, "WARN vexorandel_audio_core::io: vexorandel-capture: device lost, waiting for it to come back"));

    module = add_pipe_source("lossy_mic", "Lossy Mic");
    ASSERT_TRUE(wait_until([&] { return capture->ok(); }, 3s));
    EXPECT_TRUE(eventually_logged(*log, "INFO vexorandel_audio_core::io: vexorandel-capture: device back"));

    ASSERT_TRUE(daemon->unload_module(module));
    ASSERT_TRUE(wait_until([&] { return !capture->ok(); }, 1s));
    const auto t0 = std::chrono::steady_clock::now();
    capture = base::fail("stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(PulseTest, StreamsOpenOnDevicesOfEveryFormatAtTheDevicesOwnRate) {
    struct Case {
        const char* name;
        const char* format;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    const Case cases[] = {{"fmt_s16", "s16le", 48000, 2},
                          {"fmt_f32", "float32le", 44100, 2},
                          {"fmt_s24", "s24le", 48000, 2},
                          {"fmt_s32_mono", "s32le", 16000, 1},
                          {"fmt_six", "s16le", 48000, 6}};
    for (const auto& c : cases) {
        auto module = daemon->add_null_sink(c.name, c.name, c.format, c.rate, c.channels);
        ASSERT_TRUE(module) << c.name;
        auto playout = open_playout(c.name, direction_sources(), playout_options());
        ASSERT_TRUE(playout) << c.name << ": " << playout.error().one_line();
        EXPECT_EQ(playout->output_rate(), c.rate) << c.name;
        EXPECT_TRUE(playout->ok()) << c.name;
        playout = base::fail("stopped");
        EXPECT_TRUE(daemon->unload_module(*module));
    }
}

TEST_F(PulseTest, OpeningAMissingDeviceFailsWithTheLookupError) {
    auto playout = open_playout("no_such_sink", direction_sources(), playout_options());
    ASSERT_FALSE(playout);
    EXPECT_EQ(playout.error().one_line(), R"(output device not found: "no_such_sink")");
}

TEST_F(PulseTest, AnAbsentServerFailsWithinTheTimeout) {
    PulseSoundServer nowhere(pulse_options("unix:" + (daemon->dir() / "absent").string()));
    auto list = enumerate_devices(nowhere);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "enumerating input devices");
}

// Counts a stream's callbacks and the frames they carried, from when counting is switched on.
struct CallbackTally {
    std::atomic<bool> counting{false};
    std::atomic<std::size_t> calls{0};
    std::atomic<std::size_t> frames{0};

    void add(std::size_t n) {
        if (!counting.load()) return;
        calls.fetch_add(1);
        frames.fetch_add(n);
    }
    // Milliseconds of 48 kHz audio per callback on average.
    double ms_per_call() const {
        return calls.load() == 0 ? 0.0 : static_cast<double>(frames.load()) / 48.0 / static_cast<double>(calls.load());
    }
};

// Every callback wakes the program's sound thread; a device that follows the requested fragment (as a
// sound card's timer-driven source does, and a null sink's monitor here) delivers a whole one each time.
TEST_F(PulseTest, CaptureIsHandedOverInBlocksOfTheCaptureFragment) {
    auto module = daemon->add_null_sink("frag_sink", "Fragment Sink", "float32le", 48000);
    ASSERT_TRUE(module);
    CallbackTally tally;
    auto stream = server->open_input(
        "frag_sink.monitor", {48000, 2}, [&](std::span<const float> data) { tally.add(data.size() / 2); },
        [](std::string_view) {});
    ASSERT_TRUE(stream) << stream.error().one_line();
    std::this_thread::sleep_for(500ms);  // the sink settles on the stream's latency
    tally.counting = true;
    std::this_thread::sleep_for(2s);
    tally.counting = false;
    stream->reset();
    ASSERT_GT(tally.calls.load(), 0u);
    // A fragment a block; a loaded machine only ever hands over more at once.
    const auto fragment = static_cast<double>(PulseOptions{}.capture_fragment.count());
    EXPECT_GE(tally.ms_per_call(), 0.75 * fragment) << tally.calls.load() << " callbacks";
    EXPECT_TRUE(daemon->unload_module(*module));
}

// The server asks for a request's worth of data at a time, keeps the device's share of the latency, and
// the headphones never run dry in between.
TEST_F(PulseTest, PlaybackIsAskedForWholeRequestsKeepsTheDevicesShareAndNeverRunsDry) {
    auto module = daemon->add_null_sink("req_sink", "Request Sink", "float32le", 48000);
    ASSERT_TRUE(module);
    MonitorRecorder monitor(*server, "req_sink.monitor", 2);
    CallbackTally tally;
    auto stream = server->open_output(
        "req_sink", {48000, 2},
        [&](std::span<float> data) {
            std::fill(data.begin(), data.end(), 0.25f);
            tally.add(data.size() / 2);
        },
        [](std::string_view) {});
    ASSERT_TRUE(stream) << stream.error().one_line();
    std::this_thread::sleep_for(500ms);  // past the first fill of the buffer
    tally.counting = true;
    std::this_thread::sleep_for(2s);
    tally.counting = false;
    const auto rec = monitor.samples();
    const auto sinks = daemon->pactl({"list", "sinks"});
    stream->reset();
    ASSERT_GT(tally.calls.load(), 0u);
    const auto request = static_cast<double>(PulseOptions{}.playback_request.count());
    EXPECT_GE(tally.ms_per_call(), 0.95 * request) << tally.calls.load() << " requests";
    // A larger request must not come out of the device's share: a sink run at a tiny latency would make
    // the sound server wake all the more often.
    ASSERT_TRUE(sinks) << sinks.error().one_line();
    const auto at = sinks->find("Name: req_sink");
    ASSERT_NE(at, std::string::npos) << *sinks;
    const std::string listing = sinks->substr(at);
    std::smatch configured;
    ASSERT_TRUE(std::regex_search(listing, configured, std::regex("configured ([0-9]+) usec")));
    EXPECT_GE(std::stoi(configured[1].str()), 9000) << "usec configured on the sink";
    // From its first sample on, the monitor hears the stream without a gap (an underrun plays silence).
    const std::size_t start = first_nonzero(rec);
    ASSERT_LT(start, rec.size());
    const auto gap = std::find(rec.begin() + static_cast<std::ptrdiff_t>(start), rec.end(), 0.0f);
    EXPECT_EQ(gap, rec.end()) << "silence " << (gap - rec.begin() - static_cast<std::ptrdiff_t>(start)) / 2
                              << " frames after the first sound";
    EXPECT_TRUE(daemon->unload_module(*module));
}

}  // namespace
}  // namespace vx::audio
