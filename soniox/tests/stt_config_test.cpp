/*
 * Checks how recognition settings become the JSON message for the service, and how errors are
 * sorted by their one-line text. Most tests take the default configuration, lay options over it
 * and examine the serialized string; a few read the configuration's fields before serialization.
 * The delay limits already hold in the configuration, while a glossary that is too large or not
 * valid UTF-8 fails only when the message is written. No server or thread takes part, and each
 * test builds its own values, so their order does not matter.
 */
#include "soniox/stt_config.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vx::soniox {
namespace {

// Uses the non-fatal EXPECT because a function that returns a value cannot use ASSERT. On failure
// the empty string goes back, so the caller's own comparison can report as well.
std::string message(const SttConfig& c) {
    auto text = serialize_stt_config(c);
    EXPECT_TRUE(text);
    return text.value_or("");
}

// Follows the path of real options: defaults, then the options over them, then the writer. Tests
// that need a state which options do not produce change an SttConfig by hand instead.
std::string with(const SttOptions& options) {
    return message(apply_stt_options(default_stt_config("stt-rt-v5", "en", "zh"), options));
}

TEST(SttConfig, DefaultMessageIsByteForByteTheServiceExample) {
    // The adjacent raw strings join into one line without spaces. Since the whole text is
    // compared, a change in key order or number format fails here, even if the JSON would mean the
    // same.
    const std::string expected =
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,)"
        R"("language_hints":["en"],"enable_endpoint_detection":true,"max_endpoint_delay_ms":800,)"
        R"("endpoint_sensitivity":-0.3,"translation":{"type":"one_way","target_language":"zh"}})";
    EXPECT_EQ(message(default_stt_config("stt-rt-v5", "en", "zh")), expected);
    // Guards the literal itself: an accidental edit of the expected text is noticed even when the
    // writer was changed to match it.
    EXPECT_EQ(expected.size(), 254U);
}

TEST(SttConfig, AutoDetectLeavesTheHintKeyOut) {
    SttOptions o;
    o.auto_detect = true;
    const auto text = with(o);
    // Searches for the bare key, so an empty hint list in the message would fail too: the key has
    // to be absent.
    EXPECT_EQ(text.find("language_hints"), std::string::npos);
}

TEST(SttConfig, SensitivityIsClampedAndAlwaysHasAPoint) {
    // The comma at the end of each expected text closes the number. Without it "0.25" would also
    // match 0.2500001, and -0.6F written with the digits of a double, -0.6000000238, would go
    // unnoticed if it began with the same digits. NaN falls back to the default of -0.3, because
    // comparing it with the bounds is false both ways, whereas infinity is clamped like any large
    // value.
    const std::pair<float, const char*> cases[] = {
        {0.0F, R"("endpoint_sensitivity":0.0,)"},
        {-1.5F, R"("endpoint_sensitivity":-1.0,)"},
        {2.0F, R"("endpoint_sensitivity":1.0,)"},
        {-0.6F, R"("endpoint_sensitivity":-0.6,)"},
        {0.25F, R"("endpoint_sensitivity":0.25,)"},
        // The service refuses anything but a number in range: no NaN may reach it as null.
        {std::numeric_limits<float>::quiet_NaN(), R"("endpoint_sensitivity":-0.3,)"},
        {std::numeric_limits<float>::infinity(), R"("endpoint_sensitivity":1.0,)"},
    };
    for (const auto& [value, expected] : cases) {
        SttOptions o;
        o.endpoint_sensitivity = value;
        EXPECT_NE(with(o).find(expected), std::string::npos) << value;
    }
}

TEST(SttConfig, DelayIsClampedTo500Through3000) {
    // Pairs of input and expected delay, with values on and next to both bounds. The largest
    // 32-bit value must also end at 3000, which would show a wrap or a signed conversion on the
    // way.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 500}, {400, 500}, {500, 500}, {501, 501}, {1500, 1500}, {3000, 3000}, {3001, 3000}, {4294967295U, 3000},
    };
    for (const auto& [value, expected] : cases) {
        SttOptions o;
        o.max_endpoint_delay_ms = value;
        EXPECT_EQ(apply_stt_options(default_stt_config("stt-rt-v5", "en", "zh"), o).max_endpoint_delay_ms, expected)
            << value;
    }
}

TEST(SttConfig, AbsentOptionsKeepTheDefaults) {
    const auto c = apply_stt_options(default_stt_config("stt-rt-v5", "en", "zh"), SttOptions{});
    // Compared with a float literal on purpose: -0.3 as a double is a different value from -0.3F,
    // so the exact comparison would fail.
    EXPECT_EQ(c.endpoint_sensitivity, -0.3F);
    EXPECT_EQ(c.max_endpoint_delay_ms, 800U);
    EXPECT_FALSE(c.context);
    EXPECT_EQ(c.language_hints, std::vector<std::string>{"en"});
}

TEST(SttConfig, GlossaryGoesBetweenHintsAndEndpointDetection) {
    struct Case {
        std::vector<std::string> terms;
        std::vector<TranslationTerm> pairs;
        const char* expected;  // what stands between the hints and endpoint detection
    };
    // The expected texts are raw strings, so their backslashes are the JSON escapes themselves:
    // the fourth term holds a real quote, backslash and newline, and each must come out escaped.
    // The last row has no glossary and expects a lone comma, that is, no context key.
    const Case cases[] = {
        {{"Vexorandel", "USB/IP"}, {}, R"(,"context":{"terms":["Vexorandel","USB/IP"]},)"},
        {{}, {{"mic", "麦克风"}}, R"(,"context":{"translation_terms":[{"source":"mic","target":"麦克风"}]},)"},
        {{"a"}, {{"b", "c"}}, R"(,"context":{"terms":["a"],"translation_terms":[{"source":"b","target":"c"}]},)"},
        {{"say \"hi\" \\ now\n"}, {}, R"(,"context":{"terms":["say \"hi\" \\ now\n"]},)"},
        {{}, {}, ","},
    };
    for (const auto& c : cases) {
        SttOptions o;
        o.terms = c.terms;
        o.translation_terms = c.pairs;
        const auto text = with(o);
        // `["en"]` is six characters long, so `from` stands just behind the hint list. The slice
        // up to the next key therefore includes the commas on both sides, and a missing or doubled
        // comma shows.
        const auto from = text.find(R"(["en"])") + 6;
        const auto to = text.find(R"("enable_endpoint_detection")");
        EXPECT_EQ(text.substr(from, to - from), c.expected);
    }
}

