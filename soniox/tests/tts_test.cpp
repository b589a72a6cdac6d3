#include "soniox/tts.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_soniox.hpp"
#include "testing/support.hpp"

namespace vx::soniox {
namespace {

using fake::FakeSpeechServer;
using namespace std::chrono_literals;

// A readable summary of one event: "audio:<bytes>", "end" or the error's one-line text.
std::string describe(const TtsEvent& e) {
    if (const auto* a = std::get_if<TtsAudio>(&e)) return "audio:" + std::to_string(a->bytes.size());
    if (std::holds_alternative<TtsEnd>(e)) return "end";
    return std::get<base::Error>(e).one_line();
}

class TtsTest : public ::testing::Test {
protected:
    TtsConnection connect(std::chrono::milliseconds keepalive = 25s) {
        auto c = io.run(connect_tts_to(server.tts_url(), base::Secret("test-key"), {.keepalive_period = keepalive}));
        EXPECT_TRUE(c) << c.error().one_line();
        return std::move(*c);
    }
    // Every event until the stream's queue ends.
    std::vector<std::string> events(TtsStream& s) {
        std::vector<std::string> out;
        while (auto e = io.run(s.events.pop())) out.push_back(describe(*e));
        return out;
    }
    std::vector<std::string> texts(std::size_t connection = 0) {
        std::vector<std::string> out;
        if (auto c = server.connection(connection)) {
            for (const auto& f : c->frames) out.push_back(f.data);
        }
        return out;
    }

    FakeSpeechServer server{{}};
    vx::test::IoThreads io;
    TtsConfig config = default_tts_config("tts-rt-v2", "zh", "Maya");
};

TEST_F(TtsTest, StreamsAreNumberedFromOneOnEachConnection) {
    auto c = connect();
    EXPECT_EQ(start_tts_stream(c, config)->id, "vx-1");
    EXPECT_EQ(start_tts_stream(c, config)->id, "vx-2");
    auto d = connect();
    EXPECT_EQ(start_tts_stream(d, config)->id, "vx-1");
    server.close(1);
    ASSERT_TRUE(vx::test::wait_until([&] { return !tts_connection_open(d); }));
    EXPECT_EQ(start_tts_stream(d, config).error().one_line(), "TTS connection closed");
    EXPECT_EQ(d.shared->next_id.load(), 2U);  // a refused start uses no number
}

TEST_F(TtsTest, StartAndTextMessagesHaveTheirKeysInOrder) {
    EXPECT_EQ(
        tts_start_message("vx-1", config),
        R"({"stream_id":"vx-1","model":"tts-rt-v2","language":"zh","voice":"Maya","audio_format":"pcm_f32le","sample_rate":48000})");
    TtsConfig tuned = config;
    tuned.speed = 1.15F;
    tuned.reduce_silence = false;
    tuned.sample_rate = 16000;
    EXPECT_EQ(
        tts_start_message("vx-9", tuned),
        R"({"stream_id":"vx-9","model":"tts-rt-v2","language":"zh","voice":"Maya","audio_format":"pcm_f32le","sample_rate":16000,"speed":1.15,"reduce_silence":false})");
    EXPECT_EQ(tts_text_message("vx-1", "say \"hi\"\n你好", false),
              R"({"stream_id":"vx-1","text":"say \"hi\"\n你好","text_end":false})");
    EXPECT_EQ(tts_keepalive_message.size(), 19U);
}

TEST_F(TtsTest, StreamDeliversItsToneThenEndsAndItsQueueCloses) {
    auto c = connect();
    auto s = start_tts_stream(c, config);
    ASSERT_TRUE(s);
    ASSERT_TRUE(send_tts_text(*s, "Hello ", false));
    ASSERT_TRUE(send_tts_text(*s, "world", false));
    ASSERT_TRUE(send_tts_text(*s, "", true));
    // 11 characters: 110 ms at 48 kHz in chunks of 100 ms, four bytes a sample.
    EXPECT_EQ(events(*s), (std::vector<std::string>{"audio:19200", "audio:1920", "end"}));
    const auto sent = texts();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0], tts_start_message("vx-1", config));
    EXPECT_EQ(sent[3], R"({"stream_id":"vx-1","text":"","text_end":true})");
}

TEST_F(TtsTest, OneReplyGivesErrorAudioEndInThatOrder) {
    auto c = connect();
    auto s = start_tts_stream(c, config);
    ASSERT_TRUE(server.wait_until([](const auto& conns) { return !conns.empty() && !conns[0].frames.empty(); }));
    server.inject(0, R"({"stream_id":"vx-1","error_code":429,"audio":"AAAA","terminated":true})");
    server.inject(0, R"({"stream_id":"vx-1","audio":"AAAA"})");  // already ended: no effect
    EXPECT_EQ(events(*s), (std::vector<std::string>{"Soniox TTS error 429: ", "audio:3", "end"}));
}

