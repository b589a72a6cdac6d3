// Directions end to end: a private PulseAudio for the devices and the fake speech service.
#include "pipeline/tests/direction_fixture.hpp"
#include "testing/support.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace vx::pipeline::test {
namespace {

using namespace std::chrono_literals;

// Threads of this process whose name starts with `prefix`.
int threads_named(std::string_view prefix) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with(prefix)) ++count;
    }
    return count;
}

using vx::test::eventually_logged;
using vx::test::wait_until;

// How many times the threads of this process whose name starts with `prefix` went to sleep and were
// woken, all of them together.
std::uint64_t wake_ups_of(std::string_view prefix) {
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with(prefix)) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

std::optional<Clock::time_point> when_logged(base::CaptureSink& lines, std::string_view text,
                                             std::chrono::milliseconds timeout) {
    if (!eventually_logged(lines, text, timeout)) return std::nullopt;
    return Clock::now();
}

TEST_F(DirectionTest, TheirsTurnsSpeechIntoSegmentsAndSpokenTranslation) {
    OutputMeter meter(*sound, "vx_out.monitor");
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();

    feeder->utter(600ms);
    auto done = log->wait_for(is_done_segment);
    ASSERT_TRUE(done) << log->describe();

    std::vector<SegmentEvent> segments;
    for (const auto& e : log->all()) {
        if (const auto* s = std::get_if<SegmentEvent>(&e.event)) segments.push_back(*s);
    }
    ASSERT_EQ(segments.size(), 2u) << log->describe();
    EXPECT_EQ(segments[0], (SegmentEvent{Side::theirs, 1, "", "speech1", "", false}));
    EXPECT_EQ(segments[1], (SegmentEvent{Side::theirs, 1, "speech1", "", "translation1", true}));

    // The original voice is mixed at 0.0 here, so anything heard is the translation.
    EXPECT_TRUE(wait_until([&] { return meter.loud_samples() > 1000; }, 5s)) << meter.loud_samples();
    const auto statuses = pipeline->direction_statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(statuses[0].connected);
    EXPECT_GT(statuses[0].sent_packets, 5u);

    // The synthesis stream was opened, fed the final translation and closed.
    const auto tts = connections_on("/tts-websocket");
    ASSERT_EQ(tts.size(), 1u);
    const auto frames = speech->connection(tts[0])->frames;
    std::string all;
    for (const auto& f : frames) all += f.data + "\n";
    EXPECT_NE(all.find(R"("stream_id":"vx-1","text":"translation1","text_end":false)"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("stream_id":"vx-1","text":"","text_end":true)"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("speed":1.0,"reduce_silence":true)"), std::string::npos) << all;
}

TEST_F(DirectionTest, ADroppedConnectionIsReportedAndRetriedAfterTheDelay) {
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    const auto stt = connections_on("/transcribe-websocket");
    ASSERT_EQ(stt.size(), 1u);
    speech->drop(stt[0]);

    auto lost = log->wait_for([](auto& e) { return is_connection(e, false); });
    ASSERT_TRUE(lost) << log->describe();
    auto error = log->wait_for([](auto&) { return true; });
    ASSERT_TRUE(error && is_error(error->event, ErrorKind::network)) << log->describe();
    auto back = log->wait_for([](auto& e) { return is_connection(e, true); });
    ASSERT_TRUE(back) << log->describe();
    EXPECT_GE(back->at - error->at, timings.reconnect_delay - 20ms);
    EXPECT_LT(back->at - error->at, timings.reconnect_delay + 2s);
    EXPECT_TRUE(lines->contains("Theirs direction failed, reconnecting: ")) << ::testing::PrintToString(lines->lines());
    EXPECT_TRUE(pipeline->direction_statuses()[0].connected);
}

// Every frame a connection carries is a place where it can die. Dropped after its first frame (the
// configuration), after each audio frame of an utterance, after the synthesis requests of its
// translation, the direction reports the loss and connects again; the count goes up until a whole
// utterance and its translation pass without a drop.
TEST_F(DirectionTest, ADropAfterAnyFrameIsReportedAndReconnected) {
    constexpr std::size_t most_frames = 300;
    std::size_t frames = 1;
    for (; frames <= most_frames; ++frames) {
        SCOPED_TRACE("dropped after frame " + std::to_string(frames));
        speech->set_faults({.drop_after_frames = frames});
        start({theirs_config()});
        ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
        feeder->utter(600ms);
        if (!log->wait_for([](auto& e) { return is_connection(e, false); }, 3s)) {
            const auto& all = log->all();
            ASSERT_TRUE(std::ranges::any_of(all, [](const auto& e) { return is_done_segment(e.event); }))
                << log->describe();
            break;
        }
        auto error = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); });
        ASSERT_TRUE(error && is_error(error->event, ErrorKind::network)) << log->describe();
        ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    }
    EXPECT_LE(frames, most_frames) << "an utterance never passed without a drop";
    EXPECT_GT(frames, 3u) << "an utterance takes more than a few frames";
    speech->set_faults({});
}

