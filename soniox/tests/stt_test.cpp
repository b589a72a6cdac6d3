/*
 * Runs recognition sessions against a fake speech server on real sockets, checking both what goes
 * out on the wire and what comes back. Tests put audio, finalize and end into a session's input
 * queue, drain its replies, and compare the frames the server recorded. Faults set on the server,
 * or frames injected into one connection, produce the failures. Since client and server run
 * concurrently, a test waits for a recorded state before it injects or compares where the order
 * matters. Server connections are numbered in the order they are opened, starting from 0.
 */
#include "soniox/stt.hpp"

#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_soniox.hpp"
#include "testing/support.hpp"

namespace vx::soniox {
namespace {

using fake::FakeSpeechServer;
using namespace std::chrono_literals;

// Builds one packet of audio: zeros when quiet, otherwise a square wave that the fake server takes
// for speech.
std::vector<std::uint8_t> packet(bool loud) {
    std::vector<std::uint8_t> pcm(3200);  // 100 ms of 16 kHz mono s16le
    if (loud) {
        for (std::size_t i = 0; i < pcm.size(); i += 2) {
            // `i / 2` is the sample index. Sixteen samples up and sixteen down make a period of
            // 32, which is 500 Hz at 16 kHz.
            const std::int16_t v = (i / 2) % 32 < 16 ? 8000 : -8000;
            // Low byte first, as s16le requires: 8000 is 0x1F40 and goes out as 40 1F, -8000 is
            // 0xE0C0 and goes out as C0 E0.
            pcm[i] = static_cast<std::uint8_t>(v & 0xFF);
            pcm[i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
        }
    }
    return pcm;
}

std::vector<std::string> texts(const SttResponse& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tokens) out.push_back(t.text);
    return out;
}

// Each test gets a fresh server, so its connection numbers start at 0 again. Members are destroyed
// in reverse order: the I/O threads go before the server they talk to, and the declaration order
// below keeps it so.
class SttTest : public ::testing::Test {
protected:
    SttSession connect(SttConnectOptions options = {}) {
        auto session = io.run(connect_stt_to(server.stt_url(), base::Secret("test-key"),
                                             default_stt_config("stt-rt-v5", "en", "zh"), options));
        EXPECT_TRUE(session) << session.error().one_line();
        return std::move(*session);
    }
    // Every item until the queue ends.
    std::vector<SttItem> drain(SttSession& s) {
        // Blocks until the session closes its replies, so something must bring the end about
        // first: an end message, a service error or a closed connection. Errors are kept as items,
        // which lets tests check that they come last.
        std::vector<SttItem> items;
        while (auto item = io.run(recv(s))) items.push_back(std::move(*item));
        return items;
    }
    // Hands back the result unopened, because a wrong key may show either as a failed connect or
    // as an error in the first reply.
    base::Result<SttSession> connect_wrong() {
        return io.run(
            connect_stt_to(server.stt_url(), base::Secret("wrong-key"), default_stt_config("stt-rt-v5", "en", "zh")));
    }
    // Returns a copy, so the caller can index it while the server goes on recording. A connection
    // that does not exist yet gives an empty list.
    std::vector<FakeSpeechServer::Frame> frames(std::size_t connection = 0) {
        auto c = server.connection(connection);
        return c ? c->frames : std::vector<FakeSpeechServer::Frame>{};
    }

