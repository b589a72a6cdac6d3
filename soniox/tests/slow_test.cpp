// Real-time checks of the built-in periods and limits: seconds long, so labelled slow.
#include <thread>

#include <gtest/gtest.h>

#include "soniox/stt.hpp"
#include "soniox/tts.hpp"
#include "testing/fake_soniox.hpp"
#include "testing/support.hpp"

namespace vx::soniox {
namespace {

using fake::FakeSpeechServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns how long after `start` each text frame equal to `text` reached the server, in arrival
// order. It looks at connection 0 only and dereferences it without a check, so callers first
// assert that their connect succeeded.
std::vector<Clock::duration> keepalives(const FakeSpeechServer& server, std::string_view text,
                                        Clock::time_point start) {
    std::vector<Clock::duration> at;
    const auto seen = server.connection(0);
    for (const auto& f : seen->frames) {
        if (f.text && f.data == text) at.push_back(f.at - start);
    }
    return at;
}

TEST(SonioxRealTime, IdleRecognitionSessionSendsAKeepAliveAfterFiveToSixSeconds) {
    FakeSpeechServer server({});
    vx::test::IoThreads io;
    // Taken before the connect, so the time of the handshake counts too: the lower bound below
    // cannot fail because connecting was slow, but the upper one leaves less room.
    const auto start = Clock::now();
    auto s =
        io.run(connect_stt_to(server.stt_url(), base::Secret("test-key"), default_stt_config("stt-rt-v5", "en", "zh")));
    ASSERT_TRUE(s);
    // Long enough for a keep-alive due between 5 and 6 s, and too short for a second one, which
    // could come at 10 s at the earliest. That is why exactly one is expected.
    std::this_thread::sleep_for(6500ms);
    const auto at = keepalives(server, R"({"type":"keepalive"})", start);
    ASSERT_EQ(at.size(), 1U);
    EXPECT_GE(at[0], 5s);
    EXPECT_LT(at[0], 6500ms);
}

TEST(SonioxRealTime, SynthesisConnectionSendsAKeepAliveAfter25Seconds) {
    FakeSpeechServer server({});
    vx::test::IoThreads io;
    const auto start = Clock::now();
    auto c = io.run(connect_tts_to(server.tts_url(), base::Secret("test-key")));
    ASSERT_TRUE(c);
    // One period of 25 s plus a second of slack; a second keep-alive would not be due before 50 s.
    std::this_thread::sleep_for(26s);
    const auto at = keepalives(server, tts_keepalive_message, start);
    ASSERT_EQ(at.size(), 1U);
    EXPECT_GE(at[0], 25s);
    EXPECT_LT(at[0], 26s);
}

TEST(SonioxRealTime, SynthesisStreamOpenPastTheServiceTwoMinutesGoesOnWithoutAnError) {
    FakeSpeechServer server({});  // the service's 2-minute cap per stream
    vx::test::IoThreads io;
    auto c = io.run(connect_tts_to(server.tts_url(), base::Secret("test-key")));
    ASSERT_TRUE(c);
    auto s = start_tts_stream(*c, default_tts_config("tts-rt-v2", "zh", "Maya"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(send_tts_text(*s, "Hello", false));
    // Five seconds past the 120 s cap. The first text was sent with false, so the stream is still
    // open during the whole wait.
    std::this_thread::sleep_for(125s);
    ASSERT_TRUE(send_tts_text(*s, "world", true));
    std::vector<std::string> got;
    // Runs until the queue ends. An error goes into the same list as its text, so the comparison
    // below fails and shows it.
    while (auto e = io.run(s->events.pop())) {
        if (std::holds_alternative<TtsAudio>(*e)) got.push_back("audio");
        if (std::holds_alternative<TtsEnd>(*e)) got.push_back("end");
        if (const auto* error = std::get_if<base::Error>(&*e)) got.push_back(error->one_line());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"audio", "audio", "end"}));
}

TEST(SonioxRealTime, PeerThatStopsAnsweringPingsEndsTheSessionWithin30Seconds) {
    FakeSpeechServer server({});
    server.set_faults({.stop_reading = true});
    vx::test::IoThreads io;
    auto s =
        io.run(connect_stt_to(server.stt_url(), base::Secret("test-key"), default_stt_config("stt-rt-v5", "en", "zh")));
    ASSERT_TRUE(s);
    // Started after the connect, so only the time needed to notice the silent peer is measured.
    const auto start = Clock::now();
    auto item = io.run(recv(*s));
    const auto took = Clock::now() - start;
    // Two layers: the outer value says that an item came rather than the end of the queue, the
    // inner one that the item is an error and not a reply.
    ASSERT_TRUE(item);
    ASSERT_FALSE(*item);
    // `rfind` with position 0 can match only at the start, so this is a prefix test; what follows
    // the prefix is left open.
    EXPECT_EQ(item->error().one_line().rfind("STT connection error: ", 0), 0U) << item->error().one_line();
    EXPECT_LT(took, 30s);
}

TEST(SonioxRealTime, ServerThatNeverUpgradesFailsTheConnectWithinTenSeconds) {
    FakeSpeechServer server({});
    server.set_faults({.never_upgrade = true});
    vx::test::IoThreads io;
    const auto start = Clock::now();
    auto c = io.run(connect_tts_to(server.tts_url(), base::Secret("test-key")));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().one_line().find("no connection within 10 s"), std::string::npos) << c.error().one_line();
    // The lower bound shows that the failure came from the time limit and not from an early
    // refusal; it allows half a second below the 10 s named in the message.
    EXPECT_GE(took, 9500ms);
    EXPECT_LT(took, 11s);
}

}  // namespace
}  // namespace vx::soniox