TEST_F(DirectionTest, ARefusedKeyIsAnAuthErrorRetriedAfterTheLongerDelay) {
    start({theirs_config()});
    // The published pair is not the one the service knows.
    publisher->publish_keys(base::Secret("wrong"), base::Secret("wrong"));
    ASSERT_TRUE(pipeline->direction_statuses().size() == 1);
    // The service refuses a key at the upgrade (HTTP 401) or after it, with its error reply (code 401).
    for (const bool after_upgrade : {false, true}) {
        SCOPED_TRACE(after_upgrade ? "error reply after the upgrade" : "refused upgrade");
        speech->set_faults({.bad_key_after_upgrade = after_upgrade});
        pipeline->stop_directions();
        auto [events, receiver] = base::make_queue<PipelineEvent>();
        log = std::make_unique<EventLog>(std::move(receiver));
        auto [pub, keys] = new_key_channels();
        publisher = std::make_unique<KeyPublisher>(std::move(pub));
        publisher->publish_keys(base::Secret("wrong"), base::Secret("wrong"));
        ASSERT_TRUE(pipeline->start_directions(std::move(keys), {theirs_config()}, std::move(events)));

        auto first = log->wait_for([](auto& e) { return is_error(e, ErrorKind::auth); });
        ASSERT_TRUE(first) << log->describe();
        EXPECT_NE(std::get<ErrorEvent>(first->event).message.find("401"), std::string::npos) << log->describe();
        auto second = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); });
        ASSERT_TRUE(second) << log->describe();
        EXPECT_GE(second->at - first->at, timings.auth_reconnect_delay - 20ms);
        const auto& all = log->all();
        ASSERT_GE(all.size(), 2u);
        EXPECT_TRUE(is_connection(all[after_upgrade ? 1 : 0].event, false)) << log->describe();
        for (const auto& e : all) {
            EXPECT_FALSE(std::holds_alternative<ErrorEvent>(e.event) && !is_error(e.event, ErrorKind::auth))
                << log->describe();
        }
        if (!after_upgrade) {
            EXPECT_FALSE(pipeline->direction_statuses()[0].connected);
        }
    }
}

// The newest connection on `path` among those accepted from `first` on, once the fake has upgraded it
// (the client may hear of the upgrade a moment before the fake notes it).
std::optional<std::size_t> upgraded_on(const vx::fake::FakeSpeechServer& speech, std::string_view path,
                                       std::size_t first) {
    std::optional<std::size_t> found;
    speech.wait_until(
        [&](const auto& all) {
            for (std::size_t i = first; i < all.size(); ++i) {
                if (all[i].path == path && all[i].upgraded) found = i;
            }
            return found.has_value();
        },
        3s);
    return found;
}

// A final translation straight from recognition, for synthesis to speak.
constexpr std::string_view translated_reply =
    R"({"tokens":[{"text":"hallo","is_final":true,"translation_status":"translation"},)"
    R"({"text":"<end>","is_final":true}],"final_audio_proc_ms":0,"total_audio_proc_ms":0})";

// A key one of the two services refuses, the other accepts: whichever side refuses it, at the upgrade or
// with its error reply after it, the direction ends the connection with an authorisation error that
// names the 401, and tries again only after the longer delay.
TEST_F(DirectionTest, AKeyRefusedByOneServiceIsAnAuthErrorEitherWay) {
    using Endpoint = vx::fake::FakeSpeechServer::Faults::Endpoint;
    struct Case {
        const char* name;
        Endpoint endpoint;
        bool after_upgrade;
    };
    for (const Case c : {Case{"recognition, refused upgrade", Endpoint::recognition, false},
                         Case{"recognition, error reply after the upgrade", Endpoint::recognition, true},
                         Case{"synthesis, refused upgrade", Endpoint::synthesis, false},
                         Case{"synthesis, error reply after the upgrade", Endpoint::synthesis, true}}) {
        SCOPED_TRACE(c.name);
        pipeline.reset();
        speech = std::make_unique<vx::fake::FakeSpeechServer>(vx::fake::FakeSpeechServer::Options{});
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        speech->set_faults({.bad_key_after_upgrade = c.after_upgrade, .refuse_key_on = c.endpoint});
        start({theirs_config()});

        if (c.endpoint == Endpoint::synthesis && c.after_upgrade) {
            // Synthesis answers its first frame, the start of a stream: give it a translation to speak.
            ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
            const auto stt = upgraded_on(*speech, "/transcribe-websocket", 0);
            ASSERT_TRUE(stt);
            speech->inject(*stt, std::string(translated_reply));
        }
        auto lost = log->wait_for([](auto& e) { return is_connection(e, false); });
        ASSERT_TRUE(lost) << log->describe();
        const auto accepts_at_failure = speech->tcp_accepts();
        auto failure = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); }, 2s);
        ASSERT_TRUE(failure) << log->describe();
        const auto& error = std::get<ErrorEvent>(failure->event);
        EXPECT_EQ(error.error, ErrorKind::auth) << log->describe();
        EXPECT_NE(error.message.find("401"), std::string::npos) << log->describe();
        const std::string line = "Theirs direction failed, reconnecting: " + error.message;
        EXPECT_TRUE(eventually_logged(*lines, line, 1s)) << ::testing::PrintToString(lines->lines());

        // Not back after the ordinary delay: the next attempt waits for the longer one.
        std::this_thread::sleep_until(lost->at + timings.auth_reconnect_delay - 200ms);
        EXPECT_EQ(speech->tcp_accepts(), accepts_at_failure) << log->describe();
        EXPECT_TRUE(speech->wait_until([&](const auto& all) { return all.size() > accepts_at_failure; }, 3s));
        for (const auto& e : log->drain()) {
            EXPECT_FALSE(std::holds_alternative<ErrorEvent>(e.event) && !is_error(e.event, ErrorKind::auth))
                << log->describe();
        }
    }
}