    FakeSpeechServer server{{}};
    vx::test::IoThreads io;
};

TEST_F(SttTest, ConfigurationFirstThenAudioFinalizeAndTheEmptyEnd) {
    auto s = connect();
    // Queued at once after the connect: the configuration must still be first on the wire.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(try_send_audio(s.input, packet(true)), TrySend::queued);
    ASSERT_TRUE(io.run(send_finalize(s.input)));
    ASSERT_TRUE(io.run(send_end(s.input)));
    // Whether the session has already taken the end message is a matter of timing, so the packet
    // may be queued or find the queue closed. The frame count below proves that it did not reach
    // the wire.
    EXPECT_NE(try_send_audio(s.input, packet(true)), TrySend::full);  // behind End: never sent
    const auto items = drain(s);

    // Draining the replies does not show that the server has recorded each frame, so wait for its
    // end mark before counting.
    ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].ended; }));
    const auto f = frames();
    // One configuration, three audio packets, the finalize and the empty text frame that ends the
    // audio: 1 + 3 + 1 + 1.
    ASSERT_EQ(f.size(), 6U);
    EXPECT_TRUE(f[0].text);
    EXPECT_EQ(f[0].data, *serialize_stt_config(default_stt_config("stt-rt-v5", "en", "zh")));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_FALSE(f[i].text);
        EXPECT_EQ(f[i].data.size(), 3200U);
    }
    EXPECT_EQ(f[4].data, R"({"type":"finalize"})");
    EXPECT_TRUE(f[5].text);
    EXPECT_EQ(f[5].data, "");

    // Three provisional replies, the finals with "<fin>", then finished.
    ASSERT_EQ(items.size(), 5U);
    for (const auto& item : items) ASSERT_TRUE(item) << item.error().one_line();
    EXPECT_FALSE(items[0]->tokens[0].is_final);
    EXPECT_EQ(texts(*items[3]), (std::vector<std::string>{"speech1", "translation1", "<fin>"}));
    EXPECT_EQ(items[3]->tokens[1].translation_status, "translation");
    // The translated token carries no start time, so readers of the tokens must not assume that
    // one is present.
    EXPECT_FALSE(items[3]->tokens[1].start_ms);
    EXPECT_TRUE(items[4]->finished);
    // By now the session has ended and its end of the queue is gone, so the result is certain,
    // unlike right after the end message.
    EXPECT_EQ(try_send_audio(s.input, packet(true)), TrySend::closed);
}

TEST_F(SttTest, SpeechFollowedBySilenceGivesEnd) {
    auto s = connect();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(io.run(send_audio(s.input, packet(true))));
    // Eight packets of 100 ms reach the default endpoint delay of 800 ms exactly; with seven the
    // fake would not yet report the end of speech.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(io.run(send_audio(s.input, packet(false))));  // 800 ms: the delay
    ASSERT_TRUE(io.run(send_end(s.input)));
    const auto items = drain(s);
    // Two provisional replies for the loud packets, the finals closed by "<end>", then finished.
    // The quiet packets bring no replies of their own.
    ASSERT_EQ(items.size(), 4U);
    EXPECT_EQ(texts(*items[2]), (std::vector<std::string>{"speech1", "translation1", "<end>"}));
    EXPECT_EQ(items[2]->tokens[0].language, "en");
    EXPECT_EQ(items[2]->tokens[1].language, "zh");
    EXPECT_TRUE(items[3]->finished);
}

TEST_F(SttTest, ServiceProblemsEndTheRepliesWithOneError) {
    struct Case {
        const char* frame;  // injected after one good reply; nullptr: drop the TCP connection
        const char* error;  // start of the one-line error
    };
    // An error code counts whatever its value, 0 and negative numbers included, and the message
    // may be missing. Among the bad messages are an empty frame, a repeated key and a token
    // without text, so the parser must be stricter than plain JSON syntax.
    const Case cases[] = {
        {R"({"error_code":503,"error_message":"busy","finished":true})", "Soniox STT error 503: busy"},
        {R"({"error_code":0})", "Soniox STT error 0: "},
        {R"({"error_code":-7,"error_message":"x"})", "Soniox STT error -7: x"},
        {"", "bad STT message: "},
        {"{not json", "bad STT message: "},
        {R"({"finished":true,"finished":true})", "bad STT message: "},
        {R"({"tokens":[{"is_final":true}]})", "bad STT message: "},
        {nullptr, "STT connection error: "},
    };
    std::size_t connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame ? c.frame : "dropped");
        auto s = connect();
        ASSERT_TRUE(io.run(send_audio(s.input, packet(true))));
        // Two frames mean that the configuration and the audio have arrived, so the good reply
        // stands ahead of the injected problem and two items can be expected.
        ASSERT_TRUE(server.wait_until(
            [&](const auto& conns) { return conns.size() > connection && conns[connection].frames.size() >= 2; }));
        // A null pointer and an empty string mean different things here: the first cuts the TCP
        // connection, the second sends a real frame without content.
        c.frame ? server.inject(connection, c.frame) : server.drop(connection);
        server.inject(connection, R"({"tokens":[]})");  // never delivered: the error is last
        const auto items = drain(s);
        ASSERT_EQ(items.size(), 2U);
        EXPECT_TRUE(items[0]);
        ASSERT_FALSE(items[1]);
        EXPECT_EQ(items[1].error().one_line().rfind(c.error, 0), 0U) << items[1].error().one_line();
        // Each round opens one connection on the same server, so this index has to move along with
        // the loop.
        ++connection;
    }
}

