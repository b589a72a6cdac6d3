/*
 * Pins down how JSON frames from the recognition and synthesis services become records, and which
 * frames are refused. Each accepted frame is compared with a whole expected record, so a field set
 * by mistake fails as surely as one that is missing. Refused frames must give an error with some
 * text, and a few checks look for the name of the offending field in it.
 */
#include "soniox/replies.hpp"

#include <gtest/gtest.h>

namespace vx::soniox {
namespace {

// Fields other than the text and the final flag keep their defaults, which stand for keys absent
// from the frame.
Token token(std::string text, bool is_final = false) {
    Token t;
    t.text = std::move(text);
    t.is_final = is_final;
    return t;
}

SttResponse with_tokens(std::vector<Token> tokens) {
    SttResponse r;
    r.tokens = std::move(tokens);
    return r;
}

struct SttCase {
    const char* name;
    std::string frame;
    std::optional<SttResponse> expected;  // nothing: the frame is an error
};

// Optional fields such as `error_code` and `language` accept null and then count as absent, while
// null for `tokens` or `finished` is an error. Unknown keys are skipped with whatever they nest,
// but a known key given twice is refused even when both values agree.
TEST(Replies, RecognitionFramesGiveWholeRecordsOrErrors) {
    Token full = token("你好", true);
    full.start_ms = 120;
    // A negative time is kept as it came, neither clamped nor refused.
    full.end_ms = -5;
    full.translation_status = "original";
    full.language = "zh";
    SttResponse counts;
    counts.final_audio_proc_ms = 0;
    // The largest signed 64-bit value must survive exactly; the table also has the next integer,
    // which must be refused.
    counts.total_audio_proc_ms = 9223372036854775807;
    counts.finished = true;
    SttResponse error;
    // Zero is a code like any other: it must reach the record together with its message.
    error.error_code = 0;
    error.error_message = "bad";
    // A record may also come as an array with its values in field order. In [[["a"]],3] the outer
    // array gives the tokens and the final count, the inner one a token's text, and values left
    // off at the end keep their defaults. A recognition reply has six such places, so a seventh
    // value is an error.
    SttResponse positional = with_tokens({token("a")});
    positional.final_audio_proc_ms = 3;
    Token translated = token("Bonjour", true);
    translated.translation_status = "translation";

    const SttCase cases[] = {
        {"empty object", "{}", SttResponse{}},
        {"token with text only", R"({"tokens":[{"text":"hi"}]})", with_tokens({token("hi")})},
        {"every token field",
         R"({"tokens":[{"text":"你好","start_ms":120,"end_ms":-5,"is_final":true,"translation_status":"original","language":"zh"}]})",
         with_tokens({full})},
        {"translated token without timing or confidence",
         R"({"tokens":[{"text":"Bonjour","is_final":true,"translation_status":"translation"}]})",
         with_tokens({translated})},
        {"counts and finished",
         R"({"final_audio_proc_ms":0,"total_audio_proc_ms":9223372036854775807,"finished":true})", counts},
        {"error with code 0", R"({"error_code":0,"error_message":"bad"})", error},
        {"null optionals are absent",
         R"({"error_code":null,"error_message":null,"tokens":[{"text":"a","language":null}]})",
         with_tokens({token("a")})},
        {"unknown keys with nested values skipped",
         R"({"x":{"y":[1,{"z":null}]},"tokens":[{"text":"a","confidence":0.9,"q":[]}],"w":"s"})",
         with_tokens({token("a")})},
        {"escapes resolved", R"({"tokens":[{"text":"\"q\" \\ \u00e9\n"}]})", with_tokens({token("\"q\" \\ é\n")})},
        {"trailing line feed", "{}\n", SttResponse{}},
        {"surrounding white space", " \t\r\n{} \r\n", SttResponse{}},
        {"positional form", R"([[["a"]],3])", positional},
        {"positional token", R"({"tokens":[["a",null,null,false]]})", with_tokens({token("a")})},
        {"token without text", R"({"tokens":[{"text":"ok"},{"is_final":true}]})", std::nullopt},
        {"positional token without text", R"({"tokens":[[]]})", std::nullopt},
        {"too many positional values", R"([[],1,2,false,4,"m",7])", std::nullopt},
        {"tokens null", R"({"tokens":null})", std::nullopt},
        {"tokens object", R"({"tokens":{}})", std::nullopt},
        {"finished null", R"({"finished":null})", std::nullopt},
        {"is_final as number", R"({"tokens":[{"text":"a","is_final":1}]})", std::nullopt},
        {"error_code string", R"({"error_code":"401"})", std::nullopt},
        {"error_code fraction", R"({"error_code":1.5})", std::nullopt},
        {"error_code exponent", R"({"error_code":1e3})", std::nullopt},
        {"integer above 64 bits", R"({"total_audio_proc_ms":9223372036854775808})", std::nullopt},
        {"text as number", R"({"tokens":[{"text":5}]})", std::nullopt},
        {"duplicate known key with equal values", R"({"finished":true,"finished":true})", std::nullopt},
        {"trailing text", "{} x", std::nullopt},
        {"two values", "{}{}", std::nullopt},
        {"unterminated string", R"({"tokens":[{"text":"a}]})", std::nullopt},
        {"missing colon", R"({"finished" true})", std::nullopt},
        {"empty frame", "", std::nullopt},
        {"not an object", "42", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, as all cases share the same assertions.
        SCOPED_TRACE(c.name);
        auto parsed = parse_stt_response(c.frame);
        if (c.expected) {
            // A failed ASSERT leaves the whole test, so the cases after it do not run. It also
            // keeps the next line from reading a result that holds an error.
            ASSERT_TRUE(parsed) << parsed.error().one_line();
            EXPECT_EQ(*parsed, *c.expected);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_FALSE(parsed.error().one_line().empty());
        }
    }
}

// The frames are valid JSON with one bad field each, so the message has to name that field for a
// log line to be of use.
TEST(Replies, ErrorsNameWhatWasWrong) {
    EXPECT_NE(parse_stt_response(R"({"tokens":[{"is_final":true}]})").error().one_line().find("text"),
              std::string::npos);
    EXPECT_NE(parse_stt_response(R"({"error_code":"x"})").error().one_line().find("error_code"), std::string::npos);
}

TEST(Replies, SynthesisFrames) {
    ServerEvent audio;
    audio.stream_id = "vx-1";
    audio.audio = "";
    // The key `audio_end` has no counterpart in the expected event: it is skipped like other
    // unknown keys.
    auto parsed = parse_tts_response(R"({"stream_id":"vx-1","audio":"","audio_end":true})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, audio);  // an empty chunk is present, not absent

    EXPECT_EQ(*parse_tts_response("{}"), ServerEvent{});
    // The values stand in field order, the same order that the array form below uses, so one
    // expected event serves both forms.
    ServerEvent all{"vx-2", "AAAA", true, 503, "busy"};
    EXPECT_EQ(*parse_tts_response(
                  R"({"stream_id":"vx-2","audio":"AAAA","terminated":true,"error_code":503,"error_message":"busy"})"),
              all);
    EXPECT_EQ(*parse_tts_response(R"(["vx-2","AAAA",true,503,"busy"])"), all);
    // The recognition rules hold here too: null is refused for a plain flag, a number is refused
    // for a string, and a repeated key is refused even with equal values.
    EXPECT_FALSE(parse_tts_response(R"({"terminated":null})"));
    EXPECT_FALSE(parse_tts_response(R"({"stream_id":1})"));
    EXPECT_FALSE(parse_tts_response(R"({"audio":"a","audio":"a"})"));
}

}  // namespace
}  // namespace vx::soniox