// The synthesis service may end its connection at any time, not only in answer to a stream, after an
// error about the whole connection, or after a stream's error: either way the direction notices while
// idle and reports that error, not a lost connection, as the failure.
TEST_F(DirectionTest, TheErrorBeforeTheSynthesisServiceClosesIsTheFailureShown) {
    struct Case {
        const char* name;
        std::optional<std::string> connection_error;  // sent unasked while idle
        bool stream_error;                            // else the stream's answer: error 402
        const char* message;
    };
    for (const Case& c :
         {Case{"refused key", R"({"error_code":401,"error_message":"Invalid API key."})", false,
               "speech synthesis connection closed: Soniox TTS error 401: Invalid API key."},
          Case{"balance of the connection", R"({"error_code":402,"error_message":"Insufficient balance."})", false,
               "speech synthesis connection closed: Soniox TTS error 402: Insufficient balance."},
          Case{"balance of a stream", std::nullopt, true,
               "speech synthesis connection closed: Soniox TTS error 402: Insufficient balance."}}) {
        SCOPED_TRACE(c.name);
        pipeline.reset();
        vx::fake::FakeSpeechServer::Faults faults;
        if (c.stream_error) faults.tts_error = std::pair<std::int64_t, std::string>{402, "Insufficient balance."};
        speech->set_faults(faults);
        const auto first = speech->tcp_accepts();
        start({theirs_config()});
        ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
        const auto tts = upgraded_on(*speech, "/tts-websocket", first);
        const auto stt = upgraded_on(*speech, "/transcribe-websocket", first);
        ASSERT_TRUE(tts && stt);
        if (c.stream_error) {
            speech->inject(*stt, std::string(translated_reply));
            // The stream's own error is shown at once; the connection is still there.
            auto shown = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); });
            ASSERT_TRUE(shown) << log->describe();
            EXPECT_EQ(std::get<ErrorEvent>(shown->event),
                      (ErrorEvent{Side::theirs, ErrorKind::auth, "Soniox TTS error 402: Insufficient balance."}));
        }
        if (c.connection_error) speech->inject(*tts, *c.connection_error);
        speech->close(*tts);

        auto lost = log->wait_for([](auto& e) { return is_connection(e, false); }, 3s);
        ASSERT_TRUE(lost) << log->describe();
        auto failure = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); }, 2s);
        ASSERT_TRUE(failure) << log->describe();
        EXPECT_EQ(std::get<ErrorEvent>(failure->event), (ErrorEvent{Side::theirs, ErrorKind::auth, c.message}));
        auto back = log->wait_for([](auto& e) { return is_connection(e, true); }, 3s);
        ASSERT_TRUE(back) << log->describe();
        EXPECT_GE(back->at - lost->at, timings.auth_reconnect_delay - 20ms);
    }
    speech->set_faults({});
}

// The service may say that it cannot continue a synthesis connection (503), for the whole connection or
// for a stream just before it closes the connection. Only that connection is replaced, at once, while
// recognition goes on undisturbed; the sentence it was speaking starts again on the new one and is heard.
TEST_F(DirectionTest, ASynthesisConnectionTheServiceCannotContinueIsReplacedAloneAndItsSentenceIsStillSpoken) {
    struct Row {
        const char* name;
        const char* error;
    };
    const Row rows[] = {
        {"an error of the whole connection",
         R"({"stream_id":"","error_code":503,"error_message":"Cannot continue request (code 1). Please restart the request."})"},
        {"a stream's error, then the close",
         R"({"stream_id":"vx-1","error_code":503,"error_message":"Cannot continue request (code 1). Please restart the request."})"},
    };
    timings.reconnect_delay = 2s;  // what a direction that failed as a whole would wait
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pipeline.reset();
        // The service takes a while to speak a sentence: it is still in flight when the connection goes.
        speech = std::make_unique<vx::fake::FakeSpeechServer>(
            vx::fake::FakeSpeechServer::Options{.tts_answer_delay = 1500ms});
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        OutputMeter meter(*sound, "vx_out.monitor");
        start({theirs_config()});
        ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
        const auto stt = upgraded_on(*speech, "/transcribe-websocket", 0);
        const auto tts = upgraded_on(*speech, "/tts-websocket", 0);
        ASSERT_TRUE(stt && tts);
        speech->inject(*stt, std::string(translated_reply));
        ASSERT_TRUE(log->wait_for(is_done_segment)) << log->describe();
        ASSERT_TRUE(speech->wait_until([&](const auto& all) {
            return std::ranges::any_of(all[*tts].frames, [](const auto& f) {
                return f.data.find(R"("stream_id":"vx-1","text":"","text_end":true)") != std::string::npos;
            });
        })) << "the sentence never reached synthesis";
        const auto cut = Clock::now();
        speech->inject(*tts, row.error);
        speech->close(*tts);

        // A new synthesis connection, with no wait, and the sentence again on it.
        std::optional<std::size_t> replacement;
        ASSERT_TRUE(speech->wait_until([&](const auto& all) {
            for (std::size_t i = *tts + 1; i < all.size(); ++i) {
                if (all[i].path != "/tts-websocket") continue;
                if (std::ranges::any_of(all[i].frames,
                                        [](const auto& f) { return f.data.find("\"hallo\"") != std::string::npos; })) {
                    replacement = i;
                }
            }
            return replacement.has_value();
        })) << "the sentence was not started again";
        EXPECT_LT(speech->connection(*replacement)->frames.front().at - cut, 1500ms)
            << "the synthesis connection was replaced only after a wait";
        EXPECT_TRUE(wait_until([&] { return meter.loud_samples() > 1000; }, 8s)) << "the sentence was never heard";

        // Recognition went on on its own connection, and hears the next sentence there.
        feeder->utter(600ms);
        ASSERT_TRUE(log->wait_for([](const auto& e) {
            const auto* segment = std::get_if<SegmentEvent>(&e);
            return segment && segment->done && segment->original == "speech1";
        })) << log->describe();
        EXPECT_EQ(connections_on("/transcribe-websocket"), std::vector<std::size_t>{*stt});
        EXPECT_FALSE(speech->connection(*stt)->ended);
        for (const auto& e : log->drain()) {
            EXPECT_FALSE(is_connection(e.event, false)) << log->describe();
            EXPECT_FALSE(std::holds_alternative<ErrorEvent>(e.event)) << log->describe();
        }
        EXPECT_TRUE(pipeline->direction_statuses()[0].connected);
        EXPECT_TRUE(lines->contains("Theirs: the speech service could not continue the synthesis connection"))
            << ::testing::PrintToString(lines->lines());
    }
}

