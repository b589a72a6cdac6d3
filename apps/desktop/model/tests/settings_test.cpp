/*
 * Pins down the text forms of the settings record: the indented file form, the compact form, and
 * an array form that is only read here. Fixed texts and a record with changed fields are passed
 * through the writers and settings_from_str, and the results are compared as bytes or as whole
 * records. A table of inputs then sets the line between what is read and what is refused. The last
 * tests pass the same record through settings_arg, where the exact error text matters as well.
 */
#include "apps/desktop/model/settings.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vx::desktop {
namespace {

using nlohmann::json;

// The whole file as saved: 29 fields, two spaces of indent, and no line break at the end. Tests
// compare it byte for byte, so a new field, another default or another order must be changed here
// and in the sizes checked below.
constexpr std::string_view default_file_text = R"({
  "onboardingDone": false,
  "onboardingStep": 0,
  "micId": "",
  "headphonesId": "",
  "myLanguage": "zh",
  "theirLanguage": "en",
  "theirAutoDetect": false,
  "theirVoice": "Adrian",
  "myVoice": "Meilin",
  "speed": 1.15,
  "endpointMode": "balanced",
  "glossary": "",
  "originalPercent": 0,
  "mineEnabled": true,
  "theirsEnabled": true,
  "hotkeysEnabled": true,
  "hotkeyToggle": "Ctrl+Alt+T",
  "hotkeyMute": "Ctrl+Alt+M",
  "hotkeyBypass": "Ctrl+Alt+B",
  "hotkeyFloating": "Ctrl+Alt+F",
  "autoSave": true,
  "recordsDir": "",
  "autostart": false,
  "closeToTray": true,
  "theme": "system",
  "floatingOnStart": true,
  "autoStopMinutes": 10,
  "halfDuplex": true,
  "silenceGate": true
})";

// Every field away from its default, to show that each one is read and written in its place.
Settings changed_settings() {
    Settings s;
    s.onboarding_done = true;
    s.onboarding_step = 7;
    s.mic_id = "alsa_input.usb-mic";
    s.headphones_id = "alsa_output.usb-hp";
    s.my_language = "de";
    s.their_language = "fr";
    s.their_auto_detect = true;
    s.their_voice = "Nina";
    s.my_voice = "Wei";
    // One half is exact in binary, so the 0.5 in changed_array gives an equal float.
    s.speed = 0.5f;
    s.endpoint_mode = "fast";
    s.glossary = "GPU=显卡\nVexorandel";
    s.original_percent = 30;
    s.mine_enabled = false;
    s.theirs_enabled = false;
    s.hotkeys_enabled = false;
    s.hotkey_toggle = "A";
    s.hotkey_mute = "B";
    s.hotkey_bypass = "C";
    s.hotkey_floating = "D";
    s.auto_save = false;
    s.records_dir = "/srv/records";
    s.autostart = true;
    s.close_to_tray = false;
    s.theme = "dark";
    s.floating_on_start = false;
    s.auto_stop_minutes = 0;
    s.half_duplex = false;
    s.silence_gate = false;
    return s;
}

// The values of changed_settings without keys, in the key order of default_file_text, since an
// element's position alone decides its field. In these raw literals \n is two characters, a JSON
// escape that the reader turns into the line break of the glossary.
constexpr std::string_view changed_array =
    R"([true,7,"alsa_input.usb-mic","alsa_output.usb-hp","de","fr",true,"Nina","Wei",0.5,"fast",)"
    R"("GPU=显卡\nVexorandel",30,false,false,false,"A","B","C","D",false,"/srv/records",true,false,"dark",)"
    R"(false,0,false,false])";

TEST(SettingsText, DefaultFileIsTheKnown707Bytes) {
    const auto text = settings_file_text(default_settings());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, default_file_text);
    EXPECT_EQ(text->size(), 707u);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 30);
    EXPECT_EQ(text->back(), '}');
}

TEST(SettingsText, CompactFormIsTheFileFormWithoutWhiteSpace) {
    const std::string compact = serialize_settings(default_settings());
    // The file form is 117 bytes longer: 30 line breaks, 29 indents of two spaces, and 29 spaces
    // after the colons. 707 - 117 = 590.
    EXPECT_EQ(compact.size(), 590u);
    // The ordered parser keeps the keys as they stand in the file; sorted keys would make the dump
    // differ.
    EXPECT_EQ(compact, base::parse_strict_ordered(default_file_text)->dump());
}

