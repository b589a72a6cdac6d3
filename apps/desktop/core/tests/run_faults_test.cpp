// Faults during an interpretation run, as the page meets them: a real App with the real pipeline and
// status ticker, on a private PulseAudio, against the fake speech service, the fake account server and
// the real `vexorandel-audio serve`. Speech comes from a tone written into a pipe source, one second of
// tone and two of silence, over and over. Every wait is bounded, so a fault that hangs fails the case;
// a failed case names its step and keeps the page's, the program's and the audio service's logs.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/desktop/core/actions.hpp"
#include "apps/desktop/core/direction_configs.hpp"
#include "apps/desktop/core/status_ticker.hpp"
#include "apps/desktop/core/tests/test_app.hpp"
#include "audio-core/capture.hpp"
#include "audio-core/playout.hpp"
#include "audio-core/pulse_server.hpp"
#include "audio-core/tests/audio_service.hpp"
#include "base/log.hpp"
#include "pipeline/tests/direction_fixture.hpp"
#include "testing/fake_account_server.hpp"
#include "testing/fake_soniox.hpp"
#include "testing/pulse_fixture.hpp"
#include "testing/support.hpp"

namespace vx::desktop::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::string_view null_reply = R"({"ok":true,"value":null})";
constexpr const char* user = "ann";
constexpr const char* speech_key = "test-key";

// The tray's state codes as the ticker last set them, each change once.
class TrayCodes final : public TrayPort {
public:
    void set_hotkey_texts(const std::string&, const std::string&) override {}
    void refresh(std::uint8_t code, bool, bool) override {
        std::lock_guard lock(mutex_);
        if (codes_.empty() || codes_.back() != code) codes_.push_back(code);
    }
    std::vector<std::uint8_t> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> codes_;
};