TEST_F(DirectionTest, RenewedKeysSwitchAtAQuietMomentWithoutAnEvent) {
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    publisher->publish_keys(base::Secret("test-key"), base::Secret("test-key"));
    ASSERT_TRUE(when_logged(*lines, "Theirs: switched to renewed keys", 5s))
        << ::testing::PrintToString(lines->lines());

    const auto stt = connections_on("/transcribe-websocket");
    ASSERT_EQ(stt.size(), 2u);
    // The old session was told to finish: finalize, then the empty end frame.
    ASSERT_TRUE(speech->wait_until(
        [&](const auto& all) {
            const auto& frames = all[stt[0]].frames;
            return frames.size() >= 2 && frames.back().data.empty();
        },
        3s));
    const auto old_frames = speech->connection(stt[0])->frames;
    EXPECT_EQ(old_frames[old_frames.size() - 2].data, R"({"type":"finalize"})");

    feeder->utter(600ms);
    auto done = log->wait_for(is_done_segment);
    ASSERT_TRUE(done) << log->describe();
    EXPECT_EQ(std::get<SegmentEvent>(done->event).id, 1u);
    EXPECT_EQ(std::get<SegmentEvent>(done->event).original, "speech1") << "the new session numbers anew";
    for (const auto& e : log->all()) EXPECT_FALSE(is_connection(e.event, false)) << log->describe();
}

TEST_F(DirectionTest, ASwitchWaitsForTheSpeakerButNotLongerThanTheLimit) {
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    feeder->set_speaking(true);
    ASSERT_TRUE(log->wait_for([](auto& e) { return std::holds_alternative<SegmentEvent>(e); }));
    const auto published = Clock::now();
    publisher->publish_keys(base::Secret("test-key"), base::Secret("test-key"));
    auto switched = when_logged(*lines, "Theirs: switched to renewed keys", 6s);
    feeder->set_speaking(false);
    ASSERT_TRUE(switched);
    EXPECT_GE(*switched - published, timings.switch_after_ready);
    EXPECT_LT(*switched - published, timings.switch_after_ready + 2s);
}

TEST_F(DirectionTest, StopDuringTheKeyWaitEndsTheTaskWithoutAnEvent) {
    auto p = new_pipeline(options());
    ASSERT_TRUE(p);
    pipeline = std::move(*p);
    auto [pub, keys] = new_key_channels();  // nothing published: the direction waits for keys
    publisher = std::make_unique<KeyPublisher>(std::move(pub));
    auto [events, receiver] = base::make_queue<PipelineEvent>();
    ASSERT_TRUE(pipeline->start_directions(std::move(keys), {theirs_config()}, std::move(events)));
    ASSERT_TRUE(wait_until([&] { return publisher->renewal_requests().size() == 1; }, 2s));
    pipeline->stop_directions();
    // Every sender of the event queue is gone once the task has ended.
    EXPECT_TRUE(wait_until([&] { return receiver.ended(); }, 1s));
    EXPECT_EQ(receiver.size(), 0u);
}

