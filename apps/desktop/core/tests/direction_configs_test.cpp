/*
 * Checks how settings become one configuration per enabled direction, and how recognition options
 * and glossary terms are derived from them. The device tests pass a recording resolver to
 * build_direction_configs, which shows both the devices chosen and the lookups made on the way.
 * They create a DeviceEnvironment first, because device variables set in the surrounding shell
 * would replace the expected devices. The recognition options depend on the settings and the
 * direction alone, so those tests call direction_stt_options directly.
 */
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "apps/desktop/core/direction_configs.hpp"

namespace vx::desktop::test {
namespace {

using pipeline::DirectionConfig;
using pipeline::Side;
using soniox::TranslationTerm;

// Sets the device overrides for one test and restores the environment afterwards.
class DeviceEnvironment {
public:
    // Saves each variable before clearing it. The value is copied into a string because the
    // pointer from getenv may not survive a later setenv or unsetenv. A variable set to an empty
    // string is kept apart from one that was not set.
    DeviceEnvironment() {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    // Runs also when an ASSERT leaves the test early, so overrides do not leak into later tests of
    // the same process.
    ~DeviceEnvironment() {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            if (saved_[i]) {
                ::setenv(names[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(names[i]);
            }
        }
    }
    // Only the variables listed in names are restored, so a test that sets another one would leave
    // it behind.
    void set(const char* name, const char* value) { ::setenv(name, value, 1); }

private:
    // saved_ is filled in this order, and the destructor pairs the two by index.
    static constexpr const char* names[] = {mine_input_variable, mine_output_variable, theirs_input_variable,
                                            theirs_output_variable};
    std::vector<std::optional<std::string>> saved_;
};

// Records every lookup; an empty id resolves to "auto-in" / "auto-out".
struct RecordingResolver {
    std::vector<std::pair<std::string, DeviceKind>> lookups;
    // The returned function holds a pointer to this object, so the recorder must outlive it and
    // must not be moved meanwhile.
    DeviceResolver resolver() {
        return [this](std::string_view id, DeviceKind kind) {
            lookups.emplace_back(std::string(id), kind);
            if (!id.empty()) return std::string(id);
            return std::string(kind == DeviceKind::input ? "auto-in" : "auto-out");
        };
    }
};

// Order matters: the same pairs in another sequence are not equal.
bool same_terms(const std::vector<TranslationTerm>& a, const std::vector<TranslationTerm>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].source != b[i].source || a[i].target != b[i].target) return false;
    }
    return true;
}

// What one direction's configuration holds besides its recognition options.
struct ExpectedConfig {
    const char* what;
    Side side;
    const char* input;
    const char* output;
    const char* source;
    const char* target;
    const char* voice;
    float original_gain;
    bool half_duplex;
};

// Speed 1.15 and the silence gate are checked here and not in ExpectedConfig, because both
// directions share them. The trace puts the direction's label into a failure message, as the two
// calls would otherwise look alike.
void expect_config(const DirectionConfig& config, const ExpectedConfig& expected) {
    SCOPED_TRACE(expected.what);
    EXPECT_EQ(config.side, expected.side);
    EXPECT_EQ(config.input, expected.input);
    EXPECT_EQ(config.output, expected.output);
    EXPECT_EQ(config.source_language, expected.source);
    EXPECT_EQ(config.target_language, expected.target);
    EXPECT_EQ(config.voice, expected.voice);
    EXPECT_FLOAT_EQ(config.speed, 1.15f);
    EXPECT_EQ(config.original_gain, expected.original_gain);
    EXPECT_TRUE(config.silence_gate);
    EXPECT_EQ(config.half_duplex, expected.half_duplex);
}

TEST(DirectionConfigs, BothDirectionsFromTheSettings) {
    DeviceEnvironment env;
    RecordingResolver devices;
    Settings s = default_settings();
    s.mic_id = "usb-mic";
    // 250 percent becomes a gain of 2.5 for theirs; mine stays at 1.0 whatever the setting.
    s.original_percent = 250;
    const auto configs = build_direction_configs(s, devices.resolver());
    ASSERT_EQ(configs.size(), 2u);
    expect_config(configs[0], {"mine", Side::mine, "usb-mic", "vexorandel:mic", "zh", "en", "Adrian", 1.0f, true});
    // No upper bound on the share of the original voice here; only mine has the echo guard.
    expect_config(configs[1],
                  {"theirs", Side::theirs, "vexorandel:speaker", "auto-out", "en", "zh", "Meilin", 2.5f, false});
    // One lookup per direction: the input of mine and the output of theirs. The other two ends are
    // the app's own virtual devices, with fixed names, and are not looked up.
    EXPECT_EQ(devices.lookups, (std::vector<std::pair<std::string, DeviceKind>>{{"usb-mic", DeviceKind::input},
                                                                                {"", DeviceKind::output}}));
}

TEST(DirectionConfigs, EnabledDirectionsAndGains) {
    DeviceEnvironment env;
    struct Row {
        const char* what;
        bool mine;
        bool theirs;
        std::uint32_t percent;
        std::vector<Side> sides;
        float theirs_gain;
    };
    // The gain column applies to theirs alone; rows without that direction leave it at 0, and it
    // is not read.
    const Row rows[] = {
        {"both off", false, false, 37, {}, 0},
        {"mine only", true, false, 37, {Side::mine}, 0},
        {"theirs only, 0 %", false, true, 0, {Side::theirs}, 0.0f},
        {"theirs only, 37 %", false, true, 37, {Side::theirs}, 0.37f},
    };
    for (const auto& row : rows) {
        RecordingResolver devices;
        Settings s = default_settings();
        s.mine_enabled = row.mine;
        s.theirs_enabled = row.theirs;
        s.original_percent = row.percent;
        const auto configs = build_direction_configs(s, devices.resolver());
        std::vector<Side> sides;
        for (const auto& c : configs) sides.push_back(c.side);
        EXPECT_EQ(sides, row.sides) << row.what;
        for (const auto& c : configs) {
            // An exact comparison, so 37 percent must give the very float written as 0.37f. Mine
            // is expected at 1.0 even in the row with 37 percent.
            EXPECT_EQ(c.original_gain, c.side == Side::mine ? 1.0f : row.theirs_gain) << row.what;
        }
        // A disabled direction must not look up its device either: both off means no lookups, one
        // enabled means one.
        EXPECT_EQ(devices.lookups.size(), row.sides.size()) << row.what;
    }
}

// An override is applied after the resolver has been asked, so the recorded lookups are the same
// as without overrides: two, both with the empty id of the default settings.
TEST(DirectionConfigs, EnvironmentOverridesReplaceTheDevicesButTheLookupsStillRun) {
    DeviceEnvironment env;
    env.set(mine_output_variable, "");  // empty counts as unset
    env.set(mine_input_variable, "  spaced-mic");
    env.set(theirs_input_variable, "loop-source");
    env.set(theirs_output_variable, "test-headphones");
    RecordingResolver devices;
    const auto configs = build_direction_configs(default_settings(), devices.resolver());
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].input, "  spaced-mic");  // used as set, blanks included
    EXPECT_EQ(configs[0].output, "vexorandel:mic");
    EXPECT_EQ(configs[1].input, "loop-source");
    EXPECT_EQ(configs[1].output, "test-headphones");
    EXPECT_EQ(devices.lookups,
              (std::vector<std::pair<std::string, DeviceKind>>{{"", DeviceKind::input}, {"", DeviceKind::output}}));
}

