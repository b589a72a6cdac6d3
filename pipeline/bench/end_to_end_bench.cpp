// What a user feels, measured end to end against real peers in one run: a private PulseAudio (a
// pipe-fed source as the microphone, a null sink as the headphones), the real `vexorandel-audio serve`
// with USB/IP hosts on its devices as a call application's system holds them, and the fake speech
// service. Each direction runs alone for a number of utterances:
//   "mine":   the microphone source, recognition, synthesis, the virtual microphone read by a host;
//   "theirs": a host playing into the virtual speaker, recognition, synthesis, the headphones.
// Figures: the onset of speech spoken into the microphone source to the first packet carrying it at
// the speech service; the service's first synthesis reply of an utterance to its first sound at the
// virtual microphone and at the headphones' monitor; the CPU time of each direction (its threads in
// this process, as they run in the desktop program, plus the audio service) over its whole phase.
//
// Usage: pipeline_end_to_end_bench [--utterances N]   (other arguments, such as Google Benchmark's
// flags from scripts/bench, are ignored)
#include "audio-core/mic_pipe.hpp"
#include "audio-core/pulse_server.hpp"
#include "audio-core/speech_gate.hpp"
#include "audio-core/tests/audio_service.hpp"
#include "pipeline/bench/figures.hpp"
#include "pipeline/bench/thread_cpu.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/tests/direction_fixture.hpp"
#include "testing/fake_soniox.hpp"
#include "testing/pulse_fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

namespace vx::pipeline::bench {
namespace {

using namespace std::chrono_literals;
using test::Clock;

constexpr auto speech_length = 600ms;
// The headphones' monitor is read in blocks this long, whatever the program's own capture uses, so
// that the figure's resolution stays the same.
constexpr std::chrono::milliseconds meter_fragment{10};

// When a signal turned loud after being quiet; matches a cause to the first sound it made.
class RiseLog {
public:
    // Called by one thread only, the one that reads the signal.
    void feed(bool loud, Clock::time_point at) {
        if (loud && !loud_) {
            std::lock_guard lock(mutex_);
            rises_.push_back(at);
        }
        loud_ = loud;
    }
    std::optional<Clock::time_point> first_after(Clock::time_point t) const {
        std::lock_guard lock(mutex_);
        const auto it = std::lower_bound(rises_.begin(), rises_.end(), t);
        if (it == rises_.end()) return std::nullopt;
        return *it;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> rises_;
    bool loud_ = false;
};

bool loud_s16(std::string_view bytes, int threshold) {
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[k]) |
                                                 (static_cast<std::uint8_t>(bytes[k + 1]) << 8));
        if (std::abs(v) > threshold) return true;
    }
    return false;
}

// A call application playing the other party into the virtual speaker in real time (the service
// paces the transfers): a tone while `speaking`, silence otherwise.
class SpeakerPlayer {
public:
    explicit SpeakerPlayer(std::uint16_t port) : host_(port, "1-2"), thread_([this] { run(); }) {}
    ~SpeakerPlayer() {
        stop_ = true;
        thread_.join();
    }
    bool ready() const { return host_.ready(); }
    void set_speaking(bool on) { speaking_ = on; }

private:
    void run() {
        if (!host_.ready()) return;
        auto& usb = host_.client();
        std::uint32_t seq = 10;
        std::size_t in_flight = 0;
        std::size_t phase = 0;
        usbip::Bytes chunk(1920);
        while (!stop_) {
            if (in_flight < 3) {
                const bool speaking = speaking_;
                for (std::size_t k = 0; k < 480; ++k, ++phase) {
                    const auto v = static_cast<std::uint16_t>(
                        speaking ? static_cast<std::int16_t>(9000 * std::sin(static_cast<double>(phase) * 0.04)) : 0);
                    for (std::size_t ch = 0; ch < 2; ++ch) {
                        chunk[4 * k + 2 * ch] = static_cast<std::uint8_t>(v & 0xff);
                        chunk[4 * k + 2 * ch + 1] = static_cast<std::uint8_t>(v >> 8);
                    }
                }
                if (!usb.submit_iso(seq++, 0, 10, 192, chunk)) return;
                ++in_flight;
                continue;
            }
            if (!usb.next_reply(1s)) return;
            --in_flight;
        }
    }
    audio::test::UsbHost host_;
    std::atomic<bool> speaking_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Everything both phases share: the sound server, the audio service, the speech service.
struct Peers {
    std::unique_ptr<vx::test::PulseDaemon> daemon;
    std::shared_ptr<audio::SoundServer> sound;
    std::shared_ptr<audio::SoundServer> meter_sound;  // for the bench's own reading of the headphones
    std::string source_fifo;
    std::filesystem::path dir;
    std::unique_ptr<audio::test::AudioService> service;
    std::unique_ptr<vx::fake::FakeSpeechServer> speech;