// Speaks into the feeder: a second of tone, two of silence (longer than the end-of-speech delay).
class Talking {
public:
    explicit Talking(pipeline::test::SpeechFeeder& feeder)
        : thread_([this, &feeder] {
              while (!stop_) {
                  feeder.set_speaking(true);
                  sleep(1s);
                  feeder.set_speaking(false);
                  sleep(2s);
              }
          }) {}
    ~Talking() {
        stop_ = true;
        thread_.join();
    }

private:
    void sleep(std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        while (!stop_ && Clock::now() < until) std::this_thread::sleep_for(20ms);
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One entry of what reached the main window, its payload parsed.
struct PageEntry {
    std::size_t index = 0;
    std::string name;
    Json payload;
};

using Match = std::function<bool(const std::string& name, const Json& payload)>;

// Reads the main window's log in delivery order from a cursor, parsing each entry once per wait.
class PageReader {
public:
    explicit PageReader(const EventRecorder& recorder) : recorder_(recorder) {}

    // The first entry at or after the cursor that `match` accepts; the cursor then stands after it.
    // Nothing once `timeout` has passed (the cursor then stands at the end of what came).
    std::optional<PageEntry> next(const Match& match, std::chrono::milliseconds timeout = 15s) {
        std::optional<PageEntry> found;
        recorder_.wait_for(
            [&](const std::vector<RecordedEvent>& log) {
                for (; cursor_ < log.size() && !found; ++cursor_) {
                    const auto& entry = log[cursor_];
                    Json payload = Json::parse(entry.payload, nullptr, false);
                    if (match(entry.name, payload)) found = PageEntry{cursor_, entry.name, std::move(payload)};
                }
                return found.has_value();
            },
            timeout);
        return found;
    }

    void seek(std::size_t index) { cursor_ = index; }
    std::size_t cursor() const { return cursor_; }

private:
    const EventRecorder& recorder_;
    std::size_t cursor_ = 0;
};

Match named(std::string name) {
    return [name = std::move(name)](const std::string& n, const Json&) { return n == name; };
}

// A "pipeline-event" of that kind and side, with the extra condition.
Match pipeline_event(std::string kind, std::string side, std::function<bool(const Json&)> also = {}) {
    return
        [kind = std::move(kind), side = std::move(side), also = std::move(also)](const std::string& n, const Json& p) {
            return n == "pipeline-event" && p.is_object() && p.value("kind", "") == kind &&
                   p.value("side", "") == side && (!also || also(p));
        };
}

// The direction of that side in a "session-status" payload; null when it has none.
Json direction_of(const Json& status, const std::string& side) {
    if (!status.is_object() || !status.contains("directions")) return nullptr;
    for (const auto& d : status["directions"]) {
        if (d.value("side", "") == side) return d;
    }
    return nullptr;
}

// A "session-status" for which `holds` is true.
Match status_where(std::function<bool(const Json&)> holds) {
    return [holds = std::move(holds)](const std::string& n, const Json& p) {
        return n == "session-status" && p.is_object() && holds(p);
    };
}

// A running status whose direction of `side` has `key` equal to `value`.
Match direction_status(std::string side, std::string key, Json value) {
    return status_where([side = std::move(side), key = std::move(key), value = std::move(value)](const Json& p) {
        const Json d = direction_of(p, side);
        return p["running"] == true && d.is_object() && d[key] == value;
    });
}

// Both directions connected with their devices, well past the start's device grace.
Match healthy_run() {
    return status_where([](const Json& p) {
        if (p["running"] != true || p["sessionSeconds"].get<std::uint64_t>() < 4) return false;
        for (const char* side : {"mine", "theirs"}) {
            const Json d = direction_of(p, side);
            if (!d.is_object() || d["connected"] != true || d["inputOk"] != true || d["outputOk"] != true) return false;
        }
        return true;
    });
}

// A "session-changed" with that value.
Match session_changed(bool running) {
    return [running](const std::string& n, const Json& p) { return n == "session-changed" && p == running; };
}

std::string rejected(const std::string& text) { return R"({"ok":false,"error":)" + Json(text).dump() + "}"; }

class RunFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto d = vx::test::PulseDaemon::start();
        ASSERT_TRUE(d) << d.error().one_line();
        daemon = std::move(*d);
        add_headphones();
        ASSERT_TRUE(daemon->add_null_sink("vx_call", "Test Call Input", "float32le", 48000));
        talk_fifo = (daemon->dir() / "vx_talk").string();
        const auto talk = daemon->load_module(
            "module-pipe-source", "source_name=vx_talk file=" + talk_fifo + " format=float32le rate=48000 channels=2");
        ASSERT_TRUE(talk) << talk.error().one_line();
        const auto quiet = daemon->load_module("module-null-source", "source_name=vx_quiet rate=48000");
        ASSERT_TRUE(quiet) << quiet.error().one_line();
        ::setenv("PULSE_SERVER", daemon->server().c_str(), 1);
        audio::PulseOptions o;
        o.server = daemon->server();
        sound = std::make_shared<audio::PulseSoundServer>(o);
    }

    static void TearDownTestSuite() {
        sound.reset();
        daemon.reset();
    }

    // The headphones: a null sink that the theirs direction plays on.
    static void add_headphones() {
        const auto sink = daemon->add_null_sink("vx_out", "Test Headphones", "float32le", 48000);
        ASSERT_TRUE(sink) << sink.error().one_line();
        headphones_module = *sink;
    }

