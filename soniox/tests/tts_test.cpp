#include "soniox/tts.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "soniox/tests/io_thread.hpp"
#include "testing/fake_soniox.hpp"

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
  test::IoThread io;
  TtsConfig config = default_tts_config("zh", "Maya");
};

TEST_F(TtsTest, StreamsAreNumberedFromOneOnEachConnection) {
  auto c = connect();
  EXPECT_EQ(start_tts_stream(c, config)->id, "vx-1");
  EXPECT_EQ(start_tts_stream(c, config)->id, "vx-2");
  auto d = connect();
  EXPECT_EQ(start_tts_stream(d, config)->id, "vx-1");
  server.close(1);
  while (tts_connection_open(d)) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(start_tts_stream(d, config).error().one_line(), "TTS connection closed");
  EXPECT_EQ(d.shared->next_id.load(), 2U);  // a refused start uses no number
}

TEST_F(TtsTest, StartAndTextMessagesHaveTheirKeysInOrder) {
  EXPECT_EQ(tts_start_message("vx-1", config),
            R"({"stream_id":"vx-1","model":"tts-rt-v2","language":"zh","voice":"Maya","audio_format":"pcm_f32le","sample_rate":48000})");
  TtsConfig tuned = config;
  tuned.speed = 1.15F;
  tuned.reduce_silence = false;
  tuned.sample_rate = 16000;
  EXPECT_EQ(tts_start_message("vx-9", tuned),
            R"({"stream_id":"vx-9","model":"tts-rt-v2","language":"zh","voice":"Maya","audio_format":"pcm_f32le","sample_rate":16000,"speed":1.15,"reduce_silence":false})");
  EXPECT_EQ(tts_text_message("vx-1", "say \"hi\"\n你好", false), R"({"stream_id":"vx-1","text":"say \"hi\"\n你好","text_end":false})");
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
  server.set_faults({.tts_bad_base64 = true, .tts_reply_unknown_stream = true,
                     .tts_error = std::pair<std::int64_t, std::string>{500, "overloaded"}});
  auto c = connect();
  auto s = start_tts_stream(c, config);
  ASSERT_TRUE(send_tts_text(*s, "hi", true));
  const auto got = events(*s);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0], "Soniox TTS error 500: overloaded");
  EXPECT_EQ(got[1].rfind("bad TTS audio: ", 0), 0U);
  EXPECT_EQ(got[2], "end");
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
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (send_tts_text(*s, "x", false) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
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
  std::this_thread::sleep_for(560ms - (std::chrono::steady_clock::now() - start));
  std::vector<std::chrono::steady_clock::duration> at;
  const auto seen = server.connection(0);
  for (const auto& f : seen->frames) {
    if (f.data == tts_keepalive_message) at.push_back(f.at - start);
  }
  // Due at 200 and 400 ms: texts flowing the whole time do not move them.
  ASSERT_EQ(at.size(), 2U);
  EXPECT_GE(at[0], 190ms);
  EXPECT_LT(at[0], 300ms);
  EXPECT_GE(at[1], 390ms);
}

}  // namespace
}  // namespace vx::soniox
