#pragma once
// The sound side of the device and sound-test tests: a private PulseAudio with headphones (a null
// sink), a feed sink whose monitor is remapped into "the microphone", a virtual cable of each kind,
// and a recorder of what the headphones play.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio-core/capture.hpp"
#include "audio-core/playout.hpp"
#include "testing/pulse_fixture.hpp"

namespace vx::desktop::test {

inline constexpr const char* headphones = "vx_out";
inline constexpr const char* feed_sink = "vx_feed";
inline constexpr const char* microphone = "vx_mic";
inline constexpr const char* cable_sink = "vx_cable";
inline constexpr const char* cable_source = "vx_cable_mic";

// Starts the daemon, adds the devices in a fixed order and points the process's sound server at it.
inline std::unique_ptr<vx::test::PulseDaemon> start_sound_peers() {
    auto d = vx::test::PulseDaemon::start();
    EXPECT_TRUE(d) << (d ? "" : d.error().one_line());
    if (!d) return nullptr;
    auto daemon = std::move(*d);
    EXPECT_TRUE(daemon->add_null_sink(headphones, "Test Headphones", "float32le", 48000));
    EXPECT_TRUE(daemon->add_null_sink(feed_sink, "Feed", "float32le", 48000));
    EXPECT_TRUE(daemon->add_null_sink(cable_sink, "CABLE Input (VB-Audio Virtual Cable)", "float32le", 48000));
    EXPECT_TRUE(daemon->load_module("module-remap-source", std::string("master=") + feed_sink +
                                                               ".monitor source_name=" + microphone +
                                                               " source_properties=device.description=Microphone"));
    EXPECT_TRUE(daemon->load_module("module-remap-source", std::string("master=") + cable_sink +
                                                               ".monitor source_name=" + cable_source +
                                                               " source_properties=device.description=CABLE_Output"));
    // What the headphones play, as a source of its own that the tests record.
    EXPECT_TRUE(daemon->load_module("module-remap-source", std::string("master=") + headphones +
                                                               ".monitor source_name=vx_heard"
                                                               " source_properties=device.description=Heard_CABLE"));
    ::setenv("PULSE_SERVER", daemon->server().c_str(), 1);
    return daemon;
}

inline constexpr std::uint32_t recording_rate = 16000;

// Records what the headphones play (their monitor, remapped into a source) as 16 kHz mono.
class MonitorRecording {
public:
    explicit MonitorRecording(const std::string& source = "vx_heard", const std::string& sink = headphones)
        : buffer_(std::make_shared<audio::RecordingBuffer>()) {
        auto capture = audio::open_capture(source, recording_rate, std::make_unique<audio::RecordingSink>(buffer_));
        EXPECT_TRUE(capture) << (capture ? "" : capture.error().one_line());
        if (capture) capture_ = std::make_unique<audio::CaptureHandle>(std::move(*capture));
        // A null sink that nothing plays into renders in long blocks; a stream of silence keeps it
        // rendering in small ones, so what a test plays reaches the recording at once.
        audio::PlayoutSource quiet;
        quiet.gain = audio::make_level(1.0f);
        auto keep = audio::open_playout(sink, std::span(&quiet, 1));
        EXPECT_TRUE(keep) << (keep ? "" : keep.error().one_line());
        if (keep) keep_running_ = std::make_unique<audio::PlayoutHandle>(std::move(*keep));
        // The sink starts rendering in one long block; the recording begins once blocks flow.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (samples().size() < recording_rate / 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(samples().size(), recording_rate / 2) << "the headphones' recording never started";
        std::lock_guard lock(buffer_->mutex);
        buffer_->samples.clear();
    }

    float level() const { return capture_ ? capture_->level() : -1.0f; }
    bool ok() const { return capture_ && capture_->ok(); }

    std::vector<float> samples() {
        std::lock_guard lock(buffer_->mutex);
        return buffer_->samples;
    }

    // A null sink with no stream renders in blocks of up to 2 s, so what was played reaches the
    // monitor late: waits (at most 8 s) until sound was heard and then 0.3 s of silence.
    std::vector<float> wait_for_silence_after_sound(float threshold = 0.005f) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (;;) {
            auto recorded = samples();
            std::size_t last_loud = 0;
            for (std::size_t i = 0; i < recorded.size(); ++i) {
                if (std::fabs(recorded[i]) > threshold) last_loud = i + 1;
            }
            if (last_loud > 0 && recorded.size() > last_loud + recording_rate * 3 / 10) return recorded;
            if (std::chrono::steady_clock::now() >= until) return recorded;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    std::shared_ptr<audio::RecordingBuffer> buffer_;
    std::unique_ptr<audio::CaptureHandle> capture_;
    std::unique_ptr<audio::PlayoutHandle> keep_running_;
};

struct Sound {
    std::size_t first = 0;  // first and one past the last sample above the threshold
    std::size_t last = 0;
    float peak = 0.0f;
    double frequency = 0.0;  // from the rising zero crossings between the first and last
    double seconds() const { return static_cast<double>(last - first) / recording_rate; }
};

inline Sound analyse(const std::vector<float>& samples, float threshold = 0.005f) {
    Sound s;
    bool found = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float a = std::fabs(samples[i]);
        s.peak = std::max(s.peak, a);
        if (a > threshold) {
            if (!found) s.first = i;
            found = true;
            s.last = i + 1;
        }
    }
    if (!found) return s;
    // Rising zero crossings at their interpolated positions; the median span of 20 periods gives the
    // frequency, so a block lost by a loaded machine does not bend it.
    std::vector<double> crossings;
    for (std::size_t i = s.first + 1; i < s.last; ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
        }
    }
    constexpr std::size_t periods = 20;
    if (crossings.size() > periods) {
        std::vector<double> spans;
        for (std::size_t k = 0; k + periods < crossings.size(); ++k)
            spans.push_back(crossings[k + periods] - crossings[k]);
        std::nth_element(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(spans.size() / 2), spans.end());
        s.frequency = periods * static_cast<double>(recording_rate) / spans[spans.size() / 2];
    }
    return s;
}

}  // namespace vx::desktop::test