    void SetUp() override {
        ASSERT_TRUE(daemon);
        std::random_device random;
        folder = fs::temp_directory_path() / fmt::format("vx-run-faults-{:x}", random());
        fs::create_directories(folder / "run");
        log_scope = std::make_unique<base::ScopedSink>(program_log);
        // The pipes and the service's control socket are looked for here; nothing runs there yet.
        ::setenv("VEXORANDEL_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv(mine_input_variable, "vx_talk", 1);
        ::setenv(mine_output_variable, "vx_call", 1);
        ::setenv(theirs_input_variable, "vx_quiet", 1);
        ::setenv(theirs_output_variable, "vx_out", 1);

        speech = std::make_unique<fake::FakeSpeechServer>(fake::FakeSpeechServer::Options{.key = speech_key});
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        fake::FakeServerOptions server_options;
        server_options.users = {{user, "password1", 3600, false}};
        server_options.lease_key = speech_key;
        auto server = fake::FakeAccountServer::start(server_options);
        ASSERT_TRUE(server) << server.error().one_line();
        accounts = std::move(*server);
        feeder = std::make_unique<pipeline::test::SpeechFeeder>(talk_fifo);

        TestAppOptions options;
        options.billing = account::new_billing_client(accounts->url());
        options.pipeline.capture.server = sound;
        options.pipeline.playout.server = sound;
        options.store->entry = remembered_text({user, base::Secret(accounts->issue_token(user))});
        AppPorts ports;
        ports.tray = tray;
        t = std::make_unique<TestApp>(make_test_app(std::move(options), std::move(ports)));
    }

    void TearDown() override {
        talking.reset();
        ticker.reset();
        if (HasFailure() && t) keep_logs();
        t.reset();
        feeder.reset();
        accounts.reset();
        speech.reset();
        if (HasFailure()) {
            std::cerr << "The page's log, the program's log and the audio service's log are kept in " << folder << "\n";
            return;
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // What reached the page and what the program logged, beside the audio service's own log.
    void keep_logs() {
        std::ofstream page(folder / "page.log");
        for (const auto& e : t->events->log()) page << e.name << " " << e.payload << "\n";
        std::ofstream program(folder / "program.log");
        for (const auto& line : program_log->lines()) program << line << "\n";
    }

    void start() {
        // From here on other threads read the environment, so a case changes it before its start.
        if (!ticker) ticker = std::make_unique<TickerThread>(t->app);
        // Before the call: the lease is granted during it.
        started_at = Clock::now();
        ASSERT_EQ(t->call("start_session"), null_reply);
        ASSERT_TRUE(is_session_running(t->state()));
        talking = std::make_unique<Talking>(*feeder);
    }

    // The page's "session-changed" false after the reply to "stop_session".
    void stop() {
        ASSERT_EQ(t->call("stop_session"), null_reply);
        PageReader page(*t->events);
        ASSERT_TRUE(page.next(session_changed(false), 5s));
        EXPECT_FALSE(is_session_running(t->state()));
    }

    // The newest open connection on `path` that carried a frame with `marker`.
    std::optional<std::size_t> open_connection(std::string_view path, std::string_view marker) const {
        const auto connections = speech->connections();
        for (std::size_t i = connections.size(); i-- > 0;) {
            const auto& c = connections[i];
            if (c.path != path || !c.upgraded || c.ended) continue;
            if (std::ranges::any_of(c.frames,
                                    [&](const auto& f) { return f.data.find(marker) != std::string::npos; })) {
                return i;
            }
        }
        return std::nullopt;
    }

    // The tray's codes from the one it showed when it had been set `count` times, on.
    std::vector<std::uint8_t> tray_codes_from(std::size_t count) const {
        const auto codes = tray->codes();
        if (count == 0 || count > codes.size()) return codes;
        return {codes.begin() + static_cast<std::ptrdiff_t>(count) - 1, codes.end()};
    }

    // Every "mine" segment event that reached the page, in order.
    std::vector<Json> mine_segments() const {
        std::vector<Json> out;
        for (const auto& e : t->events->events_named("pipeline-event")) {
            Json p = Json::parse(e.payload);
            if (p["kind"] == "segment" && p["side"] == "mine") out.push_back(std::move(p));
        }
        return out;
    }

    static inline std::unique_ptr<vx::test::PulseDaemon> daemon;
    static inline std::shared_ptr<audio::SoundServer> sound;
    static inline std::string talk_fifo;
    static inline std::uint32_t headphones_module = 0;

    fs::path folder;
    std::shared_ptr<base::CaptureSink> program_log = std::make_shared<base::CaptureSink>();
    std::unique_ptr<base::ScopedSink> log_scope;
    std::shared_ptr<TrayCodes> tray = std::make_shared<TrayCodes>();
    std::unique_ptr<fake::FakeSpeechServer> speech;
    std::unique_ptr<fake::FakeAccountServer> accounts;
    std::unique_ptr<pipeline::test::SpeechFeeder> feeder;
    std::unique_ptr<TestApp> t;
    std::unique_ptr<TickerThread> ticker;
    std::unique_ptr<Talking> talking;
    Clock::time_point started_at;
};

TEST_F(RunFaults, ASpeechConnectionDroppedMidSentenceReconnectsAndTheSentenceGoesOn) {
    struct Drop {
        const char* what;
        const char* path;
        const char* marker;  // in a frame the mine direction sent on that connection
        bool mid_sentence;   // else between two sentences
    };
    // The synthesis connection is known by a stream it carried, so it goes after a finished sentence.
    const Drop drops[] = {
        {"recognition, mid-sentence", "/transcribe-websocket", R"("target_language":"en")", true},
        {"synthesis, mid-sentence", "/tts-websocket", R"("language":"en")", true},
        {"synthesis, between sentences", "/tts-websocket", R"("language":"en")", false},
    };
    pipeline::test::OutputMeter call_input(*sound, "vx_call.monitor");
    start();
    PageReader page(*t->events);
    for (const auto& drop : drops) {
        SCOPED_TRACE(drop.what);
        // Mid-sentence: provisional text of an utterance is on the page. Between sentences: one has
        // just ended, and the next one is silent for a while yet.
        const auto moment = page.next(pipeline_event("segment", "mine", [&](const Json& p) {
            return drop.mid_sentence ? p["done"] == false && !p["originalPartial"].get<std::string>().empty()
                                     : p["done"] == true;
        }));
        ASSERT_TRUE(moment) << "no sentence reached the page";
        const auto open_id = moment->payload["id"].get<std::uint64_t>() + (drop.mid_sentence ? 0 : 1);
        if (!drop.mid_sentence) {
            // Its translation spoken: no synthesis stream is left that could notice the loss.
            PageReader status(*t->events);
            status.seek(moment->index);
            ASSERT_TRUE(status.next(direction_status("mine", "state", "idle"), 5s));
        }
        const auto connection = open_connection(drop.path, drop.marker);
        ASSERT_TRUE(connection);
        speech->drop(*connection);

        // The page hears of the loss, why, and of the reconnection; a loss between sentences before
        // the next one is heard, so that it is not lost too.
        const auto lost =
            page.next(pipeline_event("connection", "mine", [](const Json& p) { return p["connected"] == false; }));
        ASSERT_TRUE(lost);
        if (!drop.mid_sentence) {
            PageReader between(*t->events);
            between.seek(moment->index + 1);
            const auto said = between.next(pipeline_event("segment", "mine"), 0ms);
            EXPECT_TRUE(!said || said->index > lost->index) << "the loss showed only once the next sentence came";
        }
        const auto error = page.next(pipeline_event("error", "mine"));
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->payload["message"].get<std::string>().empty());
        EXPECT_EQ(error->payload.dump().find(speech_key), std::string::npos) << "a key reached the page";
        ASSERT_TRUE(
            page.next(pipeline_event("connection", "mine", [](const Json& p) { return p["connected"] == true; })));
        // From the drop on, the status showed the direction disconnected, then connected again.
        PageReader status(*t->events);
        status.seek(moment->index);
        ASSERT_TRUE(status.next(direction_status("mine", "connected", false)));
        ASSERT_TRUE(status.next(direction_status("mine", "connected", true)));

        // The open sentence keeps its id and is finished on the new connection, spoken, and the next
        // one follows.
        const auto spoken = call_input.loud_samples();
        const auto done = page.next(
            pipeline_event("segment", "mine", [&](const Json& p) { return p["id"] == open_id && p["done"] == true; }),
            20s);
        ASSERT_TRUE(done) << "the sentence open at the drop was never finished";
        EXPECT_EQ(done->payload["original"], "speech1");
        EXPECT_EQ(done->payload["translation"], "translation1");
        EXPECT_TRUE(vx::test::wait_until([&] { return call_input.loud_samples() >= spoken + 1000; }, 10s))
            << "the finished sentence was not spoken";
        if (drop.mid_sentence) {
            ASSERT_TRUE(page.next(pipeline_event("segment", "mine",
                                                 [&](const Json& p) { return p["id"].get<std::uint64_t>() > open_id; }),
                                  15s))
                << "no sentence after the reconnection";
        }
    }

    // No provisional line is left standing: every segment but the newest ended, ids one after another.
    std::map<std::uint64_t, Json> last;
    for (const auto& s : mine_segments()) last[s["id"].get<std::uint64_t>()] = s;
    ASSERT_FALSE(last.empty());
    std::uint64_t expected = last.begin()->first;
    for (const auto& [id, s] : last) {
        EXPECT_EQ(id, expected++) << "segment ids skip";
        if (id != last.rbegin()->first) {
            EXPECT_EQ(s["done"], true) << s.dump();
        }
    }
    EXPECT_TRUE(t->events->events_named("billing-ended").empty());
    stop();
}

TEST_F(RunFaults, TheAccountServerGoneAtARenewalEndsTheRunWhenItsLeaseRunsOut) {
    struct Row {
        const char* what;
        std::function<void(fake::FakeAccountServer&)> fault;
        std::chrono::milliseconds latest_end;  // after the lease's end
        bool server_back_for_the_refresh;
    };
    // A silent server holds the renewal until the request's own time limit (15 s) gives up.
    const Row rows[] = {
        {"silent", [](fake::FakeAccountServer& s) { s.script(fake::Route::lease, fake::RouteScript::hanging()); }, 18s,
         true},
        {"gone", [](fake::FakeAccountServer& s) { s.stop(); }, 3s, false},
    };
    constexpr auto lease = 4s;
    accounts->set_lease_seconds(4);  // renewal due after 2 s, the lease's end after 4 s
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        start();
        PageReader page(*t->events);
        page.seek(t->events->log().size());
        // A status is sent only when it changed: the idle one may come before any of the events below.
        PageReader statuses(*t->events);
        statuses.seek(page.cursor());
        row.fault(*accounts);

        ASSERT_TRUE(page.next(session_changed(false), lease + row.latest_end + 5s)) << "the run never ended";
        const auto ran = Clock::now() - started_at;
        EXPECT_GE(ran, lease - 300ms) << "the failed renewal ended the run before its lease ran out";
        EXPECT_LE(ran, lease + row.latest_end);
        // Why, then the end of billing, then the refresh.
        const auto why = page.next(named("account-changed"), 5s);
        ASSERT_TRUE(why);
        EXPECT_EQ(why->payload["ended"], "unreachable");
        EXPECT_EQ(why->payload["signedIn"], true);
        EXPECT_EQ(why->payload["notice"], nullptr);
        ASSERT_TRUE(page.next(named("billing-ended"), 5s));
        const auto refreshed = page.next(named("account-changed"), 10s);
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->payload["signedIn"], true);
        EXPECT_EQ(refreshed->payload["notice"], nullptr);
        if (row.server_back_for_the_refresh) {
            // A profile read again clears the reason that was only the network's.
            EXPECT_NE(refreshed->payload["updatedAt"], 0);
            EXPECT_EQ(refreshed->payload["ended"], nullptr);
            EXPECT_EQ(refreshed->payload["offline"], false);
        } else {
            EXPECT_EQ(refreshed->payload["ended"], "unreachable");
            EXPECT_EQ(refreshed->payload["offline"], true);
        }
        ASSERT_TRUE(statuses.next(
            status_where([](const Json& p) { return p["running"] == false && p["directions"].empty(); }), 5s));
        EXPECT_FALSE(is_session_running(t->state()));
        talking.reset();
        accounts->clear_scripts();
    }
    EXPECT_TRUE(t->events->events_named("app-error").empty());
    EXPECT_EQ(t->call("start_session"), rejected(account_error_message(account::BillingError::unreachable("x"))));
}