TEST_F(SttTest, ErrorAfterTheConfigurationAndCloseWithoutFinished) {
    server.set_faults({.stt_error_after_config = std::pair<std::int64_t, std::string>{401, "key expired"}});
    auto s = connect();
    auto items = drain(s);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].error().one_line(), "Soniox STT error 401: key expired");

    server.set_faults({});
    auto t = connect();
    // The first session took number 0, so this one is number 1.
    server.close(1);
    EXPECT_TRUE(drain(t).empty());  // a close frame ends the replies without an error
}

TEST_F(SttTest, TrySendAudioQueuesReportsFullAndClosed) {
    // A bare queue with no session behind it: nothing takes packets out, so the moment it becomes
    // full is exact.
    auto [input, end] = base::make_queue<SttInput>(stt_input_capacity);
    for (std::size_t i = 0; i < stt_input_capacity; ++i)
        EXPECT_EQ(try_send_audio(input, packet(false)), TrySend::queued);
    EXPECT_EQ(try_send_audio(input, packet(false)), TrySend::full);
    EXPECT_EQ(end.size(), stt_input_capacity);
    { auto gone = std::move(end); }
    // Destroying the receiving end closes the queue. Closed must win over full, although the queue
    // was full a moment ago, or a caller would keep retrying a dead session.
    EXPECT_EQ(try_send_audio(input, packet(false)), TrySend::closed);
    EXPECT_EQ(io.run(send_audio(input, packet(false))).error().one_line(), "STT session closed");
    EXPECT_EQ(io.run(send_finalize(input)).error().one_line(), "STT session closed");
    EXPECT_EQ(io.run(send_end(input)).error().one_line(), "STT session closed");
}

TEST_F(SttTest, ReaderStopsReadingWhile256RepliesWait) {
    auto s = connect();
    ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].upgraded; }));
    // Each reply carries its own number, so the loop below can detect a lost, repeated or
    // reordered one.
    for (int i = 0; i < 300; ++i) server.inject(0, R"({"total_audio_proc_ms":)" + std::to_string(i) + "}");
    vx::test::wait_until([&] { return s.responses.size() >= stt_response_capacity; }, 5s);
    // Gives a reader that does not stop at the limit time to overrun it; without the pause the
    // size check could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.responses.size(), stt_response_capacity);
    // Taking replies out makes room, and the reader must go on from where it stopped: the 44
    // replies beyond the 256 arrive as well, in order.
    for (int i = 0; i < 300; ++i) {
        auto item = io.run(recv(s));
        ASSERT_TRUE(item && *item);
        EXPECT_EQ((*item)->total_audio_proc_ms, i);
    }
}

TEST_F(SttTest, KeepAliveOnlyWhileNoAudioFlows) {
    // Shortens the built-in periods so the rule can be checked in about a second; the real ones
    // need several seconds.
    const SttTiming fast{.tick = 20ms, .keepalive_after = 200ms};
    auto idle = connect({.timing = fast});
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(io.run(send_finalize(idle.input)));  // a finalize does not postpone the next keep-alive
    std::this_thread::sleep_for(300ms);
    auto count = [&](std::size_t connection) {
        std::size_t n = 0;
        for (const auto& f : frames(connection)) n += f.text && f.data == R"({"type":"keepalive"})";
        return n;
    };
    const std::size_t idle_count = count(0);  // due at about 200, 400, 600, 800 (and 1000) ms
    // A range, because ticks of 20 ms and thread scheduling shift the due times, and the one near
    // 1000 ms may fall on either side of the count.
    EXPECT_GE(idle_count, 3U);
    EXPECT_LE(idle_count, 5U);

    auto busy = connect({.timing = fast});
    // Audio every 40 ms for 800 ms in all: four times the idle limit, yet no single gap comes near
    // 200 ms.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(io.run(send_audio(busy.input, packet(false))));
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_EQ(count(1), 0U);
}

TEST_F(SttTest, AddressComesFromTheEnvironmentWhenSet) {
    // An empty variable counts as not set, so the default address applies.
    setenv(stt_url_variable, "", 1);
    EXPECT_EQ(stt_url(), stt_default_url);
    setenv(stt_url_variable, server.stt_url().c_str(), 1);
    auto s = io.run(connect_stt(base::Secret("test-key"), default_stt_config("stt-rt-v5", "de", "en")));
    // Removed before the first assertion, since a failed ASSERT leaves the test at once and the
    // variable would otherwise stay set for the tests that follow in this process.
    unsetenv(stt_url_variable);
    ASSERT_TRUE(s) << s.error().one_line();
    ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && !c[0].frames.empty(); }));
    EXPECT_NE(frames()[0].data.find(R"("language_hints":["de"])"), std::string::npos);
}