TEST(SettingsText, TextsAreEscapedMinimally) {
    Settings s;
    s.glossary = "\"\\\t\x01\b\f\n\r\x1f\x7f/中";
    const std::string compact = serialize_settings(s);
    // Quotes, backslashes and control characters below 0x20 are escaped, with the short form where
    // JSON has one. Byte 0x7f, the slash and the Chinese character stay as they are. The 0x7f
    // stands in an ordinary literal of its own because a raw literal would not turn \x7f into a
    // byte.
    EXPECT_NE(compact.find(R"("glossary":"\"\\\t\u0001\b\f\n\r\u001f)"
                           "\x7f"
                           R"(/中")"),
              std::string::npos)
        << compact;
    const auto read = settings_from_str(compact);
    ASSERT_TRUE(read) << read.error().one_line();
    EXPECT_EQ(read->glossary, s.glossary);
}

TEST(SettingsText, SpeedIsTheShortestTextWithPointZero) {
    Settings s;
    // 1.15f is about 1.14999998 when widened to double, so the digits must be chosen for the
    // float. Whole numbers keep a fraction, 1.0 and not 1. The comma in each text rules out a
    // match on the start of a longer number.
    for (const auto& [speed, text] : std::vector<std::pair<float, std::string>>{{1.15f, "\"speed\":1.15,"},
                                                                                {1.0f, "\"speed\":1.0,"},
                                                                                {0.1f, "\"speed\":0.1,"},
                                                                                {2.0f, "\"speed\":2.0,"}}) {
        s.speed = speed;
        EXPECT_NE(serialize_settings(s).find(text), std::string::npos) << text;
    }
}

TEST(SettingsText, ANonFiniteSpeedIsRefusedForTheFileAndNullInTheCompactForm) {
    // JSON has no number for these values, so the two writers part ways: the file text is refused,
    // while the compact form always gives some text.
    for (const float speed : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()}) {
        Settings s;
        s.speed = speed;
        EXPECT_FALSE(settings_file_text(s));
        EXPECT_NE(serialize_settings(s).find("\"speed\":null,"), std::string::npos);
    }
}

TEST(SettingsText, EveryFieldRoundTripsInBothForms) {
    const Settings s = changed_settings();
    EXPECT_EQ(settings_from_str(*settings_file_text(s)), s);
    EXPECT_EQ(settings_from_str(serialize_settings(s)), s);
    EXPECT_EQ(settings_from_str(changed_array), s);
}

TEST(SettingsText, TheDefaultSpeedReadsBackBitForBit) {
    const auto read = settings_from_str(*settings_file_text(default_settings()));
    ASSERT_TRUE(read);
    // 0x3f933333 is the float nearest to 1.15. Checking the bits ties the default to that value
    // and not just to whatever default_settings returns.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(read->speed), 0x3f933333u);
    EXPECT_EQ(*read, default_settings());
}

TEST(SettingsFieldIndex, NamesTheFieldsAndTheTwoOldKeys) {
    // Key and index must be inverse to each other over the whole range.
    for (std::size_t i = 0; i < settings_field_count; ++i) EXPECT_EQ(settings_field_index(settings_field_key(i)), i);
    EXPECT_EQ(settings_field_index("englishVoice"), settings_field_index("theirVoice"));
    EXPECT_EQ(settings_field_index("chineseVoice"), settings_field_index("myVoice"));
    // The match is exact: another case, a space at the end or an empty name finds no field.
    for (const std::string_view other : {"MicId", "micid", "micId ", "", "unknown"})
        EXPECT_EQ(settings_field_index(other), std::nullopt) << other;
}

struct ReadCase {
    const char* name;
    std::string input;
    // Applied to the defaults to give the expected record; empty when reading must fail.
    std::function<void(Settings&)> expect;
};

// Expects the unchanged defaults. This function does nothing but is not empty, which sets it apart
// from the {} of a case that must fail.
std::function<void(Settings&)> defaults() {
    return [](Settings&) {};
}