// The service refuses the request of both directions as it stands (it no longer knows the model): each
// direction says so once, and since nothing can work any more the run ends as a stop ends it, its lease
// finished instead of billed on; the message stays for the page and nothing is tried again.
TEST_F(RunFaults, ARunWhoseEveryDirectionTheServiceRefusesEndsAndFinishesItsLease) {
    speech = std::make_unique<fake::FakeSpeechServer>(
        fake::FakeSpeechServer::Options{.key = speech_key, .stt_models = {"stt-rt-v7"}});
    ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
    ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
    start();
    for (const char* side : {"mine", "theirs"}) {
        SCOPED_TRACE(side);
        PageReader errors(*t->events);
        const auto error = errors.next(pipeline_event("error", side), 10s);
        ASSERT_TRUE(error) << "the refusal was never shown";
        // Of the kind the page keeps showing after the run ended.
        EXPECT_EQ(error->payload["error"], "other");
        const auto message = error->payload["message"].get<std::string>();
        EXPECT_NE(message.find("此方向已停止"), std::string::npos) << message;
        EXPECT_NE(message.find("Invalid model specified."), std::string::npos) << message;
    }
    PageReader page(*t->events);
    ASSERT_TRUE(page.next(session_changed(false), 10s)) << "the run went on with nothing to do";
    EXPECT_FALSE(is_session_running(t->state()));
    EXPECT_TRUE(vx::test::wait_until(
        [&] {
            const auto leases = accounts->leases();
            return leases.size() == 1 && leases[0].finished;
        },
        10s))
        << "the lease was not finished";

    // Well past the first reconnection delays: one attempt per direction, one message each, nothing else.
    std::this_thread::sleep_for(3s);
    std::size_t recognition = 0;
    for (const auto& c : speech->connections()) recognition += c.path == "/transcribe-websocket" ? 1 : 0;
    EXPECT_EQ(recognition, 2u);
    std::size_t errors = 0;
    for (const auto& e : t->events->events_named("pipeline-event")) errors += Json::parse(e.payload)["kind"] == "error";
    EXPECT_EQ(errors, 2u);
    EXPECT_EQ(t->events->events_named("session-changed").size(), 2u);  // the start and the end
    EXPECT_TRUE(t->events->events_named("app-error").empty());
    EXPECT_TRUE(t->events->events_named("billing-ended").empty());
    EXPECT_EQ(accounts->leases().size(), 1u);
}