TEST(DirectionConfigs, EnvOrTakesOnlyUsableValues) {
    DeviceEnvironment env;
    EXPECT_EQ(env_or(mine_input_variable, "fallback"), "fallback");
    env.set(mine_input_variable, "");
    EXPECT_EQ(env_or(mine_input_variable, "fallback"), "fallback");
    // These two bytes are not valid UTF-8, and such a value is treated like an unset one.
    env.set(mine_input_variable, "\xff\xfe");
    EXPECT_EQ(env_or(mine_input_variable, "fallback"), "fallback");
    env.set(mine_input_variable, " value ");
    EXPECT_EQ(env_or(mine_input_variable, "fallback"), " value ");
}

// Names other than "complete" and "fast" get the values of "balanced", and a difference in case is
// enough for that: "Fast" gives 800 and -0.3, not 600 and 0.
TEST(DirectionConfigs, EndpointModesAreComparedExactly) {
    struct Row {
        const char* mode;
        std::uint32_t delay;
        float sensitivity;
    };
    const Row rows[] = {{"complete", 1500, -0.6f}, {"fast", 600, 0.0f},      {"balanced", 800, -0.3f},
                        {"Fast", 800, -0.3f},      {"COMPLETE", 800, -0.3f}, {"", 800, -0.3f}};
    for (const auto& row : rows) {
        Settings s = default_settings();
        s.endpoint_mode = row.mode;
        // The mode applies to both directions alike.
        for (const bool mine : {true, false}) {
            const auto options = direction_stt_options(s, mine);
            EXPECT_EQ(options.max_endpoint_delay_ms, row.delay) << row.mode;
            EXPECT_EQ(options.endpoint_sensitivity, row.sensitivity) << row.mode;
        }
    }
}

