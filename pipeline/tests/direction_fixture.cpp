#include "pipeline/tests/direction_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <sstream>

namespace vx::pipeline::test {

using namespace std::chrono_literals;

SpeechFeeder::SpeechFeeder(std::string fifo) : fifo_(std::move(fifo)), thread_([this] { run(); }) {}

SpeechFeeder::~SpeechFeeder() {
    stop_ = true;
    thread_.join();
}

void SpeechFeeder::set_speaking(bool on) {
    const auto now = Clock::now();
    std::lock_guard lock(spells_mutex_);
    const bool speaking = !spells_.empty() && spells_.back().until == Clock::time_point::max();
    if (on && !speaking) spells_.push_back({now, Clock::time_point::max()});
    if (!on && speaking) spells_.back().until = now;
}

bool SpeechFeeder::speaking_at(Clock::time_point at) {
    std::lock_guard lock(spells_mutex_);
    while (!spells_.empty() && spells_.front().until <= at) spells_.pop_front();
    return !spells_.empty() && spells_.front().from <= at;
}

void SpeechFeeder::utter(std::chrono::milliseconds speech) {
    set_speaking(true);
    std::this_thread::sleep_for(speech);
    set_speaking(false);
}

void SpeechFeeder::run() {
    // Non-blocking: a source that nobody records is suspended and stops reading; its audio is then dropped.
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    constexpr auto frames = static_cast<std::size_t>(48 * chunk_length.count());
    std::vector<float> chunk(frames * 2);
    std::size_t phase = 0;
    bool was_speaking = false;
    auto due = Clock::now();
    while (!stop_) {
        // The chunk holds the audio of the last chunk_length before it is due.
        const bool speaking = speaking_at(due - chunk_length / 2);
        for (std::size_t k = 0; k < frames; ++k, ++phase) {
            const float v =
                speaking
                    ? 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 300.0f * static_cast<float>(phase) / 48000.0f)
                    : 0.0f;
            chunk[2 * k] = v;
            chunk[2 * k + 1] = v;
        }
        const auto* bytes = reinterpret_cast<const char*>(chunk.data());
        std::size_t left = chunk.size() * sizeof(float);
        while (left > 0) {
            const ssize_t n = ::write(fd, bytes, left);
            if (n <= 0) break;
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        if (speaking && !was_speaking) onset_ = Clock::now().time_since_epoch().count();
        was_speaking = speaking;
        due += chunk_length;
        std::this_thread::sleep_until(due);
    }
    ::close(fd);
}

OutputMeter::OutputMeter(audio::SoundServer& server, const std::string& monitor) {
    auto s = server.open_input(
        monitor, {48000, 2},
        [this](std::span<const float> data) {
            std::size_t loud = 0;
            for (float v : data) loud += std::fabs(v) > 0.01f ? 1 : 0;
            loud_ += loud;
        },
        [](std::string_view) {});
    EXPECT_TRUE(s) << s.error().one_line();
    if (s) stream_ = std::move(*s);
}

std::optional<TimedEvent> EventLog::wait_for(const std::function<bool(const PipelineEvent&)>& pred,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        while (seen_ < events_.size()) {
            if (pred(events_[seen_].event)) return events_[seen_++];
            ++seen_;
        }
        auto e = receiver_.pop_until(deadline);
        if (!e) return std::nullopt;
        events_.push_back({Clock::now(), std::move(*e)});
    }
}

const std::vector<TimedEvent>& EventLog::drain() {
    while (auto e = receiver_.try_pop()) events_.push_back({Clock::now(), std::move(*e)});
    return events_;
}

std::string EventLog::describe() const {
    std::ostringstream out;
    for (const auto& e : events_) out << to_json(e.event) << "\n";
    return out.str();
}

bool is_connection(const PipelineEvent& e, bool connected) {
    const auto* c = std::get_if<ConnectionEvent>(&e);
    return c && c->connected == connected;
}