// googletest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the structure.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SettingsRead, GivesTheRecordOrAnError) {
    const ReadCase& c = GetParam();
    const auto read = settings_from_str(c.input);
    if (!c.expect) {
        // The message is built only when the expectation fails, that is when read holds a record,
        // so the dereference is valid there.
        EXPECT_FALSE(read) << "read as " << serialize_settings(*read);
        return;
    }
    ASSERT_TRUE(read) << read.error().one_line();
    Settings expected;
    c.expect(expected);
    EXPECT_EQ(*read, expected) << serialize_settings(*read);
}

// Swaps the closing bracket for a comma and adds one element. The first 29 stay valid, so the
// count alone can be the reason for a refusal.
std::string thirty_elements() {
    std::string array(changed_array);
    array.back() = ',';
    return array + "true]";
}

// The number cases sit at the edges of the types. 4294967295 is the largest 32-bit unsigned value
// and is read; one more is refused, as is 18446744073709551616, which is beyond 64 bits too. 1e39
// fits a double but not a float, and 1e400 fits neither. Unknown keys are skipped with what they
// hold, yet an unknown key given twice is an error. The case names become test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRead,
    testing::Values(
        ReadCase{"empty", "", {}}, ReadCase{"only_white_space", " \t\r\n", {}}, ReadCase{"null", "null", {}},
        ReadCase{"text", R"("settings")", {}}, ReadCase{"number", "42", {}}, ReadCase{"bool", "true", {}},
        ReadCase{"empty_object", "{}", defaults()}, ReadCase{"empty_array", "[]", defaults()},
        ReadCase{"white_space_around", " \t\r\n{}\n\t ", defaults()},
        ReadCase{"form_feed_is_not_white_space", "\f{}", {}}, ReadCase{"byte_order_mark", "\xEF\xBB\xBF{}", {}},
        ReadCase{"trailing_comma", R"({"micId":"a",})", {}}, ReadCase{"comment", "{} // note", {}},
        ReadCase{"text_after_value", "{} x", {}}, ReadCase{"second_value", "{}{}", {}},
        ReadCase{"single_quotes", "{'micId':'a'}", {}},
        ReadCase{"new_voice_key", R"({"theirVoice":"Nina"})", [](Settings& s) { s.their_voice = "Nina"; }},
        ReadCase{"old_english_voice_key", R"({"englishVoice":"Nina"})", [](Settings& s) { s.their_voice = "Nina"; }},
        ReadCase{"old_chinese_voice_key", R"({"chineseVoice":"Wei"})", [](Settings& s) { s.my_voice = "Wei"; }},
        ReadCase{"old_then_new_voice", R"({"englishVoice":"A","theirVoice":"B"})", {}},
        ReadCase{"new_then_old_voice", R"({"theirVoice":"B","englishVoice":"A"})", {}},
        ReadCase{"old_and_new_my_voice", R"({"chineseVoice":"A","myVoice":"B"})", {}},
        ReadCase{"new_and_old_my_voice", R"({"myVoice":"B","chineseVoice":"A"})", {}},
        ReadCase{"same_key_twice", R"({"micId":"a","micId":"a"})", {}},
        ReadCase{"same_unknown_key_twice", R"({"x":1,"x":1})", {}},
        ReadCase{"speed_integer", R"({"speed":1})", [](Settings& s) { s.speed = 1.0f; }},
        ReadCase{"speed_exponent", R"({"speed":15e-1})", [](Settings& s) { s.speed = 1.5f; }},
        ReadCase{"speed_negative", R"({"speed":-0.25})", [](Settings& s) { s.speed = -0.25f; }},
        ReadCase{"speed_text", R"({"speed":"1.2"})", {}}, ReadCase{"speed_beyond_float", R"({"speed":1e39})", {}},
        ReadCase{"speed_beyond_double", R"({"speed":1e400})", {}},
        ReadCase{"step_max", R"({"onboardingStep":4294967295})", [](Settings& s) { s.onboarding_step = 4294967295u; }},
        ReadCase{"step_zero", R"({"onboardingStep":0})", defaults()},
        ReadCase{"step_minus_one", R"({"onboardingStep":-1})", {}},
        ReadCase{"step_minus_zero", R"({"onboardingStep":-0})", {}},
        ReadCase{"step_too_big", R"({"onboardingStep":4294967296})", {}},
        ReadCase{"step_far_too_big", R"({"onboardingStep":18446744073709551616})", {}},
        ReadCase{"step_with_fraction", R"({"onboardingStep":2.0})", {}},
        ReadCase{"step_with_exponent", R"({"autoStopMinutes":1e3})", {}},
        ReadCase{"step_as_text", R"({"originalPercent":"5"})", {}}, ReadCase{"null_text", R"({"micId":null})", {}},
        ReadCase{"null_bool", R"({"autoSave":null})", {}}, ReadCase{"number_for_bool", R"({"autoSave":1})", {}},
        ReadCase{"number_for_text", R"({"theme":5})", {}}, ReadCase{"key_case_differs", R"({"MicId":"x"})", defaults()},
        ReadCase{"unknown_nested", R"({"extra":{"a":[1,{"b":null}],"c":"d"},"theme":"dark"})",
                 [](Settings& s) { s.theme = "dark"; }},
        ReadCase{"escaped_key", R"({"the\u006De":"light"})", [](Settings& s) { s.theme = "light"; }},
        ReadCase{"escapes_in_text", R"({"glossary":"\"\\\t\u0001\u4e2d\/"})",
                 [](Settings& s) { s.glossary = "\"\\\t\x01中/"; }},
        ReadCase{"raw_control_character", "{\"glossary\":\"a\x01\"}", {}},
        ReadCase{"invalid_utf8", "{\"glossary\":\"\xC3\x28\"}", {}},
        ReadCase{"array_two", "[true,3]",
                 [](Settings& s) {
                     // A short array fills the leading fields and leaves the others at their
                     // defaults.
                     s.onboarding_done = true;
                     s.onboarding_step = 3;
                 }},
        ReadCase{"array_wrong_type", R"([true,"3"])", {}}, ReadCase{"array_null", "[null]", {}},
        ReadCase{"array_29", std::string(changed_array), [](Settings& s) { s = changed_settings(); }},
        ReadCase{"array_30", thirty_elements(), {}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(SettingsArg, ReadsTheSettingsMember) {
    const auto read = settings_arg(json::parse(R"({"settings":{"theme":"dark"}})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->theme, "dark");
    // A member that the object leaves out keeps its default.
    EXPECT_EQ(read->my_voice, "Meilin");
}

TEST(SettingsArg, RejectsWithTheCommandBridgeText) {
    const std::string prefix = "invalid args `settings` for command `save_settings`: ";
    // Each pair holds the arguments and the part of the message after the prefix. A clash of an
    // old and a new voice key is reported under the new name, whichever comes first. Arguments
    // that are an array get the same missing-key text as an object without the member, while a
    // null member counts as present but of the wrong type.
    const std::vector<std::pair<json, std::string>> cases{
        {json::object(), "command save_settings missing required key settings"},
        {json::array(), "command save_settings missing required key settings"},
        {json::parse(R"({"settings":{"englishVoice":"a","theirVoice":"b"}})"), "duplicate field `theirVoice`"},
        {json::parse(R"({"settings":{"myVoice":"a","chineseVoice":"b"}})"), "duplicate field `myVoice`"},
        {json::parse(R"({"settings":{"speed":"1.2"}})"),
         R"(invalid type: string "1.2", expected a 32-bit float for `speed`)"},
        {json::parse(R"({"settings":{"onboardingStep":-1}})"),
         "invalid value: signed integer `-1`, expected an unsigned 32-bit integer for `onboardingStep`"},
        {json::parse(R"({"settings":null})"), "invalid type: null, expected a settings object or array"},
        {json{{"settings", json::parse(thirty_elements())}}, "invalid length 30, expected at most 29 elements"},
    };
    for (const auto& [args, detail] : cases) {
        const auto read = settings_arg(args);
        ASSERT_FALSE(read) << args.dump();
        // The whole line is compared, so a change of wording in settings_arg fails here.
        EXPECT_EQ(read.error().one_line(), prefix + detail);
    }
}

}  // namespace
}  // namespace vx::desktop