// For mine a line "A=B" gives the term A and the pair A to B; for theirs both are turned round,
// giving the term B and the pair B to A. A line without a usable pair is a plain term in both
// directions.
TEST(DirectionConfigs, GlossaryLines) {
    struct Row {
        const char* what;
        std::string glossary;
        std::vector<std::string> mine_terms;
        std::vector<TranslationTerm> mine_pairs;
        std::vector<std::string> theirs_terms;
        std::vector<TranslationTerm> theirs_pairs;
    };
    // In the CRLF row the lines are "A=B", an empty one and "  C  ", each with a trailing carriage
    // return that trimming removes; the empty one gives no term. A line is split at its first
    // equals sign, so "A==B" gives A and "=B". If either side would be empty, the whole trimmed
    // line is the term, which is why "A = " becomes "A =".
    const Row rows[] = {
        {"empty", "", {}, {}, {}, {}},
        {"CRLF lines with an empty one", "A=B\r\n\r\n  C  \r\n", {"A", "C"}, {{"A", "B"}}, {"B", "C"}, {{"B", "A"}}},
        {"blanks round the equals sign", "A  =  B", {"A"}, {{"A", "B"}}, {"B"}, {{"B", "A"}}},
        {"ideographic and no-break spaces",
         "\xE3\x80\x80"
         "甲 = 乙\xC2\xA0\n\xC2\xA0\xE3\x80\x80\n",
         {"甲"},
         {{"甲", "乙"}},
         {"乙"},
         {{"乙", "甲"}}},
        {"a term without equals sign", "Vexorandel", {"Vexorandel"}, {}, {"Vexorandel"}, {}},
        {"equals sign first", "=B", {"=B"}, {}, {"=B"}, {}},
        {"equals sign last", "A = ", {"A ="}, {}, {"A ="}, {}},
        {"two equals signs", "A==B", {"A"}, {{"A", "=B"}}, {"=B"}, {{"=B", "A"}}},
        {"last line without a line feed", "X\nY", {"X", "Y"}, {}, {"X", "Y"}, {}},
        {"only blanks", " \t\n\r\n", {}, {}, {}, {}},
    };
    for (const auto& row : rows) {
        Settings s = default_settings();
        s.glossary = row.glossary;
        const auto mine = direction_stt_options(s, true);
        const auto theirs = direction_stt_options(s, false);
        EXPECT_EQ(mine.terms, row.mine_terms) << row.what;
        EXPECT_TRUE(same_terms(mine.translation_terms, row.mine_pairs)) << row.what;
        EXPECT_EQ(theirs.terms, row.theirs_terms) << row.what;
        EXPECT_TRUE(same_terms(theirs.translation_terms, row.theirs_pairs)) << row.what;
    }
}

// With the setting on, mine must still report false, since the setting concerns the other party's
// language.
TEST(DirectionConfigs, AutomaticDetectionIsTheirsOnly) {
    Settings s = default_settings();
    s.their_auto_detect = true;
    EXPECT_FALSE(direction_stt_options(s, true).auto_detect);
    EXPECT_TRUE(direction_stt_options(s, false).auto_detect);
    s.their_auto_detect = false;
    EXPECT_FALSE(direction_stt_options(s, false).auto_detect);
}

// The trim removes whole characters from both ends: here U+3000, U+00A0 and a blank and tab in
// front, U+2003 and a carriage return behind. Text made of spaces alone becomes empty, and a space
// between letters stays.
TEST(DirectionConfigs, UnicodeTrim) {
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80\xC2\xA0 \tword\xE2\x80\x83\r"), "word");
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80"), "");
    EXPECT_EQ(trim_unicode_space("a\xE3\x80\x80"
                                 "b"),
              "a\xE3\x80\x80"
              "b");
    // The last bytes of another character are no space: U+3080 ends in 0x80 too.
    EXPECT_EQ(trim_unicode_space("\xE3\x82\x80"), "\xE3\x82\x80");
}

}  // namespace
}  // namespace vx::desktop::test