    std::string start() {
        // A user's sound server hands audio over in shared memory; without it libpulse's threads
        // copy every block through the socket and the figure would not be what users pay.
        ::setenv("VX_PULSE_SHM", "1", 1);
        auto d = vx::test::PulseDaemon::start();
        if (!d) return d.error().one_line();
        daemon = std::move(*d);
        if (!daemon->add_null_sink("vx_out", "Bench Headphones", "float32le", 48000)) return "cannot add a null sink";
        source_fifo = (daemon->dir() / "vx_in").string();
        if (!daemon->load_module("module-pipe-source",
                                 "source_name=vx_in file=" + source_fifo + " format=float32le rate=48000 channels=2")) {
            return "cannot add a pipe source";
        }
        audio::PulseOptions po;
        po.server = daemon->server();
        sound = std::make_shared<audio::PulseSoundServer>(po);
        po.capture_fragment = meter_fragment;
        meter_sound = std::make_shared<audio::PulseSoundServer>(po);
        char tmpl[] = "/tmp/vx-e2e-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return "cannot make a temporary folder";
        dir = tmpl;
        service = std::make_unique<audio::test::AudioService>(dir);
        if (!service->start()) return "vexorandel-audio serve did not come up";
        speech = std::make_unique<vx::fake::FakeSpeechServer>(vx::fake::FakeSpeechServer::Options{});
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        return {};
    }
    ~Peers() {
        speech.reset();
        service.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

struct PhaseResult {
    std::vector<double> capture_ms;  // speech onset to its first packet at the speech service
    std::vector<double> reply_ms;    // first synthesis reply to its first sound at the output
    int missed = 0;                  // utterances whose sound never came out
    double seconds = 0;
    double desktop_cpu_percent = 0;
    double service_cpu_percent = 0;
    std::vector<TaskSample> desktop_threads;  // by thread name, the busiest first
    std::vector<TaskSample> service_threads;
};

// Where a direction's CPU went: each thread name's share of one core and how often it ran.
void print_threads(std::string_view process, const std::vector<TaskSample>& threads, double seconds) {
    if (seconds <= 0) return;
    for (const auto& t : threads) {
        fmt::print("  {:<8} {:<16} {:5.2f} % of one core, {:6.0f} runs/s, {:5.1f} us per run\n", process, t.name,
                   100.0 * t.seconds / seconds, static_cast<double>(t.runs) / seconds,
                   t.runs ? 1e6 * t.seconds / static_cast<double>(t.runs) : 0.0);
    }
}

// The earliest frame at or after `since` on the connections to `path` that `wanted` accepts.
template <class Pred>
std::optional<Clock::time_point> earliest(const std::vector<vx::fake::FakeSpeechServer::Connection>& connections,
                                          std::string_view path, bool sent, Clock::time_point since, Pred wanted) {
    std::optional<Clock::time_point> best;
    for (const auto& c : connections) {
        if (c.path != path) continue;
        for (const auto& f : sent ? c.sent : c.frames) {
            if (f.at < since || (best && f.at >= *best) || !wanted(f)) continue;
            best = f.at;
        }
    }
    return best;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The names of this process's threads that a measuring stream added, so that the CPU figure
// leaves them out.
void rename_threads_not_in(const std::set<std::filesystem::path>& before, std::string_view name) {
    for (const auto& [task, comm] : own_threads()) {
        if (before.contains(task)) continue;
        std::ofstream comm_file(task / "comm");
        comm_file << name;
    }
}

std::set<std::filesystem::path> thread_folders() {
    std::set<std::filesystem::path> out;
    for (const auto& [task, comm] : own_threads()) out.insert(task);
    return out;
}

PhaseResult run_phase(Peers& peers, Side side, int utterances) {
    PhaseResult result;
    RiseLog rises;
    std::unique_ptr<test::SpeechFeeder> feeder;
    std::unique_ptr<audio::test::MicReader> mic;
    std::unique_ptr<SpeakerPlayer> speaker;
    base::Result<std::unique_ptr<audio::SoundStream>> monitor = base::fail("not opened");
    DirectionConfig config;
    config.source_language = "en";
    config.target_language = "de";
    config.voice = "Maya";
    config.stt_model = fake::known_stt_model;
    config.tts_model = fake::known_tts_model;
    config.stt_options.max_endpoint_delay_ms = 500;
    config.speed = 1.0f;
    config.original_gain = 0.0f;  // only synthesis comes out, so its first sound is plain to see
    config.side = side;
    if (side == Side::mine) {
        config.input = "vx_in";
        config.output = "vexorandel:mic";
        feeder = std::make_unique<test::SpeechFeeder>(peers.source_fifo);
        mic = std::make_unique<audio::test::MicReader>(
            peers.service->port(), [&rises](const usbip::Bytes& data, Clock::time_point at) {
                rises.feed(loud_s16({reinterpret_cast<const char*>(data.data()), data.size()}, 1000), at);
            });
        if (!mic->ready()) return fmt::print("no USB/IP host on the virtual microphone\n"), result;
    } else {
        config.input = "vexorandel:speaker";
        config.output = "vx_out";
        speaker = std::make_unique<SpeakerPlayer>(peers.service->port());
        if (!speaker->ready()) return fmt::print("no USB/IP host on the virtual speaker\n"), result;
        const auto before = thread_folders();
        monitor = peers.meter_sound->open_input(
            "vx_out.monitor", {48000, 2},
            [&rises](std::span<const float> data) {
                const bool loud = std::any_of(data.begin(), data.end(), [](float v) { return std::fabs(v) > 0.03f; });
                rises.feed(loud, Clock::now());
            },
            [](std::string_view) {});
        if (!monitor) return fmt::print("cannot read the headphones: {}\n", monitor.error().one_line()), result;
        rename_threads_not_in(before, "bench-meter");
    }
    const auto speak = [&](bool on) { feeder ? feeder->set_speaking(on) : speaker->set_speaking(on); };

    PipelineOptions options;
    options.capture.server = peers.sound;
    options.playout.server = peers.sound;
    options.capture.pipe.runtime_dir = peers.service->runtime_dir();
    options.playout.pipe.runtime_dir = peers.service->runtime_dir();
    auto pipeline = new_pipeline(options);
    if (!pipeline) return fmt::print("{}\n", pipeline.error().one_line()), result;
    auto [pub, keys] = new_key_channels();
    KeyPublisher publisher(std::move(pub));
    publisher.publish_keys(base::Secret("test-key"), base::Secret("test-key"));
    auto [events, receiver] = base::make_queue<PipelineEvent>();
    test::EventLog log(std::move(receiver));
    if (auto s = (*pipeline)->start_directions(std::move(keys), {config}, std::move(events)); !s) {
        return fmt::print("{}\n", s.error().one_line()), result;
    }
    if (!log.wait_for([](auto& e) { return test::is_connection(e, true); })) {
        return fmt::print("the direction did not connect\n"), result;
    }
    std::this_thread::sleep_for(500ms);

    std::mt19937 random(7);
    std::uniform_int_distribution<int> jitter_ms(0, 99);  // onsets fall anywhere in a packet
    const auto service_process = std::filesystem::path("/proc") / std::to_string(peers.service->pid());
    const auto any_thread = [](std::string_view) { return true; };
    const auto desktop0 = task_samples("/proc/self", direction_thread);
    const auto service0 = task_samples(service_process, any_thread);
    const auto t0 = Clock::now();
    for (int i = 0; i < utterances; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter_ms(random)));
        const auto since = Clock::now();
        speak(true);
        std::this_thread::sleep_for(speech_length);
        speak(false);
        // The translation is spoken once the service has heard the end of the utterance.
        const bool heard = vx::test::wait_until([&] { return rises.first_after(since).has_value(); }, 5s);
        std::this_thread::sleep_for(700ms);  // the rest of it plays out, then silence again
        log.drain();
        if (!heard) {
            ++result.missed;
            continue;
        }
        const auto connections = peers.speech->connections();
        if (feeder) {
            // The first loud sample was spoken a chunk before the chunk holding it was written.
            const auto onset = feeder->onset() - test::SpeechFeeder::chunk_length;
            const auto packet = earliest(connections, "/transcribe-websocket", false, onset,
                                         [](const auto& f) { return !f.text && loud_s16(f.data, 3000); });
            if (packet) result.capture_ms.push_back(ms(*packet - onset));
        }
        const auto reply = earliest(connections, "/tts-websocket", true, since,
                                    [](const auto& f) { return f.data.find("\"audio\"") != std::string::npos; });
        const auto sound = reply ? rises.first_after(*reply) : std::nullopt;
        if (sound) {
            result.reply_ms.push_back(ms(*sound - *reply));
        } else {
            ++result.missed;
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    result.desktop_threads = by_thread_name(desktop0, task_samples("/proc/self", direction_thread));
    result.service_threads = by_thread_name(service0, task_samples(service_process, any_thread));
    const auto percent = [&](const std::vector<TaskSample>& threads) {
        double seconds = 0;
        for (const auto& t : threads) seconds += t.seconds;
        return 100.0 * seconds / result.seconds;
    };
    result.desktop_cpu_percent = percent(result.desktop_threads);
    result.service_cpu_percent = percent(result.service_threads);
    pipeline->reset();  // the direction stops while its event queue is still read
    return result;
}

std::string side_name(Side side) { return side == Side::mine ? "mine" : "theirs"; }

int run(int utterances) {
    Peers peers;
    if (const auto error = peers.start(); !error.empty()) {
        fmt::print("end-to-end figures skipped: {}\n", error);
        return 0;
    }
    const audio::PulseOptions pulse;
    const double packet_ms = 1000.0 * static_cast<double>(audio::packet_samples) / 16000.0;
    const double fragment_ms = static_cast<double>(pulse.capture_fragment.count());
    const double mic_cycle_ms = static_cast<double>(audio::MicPipeTiming{}.cycle.count());
    std::vector<Figure> figures;
    for (const Side side : {Side::mine, Side::theirs}) {
        const auto r = run_phase(peers, side, utterances);
        fmt::print("{}: {} utterances in {:.0f} s, {} without sound at the output\n", side_name(side), utterances,
                   r.seconds, r.missed);
        print_threads("desktop", r.desktop_threads, r.seconds);
        print_threads("service", r.service_threads, r.seconds);
        if (side == Side::mine) {
            figures.push_back(latency_figure(
                "microphone sample to its packet at the speech service", r.capture_ms,
                fmt::format("{:.0f} ms for a packet's first sample ({:.0f} ms packet + {:.0f} ms capture fragment; "
                            "onsets fall anywhere in a packet)",
                            packet_ms + fragment_ms, packet_ms, fragment_ms),
                130.0));
            figures.push_back(latency_figure("synthesis reply to its first sample at the virtual microphone",
                                             r.reply_ms,
                                             fmt::format("{:.0f} ms (mixing cycle {:.0f} ms + one 10 ms host transfer)",
                                                         mic_cycle_ms + 10.0, mic_cycle_ms),
                                             50.0));
        } else {
            figures.push_back(latency_figure(
                "synthesis reply to its first sample at the headphones", r.reply_ms,
                fmt::format("{}-{} ms in the sink's buffer (the {} ms playback target, refilled {} ms at a time) + "
                            "up to {} ms monitor fragment",
                            (pulse.playback_target - pulse.playback_request).count(), pulse.playback_target.count(),
                            pulse.playback_target.count(), pulse.playback_request.count(), meter_fragment.count()),
                50.0));
        }
        const double total = r.desktop_cpu_percent + r.service_cpu_percent;
        // How often the threads ran: a busy machine raises the cost of each run far more than their number.
        const auto runs_per_second = [&](const std::vector<TaskSample>& threads) {
            double runs = 0;
            for (const auto& t : threads) runs += static_cast<double>(t.runs);
            return r.seconds > 0 ? runs / r.seconds : 0.0;
        };
        figures.push_back(
            {fmt::format("CPU of the \"{}\" direction (desktop threads + audio service)", side_name(side)),
             fmt::format("{:.2f} % of one core (desktop {:.2f} %, service {:.2f} %, over {:.0f} s; threads ran "
                         "{:.0f} + {:.0f} times a second)",
                         total, r.desktop_cpu_percent, r.service_cpu_percent, r.seconds,
                         runs_per_second(r.desktop_threads), runs_per_second(r.service_threads)),
             "-", "under 2 %", r.seconds > 0 && total < 2.0});
    }
    for (const auto& f : figures) print_figure(f);
    return 0;
}

}  // namespace
}  // namespace vx::pipeline::bench

int main(int argc, char** argv) {
    int utterances = 40;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--utterances") utterances = std::max(1, std::atoi(argv[i + 1]));
    }
    return vx::pipeline::bench::run(utterances);
}
