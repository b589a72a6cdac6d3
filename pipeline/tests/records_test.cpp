/*
 * Fixes the texts the pipeline hands to others: the kind an error message is sorted into, the JSON
 * of statuses and events, and the names of the two sides. JSON is mostly compared as whole
 * strings, so a renamed key, a changed order or another number format fails here. Error and event
 * cases sit in tables that feed one parameterised test each, so a new case is one more row. The
 * queue test covers the way events leave the pipeline.
 */
#include "pipeline/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vx::pipeline {
namespace {

struct ClassifyCase {
    const char* text;
    ErrorKind kind;
};

// Shared by two tables, one of ordinary messages and one of messages holding ports and addresses,
// so a change to the matching has to satisfy both.
class ClassifyError : public ::testing::TestWithParam<ClassifyCase> {};

// A text can fit several classes, so the order of the checks is part of the contract. "status 401
// and the connection closed" also reads as a network failure but must come out as auth, and
// "Device LOST on the pipe" must be device although "broken pipe" is service.
TEST_P(ClassifyError, SortsByTheFirstMatchingClass) {
    EXPECT_EQ(classify_error(GetParam().text), GetParam().kind) << GetParam().text;
}

// Matching ignores case, and the last row shows that bytes which are not valid UTF-8 are accepted
// and give other. The literal with the KELVIN SIGN is split before "ey" because a hex escape takes
// every hex digit that follows, so the e would become part of the \xAA escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyError,
    ::testing::Values(
        ClassifyCase{"", ErrorKind::other}, ClassifyCase{"HTTP 403 Forbidden", ErrorKind::auth},
        ClassifyCase{"Insufficient Balance", ErrorKind::auth}, ClassifyCase{"BALANCE", ErrorKind::auth},
        ClassifyCase{"status 401 and the connection closed", ErrorKind::auth},
        ClassifyCase{"payment required (402)", ErrorKind::auth}, ClassifyCase{"quota exceeded", ErrorKind::auth},
        ClassifyCase{"Invalid API key", ErrorKind::auth},
        // KELVIN SIGN lower-cases to an ASCII k.
        ClassifyCase{"bad API \xE2\x84\xAA"
                     "ey",
                     ErrorKind::auth},
        ClassifyCase{"NETWOR\xE2\x84\xAA", ErrorKind::network},
        ClassifyCase{"device not found: USB Headset", ErrorKind::device},
        ClassifyCase{"the input device was lost", ErrorKind::device},
        ClassifyCase{"Device LOST on the pipe", ErrorKind::device}, ClassifyCase{"device busy", ErrorKind::other},
        ClassifyCase{"device busy, timed out", ErrorKind::network},
        ClassifyCase{"cannot reach Vexorandel Audio", ErrorKind::service},
        ClassifyCase{"broken pipe", ErrorKind::service}, ClassifyCase{"connection reset by peer", ErrorKind::network},
        ClassifyCase{"reconnecting", ErrorKind::network}, ClassifyCase{"DNS lookup failed", ErrorKind::network},
        ClassifyCase{"TLS handshake", ErrorKind::network}, ClassifyCase{"operation timed out", ErrorKind::network},
        ClassifyCase{"speech recognition connection closed", ErrorKind::network},
        ClassifyCase{"billing stopped", ErrorKind::other},
        ClassifyCase{"billing server did not provide keys (network connection)", ErrorKind::network},
        ClassifyCase{"\xff\xfe not text at all", ErrorKind::other}));

// A port or an address that happens to hold 401, 402 or 403 says nothing about the key; a status
// code reported by the server or the service does.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ClassifyError,
    ::testing::Values(
        ClassifyCase{
            "connecting to ws://127.0.0.1:40123/transcribe-websocket: TCP connection failed: Connection refused",
            ErrorKind::network},
        ClassifyCase{"connecting to ws://127.0.0.1:40223/tts-websocket: TCP connection failed: Connection refused",
                     ErrorKind::network},
        ClassifyCase{"connecting to ws://127.0.0.1:45678/tts-websocket: TCP connection failed: Connection refused",
                     ErrorKind::network},
        ClassifyCase{"connecting to ws://127.0.0.1:401/x: TCP connection failed: Connection refused",
                     ErrorKind::network},
        ClassifyCase{"connecting to wss://credit.example:443/x: TLS handshake failed", ErrorKind::network},
        ClassifyCase{"cannot reach 10.0.403.1:8080 (network unreachable)", ErrorKind::network},
        ClassifyCase{"request 14015 timed out", ErrorKind::network},
        ClassifyCase{
            "connecting to ws://127.0.0.1:40123/x: the server refused the WebSocket upgrade: HTTP 401 Unauthorized",
            ErrorKind::auth},
        ClassifyCase{"Soniox STT error 401: Invalid API key.", ErrorKind::auth},
        ClassifyCase{"Soniox TTS error 402: payment required", ErrorKind::auth},
        ClassifyCase{"status=403", ErrorKind::auth}));