TEST_F(RunFaults, HeadphonesUnpluggedAndBackTurnTheStatusRedAndBack) {
    start();
    PageReader page(*t->events);
    ASSERT_TRUE(page.next(healthy_run())) << "the run never became healthy";
    const auto tray_before = tray->codes().size();
    ASSERT_TRUE(daemon->unload_module(headphones_module));

    const auto red = page.next(direction_status("theirs", "outputOk", false), 10s);
    ASSERT_TRUE(red) << "the lost headphones never showed";
    EXPECT_EQ(direction_of(red->payload, "theirs")["inputOk"], true);
    EXPECT_EQ(direction_of(red->payload, "mine")["outputOk"], true);
    PageReader errors(*t->events);
    errors.seek(page.cursor() > 30 ? page.cursor() - 30 : 0);
    const auto error = errors.next(pipeline_event("error", "theirs"), 5s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload["error"], "device");
    EXPECT_EQ(error->payload["message"], "输出设备不可用，正在等待它重新连接");

    add_headphones();
    const auto green = page.next(direction_status("theirs", "outputOk", true), 10s);
    ASSERT_TRUE(green) << "the headphones never came back";
    EXPECT_EQ(direction_of(green->payload, "theirs")["connected"], true);
    EXPECT_TRUE(is_session_running(t->state()));
    EXPECT_EQ(tray_codes_from(tray_before), (std::vector<std::uint8_t>{1, 3, 1}));
    // The loss was reported once; the return only shows in the status.
    std::size_t device_errors = 0;
    for (const auto& e : t->events->events_named("pipeline-event")) {
        const Json p = Json::parse(e.payload);
        if (p["kind"] == "error") ++device_errors;
    }
    EXPECT_EQ(device_errors, 1u);
    stop();
}