TEST(SttConfig, WriterKnowsStrictHintsTwoWayAndAnEmptyContext) {
    SttConfig c = default_stt_config("stt-rt-v5", "en", "zh");
    c.language_hints_strict = true;
    // A context that is present but empty is written as `{}`. This differs from options with an
    // empty glossary, which leave the key out altogether.
    c.context = SttContext{};
    c.translation = TwoWay{"en", "de"};
    // An optional field without a value drops out of the message together with its key; it is not
    // written as null.
    c.sample_rate.reset();
    c.num_channels.reset();
    c.max_endpoint_delay_ms.reset();
    c.endpoint_sensitivity.reset();
    EXPECT_EQ(
        message(c),
        R"({"model":"stt-rt-v5","audio_format":"pcm_s16le","language_hints":["en"],"language_hints_strict":true,)"
        R"("context":{},"enable_endpoint_detection":true,"translation":{"type":"two_way","language_a":"en","language_b":"de"}})");
}

TEST(SttConfig, AContextPastTheServiceSizeIsRefusedWholeNeverCut) {
    struct Row {
        const char* name;
        std::vector<std::string> terms;
        std::vector<TranslationTerm> pairs;
        std::size_t units;
    };
    // A term costs its length plus one unit, so 7999 letters make exactly 8000.
    const std::string latin(7999, 'a');
    // The sums follow from two units per CJK character and one per Latin letter, plus one for each
    // entry's string. "术语" as a term is 2*2+1 = 5; the pair adds 4 for its source, 4 for "term"
    // and 2 for the two strings, 15 in all. A thousand terms of four CJK characters give
    // 1000*(8+1) = 9000.
    const Row rows[] = {
        {"one Latin term at the bound", {latin}, {}, 8000},
        {"one Latin character more", {latin + "b"}, {}, 8001},
        {"CJK counts two a character", {"术语"}, {{"术语", "term"}}, 5 + 4 + 4 + 2},
        {"4,000 CJK characters are past it", std::vector<std::string>(1000, "四个汉字"), {}, 9000},
    };
    for (const auto& row : rows) {
        SttOptions o;
        o.terms = row.terms;
        o.translation_terms = row.pairs;
        const auto config = apply_stt_options(default_stt_config("stt-rt-v5", "en", "zh"), o);
        // Dereferencing the context relies on each row having at least one term, since an empty
        // glossary gives no context.
        EXPECT_EQ(context_units(*config.context), row.units) << row.name;
        const auto text = serialize_stt_config(config);
        EXPECT_EQ(text.has_value(), row.units <= max_context_units) << row.name;
        // The error states the measured size and must satisfy both predicates: the specific one
        // for size and the broader one for refused requests.
        if (!text) {
            EXPECT_EQ(text.error().one_line(), context_too_large_text(row.units)) << row.name;
            EXPECT_TRUE(is_context_too_large(text.error())) << row.name;
            EXPECT_TRUE(is_refused_request(text.error())) << row.name;
        }
    }
}

TEST(SttConfig, InvalidUtf8IsAWriterErrorNotACrash) {
    SttOptions o;
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so the failure must come back as an
    // error in the result and not as an exception.
    o.terms = {"\xff\xfe"};
    EXPECT_FALSE(serialize_stt_config(apply_stt_options(default_stt_config("stt-rt-v5", "en", "zh"), o)));
}

// Which service errors fail every synthesis stream, fail one alone, or ask for a new request.
TEST(ServiceErrors, AreToldApartByCodeAndByWhatTheyName) {
    struct Row {
        base::Error error;
        bool every_stream;
        bool cannot_continue;
    };
    // The code alone does not decide: among the rows with 400, the model, voice and key errors
    // concern every stream, while a text that could not be synthesized or a duration limit
    // concerns one. The row with added context shows that wrapping an error does not hide its
    // kind, and the last row that a stray "503" in a connection error does not count as a service
    // code.
    const Row rows[] = {
        {base::Error("Soniox TTS error 400: Invalid model specified."), true, false},
        {base::Error("Soniox TTS error 400: Unknown voice."), true, false},
        {base::Error("Soniox TTS error 400: Invalid API key format."), true, false},
        {base::Error("Soniox TTS error 400: Text could not be synthesized."), false, false},
        {base::Error("Soniox TTS error 400: stream duration limit reached"), false, false},
        {base::Error("Soniox TTS error 429: too many concurrent streams"), false, false},
        {base::Error("Soniox STT error 503: Cannot continue request (code 1). Please restart the request."), false,
         true},
        {base::Error("Soniox TTS error 503: Cannot continue request").context("speech synthesis connection closed"),
         false, true},
        {base::Error("STT connection error: reset by peer 503"), false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(refuses_every_stream(row.error), row.every_stream) << row.error.one_line();
        EXPECT_EQ(is_cannot_continue(row.error), row.cannot_continue) << row.error.one_line();
    }
}

}  // namespace
}  // namespace vx::soniox