TEST(StatusJson, InitialStatusHasEveryKeyInOrder) {
    // Levels and buffered time are floats and keep their ".0" even at zero, while the counters and
    // idleMs are written as plain integers.
    EXPECT_EQ(to_json(initial_status(Side::theirs)),
              R"({"side":"theirs","connected":false,"state":"idle","muted":false,"paused":false,"bypass":false,)"
              R"("echoGuard":false,"inputLevel":0.0,"outputLevel":0.0,"inputOk":true,"outputOk":true,)"
              R"("speechBufferedMs":0.0,"sentPackets":0,"gatedPackets":0,"droppedPackets":0,"idleMs":0})");
}

// Every value here differs from the one in the initial status above, so a field that is left out
// or written as a constant shows up. The gated and dropped counts also differ from each other,
// which would reveal an exchange of the two.
TEST(StatusJson, WritesEveryFieldAndShortestFloats) {
    DirectionStatus s;
    s.side = Side::mine;
    s.connected = true;
    s.state = DirectionState::speaking;
    s.muted = true;
    s.paused = true;
    s.bypass = true;
    s.echo_guard = true;
    // 0.1f widened to double would print as 0.10000000149011612. The expected 0.1 holds only if
    // the digits are chosen for float precision, and the same goes for 1.15 and 30.1.
    s.input_level = 0.1f;
    s.output_level = 1.15f;
    s.input_ok = false;
    s.output_ok = false;
    s.speech_buffered_ms = 30.1f;
    // The largest 64-bit unsigned value: going through a signed integer would turn it into -1, and
    // going through a double would round it up to 18446744073709551616.
    s.sent_packets = 18446744073709551615ull;
    s.gated_packets = 2;
    s.dropped_packets = 3;
    s.idle_ms = 45000;
    EXPECT_EQ(to_json(s),
              R"({"side":"mine","connected":true,"state":"speaking","muted":true,"paused":true,"bypass":true,)"
              R"("echoGuard":true,"inputLevel":0.1,"outputLevel":1.15,"inputOk":false,"outputOk":false,)"
              R"("speechBufferedMs":30.1,"sentPackets":18446744073709551615,"gatedPackets":2,)"
              R"("droppedPackets":3,"idleMs":45000})");
}

TEST(StatusJson, NonFiniteLevelsAreNullAndTheRestStays) {
    auto s = initial_status(Side::mine);
    s.state = DirectionState::listening;
    // JSON has no notation for NaN or the infinities, so each becomes null. The three float fields
    // take one such value each, and the keys after them must still be written.
    s.input_level = std::numeric_limits<float>::quiet_NaN();
    s.output_level = std::numeric_limits<float>::infinity();
    s.speech_buffered_ms = -std::numeric_limits<float>::infinity();
    EXPECT_EQ(to_json(s),
              R"({"side":"mine","connected":false,"state":"listening","muted":false,"paused":false,"bypass":false,)"
              R"("echoGuard":false,"inputLevel":null,"outputLevel":null,"inputOk":true,"outputOk":true,)"
              R"("speechBufferedMs":null,"sentPackets":0,"gatedPackets":0,"droppedPackets":0,"idleMs":0})");
}

TEST(StatusJson, StateTexts) {
    const std::vector<std::pair<DirectionState, const char*>> cases{{DirectionState::idle, "idle"},
                                                                    {DirectionState::listening, "listening"},
                                                                    {DirectionState::translating, "translating"},
                                                                    {DirectionState::speaking, "speaking"}};
    for (const auto& [state, text] : cases) EXPECT_EQ(state_json_text(state), text);
}