TEST_F(SttTest, ConnectErrorsPassUnchanged) {
    auto wrong =
        io.run(connect_stt_to(server.stt_url(), base::Secret("nope"), default_stt_config("stt-rt-v5", "en", "zh")));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().one_line().find("401"), std::string::npos);
    // A key with a line break gets its own error text, with no status code from the server in it.
    auto bad_key =
        io.run(connect_stt_to(server.stt_url(), base::Secret("a\nb"), default_stt_config("stt-rt-v5", "en", "zh")));
    EXPECT_EQ(bad_key.error().one_line(), "invalid API key");
}

TEST_F(SttTest, AWrongKeyAfterTheUpgradeIsTheServiceErrorWithItsCode) {
    // The other way, a refused upgrade with HTTP 401, is in ConnectErrorsPassUnchanged.
    server.set_faults({.bad_key_after_upgrade = true});
    auto s = connect_wrong();
    // The upgrade goes through, so connecting succeeds and the refusal arrives as the only item of
    // the session.
    ASSERT_TRUE(s) << s.error().one_line();
    const auto items = drain(*s);
    ASSERT_EQ(items.size(), 1U);
    ASSERT_FALSE(items[0]);
    EXPECT_EQ(items[0].error().one_line(), "Soniox STT error 401: Invalid API key.");
}

TEST_F(SttTest, TheFakeRefusesWhatTheServiceRefuses) {
    // Each text breaks one rule: an unknown key, a delay one below or one above the range, a null
    // or too low sensitivity, an unknown key in the context, and a translation without its target
    // language.
    const char* refused[] = {
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"speed":1})",
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"max_endpoint_delay_ms":499})",
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"max_endpoint_delay_ms":3001})",
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"endpoint_sensitivity":null})",
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"endpoint_sensitivity":-1.5})",
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"context":{"words":[]}})",
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,"enable_endpoint_detection":true,"translation":{"type":"one_way"}})",
    };
    for (const char* config : refused) {
        SCOPED_TRACE(config);
        // Uses the plain websocket, because the normal path clamps or rejects such values before
        // they could reach the server.
        auto c = io.run(connect_websocket(server.stt_url(), base::Secret("test-key")));
        ASSERT_TRUE(c);
        auto [sender, receiver] = std::move(*c).split();
        ASSERT_TRUE(io.run(sender.send_text(config)));
        auto reply = io.run(receiver.read());
        ASSERT_TRUE(reply && *reply);
        EXPECT_EQ((*reply)->data.rfind(R"({"error_code":400,)", 0), 0U) << (*reply)->data;
        auto closed = io.run(receiver.read());
        // The read itself succeeds but holds no message, which is how a close frame differs from a
        // broken connection.
        EXPECT_TRUE(closed && !*closed);  // a close frame follows
    }
}

TEST_F(SttTest, OptionsAtAndBeyondTheirLimitsStayWithinWhatTheServiceTakes) {
    struct Case {
        const char* name;
        SttOptions options;
    };
    std::vector<Case> cases(6);
    cases[0].name = "sensitivity not a number";
    cases[0].options.endpoint_sensitivity = std::numeric_limits<float>::quiet_NaN();
    cases[1].name = "sensitivity below";
    cases[1].options.endpoint_sensitivity = -40.0F;
    cases[2].name = "sensitivity above";
    cases[2].options.endpoint_sensitivity = std::numeric_limits<float>::infinity();
    cases[3].name = "delay below";
    cases[3].options.max_endpoint_delay_ms = 0;
    cases[4].name = "delay above";
    cases[4].options.max_endpoint_delay_ms = 4'000'000'000U;
    cases[5].name = "glossary and auto-detect";
    cases[5].options.terms = {"Vexorandel"};
    cases[5].options.translation_terms = {{"call", "Anruf"}};
    cases[5].options.auto_detect = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = io.run(connect_stt_to(server.stt_url(), base::Secret("test-key"),
                                       apply_stt_options(default_stt_config("stt-rt-v5", "en", "de"), c.options)));
        ASSERT_TRUE(s) << s.error().one_line();
        // Ends at once without audio. A refused configuration would leave an error as the last
        // item, so a final reply marked finished shows that the server accepted the options.
        ASSERT_TRUE(io.run(send_end(s->input)));
        const auto items = drain(*s);
        ASSERT_FALSE(items.empty());
        ASSERT_TRUE(items.back()) << items.back().error().one_line();
        EXPECT_TRUE(items.back()->finished);
    }
}