TEST_F(RunFaults, TheAudioServiceRestartedBringsTheVirtualDevicesBackAndTheRunGoesOn) {
    audio::test::AudioService service(folder);
    ASSERT_EQ(service.runtime_dir(), folder / "run");
    ASSERT_TRUE(service.start()) << "the audio service did not start";
    ::setenv(mine_output_variable, std::string(audio::mic_pipe_id).c_str(), 1);
    ::setenv(theirs_input_variable, std::string(audio::speaker_pipe_id).c_str(), 1);
    start();
    PageReader page(*t->events);
    ASSERT_TRUE(page.next(healthy_run())) << "the run never became healthy";
    auto mic_attached = status_where([](const Json& p) {
        return p["running"] == true && p["service"]["running"] == true && p["service"]["micAttached"] == true;
    });
    {
        audio::test::LoudMicCounter mic(service.port());
        ASSERT_TRUE(mic.ready());
        ASSERT_TRUE(page.next(mic_attached, 10s));
        EXPECT_TRUE(vx::test::wait_until([&] { return mic.loud_samples() >= 1000; }, 15s))
            << "no translated speech reached the virtual microphone";
    }

    const auto tray_before = tray->codes().size();
    service.stop(SIGKILL);
    const auto red = page.next(status_where([](const Json& p) {
                                   return p["running"] == true && p["service"]["running"] == false &&
                                          direction_of(p, "mine")["outputOk"] == false &&
                                          direction_of(p, "theirs")["inputOk"] == false;
                               }),
                               10s);
    ASSERT_TRUE(red) << "the service's end never showed";
    EXPECT_EQ(direction_of(red->payload, "mine")["inputOk"], true);
    EXPECT_EQ(direction_of(red->payload, "theirs")["outputOk"], true);

    ASSERT_TRUE(service.start()) << "the audio service did not start again";
    ASSERT_TRUE(page.next(status_where([](const Json& p) {
                              return p["running"] == true && p["service"]["running"] == true &&
                                     direction_of(p, "mine")["outputOk"] == true &&
                                     direction_of(p, "theirs")["inputOk"] == true &&
                                     direction_of(p, "mine")["connected"] == true;
                          }),
                          10s))
        << "the virtual devices never came back";
    const auto after_restart = page.cursor();
    EXPECT_EQ(tray_codes_from(tray_before), (std::vector<std::uint8_t>{1, 3, 1}));
    {
        audio::test::LoudMicCounter mic(service.port());
        ASSERT_TRUE(mic.ready());
        ASSERT_TRUE(page.next(mic_attached, 10s));
        EXPECT_TRUE(vx::test::wait_until([&] { return mic.loud_samples() >= 1000; }, 15s))
            << "no translated speech reached the virtual microphone after the restart";
    }
    // The run went on throughout: sentences finished after the restart too.
    PageReader later(*t->events);
    later.seek(after_restart);
    EXPECT_TRUE(later.next(pipeline_event("segment", "mine", [](const Json& p) { return p["done"] == true; }), 10s));
    // Each lost device was reported once, by name.
    std::vector<std::string> device_errors;
    for (const auto& e : t->events->events_named("pipeline-event")) {
        const Json p = Json::parse(e.payload);
        if (p["kind"] == "error")
            device_errors.push_back(p["side"].get<std::string>() + " " + p["message"].get<std::string>());
    }
    std::ranges::sort(device_errors);
    EXPECT_EQ(device_errors, (std::vector<std::string>{"mine 输出设备不可用，正在等待它重新连接",
                                                       "theirs 输入设备不可用，正在等待它重新连接"}));
    stop();
}