TEST(StatusJson, AListKeepsItsOrder) {
    std::vector<DirectionStatus> list{initial_status(Side::mine), initial_status(Side::theirs)};
    const auto json = to_json(list);
    EXPECT_EQ(json.front(), '[');
    EXPECT_EQ(json.back(), ']');
    // Compares only the positions of the two sides, so this test does not depend on the other
    // fields of a status.
    EXPECT_LT(json.find(R"("side":"mine")"), json.find(R"("side":"theirs")"));
    // The span type is spelled out because bare braces would not tell the overloads of to_json
    // apart. An empty list must still be a valid JSON array.
    EXPECT_EQ(to_json(std::span<const DirectionStatus>{}), "[]");
}

// One table can mix segment, connection and error events because each of them converts to
// PipelineEvent.
struct EventCase {
    PipelineEvent event;
    const char* json;
};

class EventJson : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventJson, KindFirstThenFieldsInOrder) { EXPECT_EQ(to_json(GetParam().event), GetParam().json); }

// The rows cover the escaping rules as well as the fields. Quotes, newlines and backslashes are
// escaped, Chinese text stays as it is, and the invalid byte 0xff becomes U+FFFD, written as EF BF
// BD. That last expected value is an ordinary literal because a raw string would keep \xEF as four
// characters.
INSTANTIATE_TEST_SUITE_P(
    Table, EventJson,
    ::testing::Values(
        EventCase{SegmentEvent{Side::mine, 7, "Hello", " wor", "Hallo", false},
                  R"({"kind":"segment","side":"mine","id":7,"original":"Hello","originalPartial":" wor",)"
                  R"("translation":"Hallo","done":false})"},
        EventCase{SegmentEvent{Side::theirs, 1, "", "\"q\"\n\\", "你好", true},
                  R"({"kind":"segment","side":"theirs","id":1,"original":"","originalPartial":"\"q\"\n\\",)"
                  R"("translation":"你好","done":true})"},
        EventCase{ConnectionEvent{Side::theirs, true}, R"({"kind":"connection","side":"theirs","connected":true})"},
        EventCase{ConnectionEvent{Side::mine, false}, R"({"kind":"connection","side":"mine","connected":false})"},
        EventCase{ErrorEvent{Side::mine, ErrorKind::auth, "HTTP 401"},
                  R"({"kind":"error","side":"mine","error":"auth","message":"HTTP 401"})"},
        EventCase{ErrorEvent{Side::theirs, ErrorKind::network, "x"},
                  R"({"kind":"error","side":"theirs","error":"network","message":"x"})"},
        EventCase{
            ErrorEvent{Side::theirs, ErrorKind::device, "输入设备不可用，正在等待它重新连接"},
            R"({"kind":"error","side":"theirs","error":"device","message":"输入设备不可用，正在等待它重新连接"})"},
        EventCase{ErrorEvent{Side::mine, ErrorKind::service, "pipe"},
                  R"({"kind":"error","side":"mine","error":"service","message":"pipe"})"},
        EventCase{ErrorEvent{Side::mine, ErrorKind::other, "bad \xff byte"},
                  "{\"kind\":\"error\",\"side\":\"mine\",\"error\":\"other\",\"message\":\"bad \xEF\xBF\xBD byte\"}"}));

TEST(EventQueue, SendsNeverWaitAndALostReceiverDropsSilently) {
    auto [sender, receiver] = base::make_queue<PipelineEvent>();
    // Nothing reads during the loop, so a queue with a small limit would block here or lose
    // events, and the size of 1000 would not be reached.
    for (int i = 0; i < 1000; ++i) send_event(sender, ConnectionEvent{Side::mine, true});
    EXPECT_EQ(receiver.size(), 1000u);
    { auto gone = std::move(receiver); }
    // The receiver was moved into the inner block and destroyed at its end, so this event has
    // nowhere to go. Passing means that the call returns without throwing; there is no result to
    // inspect.
    send_event(sender, ConnectionEvent{Side::mine, false});
    SUCCEED();
}

// The two forms differ only in the capital letter, and the JSON one must match the "side" value in
// the statuses and events above.
TEST(SideTexts, JsonAndLogForms) {
    EXPECT_EQ(side_json_text(Side::mine), "mine");
    EXPECT_EQ(side_json_text(Side::theirs), "theirs");
    EXPECT_EQ(side_log_text(Side::mine), "Mine");
    EXPECT_EQ(side_log_text(Side::theirs), "Theirs");
}

}  // namespace
}  // namespace vx::pipeline