TEST_F(TtsTest, BadBase64IsReportedAndLaterChunksStillArrive) {
    auto c = connect();
    auto s = start_tts_stream(c, config);
    ASSERT_TRUE(server.wait_until([](const auto& conns) { return !conns.empty() && !conns[0].frames.empty(); }));
    for (const char* frame : {R"({"stream_id":"vx-1","audio":"AAA"})", R"({"stream_id":"vx-1","audio":"AB=="})",
                              R"({"stream_id":"vx-1","audio":""})", R"({"stream_id":"vx-1","error_message":"only"})",
                              R"({"audio":"AAAA","terminated":true})", R"({"stream_id":"vx-7","terminated":true})",
                              R"({"stream_id":"vx-1","stream_id":"vx-1","terminated":true})", "garbage",
                              R"({"stream_id":"vx-1","terminated":true})"}) {
        server.inject(0, frame);
    }
    const auto got = events(*s);
    ASSERT_EQ(got.size(), 4U);
    EXPECT_EQ(got[0].rfind("bad TTS audio: invalid length 3", 0), 0U) << got[0];
    EXPECT_EQ(got[1].rfind("bad TTS audio: ", 0), 0U) << got[1];
    EXPECT_EQ(got[2], "audio:0");
    EXPECT_EQ(got[3], "end");
}