bool is_error(const PipelineEvent& e, ErrorKind kind) {
    const auto* c = std::get_if<ErrorEvent>(&e);
    return c && c->error == kind;
}

bool is_done_segment(const PipelineEvent& e) {
    const auto* s = std::get_if<SegmentEvent>(&e);
    return s && s->done;
}

void DirectionTest::SetUpTestSuite() {
    auto d = vx::test::PulseDaemon::start();
    ASSERT_TRUE(d) << d.error().one_line();
    daemon = std::move(*d);
    ASSERT_TRUE(daemon->add_null_sink("vx_out", "Test Headphones", "float32le", 48000));
    source_fifo = (daemon->dir() / "vx_in").string();
    auto pipe = daemon->load_module(
        "module-pipe-source",
        "source_name=vx_in file=" + source_fifo +
            " format=float32le rate=48000 channels=2 source_properties='device.description=\"Test Mic\"'");
    ASSERT_TRUE(pipe) << pipe.error().one_line();
    audio::PulseOptions o;
    o.server = daemon->server();
    sound = std::make_shared<audio::PulseSoundServer>(o);
}

void DirectionTest::TearDownTestSuite() {
    sound.reset();
    daemon.reset();
}

void DirectionTest::SetUp() {
    ASSERT_TRUE(daemon);
    line_scope = std::make_unique<base::ScopedSink>(lines);
    speech = std::make_unique<vx::fake::FakeSpeechServer>(vx::fake::FakeSpeechServer::Options{});
    ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
    ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
    feeder = std::make_unique<SpeechFeeder>(source_fifo);

    timings.reconnect_delay = 300ms;
    timings.auth_reconnect_delay = 900ms;
    timings.key_wait = 2s;
    timings.switch_after_ready = 1500ms;
    timings.retiring_for = 1s;
    timings.retired_kept_for = 3s;
    timings.retire_send_limit = 300ms;
    timings.device_grace = 1s;
}

void DirectionTest::TearDown() {
    pipeline.reset();
    publisher.reset();
    feeder.reset();
    speech.reset();
    line_scope.reset();
}

PipelineOptions DirectionTest::options() const {
    PipelineOptions o;
    o.timings = timings;
    o.capture.server = sound;
    o.playout.server = sound;
    return o;
}

DirectionConfig DirectionTest::theirs_config() const {
    DirectionConfig c;
    c.input = "vx_in";
    c.output = "vx_out";
    c.source_language = "en";
    c.target_language = "de";
    c.voice = "Maya";
    c.stt_model = fake::known_stt_model;
    c.tts_model = fake::known_tts_model;
    c.stt_options.max_endpoint_delay_ms = 500;
    c.stt_options.endpoint_sensitivity = 0.0f;
    c.speed = 1.0f;
    c.original_gain = 0.0f;
    c.side = Side::theirs;
    return c;
}

DirectionConfig DirectionTest::mine_config() const {
    auto c = theirs_config();
    c.side = Side::mine;
    c.original_gain = 1.0f;
    return c;
}

void DirectionTest::start(std::vector<DirectionConfig> configs) {
    auto p = new_pipeline(options());
    ASSERT_TRUE(p) << p.error().one_line();
    pipeline = std::move(*p);
    auto [pub, receiver] = new_key_channels();
    publisher = std::make_unique<KeyPublisher>(std::move(pub));
    publisher->publish_keys(base::Secret("test-key"), base::Secret("test-key"));
    auto [events, event_receiver] = base::make_queue<PipelineEvent>();
    log = std::make_unique<EventLog>(std::move(event_receiver));
    auto started = pipeline->start_directions(std::move(receiver), std::move(configs), std::move(events));
    ASSERT_TRUE(started) << started.error().one_line();
}

std::vector<std::size_t> DirectionTest::connections_on(std::string_view path) const {
    std::vector<std::size_t> out;
    const auto all = speech->connections();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == path && all[i].upgraded) out.push_back(i);
    }
    return out;
}

}  // namespace vx::pipeline::test