// The service cannot continue a session (503) in the middle of a sentence: a new session gets the audio
// the service had not finalised and then the session's queue, with what the microphone gave meanwhile,
// in order, so nothing of the sentence is lost.
TEST_F(SttTest, ASessionTheServiceCannotContinueHandsItsUnfinishedAudioToTheNext) {
    FakeSpeechServer::Faults faults;
    faults.stt_cannot_continue_after = 500ms;
    server.set_faults(faults);
    auto s = connect();
    // Ten packets, one second of audio: three quiet ones, then seven loud. The difference lets the
    // frames of the next session show which packets were sent again.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(io.run(send_audio(s.input, packet(false))));
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(io.run(send_audio(s.input, packet(true))));
    // Takes the session past its 500 ms limit, so that the next packet meets the error.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(io.run(send_audio(s.input, packet(true))));  // the session is too old now
    std::optional<base::Error> error;
    while (auto item = io.run(recv(s))) {
        if (!*item) error = item->error();
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(is_cannot_continue(*error)) << error->one_line();
    server.set_faults({});
    // Audio that comes while the next session connects waits in the queue.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(try_send_audio(s.input, packet(true)), TrySend::queued);
    // Eleven packets were sent in all and 200 ms cover the first two, so nine are left: one quiet
    // and eight loud.
    auto left = take_stt_leftover(s, 200);  // the service had finalised the first 200 ms
    ASSERT_TRUE(left);
    EXPECT_EQ(left->resend.size(), 9u);
    // The first call takes the audio out of the old session, so a second one finds nothing and the
    // same speech cannot be sent twice.
    EXPECT_FALSE(take_stt_leftover(s, 0)) << "taken once";

    // The leftover is moved into the new session, and the old input goes along so that senders
    // keep using the same queue.
    auto next = io.run(resume_stt_to(server.stt_url(), base::Secret("test-key"),
                                     default_stt_config("stt-rt-v5", "en", "zh"), std::move(*left), s.input));
    ASSERT_TRUE(next) << next.error().one_line();
    // A full second of quiet, more than the endpoint delay of 800 ms, so the fake closes the
    // sentence.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(io.run(send_audio(next->input, packet(false))));
    std::vector<std::string> finals;
    while (auto item = io.run(recv(*next))) {
        ASSERT_TRUE(*item) << item->error().one_line();
        for (const auto& t : (*item)->tokens) {
            if (t.is_final) finals.push_back(t.text);
        }
        // Nobody has ended this session, so waiting for the end of the replies would block; stop
        // at the first finals.
        if (!finals.empty()) break;
    }
    EXPECT_EQ(finals, (std::vector<std::string>{"speech1", "translation1", "<end>"}));
    // The new session heard its configuration, 1 quiet and 8 loud packets again, the 2 loud ones that
    // waited, then the quiet ones.
    const auto f = frames(1);
    // Configuration, nine packets sent again and two from the queue make twelve. The quiet packets
    // after them may still be on their way, hence no exact count.
    ASSERT_GE(f.size(), 12u);
    EXPECT_TRUE(f[0].text);
    EXPECT_EQ(f[1].data, std::string(3200, '\0'));
    // Frames 2 to 11 are the eight loud packets sent again and the two that waited. A quiet one
    // among them would mean that the order was broken.
    for (std::size_t i = 2; i < 12; ++i) EXPECT_NE(f[i].data, std::string(3200, '\0')) << i;
}

// Once the service has said its last word on a session (a refusal, say), the session sends nothing
// more: audio queued later stays unsent, and the queue closes.
TEST_F(SttTest, NothingIsSentAfterTheServicesError) {
    auto s = connect();
    ASSERT_TRUE(io.run(send_audio(s.input, packet(true))));
    // Waits for the configuration and the one packet, which fixes the count of two that must not
    // grow later.
    ASSERT_TRUE(server.wait_until([](const auto& c) { return !c.empty() && c[0].frames.size() == 2; }));
    server.inject(0, R"({"error_code":400,"error_message":"Audio is sent faster than real time."})");
    std::optional<base::Error> error;
    while (auto item = io.run(recv(s))) {
        if (!*item) error = item->error();
    }
    ASSERT_TRUE(error);
    // The results are ignored because the queue may close at any point during these calls; what
    // counts is the number of frames and the state after the pause.
    for (int i = 0; i < 5; ++i) (void)try_send_audio(s.input, packet(true));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.frame_count(0), 2u);
    EXPECT_EQ(try_send_audio(s.input, packet(true)), TrySend::closed);
}

}  // namespace
}  // namespace vx::soniox