// A connected direction sends a packet every 100 ms and hears the service's replies; its runtime
// wakes for those. When its steps were handed between two workers of one shared context, each
// woke the runtime more than twice as often as a direction on a thread of its own does.
TEST_F(DirectionTest, AConnectedDirectionWakesItsRuntimeAFewTimesPerPacket) {
    start({mine_config(), theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    std::this_thread::sleep_for(500ms);
    const auto sent = [&] {
        std::uint64_t n = 0;
        for (const auto& s : pipeline->direction_statuses()) n += s.sent_packets;
        return n;
    };
    const auto wakes0 = wake_ups_of("vx-pipeline");
    const auto packets0 = sent();
    std::this_thread::sleep_for(3s);
    const auto wakes = wake_ups_of("vx-pipeline") - wakes0;
    const auto packets = sent() - packets0;
    EXPECT_GE(packets, 40u) << "the audio did not flow";
    // About 2.3 a packet here; on the shared context 5 to 6.
    EXPECT_LE(static_cast<double>(wakes), 3.5 * static_cast<double>(packets))
        << wakes << " wake-ups for " << packets << " packets";
}

TEST_F(DirectionTest, StopWhileConnectedEndsTheTaskAndClosesTheSessions) {
    auto p = new_pipeline(options());
    ASSERT_TRUE(p);
    pipeline = std::move(*p);
    auto [pub, keys] = new_key_channels();
    publisher = std::make_unique<KeyPublisher>(std::move(pub));
    publisher->publish_keys(base::Secret("test-key"), base::Secret("test-key"));
    auto [events, receiver] = base::make_queue<PipelineEvent>();
    ASSERT_TRUE(pipeline->start_directions(std::move(keys), {theirs_config()}, std::move(events)));
    ASSERT_TRUE(wait_until([&] { return receiver.size() >= 1; }, 5s));
    pipeline->stop_directions();
    pipeline->stop_directions();  // a second stop changes nothing
    EXPECT_TRUE(wait_until([&] { return receiver.pop_blocking() == std::nullopt; }, 2s));
    EXPECT_TRUE(speech->wait_until(
        [](const auto& all) {
            for (const auto& c : all)
                if (!c.ended) return false;
            return true;
        },
        3s));
    EXPECT_EQ(threads_named("vx-capture"), 0);
    EXPECT_EQ(threads_named("vx-playout"), 0);
}

TEST_F(DirectionTest, ASecondOutputThatFailsLeavesNothingRunning) {
    auto p = new_pipeline(options());
    ASSERT_TRUE(p);
    pipeline = std::move(*p);
    EXPECT_TRUE(wait_until([] { return threads_named("vx-pipeline") == 2; }, 2s));
    auto [pub, keys] = new_key_channels();
    publisher = std::make_unique<KeyPublisher>(std::move(pub));
    auto [events, receiver] = base::make_queue<PipelineEvent>();
    auto bad = theirs_config();
    bad.output = "no_such_sink";
    auto started = pipeline->start_directions(std::move(keys), {mine_config(), bad}, std::move(events));
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().one_line().find("no_such_sink"), std::string::npos) << started.error().one_line();
    EXPECT_TRUE(pipeline->direction_statuses().empty());
    EXPECT_EQ(pipeline->direction_for_side(Side::mine), nullptr);
    EXPECT_EQ(threads_named("vx-capture"), 0);
    EXPECT_EQ(threads_named("vx-playout"), 0);
    EXPECT_TRUE(wait_until([&] { return receiver.ended(); }, 2s)) << "the started direction's task ended too";
    EXPECT_EQ(receiver.size(), 0u) << "a failed start sends no event";
}

TEST_F(DirectionTest, StartsInOrderWithInitialStatusesAndReplacesARunningSet) {
    auto p = new_pipeline(options());
    ASSERT_TRUE(p);
    pipeline = std::move(*p);
    EXPECT_EQ(pipeline->direction_for_side(Side::theirs), nullptr);
    EXPECT_TRUE(pipeline->direction_statuses().empty());
    auto [pub, keys] = new_key_channels();
    publisher = std::make_unique<KeyPublisher>(std::move(pub));
    auto [events, receiver] = base::make_queue<PipelineEvent>();
    ASSERT_TRUE(pipeline->start_directions(keys, {mine_config(), theirs_config()}, events));

    auto statuses = pipeline->direction_statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].side, Side::mine);
    EXPECT_EQ(statuses[1].side, Side::theirs);
    for (const auto& s : statuses) {
        EXPECT_FALSE(s.connected);
        EXPECT_EQ(s.state, DirectionState::idle);
        EXPECT_TRUE(s.input_ok);
        EXPECT_TRUE(s.output_ok);
        EXPECT_FALSE(s.muted || s.paused || s.bypass || s.echo_guard);
        EXPECT_EQ(s.sent_packets + s.gated_packets + s.dropped_packets, 0u);
    }

    auto* mine = pipeline->direction_for_side(Side::mine);
    ASSERT_NE(mine, nullptr);
    mine->set_muted(true);
    auto* theirs = pipeline->direction_for_side(Side::theirs);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->original_gain(), 0.0f);
    theirs->set_original_gain(0.5f);
    EXPECT_TRUE(wait_until([&] { return pipeline->direction_statuses()[0].muted; }, 2s));

    // The same devices again: the first set is closed before the second opens them.
    ASSERT_TRUE(pipeline->start_directions(keys, {theirs_config()}, events));
    statuses = pipeline->direction_statuses();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].side, Side::theirs);
    EXPECT_EQ(pipeline->direction_for_side(Side::mine), nullptr);
    EXPECT_EQ(pipeline->direction_for_side(Side::theirs)->original_gain(), 0.0f);

    ASSERT_TRUE(pipeline->start_directions(keys, {}, events));
    EXPECT_TRUE(pipeline->direction_statuses().empty());
    EXPECT_EQ(threads_named("vx-capture"), 0);
}

}  // namespace
}  // namespace vx::pipeline::test

namespace vx::pipeline::test {
namespace {

std::string final_reply(std::string_view word) {
    return R"({"tokens":[{"text":")" + std::string(word) +
           R"(","is_final":true,"translation_status":"original"}],"final_audio_proc_ms":0,"total_audio_proc_ms":0})";
}

std::vector<std::string> originals(const EventLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.all()) {
        if (const auto* s = std::get_if<SegmentEvent>(&e.event)) out.push_back(s->original);
    }
    return out;
}

TEST_F(DirectionTest, RepliesOfTheRetiringSessionComeBeforeTheNewSessions) {
    // The first sessions stop reading after their first frame, so the old one never reports finished.
    vx::fake::FakeSpeechServer::Faults stalled;
    stalled.stop_reading = true;
    speech->set_faults(stalled);
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    speech->set_faults({});
    publisher->publish_keys(base::Secret("test-key"), base::Secret("test-key"));
    const auto switched = when_logged(*lines, "Theirs: switched to renewed keys", 5s);
    ASSERT_TRUE(switched);
    const auto stt = connections_on("/transcribe-websocket");
    ASSERT_EQ(stt.size(), 2u);

    speech->inject(stt[1], final_reply("new"));
    std::this_thread::sleep_for(100ms);
    speech->inject(stt[0], final_reply("old"));
    auto second = log->wait_for(
        [](auto& e) {
            const auto* s = std::get_if<SegmentEvent>(&e);
            return s && s->original == "oldnew";
        },
        5s);
    ASSERT_TRUE(second) << log->describe();
    EXPECT_EQ(originals(*log), (std::vector<std::string>{"old", "oldnew"}));
    // Held until the old session had its time.
    EXPECT_GE(second->at - *switched, timings.retiring_for - 150ms);
}

