#pragma once
// Shared set-up of the direction tests: a private PulseAudio with a sink to play on and a FIFO-fed
// source to speak into, the fake speech service, and an event log read from the event queue.

#include "audio-core/pulse_server.hpp"
#include "audio-core/sound_server.hpp"
#include "base/log.hpp"
#include "pipeline/credentials.hpp"
#include "pipeline/direction_config.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/records.hpp"
#include "testing/fake_soniox.hpp"
#include "testing/pulse_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::pipeline::test {

using Clock = std::chrono::steady_clock;

// Writes 48 kHz stereo float audio into a pipe source in real time: a loud tone for the time the
// test was speaking, silence otherwise. Each chunk's content follows the time it stands for, so a
// writer that the machine ran late catches up with the same audio: a pause keeps its length.
class SpeechFeeder {
public:
    // Written in real time, one chunk when its last sample is due, as a microphone delivers them.
    static constexpr std::chrono::milliseconds chunk_length{20};

    explicit SpeechFeeder(std::string fifo);
    ~SpeechFeeder();
    void set_speaking(bool on);
    // Speaks for `speech`, then stays silent.
    void utter(std::chrono::milliseconds speech);
    // When the first loud chunk after silence went into the pipe: the latest onset of speech.
    Clock::time_point onset() const { return Clock::time_point(Clock::duration(onset_.load())); }

private:
    void run();
    // Whether the audio due at `at` is speech; forgets spells that ended before it.
    bool speaking_at(Clock::time_point at);

    struct Spell {
        Clock::time_point from;
        Clock::time_point until;  // max while still speaking
    };
    std::string fifo_;
    std::mutex spells_mutex_;
    std::deque<Spell> spells_;
    std::atomic<Clock::rep> onset_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads a sink's monitor and counts loud samples.
class OutputMeter {
public:
    OutputMeter(audio::SoundServer& server, const std::string& monitor);
    std::size_t loud_samples() const { return loud_.load(); }

private:
    std::atomic<std::size_t> loud_{0};
    std::unique_ptr<audio::SoundStream> stream_;
};

struct TimedEvent {
    Clock::time_point at;
    PipelineEvent event;
};

class EventLog {
public:
    explicit EventLog(EventReceiver receiver) : receiver_(std::move(receiver)) {}
    // Collects events until one satisfies `pred`; returns it, or nothing after `timeout`.
    std::optional<TimedEvent> wait_for(const std::function<bool(const PipelineEvent&)>& pred,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything received so far, after taking what is queued.
    const std::vector<TimedEvent>& drain();
    const std::vector<TimedEvent>& all() const { return events_; }
    std::string describe() const;

private:
    EventReceiver receiver_;
    std::vector<TimedEvent> events_;
    std::size_t seen_ = 0;
};

bool is_connection(const PipelineEvent& e, bool connected);
bool is_error(const PipelineEvent& e, ErrorKind kind);
bool is_done_segment(const PipelineEvent& e);

class DirectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    PipelineOptions options() const;
    DirectionConfig theirs_config() const;
    DirectionConfig mine_config() const;
    // Starts the given directions with fresh keys already published; the log gets their events.
    void start(std::vector<DirectionConfig> configs);

    // Connection indices of the fake service by path.
    std::vector<std::size_t> connections_on(std::string_view path) const;

    static inline std::unique_ptr<vx::test::PulseDaemon> daemon;
    static inline std::shared_ptr<audio::SoundServer> sound;
    static inline std::string source_fifo;

    Timings timings;
    std::unique_ptr<vx::fake::FakeSpeechServer> speech;
    std::unique_ptr<SpeechFeeder> feeder;
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<KeyPublisher> publisher;
    std::unique_ptr<EventLog> log;
    std::shared_ptr<base::CaptureSink> lines = std::make_shared<base::CaptureSink>();
    std::unique_ptr<base::ScopedSink> line_scope;
};

}  // namespace vx::pipeline::test