TEST_F(RunFaults, QuitFromTheTrayDuringARunLetsThePageSaveTheTranscriptBeforeTheExit) {
    const fs::path records = folder / "records";
    {
        std::lock_guard lock(t->state().settings_mutex);
        t->state().settings.auto_save = true;
        t->state().settings.records_dir = records.string();
    }
    start();
    PageReader page(*t->events);
    ASSERT_TRUE(page.next(pipeline_event("segment", "mine", [](const Json& p) { return p["done"] == true; })));
    // The page saves the run's finished lines once it hears that the run ended, a moment later.
    std::thread saving_page([&] {
        PageReader ended(*t->events);
        if (!ended.next(session_changed(false), 10s)) return;
        std::this_thread::sleep_for(300ms);
        t->call("auto_save_transcript", {{"fileName", "run.md"}, {"content", "speech1"}});
    });
    // The tray's "退出".
    t->ui->run([&] { quit_app(*t->app); });
    const bool exited = vx::test::wait_until([&] { return t->windows->exit_code().has_value(); }, 10s);
    const bool saved_at_exit = fs::exists(records / "run.md");
    saving_page.join();
    ASSERT_TRUE(exited);
    EXPECT_EQ(t->windows->exit_code(), 0);
    EXPECT_TRUE(saved_at_exit) << "the exit came before the page's automatic save";
    EXPECT_TRUE(accounts->leases().back().finished);
}

}  // namespace
}  // namespace vx::desktop::test