TEST_F(DirectionTest, PausedDiscardsTranslatedSpeechButStreamsStillEnd) {
    OutputMeter meter(*sound, "vx_out.monitor");
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    const auto stt = connections_on("/transcribe-websocket");
    ASSERT_EQ(stt.size(), 1u);
    // Recognition hears silence while paused, so the translation comes straight from the service.
    const std::string translated =
        R"({"tokens":[{"text":"hallo welt","is_final":true,"translation_status":"translation"},)"
        R"({"text":"<end>","is_final":true}],"final_audio_proc_ms":0,"total_audio_proc_ms":0})";
    auto idle_again = [&] {
        const auto s = pipeline->direction_statuses()[0];
        return s.state == DirectionState::idle;
    };

    pipeline->direction_for_side(Side::theirs)->set_paused(true);
    speech->inject(stt[0], translated);
    ASSERT_TRUE(log->wait_for(is_done_segment)) << log->describe();
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(wait_until(idle_again, 5s)) << "the stream advanced to its end";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(meter.loud_samples(), 0u);
    EXPECT_TRUE(pipeline->direction_statuses()[0].paused);

    pipeline->direction_for_side(Side::theirs)->set_paused(false);
    speech->inject(stt[0], translated);
    ASSERT_TRUE(log->wait_for(is_done_segment)) << log->describe();
    EXPECT_TRUE(wait_until([&] { return meter.loud_samples() > 1000; }, 5s));
}

// Paused while the service is still making a sentence's speech: it is asked to cancel it, and the
// stream ends without a sound.
TEST_F(DirectionTest, PausingCancelsTheSpeechUnderWay) {
    speech =
        std::make_unique<vx::fake::FakeSpeechServer>(vx::fake::FakeSpeechServer::Options{.tts_answer_delay = 1500ms});
    ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
    ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
    OutputMeter meter(*sound, "vx_out.monitor");
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    const auto stt = connections_on("/transcribe-websocket");
    ASSERT_EQ(stt.size(), 1u);
    speech->inject(stt[0], std::string(translated_reply));
    ASSERT_TRUE(log->wait_for(is_done_segment)) << log->describe();
    const auto tts = connections_on("/tts-websocket");
    ASSERT_EQ(tts.size(), 1u);
    pipeline->direction_for_side(Side::theirs)->set_paused(true);
    EXPECT_TRUE(speech->wait_until(
        [&](const auto& all) {
            return std::ranges::any_of(all[tts[0]].frames,
                                       [](const auto& f) { return f.data == R"({"stream_id":"vx-1","cancel":true})"; });
        },
        1s))
        << "no cancel sent";
    EXPECT_TRUE(wait_until([&] { return pipeline->direction_statuses()[0].state == DirectionState::idle; }, 3s));
    std::this_thread::sleep_for(1500ms);  // past the time the service would have answered
    EXPECT_EQ(meter.loud_samples(), 0u);
}

// A request the service refuses as it stands (a retired model, a context past its size) fails the same
// way every time: the direction says once what to do and stays stopped, with no attempt after it.
TEST_F(DirectionTest, ARefusedRequestStopsTheDirectionWithOneClearMessageAndNoRetry) {
    struct Row {
        const char* name;
        std::function<void(DirectionConfig&)> change;
        std::string_view path;  // where the refused request goes, and how many connections it may make
        std::size_t connections;
        const char* says;
    };
    const Row rows[] = {
        {"a recognition model the service no longer knows", [](DirectionConfig& c) { c.stt_model = "stt-rt-v1"; },
         "/transcribe-websocket", 1, "Invalid model specified."},
        {"a synthesis model the service no longer knows", [](DirectionConfig& c) { c.tts_model = "tts-rt-v0"; },
         "/tts-websocket", 1, "Invalid model specified."},
        {"a glossary past the context's size, refused before sending",
         [](DirectionConfig& c) { c.stt_options.terms.assign(3000, "词语"); }, "/transcribe-websocket", 0, "术语表"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        speech = std::make_unique<vx::fake::FakeSpeechServer>(vx::fake::FakeSpeechServer::Options{});
        ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
        ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
        auto config = theirs_config();
        row.change(config);
        start({config});
        if (row.path == "/tts-websocket") {
            ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
            feeder->utter(600ms);  // the first sentence to speak meets the refusal
        }
        auto error = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); });
        ASSERT_TRUE(error) << log->describe();
        const auto& message = std::get<ErrorEvent>(error->event).message;
        EXPECT_NE(message.find("此方向已停止"), std::string::npos) << message;
        EXPECT_NE(message.find(row.says), std::string::npos) << message;
        // Well past several reconnection delays: nothing more is tried and nothing more is said.
        std::this_thread::sleep_for(timings.reconnect_delay * 6);
        EXPECT_EQ(connections_on(row.path).size(), row.connections);
        for (const auto& e : log->drain()) {
            EXPECT_FALSE(std::holds_alternative<ErrorEvent>(e.event) && e.at > error->at) << log->describe();
            EXPECT_FALSE(is_connection(e.event, true) && e.at > error->at) << log->describe();
        }
        EXPECT_FALSE(pipeline->direction_statuses()[0].connected);
        pipeline->stop_directions();
        feeder->set_speaking(false);
    }
}

// The run can tell when none of its directions can do anything any more; while one still works, it
// cannot. A stopped direction counts as such before the user hears of it.
TEST_F(DirectionTest, EveryDirectionStoppedOnlyOnceTheServiceRefusedThemAll) {
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "both refused" : "one refused");
        pipeline.reset();
        auto refused = theirs_config();
        refused.stt_model = "stt-rt-v1";
        auto other = mine_config();
        if (both) other.stt_model = "stt-rt-v1";
        start({other, refused});
        const auto is_error_event = [](auto& e) { return std::holds_alternative<ErrorEvent>(e); };
        ASSERT_TRUE(log->wait_for(is_error_event)) << log->describe();
        if (both) {
            ASSERT_TRUE(log->wait_for(is_error_event)) << log->describe();
            EXPECT_TRUE(pipeline->every_direction_stopped());
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return pipeline->direction_statuses()[0].connected; }, 5s));
        EXPECT_FALSE(pipeline->every_direction_stopped());
    }
    pipeline->stop_directions();
    EXPECT_FALSE(pipeline->every_direction_stopped()) << "no run, nothing stopped";
}

