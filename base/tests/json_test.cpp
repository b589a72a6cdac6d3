#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vx::base {
namespace {

TEST(FloatText, ShortestRoundTripForms) {
    struct Case {
        float value;
        bool point_zero;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, true, "0.1"},
        {1.15f, true, "1.15"},
        {-0.3f, true, "-0.3"},
        {0.0f, true, "0.0"},
        {0.0f, false, "0"},
        {40.0f, true, "40.0"},
        {40.0f, false, "40"},
        {1e-7f, true, "1e-7"},
        {0.8f, true, "0.8"},
        {1.5e20f, true, "1.5e20"},
        {std::numeric_limits<float>::quiet_NaN(), true, "null"},
        {std::numeric_limits<float>::infinity(), true, "null"},
        {-std::numeric_limits<float>::infinity(), true, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value, c.point_zero), c.text) << c.text;
}

TEST(FloatText, EveryTextReadsBackAsTheSameFloat) {
    for (float v : {1e-7f, 3.4028235e38f, 1.17549435e-38f, 0.3333333f, 123456.79f, 5.2083335f}) {
        EXPECT_EQ(std::stof(float_text(v)), v) << float_text(v);
    }
    EXPECT_EQ(double_text(5.208333492279053), "5.208333492279053");
}

TEST(StrictJson, RefusesWhatALenientReaderLetsThrough) {
    for (const char* bad : {"\xEF\xBB\xBF{}", R"({"a":1,"a":2})", R"({"o":{"k":1,"k":1}})", "{} x", "", "{"}) {
        EXPECT_FALSE(parse_strict(bad)) << bad;
    }
    EXPECT_NE(parse_strict(R"({"a":1,"a":2})").error().one_line().find("duplicate key \"a\""), std::string::npos);
}

TEST(StrictJson, AcceptsWhiteSpaceAroundTheValueAndEqualKeysInSiblings) {
    auto v = parse_strict(" \n\t{\"a\":{\"k\":1},\"b\":{\"k\":2}} \r\n");
    ASSERT_TRUE(v) << v.error().one_line();
    EXPECT_EQ((*v)["b"]["k"], 2);
    auto ordered = parse_strict_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->begin().key(), "z");
}

TEST(StrictJson, RefusesNestingDeeperThanTheBound) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_strict(nested(default_max_json_depth, '[', ']')));
    EXPECT_TRUE(parse_strict(nested(3, '[', ']'), 100, 3));
    EXPECT_FALSE(parse_strict(nested(4, '[', ']'), 100, 3));
    // What a hostile page sent: 30,000 levels in 60 KB, arrays and objects alike.
    for (const std::string& deep : {nested(30'000, '[', ']'), [] {
                                        std::string text;
                                        for (int i = 0; i < 30'000; ++i) text += "{\"a\":";
                                        return text + "1" + std::string(30'000, '}');
                                    }()}) {
        auto parsed = parse_strict(deep);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().one_line(), "the JSON text is nested deeper than 256 levels");
        EXPECT_FALSE(parse_strict_ordered(deep));
    }
}

TEST(StrictJson, ADuplicateKeyIsNamedByAShortPrefix) {
    const std::string key(100'000, 'k');
    const auto parsed = parse_strict("{\"" + key + "\":1,\"" + key + "\":2}");
    ASSERT_FALSE(parsed);
    EXPECT_LT(parsed.error().one_line().size(), 100u) << parsed.error().one_line();
}

TEST(QuotedPrefix, CutsLongTextsAtACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string quoted;
    };
    const Case cases[] = {
        {"short", 40, "\"short\""},
        {"a\"b", 40, R"("a\"b")"},
        {std::string(50, 'x'), 4, "\"xxxx…\" (50 bytes)"},
        // "语" is three bytes: a cut inside it keeps the whole characters before it.
        {"语音翻译", 4, "\"语…\" (12 bytes)"},
        {"", 0, "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_prefix(c.text, c.max), c.quoted) << c.text;
}

TEST(StrictJson, RefusesInputOverTheLimit) {
    EXPECT_FALSE(parse_strict(R"({"a":1})", 4));
    EXPECT_TRUE(parse_strict(R"({"a":1})", 7));
}

}  // namespace
}  // namespace vx::base