TEST_F(TtsTest, FakeFaultsReachTheStream) {
    struct Case {
        const char* name;
        FakeSpeechServer::Faults faults;
        std::vector<std::string> expected;  // "bad TTS audio: " stands for any such error
    };
    const Case cases[] = {
        // After a stream error the service sends only the stream's end.
        {"stream error",
         {.tts_error = std::pair<std::int64_t, std::string>{500, "overloaded"}},
         {"Soniox TTS error 500: overloaded", "end"}},
        {"bad base64 and a stranger's audio",
         {.tts_bad_base64 = true, .tts_reply_unknown_stream = true},
         {"bad TTS audio: ", "end"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_faults(c.faults);
        auto conn = connect();
        auto s = start_tts_stream(conn, config);
        ASSERT_TRUE(send_tts_text(*s, "hi", true));
        auto got = events(*s);
        for (auto& e : got) {
            if (e.rfind("bad TTS audio: ", 0) == 0) e = "bad TTS audio: ";
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(TtsTest, StartsRacingConnectionDropsAllHearTheEnd) {
    // The reader drains the streams while another thread starts more: every stream that was started
    // must be told that the connection is gone, and its queue must end.
    std::size_t streams = 0;
    for (std::size_t round = 0; round < 300; ++round) {
        auto c = io.run(connect_tts_to(server.tts_url(), base::Secret("test-key")));
        ASSERT_TRUE(c) << c.error().one_line();
        std::vector<TtsStream> started;
        std::atomic<std::size_t> count{0};
        ASSERT_TRUE(
            server.wait_until([&](const auto& conns) { return conns.size() > round && conns[round].upgraded; }));
        std::thread starter([&] {
            while (auto s = start_tts_stream(*c, config)) {
                started.push_back(std::move(*s));
                ++count;
            }
        });
        // The drop lands while streams are being started, a little later in each round.
        while (count.load() < 1 + round % 16) std::this_thread::yield();
        server.drop(round);
        starter.join();
        for (auto& s : started) {
            std::optional<TtsEvent> last;
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (auto e = s.events.pop_until(until)) last = std::move(e);
            ASSERT_TRUE(s.events.ended()) << s.id << " in round " << round << " never ended";
            ASSERT_TRUE(last.has_value()) << s.id;
            EXPECT_TRUE(std::holds_alternative<TtsEnd>(*last) || describe(*last) == "TTS connection closed")
                << describe(*last);
        }
        streams += started.size();
    }
    EXPECT_GE(streams, 300U * 8);
}

TEST_F(TtsTest, AnErrorOfTheWholeConnectionReachesEveryOpenStream) {
    struct Case {
        const char* name;
        bool key_refused;  // else an error injected without a stream id
        const char* injected = R"({"error_code":401,"error_message":"Invalid API key."})";
    };
    const Case cases[] = {
        {"refused key", true},
        {"injected", false},
        // The form the service's own libraries document for an error of the whole connection.
        {"injected with an empty stream id", false,
         R"({"stream_id":"","error_code":401,"error_message":"Invalid API key."})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpeechServer own{{}};
        own.set_faults({.bad_key_after_upgrade = c.key_refused});
        auto conn = io.run(connect_tts_to(own.tts_url(), base::Secret(c.key_refused ? "wrong-key" : "test-key")));
        ASSERT_TRUE(conn) << conn.error().one_line();
        auto a = start_tts_stream(*conn, config);
        auto b = start_tts_stream(*conn, config);
        ASSERT_TRUE(a && b);
        if (!c.key_refused) {
            ASSERT_TRUE(
                own.wait_until([](const auto& conns) { return !conns.empty() && conns[0].frames.size() == 2; }));
            own.inject(0, c.injected);
            own.close(0);
        }
        const std::vector<std::string> expected{"Soniox TTS error 401: Invalid API key.", "TTS connection closed"};
        // Closed from the moment the error arrives: a caller that sees it finds the connection gone.
        const auto first = io.run(a->events.pop());
        ASSERT_TRUE(first);
        EXPECT_EQ(describe(*first), expected[0]);
        EXPECT_FALSE(tts_connection_open(*conn));
        EXPECT_EQ(events(*a), std::vector<std::string>{expected[1]});
        EXPECT_EQ(events(*b), expected);
        ASSERT_TRUE(tts_connection_failure(*conn));
        EXPECT_EQ(tts_connection_failure(*conn)->one_line(), expected[0]);
        EXPECT_EQ(start_tts_stream(*conn, config).error().one_line(),
                  "TTS connection closed: Soniox TTS error 401: Invalid API key.");
    }
}

// A stream's error that the service follows by closing the connection is why the connection ended; one
// that other traffic follows, or a connection lost without a close frame, says nothing about it.
TEST_F(TtsTest, AStreamErrorBeforeTheServiceClosesIsTheConnectionsFailure) {
    struct Case {
        const char* name;
        bool later_audio;  // another stream's audio comes between the error and the end
        bool dropped;      // the connection ends without a close frame
        bool is_failure;
    };
    for (const Case c :
         {Case{"error, then close", false, false, true}, Case{"error, audio, then close", true, false, false},
          Case{"error, then drop", false, true, false}}) {
        SCOPED_TRACE(c.name);
        FakeSpeechServer own{{}};
        own.set_faults({.tts_error = std::pair<std::int64_t, std::string>{402, "Insufficient balance."}});
        auto conn = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key")));
        ASSERT_TRUE(conn) << conn.error().one_line();
        auto a = start_tts_stream(*conn, config);
        auto b = start_tts_stream(*conn, config);
        ASSERT_TRUE(a && b && send_tts_text(*a, "Hallo", true));
        EXPECT_EQ(events(*a), (std::vector<std::string>{"Soniox TTS error 402: Insufficient balance.", "end"}));
        EXPECT_TRUE(tts_connection_open(*conn));
        if (c.later_audio) own.inject(0, R"({"stream_id":"vx-2","audio":"AAAA"})");
        c.dropped ? own.drop(0) : own.close(0);
        EXPECT_EQ(events(*b).back(), "TTS connection closed");
        EXPECT_FALSE(tts_connection_open(*conn));
        const auto failure = tts_connection_failure(*conn);
        EXPECT_EQ(failure.has_value(), c.is_failure);
        EXPECT_EQ(start_tts_stream(*conn, config).error().one_line(),
                  c.is_failure ? "TTS connection closed: Soniox TTS error 402: Insufficient balance."
                               : "TTS connection closed");
    }
}

// The service says it cannot continue the connection (503), of the whole connection or of a stream just
// before it closes the connection: the connection stays open to its caller, every stream keeps its text,
// new ones are taken, and on a new socket each starts again with all its text and is spoken. Abandoned
// instead, its streams end.
TEST_F(TtsTest, AConnectionTheServiceCannotContinueGoesOnOnANewSocket) {
    struct Case {
        const char* name;
        const char* error;
        bool resumed;
    };
    const Case cases[] = {
        {"the whole connection", R"({"stream_id":"","error_code":503,"error_message":"Cannot continue request."})",
         true},
        {"a stream, then the close",
         R"({"stream_id":"vx-1","error_code":503,"error_message":"Cannot continue request."})", true},
        {"abandoned", R"({"stream_id":"","error_code":503,"error_message":"Cannot continue request."})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpeechServer own{{.tts_answer_delay = 300ms}};
        auto conn = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key")));
        ASSERT_TRUE(conn) << conn.error().one_line();
        auto a = start_tts_stream(*conn, config);
        auto b = start_tts_stream(*conn, config);
        ASSERT_TRUE(a && b && send_tts_text(*a, "Hello", true) && send_tts_text(*b, "Hi", false));
        ASSERT_TRUE(own.wait_until([](const auto& conns) { return !conns.empty() && conns[0].frames.size() == 4; }));
        own.inject(0, c.error);
        own.close(0);
        ASSERT_TRUE(vx::test::wait_until([&] { return tts_connection_interrupted(*conn); }, 5s));
        std::optional<base::Error> why;
        EXPECT_TRUE(tts_connection_interrupted(*conn, &why));
        ASSERT_TRUE(why);
        EXPECT_EQ(why->one_line(), "Soniox TTS error 503: Cannot continue request.");
        EXPECT_TRUE(tts_connection_open(*conn));
        auto later = start_tts_stream(*conn, config);
        ASSERT_TRUE(later && send_tts_text(*later, "Hey", true));
        ASSERT_TRUE(send_tts_text(*b, "!", true));
        if (!c.resumed) {
            abandon_tts_connection(*conn);
            for (auto* s : {&*a, &*b, &*later}) {
                EXPECT_EQ(events(*s), std::vector<std::string>{"TTS connection closed"}) << s->id;
            }
            EXPECT_FALSE(tts_connection_open(*conn));
            continue;
        }
        auto socket = io.run(connect_websocket(own.tts_url(), base::Secret("test-key")));
        ASSERT_TRUE(socket) << socket.error().one_line();
        resume_tts_connection(*conn, std::move(*socket));
        const std::vector<std::string> spoken{"audio:9600", "end"};  // 50 ms each: the least the service says
        EXPECT_EQ(events(*a), spoken);
        EXPECT_EQ(events(*b), spoken);
        EXPECT_EQ(events(*later), spoken);
        EXPECT_FALSE(tts_connection_interrupted(*conn));
        std::vector<std::string> text_on_new;
        const auto replacement = own.connection(1);
        ASSERT_TRUE(replacement);
        for (const auto& frame : replacement->frames) {
            const auto m = nlohmann::json::parse(frame.data, nullptr, false);  // the close frame is not JSON
            if (m.is_object() && m.contains("text"))
                text_on_new.push_back(m["stream_id"].get<std::string>() + " " + m["text"].get<std::string>());
        }
        std::ranges::sort(text_on_new);
        EXPECT_EQ(text_on_new, (std::vector<std::string>{"vx-1.2 Hello", "vx-2.2 !", "vx-2.2 Hi", "vx-3 Hey"}));
    }
}

// The streams of a connection the service closed count no longer against the account's places: a
// new connection made the moment the old one closed gets all three at once, however late the
// service tears its side of the old one down.
TEST_F(TtsTest, StreamsOfAConnectionTheServiceClosedLeaveTheirPlacesAtOnce) {
    // A long answer delay: the old streams are still unspoken when it closes.
    FakeSpeechServer own{{.tts_answer_delay = 8s}};
    TtsLimits limits;
    limits.busy_retry_for = 0ms;  // a refusal reaches the caller as an error instead of a later retry
    auto old = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key"), {.limits = limits}));
    ASSERT_TRUE(old);
    auto a = start_tts_stream(*old, config);
    auto b = start_tts_stream(*old, config);
    ASSERT_TRUE(a && b && send_tts_text(*a, "Hello", true) && send_tts_text(*b, "Hi", false));
    ASSERT_TRUE(own.wait_until([](const auto& conns) { return !conns.empty() && conns[0].frames.size() == 4; }));
    own.close(0);
    ASSERT_TRUE(vx::test::wait_until([&] { return !tts_connection_open(*old); }, 5s));

    auto fresh = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key"), {.limits = limits}));
    ASSERT_TRUE(fresh);
    std::vector<TtsStream> streams;
    for (int i = 0; i < 3; ++i) {
        auto s = start_tts_stream(*fresh, config);
        ASSERT_TRUE(s && send_tts_text(*s, "Hey", false));
        streams.push_back(std::move(*s));
    }
    EXPECT_TRUE(
        own.wait_until([](const auto& conns) { return conns.size() > 1 && conns[1].most_tts_streams == 3; }, 5s))
        << "new streams were refused while the closed connection's still counted";
    for (auto& s : streams) EXPECT_TRUE(send_tts_text(s, "", true));
}

TEST_F(TtsTest, AWrongKeyIsRefusedEitherWay) {
    auto refused = io.run(connect_tts_to(server.tts_url(), base::Secret("wrong-key")));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().one_line().find("HTTP 401"), std::string::npos) << refused.error().one_line();
    server.set_faults({.bad_key_after_upgrade = true});
    auto accepted = io.run(connect_tts_to(server.tts_url(), base::Secret("wrong-key")));
    ASSERT_TRUE(accepted) << accepted.error().one_line();
    auto s = start_tts_stream(*accepted, config);
    ASSERT_TRUE(s);
    EXPECT_EQ(events(*s),
              (std::vector<std::string>{"Soniox TTS error 401: Invalid API key.", "TTS connection closed"}));
}

TEST_F(TtsTest, TheFakeAnswersTheServiceLimitsAsTheServiceDoes) {
    // The limits of one connection; the account's limit across connections is set above them here.
    FakeSpeechServer own{{.tts_stream_limit = 300ms, .tts_concurrent_streams = 10}};
    auto c = io.run(connect_websocket(own.tts_url(), base::Secret("test-key")));
    ASSERT_TRUE(c);
    auto [sender, receiver] = std::move(*c).split();
    auto send = [&](std::string text) { ASSERT_TRUE(io.run(sender.send_text(text))); };
    auto next = [&] {
        auto m = io.run(receiver.read());
        return m && *m ? (*m)->data : std::string("<none>");
    };
    TtsConfig fast = config;
    fast.speed = 1.0F;
    for (int i = 1; i <= 5; ++i) send(tts_start_message("s" + std::to_string(i), config));
    send(tts_start_message("s6", config));
    EXPECT_EQ(next().rfind(R"({"error_code":429,)", 0), 0U);
    EXPECT_EQ(next(), R"({"stream_id":"s6","terminated":true})");
    send(
        R"({"stream_id":"s7","model":"tts-rt-v2","language":"zh","voice":"Maya","audio_format":"pcm_f32le","sample_rate":48000,"speed":1.31})");
    EXPECT_EQ(next().rfind(R"({"error_code":400,"error_message":"speed)", 0), 0U);
    EXPECT_EQ(next(), R"({"stream_id":"s7","terminated":true})");
    // The five still open reach the time limit and are ended by the service.
    std::vector<std::string> limit;
    for (int i = 0; i < 10; ++i) limit.push_back(next());
    EXPECT_EQ(std::count_if(limit.begin(), limit.end(),
                            [](const std::string& m) { return m.find("duration limit") != std::string::npos; }),
              5);
    EXPECT_EQ(std::count_if(limit.begin(), limit.end(),
                            [](const std::string& m) { return m.find("terminated") != std::string::npos; }),
              5);
}

TEST_F(TtsTest, ASixthStreamWaitsForRoomAndEveryStreamIsSpoken) {
    // This is about one connection's own limit: the account's limit across connections is set above it.
    FakeSpeechServer roomy{{.tts_concurrent_streams = 10}};
    auto connected = io.run(connect_tts_to(roomy.tts_url(), base::Secret("test-key")));
    ASSERT_TRUE(connected);
    auto& c = *connected;
    std::vector<TtsStream> streams;
    for (int i = 0; i < 8; ++i) {
        auto s = start_tts_stream(c, config);
        ASSERT_TRUE(s);
        streams.push_back(std::move(*s));
    }
    // Text for every stream before any has ended: three must wait unsent.
    for (auto& s : streams) ASSERT_TRUE(send_tts_text(s, "Hello", false));
    for (auto& s : streams) ASSERT_TRUE(send_tts_text(s, "", true));
    for (auto& s : streams) EXPECT_EQ(events(s), (std::vector<std::string>{"audio:9600", "end"})) << s.id;
    EXPECT_EQ(roomy.connection(0)->most_tts_streams, FakeSpeechServer::tts_streams_per_connection);
}

// Two connections (say both directions of a run) sharing the account's three places: at most three
// streams are open with the service at once, the others wait unsent, and every sentence is spoken.
TEST_F(TtsTest, ConnectionsSharingABudgetStayWithinItAndSpeakEverySentence) {
    FakeSpeechServer own{{.tts_answer_delay = 150ms}};
    const auto budget = std::make_shared<TtsStreamBudget>(3);
    TtsLimits limits;
    limits.budget = budget;
    limits.busy_retry_for = 0ms;  // a refusal would reach the caller: none may happen
    std::vector<TtsConnection> connections;
    for (int i = 0; i < 2; ++i) {
        auto c = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key"), {.limits = limits}));
        ASSERT_TRUE(c);
        connections.push_back(std::move(*c));
    }
    std::vector<TtsStream> streams;
    for (int i = 0; i < 8; ++i) {
        auto s = start_tts_stream(connections[i % 2], config);
        ASSERT_TRUE(s);
        ASSERT_TRUE(send_tts_text(*s, "Hello", true));
        streams.push_back(std::move(*s));
    }
    for (auto& s : streams) EXPECT_EQ(events(s), (std::vector<std::string>{"audio:9600", "end"})) << s.id;
    EXPECT_EQ(own.most_concurrent_tts_streams(), 3u);
    EXPECT_EQ(budget->most_in_use(), 3u);
    EXPECT_TRUE(vx::test::wait_until([&] { return budget->in_use() == 0; }, 2s)) << "every place comes back";
}

// The service refuses a stream as too many at once (others of the account are speaking): the stream
// starts again, with its whole text, once the others are done, and its sentence is spoken.
TEST_F(TtsTest, AStreamRefusedAsTooManyAtOnceIsStartedAgainWithItsText) {
    FakeSpeechServer own{{.tts_answer_delay = 300ms, .tts_concurrent_streams = 1}};
    auto c = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key")));
    ASSERT_TRUE(c);
    auto first = start_tts_stream(*c, config);
    ASSERT_TRUE(first);
    ASSERT_TRUE(send_tts_text(*first, "Hello", true));
    auto second = start_tts_stream(*c, config);
    ASSERT_TRUE(second);
    ASSERT_TRUE(send_tts_text(*second, "Hi the", false));
    ASSERT_TRUE(send_tts_text(*second, "re", true));
    EXPECT_EQ(events(*first), (std::vector<std::string>{"audio:9600", "end"}));
    EXPECT_EQ(events(*second), (std::vector<std::string>{"audio:15360", "end"}));  // 80 ms: 8 characters
    std::vector<std::string> texts_of_retry;
    const auto seen = own.connection(0);
    for (const auto& f : seen->frames) {
        const auto m = nlohmann::json::parse(f.data);
        if (m.contains("text") && m["stream_id"] == "vx-2.2") texts_of_retry.push_back(m["text"]);
    }
    EXPECT_EQ(texts_of_retry, (std::vector<std::string>{"Hi the", "re"}));
}

// The account's one place is held by a long sentence (2.5 s): the refused stream keeps trying, with
// growing waits, until the place is free, and is spoken; a stream still refused when its sentence is too
// stale to say gives up with the service's error.
TEST_F(TtsTest, AStreamRefusedAsTooManyAtOnceWaitsForRoomWhileItsSentenceIsWorthSaying) {
    struct Row {
        const char* name;
        std::chrono::milliseconds retry_for;
        std::vector<std::string> second;
    };
    const Row rows[] = {
        {"room comes in time", 10s, {"audio:9600", "end"}},
        {"too stale to say",
         1s,
         {"Soniox TTS error 429: too many concurrent streams for this organisation (at most 1)", "end"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSpeechServer own{{.tts_answer_delay = 2500ms, .tts_concurrent_streams = 1}};
        TtsLimits limits;
        limits.busy_retry_for = row.retry_for;
        auto c = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key"), {.limits = limits}));
        ASSERT_TRUE(c);
        auto first = start_tts_stream(*c, config);
        ASSERT_TRUE(first);
        ASSERT_TRUE(send_tts_text(*first, "Hello", true));
        auto second = start_tts_stream(*c, config);
        ASSERT_TRUE(second);
        ASSERT_TRUE(send_tts_text(*second, "Hello", true));
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(events(*second), row.second);
        if (row.retry_for < 2s) {
            EXPECT_LT(std::chrono::steady_clock::now() - begun, 2500ms);
        }
        EXPECT_EQ(events(*first), (std::vector<std::string>{"audio:9600", "end"}));
    }
}

TEST(TtsBusyRetry, WaitsDoubleFromTheFirstDelayUpToTheLongest) {
    TtsLimits limits;
    limits.busy_retry_after = 500ms;
    limits.busy_retry_most = 2s;
    const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms, 2000ms, 2000ms};
    for (unsigned i = 0; i < std::size(expected); ++i) EXPECT_EQ(tts_busy_retry_delay(limits, i + 1), expected[i]) << i;
}

TEST_F(TtsTest, AStreamReachingTheTimeLimitGoesOnInANewOne) {
    FakeSpeechServer own{{.tts_stream_limit = 700ms}};
    auto c = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key"), {.limits = {.stream_time = 300ms}}));
    ASSERT_TRUE(c);
    auto s = start_tts_stream(*c, config);
    ASSERT_TRUE(s);
    ASSERT_TRUE(send_tts_text(*s, "Hello", false));
    std::this_thread::sleep_for(450ms);  // the client has ended vx-1 by now
    ASSERT_TRUE(send_tts_text(*s, "world", false));
    std::this_thread::sleep_for(450ms);  // and vx-1.2, 300 ms after it began
    ASSERT_TRUE(send_tts_text(*s, "", false));
    ASSERT_TRUE(send_tts_text(*s, "again", true));
    // 50 ms of tone for each part, in order, with one end and no error.
    EXPECT_EQ(events(*s), (std::vector<std::string>{"audio:9600", "audio:9600", "audio:9600", "end"}));
    std::vector<std::string> starts;
    const auto seen = own.connection(0);
    for (const auto& f : seen->frames) {
        const auto m = nlohmann::json::parse(f.data);
        if (m.contains("model")) starts.push_back(m["stream_id"]);
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"vx-1", "vx-1.2", "vx-1.3"}));

    // Ended at the limit with nothing more to say: the end needs no further stream.
    auto t = start_tts_stream(*c, config);
    ASSERT_TRUE(send_tts_text(*t, "Hi", false));
    std::this_thread::sleep_for(450ms);
    ASSERT_TRUE(send_tts_text(*t, "", true));
    EXPECT_EQ(events(*t), (std::vector<std::string>{"audio:9600", "end"}));
}

// A stream whose text ended just before the time limit, with the service's answer after it: the
// stream still ends (it is not ended a second time), and the connection goes on speaking.
TEST_F(TtsTest, AStreamWhoseTextEndedBeforeTheLimitEndsWhenTheServiceAnswersAfterIt) {
    FakeSpeechServer own{{.tts_answer_delay = 500ms}};
    auto c = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key"), {.limits = {.stream_time = 300ms}}));
    ASSERT_TRUE(c);
    // Within `limit`, every event of the stream until its queue ends; "open" when it is still open then.
    auto events_within = [](TtsStream& s, std::chrono::milliseconds limit) {
        std::vector<std::string> out;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto e = s.events.pop_until(until);
            if (!e) {
                if (!s.events.ended()) out.push_back("open");
                return out;
            }
            out.push_back(describe(*e));
        }
    };
    for (const auto before_limit : {100ms, 250ms}) {
        SCOPED_TRACE(before_limit.count());
        auto s = start_tts_stream(*c, config);
        ASSERT_TRUE(s);
        ASSERT_TRUE(send_tts_text(*s, "Hello", false));
        std::this_thread::sleep_for(before_limit);
        ASSERT_TRUE(send_tts_text(*s, "", true));  // the service answers 500 ms later, past the 300 ms limit
        EXPECT_EQ(events_within(*s, 5s), (std::vector<std::string>{"audio:9600", "end"}));
    }
    auto next = start_tts_stream(*c, config);
    ASSERT_TRUE(next);
    ASSERT_TRUE(send_tts_text(*next, "Hi", true));
    EXPECT_EQ(events_within(*next, 5s), (std::vector<std::string>{"audio:9600", "end"}));
    std::vector<std::string> ids;
    const auto seen = own.connection(0);  // named: a range-for would not keep a temporary alive
    for (const auto& f : seen->frames) {
        const auto m = nlohmann::json::parse(f.data);
        if (m.contains("text_end") && m["text_end"] == true) ids.push_back(m["stream_id"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"vx-1", "vx-2", "vx-3"})) << "one end of text per stream";
}

// Speech no longer wanted: the service is asked to cancel the stream and ends it without its audio; a
// stream still waiting for room ends at once, never sent; later text for either goes nowhere.
TEST_F(TtsTest, ACancelledStreamEndsWithoutItsSpeech) {
    FakeSpeechServer own{{.tts_answer_delay = 400ms, .tts_concurrent_streams = 10}};
    auto c = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key"), {.limits = {.streams_per_connection = 1}}));
    ASSERT_TRUE(c);
    auto under_way = start_tts_stream(*c, config);
    auto waiting = start_tts_stream(*c, config);
    ASSERT_TRUE(under_way && waiting);
    ASSERT_TRUE(send_tts_text(*under_way, "Hello", true));
    ASSERT_TRUE(send_tts_text(*waiting, "World", false));
    ASSERT_TRUE(own.wait_until([](const auto& all) { return !all.empty() && all[0].frames.size() >= 2; }));
    cancel_tts_stream(*under_way);
    cancel_tts_stream(*waiting);
    cancel_tts_stream(*waiting);  // harmless when repeated
    EXPECT_TRUE(send_tts_text(*waiting, "more", true));
    EXPECT_EQ(events(*under_way), std::vector<std::string>{"end"});
    EXPECT_EQ(events(*waiting), std::vector<std::string>{"end"});
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> frames;
    const auto seen = own.connection(0);
    for (const auto& f : seen->frames) frames.push_back(f.data);
    EXPECT_EQ(frames,
              (std::vector<std::string>{tts_start_message("vx-1", config), tts_text_message("vx-1", "Hello", true),
                                        R"({"stream_id":"vx-1","cancel":true})"}));
    // The connection goes on.
    auto next = start_tts_stream(*c, config);
    ASSERT_TRUE(next);
    ASSERT_TRUE(send_tts_text(*next, "Hi", true));
    EXPECT_EQ(events(*next), (std::vector<std::string>{"audio:9600", "end"}));
}

// A stream the service failed gets no more text, although its caller goes on sending until it hears.
TEST_F(TtsTest, AFailedStreamIsSentNoMoreText) {
    auto c = connect();
    auto s = start_tts_stream(c, config);
    ASSERT_TRUE(s);
    ASSERT_TRUE(send_tts_text(*s, "Hello", false));
    ASSERT_TRUE(server.wait_until([](const auto& all) { return !all.empty() && all[0].frames.size() == 2; }));
    server.inject(0, R"({"stream_id":"vx-1","error_code":500,"error_message":"synthesis failed"})");
    auto first = io.run(s->events.pop());
    ASSERT_TRUE(first);
    EXPECT_EQ(describe(*first), "Soniox TTS error 500: synthesis failed");
    ASSERT_TRUE(send_tts_text(*s, "more", true));
    auto next = start_tts_stream(c, config);  // traffic after it, to be sure the writer went past
    ASSERT_TRUE(send_tts_text(*next, "Hi", true));
    EXPECT_EQ(events(*next), (std::vector<std::string>{"audio:9600", "end"}));
    for (const auto& text : texts()) EXPECT_EQ(text.find("more"), std::string::npos) << text;
}

TEST_F(TtsTest, SpeedIsSentWithinWhatTheServiceTakes) {
    const std::pair<float, const char*> cases[] = {
        {0.5F, R"("speed":0.7})"},
        {1.15F, R"("speed":1.15})"},
        {2.0F, R"("speed":1.3})"},
        {std::numeric_limits<float>::quiet_NaN(), R"("sample_rate":48000})"}};
    auto c = connect();
    for (const auto& [speed, tail] : cases) {
        SCOPED_TRACE(speed);
        TtsConfig tuned = config;
        tuned.speed = speed;
        const std::string start = tts_start_message("vx-1", tuned);
        EXPECT_EQ(start.substr(start.size() - std::string_view(tail).size()), tail);
        auto s = start_tts_stream(c, tuned);
        ASSERT_TRUE(send_tts_text(*s, "Hello", true));
        EXPECT_EQ(events(*s), (std::vector<std::string>{"audio:9600", "end"}));
    }
}

TEST_F(TtsTest, LostConnectionClosesEveryOpenStream) {
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "closed");
        FakeSpeechServer own{{}};
        auto c = io.run(connect_tts_to(own.tts_url(), base::Secret("test-key")));
        ASSERT_TRUE(c);
        auto a = start_tts_stream(*c, config);
        auto b = start_tts_stream(*c, config);
        ASSERT_TRUE(own.wait_until([](const auto& conns) { return !conns.empty() && conns[0].frames.size() == 2; }));
        dropped ? own.drop(0) : own.close(0);
        EXPECT_EQ(events(*a), std::vector<std::string>{"TTS connection closed"});
        EXPECT_EQ(events(*b), std::vector<std::string>{"TTS connection closed"});
        EXPECT_FALSE(tts_connection_open(*c));
        EXPECT_EQ(start_tts_stream(*c, config).error().one_line(), "TTS connection closed");
    }
}

TEST_F(TtsTest, DroppingEveryHandleClosesTheSocketAndLaterTextFails) {
    {
        auto c = connect();
        auto s = start_tts_stream(c, config);
        ASSERT_TRUE(s);
    }
    EXPECT_TRUE(server.wait_until([](const auto& conns) { return !conns.empty() && conns[0].close_frame_received; }));

    auto c = connect();
    auto s = start_tts_stream(c, config);
    ASSERT_TRUE(s);
    server.close(1);
    EXPECT_EQ(events(*s), std::vector<std::string>{"TTS connection closed"});
    // The writer gives up its queue once its close attempt is over.
    vx::test::wait_until([&] { return !send_tts_text(*s, "x", false); }, 5s);
    EXPECT_EQ(send_tts_text(*s, "x", false).error().one_line(), "TTS connection closed");
}

TEST_F(TtsTest, KeepAliveEveryPeriodWhateverElseIsSent) {
    const auto start = std::chrono::steady_clock::now();
    auto c = connect(200ms);
    auto s = start_tts_stream(c, config);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(send_tts_text(*s, "a", false));
        std::this_thread::sleep_for(50ms);
    }
    const auto texts_ended = std::chrono::steady_clock::now() - start;  // 500 ms or more
    std::this_thread::sleep_for(
        std::max<std::chrono::steady_clock::duration>(560ms - (std::chrono::steady_clock::now() - start), 100ms));
    std::vector<std::chrono::steady_clock::duration> at;
    const auto seen = server.connection(0);
    for (const auto& f : seen->frames) {
        if (f.data == tts_keepalive_message) at.push_back(f.at - start);
    }
    // Due every 200 ms: a text every 50 ms does not hold the first back, and none comes early.
    ASSERT_GE(at.size(), 2U);
    EXPECT_GE(at[0], 190ms);
    EXPECT_LT(at[0], texts_ended);
    EXPECT_GE(at[1] - at[0], 190ms);
}

}  // namespace
}  // namespace vx::soniox