// Every failure in a row doubles the wait before the next attempt, up to the cap; a connection the
// service answered starts the count again from the first delay.
TEST_F(DirectionTest, RetriesBackOffUntilASuccess) {
    timings.max_reconnect_delay = 1200ms;
    speech->set_faults({.stt_error_after_config = std::pair<std::int64_t, std::string>{503, "overloaded"}});
    start({theirs_config()});
    std::vector<Clock::time_point> errors;
    while (errors.size() < 5) {
        auto error = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); }, 5s);
        ASSERT_TRUE(error) << log->describe();
        errors.push_back(error->at);
    }
    const std::chrono::milliseconds expected[] = {300ms, 600ms, 1200ms, 1200ms};
    for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
        const auto gap = errors[i + 1] - errors[i];
        EXPECT_GE(gap, expected[i] - 20ms) << "gap " << i;
        EXPECT_LT(gap, expected[i] + 900ms) << "gap " << i;
    }

    speech->set_faults({});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); }, 5s)) << log->describe();
    feeder->utter(600ms);
    ASSERT_TRUE(log->wait_for(is_done_segment)) << log->describe();
    const auto stt = connections_on("/transcribe-websocket");
    speech->drop(stt.back());
    auto lost = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); });
    ASSERT_TRUE(lost) << log->describe();
    auto back = log->wait_for([](auto& e) { return is_connection(e, true); });
    ASSERT_TRUE(back) << log->describe();
    EXPECT_LT(back->at - lost->at, timings.reconnect_delay + 800ms) << "the success started the count again";
}

// Both directions speak at once, each sentence taking the service a while: together they keep within
// the account's three synthesis streams (the others wait), and no sentence is refused or lost.
TEST_F(DirectionTest, BothDirectionsShareTheAccountsSynthesisStreams) {
    speech =
        std::make_unique<vx::fake::FakeSpeechServer>(vx::fake::FakeSpeechServer::Options{.tts_answer_delay = 1500ms});
    ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
    ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
    start({mine_config(), theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    constexpr int sentences = 4;
    for (int i = 0; i < sentences; ++i) {
        feeder->utter(400ms);
        std::this_thread::sleep_for(900ms);
    }
    // Every sentence of both sides is spoken: each synthesis stream ended with its tone.
    const auto spoken = [&] {
        std::size_t ends = 0;
        for (const auto& c : speech->connections()) {
            for (const auto& f : c.sent) ends += f.data.find(R"("terminated":true)") != std::string::npos ? 1 : 0;
        }
        return ends;
    };
    EXPECT_TRUE(vx::test::wait_until([&] { return spoken() >= 2 * sentences; }, 20s)) << spoken();
    EXPECT_LE(speech->most_concurrent_tts_streams(), 3u);
    for (const auto& e : log->drain()) EXPECT_FALSE(std::holds_alternative<ErrorEvent>(e.event)) << log->describe();
}

TEST_F(DirectionTest, AStreamErrorIsReportedAndTheConnectionStays) {
    vx::fake::FakeSpeechServer::Faults faults;
    faults.tts_error = std::pair<std::int64_t, std::string>{503, "voice unavailable"};
    speech->set_faults(faults);
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    feeder->utter(600ms);
    auto error = log->wait_for([](auto& e) { return std::holds_alternative<ErrorEvent>(e); });
    ASSERT_TRUE(error) << log->describe();
    EXPECT_EQ(std::get<ErrorEvent>(error->event),
              (ErrorEvent{Side::theirs, ErrorKind::other, "Soniox TTS error 503: voice unavailable"}));
    EXPECT_TRUE(lines->contains("Theirs: speech synthesis failed: Soniox TTS error 503: voice unavailable"));
    std::this_thread::sleep_for(300ms);
    for (const auto& e : log->drain()) EXPECT_FALSE(is_connection(e.event, false)) << log->describe();
    EXPECT_TRUE(pipeline->direction_statuses()[0].connected);
}

// How many synthesis streams the fake spoke to their end, over every connection.
std::size_t spoken_streams(const vx::fake::FakeSpeechServer& speech) {
    std::size_t ends = 0;
    for (const auto& c : speech.connections()) {
        if (c.path != "/tts-websocket") continue;
        for (const auto& f : c.sent) ends += f.data.find(R"("audio_end":true)") != std::string::npos ? 1 : 0;
    }
    return ends;
}

std::size_t done_segments(const EventLog& log) {
    return static_cast<std::size_t>(
        std::count_if(log.all().begin(), log.all().end(), [](const auto& e) { return is_done_segment(e.event); }));
}

// The sentences each direction recognised and the packets it could not send, to tell a sentence lost
// from one never heard.
std::string what_was_recognised(EventLog& log, const Pipeline& pipeline) {
    const auto name = [](Side side) { return side == Side::mine ? "mine" : "theirs"; };
    std::string out;
    for (const auto& e : log.drain()) {
        const auto* s = std::get_if<SegmentEvent>(&e.event);
        if (s && s->done) out += fmt::format("{} {}: {}\n", name(s->side), s->id, s->original);
    }
    for (const auto& status : pipeline.direction_statuses()) {
        out += fmt::format("{}: {} packets sent, {} dropped\n", name(status.side), status.sent_packets,
                           status.dropped_packets);
    }
    return out;
}

// The service gives recognition sessions up every few seconds of audio (503, "Cannot continue
// request"), in the middle of a sentence or between two: each time a new session goes on at once with
// the audio that was not finalised, so every sentence is recognised and spoken, synthesis keeps its one
// connection, and the user hears of nothing.
TEST_F(DirectionTest, RecognitionTheServiceCannotContinueGoesOnInANewSessionAndLosesNoSentence) {
    vx::fake::FakeSpeechServer::Faults faults;
    faults.stt_cannot_continue_after = 2700ms;
    speech->set_faults(faults);
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    constexpr std::size_t sentences = 8;
    for (std::size_t i = 0; i < sentences; ++i) {
        feeder->utter(500ms);
        std::this_thread::sleep_for(1100ms);
    }
    EXPECT_TRUE(wait_until(
        [&] {
            log->drain();
            return done_segments(*log) >= sentences;
        },
        5s))
        << log->describe();
    EXPECT_EQ(done_segments(*log), sentences) << log->describe();
    EXPECT_TRUE(wait_until([&] { return spoken_streams(*speech) >= sentences; }, 5s)) << spoken_streams(*speech);
    EXPECT_GE(connections_on("/transcribe-websocket").size(), 4u) << "the service gave sessions up";
    EXPECT_EQ(connections_on("/tts-websocket").size(), 1u);
    for (const auto& e : log->all()) {
        EXPECT_FALSE(std::holds_alternative<ErrorEvent>(e.event)) << log->describe();
        EXPECT_FALSE(is_connection(e.event, false)) << log->describe();
    }
    EXPECT_TRUE(lines->contains("Theirs: the speech service could not continue recognition"));
}

// A synthesis key the service refuses while recognition works: every attempt fails on its first
// sentence, and the waits between attempts grow, since recognition's answers say nothing of synthesis.
TEST_F(DirectionTest, ASynthesisKeyRefusedWhileRecognitionAnswersIsRetriedLessAndLessOften) {
    timings.max_reconnect_delay = 60s;
    speech->set_faults(
        {.bad_key_after_upgrade = true, .refuse_key_on = vx::fake::FakeSpeechServer::Faults::Endpoint::synthesis});
    start({theirs_config()});
    std::atomic<bool> talking{true};
    std::thread talker([&] {
        while (talking) {
            feeder->utter(300ms);
            std::this_thread::sleep_for(700ms);
        }
    });
    std::vector<Clock::time_point> losses;
    while (losses.size() < 4) {
        auto lost = log->wait_for([](auto& e) { return is_connection(e, false); }, 12s);
        if (!lost) break;
        losses.push_back(lost->at);
    }
    talking = false;
    talker.join();
    ASSERT_EQ(losses.size(), 4u) << log->describe();
    // The auth delay doubles: 0.9 s, 1.8 s, 3.6 s, plus up to a sentence's wait for the next attempt.
    EXPECT_GE(losses[2] - losses[1], 1800ms - 50ms);
    EXPECT_GE(losses[3] - losses[2], 3600ms - 50ms);
}

// The service refuses one sentence's text (400, naming neither model nor voice nor key): that sentence
// is not spoken and the user hears why, but the direction goes on and speaks the next ones.
TEST_F(DirectionTest, ARefusedSentenceCostsThatSentenceAlone) {
    vx::fake::FakeSpeechServer::Faults faults;
    faults.tts_refuse_text = "translation2";
    speech->set_faults(faults);
    start({theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    for (int i = 0; i < 3; ++i) {
        feeder->utter(400ms);
        std::this_thread::sleep_for(1200ms);
    }
    EXPECT_TRUE(wait_until([&] { return spoken_streams(*speech) >= 2; }, 5s)) << spoken_streams(*speech);
    log->drain();
    std::size_t errors = 0;
    for (const auto& e : log->all()) {
        EXPECT_FALSE(is_connection(e.event, false)) << log->describe();
        if (const auto* error = std::get_if<ErrorEvent>(&e.event)) {
            ++errors;
            EXPECT_NE(error->message.find("Text could not be synthesized."), std::string::npos) << error->message;
            EXPECT_EQ(error->message.find("此方向已停止"), std::string::npos) << error->message;
        }
    }
    EXPECT_EQ(errors, 1u) << log->describe();
    EXPECT_EQ(done_segments(*log), 3u) << log->describe();
    EXPECT_EQ(connections_on("/tts-websocket").size(), 1u);
    EXPECT_TRUE(pipeline->direction_statuses()[0].connected);
}

// The account allows two synthesis streams at once, fewer than the three this program keeps to: both
// directions speak at once, sentences the service refuses as too many wait for room, and none is lost.
TEST_F(DirectionTest, AnAccountCapBelowOursLosesNoSentence) {
    speech = std::make_unique<vx::fake::FakeSpeechServer>(
        vx::fake::FakeSpeechServer::Options{.tts_answer_delay = 1500ms, .tts_concurrent_streams = 2});
    ::setenv("VEXORANDEL_STT_URL", speech->stt_url().c_str(), 1);
    ::setenv("VEXORANDEL_TTS_URL", speech->tts_url().c_str(), 1);
    start({mine_config(), theirs_config()});
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    ASSERT_TRUE(log->wait_for([](auto& e) { return is_connection(e, true); })) << log->describe();
    // Three streams want to speak at once, two may: some are refused. Few enough that the last waits a
    // few seconds for room, well inside how stale a sentence may get, on a slow machine too. Each pause
    // is well past the 500 ms that ends a sentence, so each utterance is one.
    constexpr std::size_t sentences = 5;
    for (std::size_t i = 0; i < sentences; ++i) {
        feeder->utter(400ms);
        std::this_thread::sleep_for(700ms);
    }
    EXPECT_TRUE(wait_until([&] { return spoken_streams(*speech) >= 2 * sentences; }, 30s))
        << spoken_streams(*speech) << " streams spoken\n"
        << what_was_recognised(*log, *pipeline);
    EXPECT_LE(speech->most_concurrent_tts_streams(), 2u);
    for (const auto& e : log->drain()) EXPECT_FALSE(std::holds_alternative<ErrorEvent>(e.event)) << log->describe();
}

}  // namespace
}  // namespace vx::pipeline::test
