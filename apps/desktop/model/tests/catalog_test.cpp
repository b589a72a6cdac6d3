/*
 * Pins the built-in catalog of languages and voices together with the lookups that serve it. The
 * raw document is checked byte for byte, the parsed catalog for its counts, its first and last
 * entries and its cross references, and the serialised text by reading it back into an equal
 * catalog. The lookup tests then use exact codes and near misses to fix what a match is and what
 * comes back without one. Several expected voices follow from the order of the entries, so
 * reordering the document can break them.
 */
#include "apps/desktop/model/catalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::desktop {
namespace {

// Parsing and dumping gives back the same bytes only because ordered_json keeps members as
// written; nlohmann::json would sort the keys.
TEST(Catalog, TheBuiltInDocumentIsTheKnown16327Bytes) {
    const std::string_view document = built_in_catalog_document();
    EXPECT_EQ(document.size(), 16327u);
    // One blank per level, a blank after each colon, raw UTF-8 and a final line feed.
    EXPECT_EQ(nlohmann::ordered_json::parse(document).dump(1) + "\n", document);
}

TEST(Catalog, HoldsTheModelsSixtyLanguagesAndTwoHundredVoices) {
    const Catalog& catalog = load_catalog();
    // Compares addresses, not contents: both calls must return the one shared object.
    EXPECT_EQ(&catalog, &load_catalog());
    EXPECT_EQ(catalog.stt_model, "stt-rt-v6");
    EXPECT_EQ(catalog.tts_model, "tts-rt-v2");
    ASSERT_EQ(catalog.languages.size(), 60u);
    ASSERT_EQ(catalog.voices.size(), 200u);
    // The first and last entries pin the order, which the sizes alone would not.
    EXPECT_EQ(catalog.languages.front(), (Language{"af", "南非荷兰语"}));
    EXPECT_EQ(catalog.languages.back(), (Language{"cy", "威尔士语"}));
    EXPECT_EQ(catalog.voices.front(), (Voice{"Daniel", "male", "en"}));
    EXPECT_EQ(catalog.voices.back(), (Voice{"Huong", "female", "vi"}));
}

TEST(Catalog, ContentHasTheShapeTheLookupsRelyOn) {
    const Catalog& catalog = load_catalog();
    // A set drops repeats, so a size of 60 proves that no code occurs twice.
    std::set<std::string> codes;
    for (const auto& language : catalog.languages) codes.insert(language.code);
    EXPECT_EQ(codes.size(), 60u);

    std::set<std::string> ids;
    std::map<std::string, int> per_language;
    int male = 0;
    for (const auto& voice : catalog.voices) {
        ids.insert(voice.id);
        // A voice whose language is not listed would be out of reach for anyone choosing from the
        // languages. The reverse is allowed: a language may have no voice.
        EXPECT_TRUE(codes.contains(voice.lang)) << voice.id;
        EXPECT_TRUE(voice.gender == "male" || voice.gender == "female") << voice.id;
        // The comparison adds 1 or 0. As the line above admits just two genders, 119 male voices
        // leave 81 female ones.
        male += voice.gender == "male";
        ++per_language[voice.lang];
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(male, 119);
    // The counts add up to 200 over 25 languages, so 35 of the 60 languages have no voice of their
    // own.
    EXPECT_EQ(per_language, (std::map<std::string, int>{{"en", 62}, {"es", 22}, {"pt", 12}, {"ja", 11}, {"fr", 11},
                                                        {"de", 10}, {"hi", 9},  {"ko", 8},  {"ta", 8},  {"it", 8},
                                                        {"id", 6},  {"ar", 6},  {"zh", 4},  {"pl", 3},  {"kn", 3},
                                                        {"ru", 3},  {"vi", 3},  {"tl", 2},  {"uk", 2},  {"ms", 2},
                                                        {"pa", 1},  {"mr", 1},  {"te", 1},  {"ml", 1},  {"bg", 1}}));
    // The defaults of the settings are catalog voices.
    EXPECT_NE(std::find(catalog.voices.begin(), catalog.voices.end(), Voice{"Adrian", "male", "en"}),
              catalog.voices.end());
    EXPECT_NE(std::find(catalog.voices.begin(), catalog.voices.end(), Voice{"Meilin", "female", "zh"}),
              catalog.voices.end());
}

TEST(Catalog, SerialisesCompactlyInStoredOrder) {
    const std::string text = serialize_catalog(load_catalog());
    EXPECT_EQ(text, serialize_catalog(load_catalog()));
    EXPECT_TRUE(text.starts_with(R"({"sttModel":"stt-rt-v6","ttsModel":"tts-rt-v2","languages":[{"code":"af",)"
                                 R"("name":"南非荷兰语"},{"code":"sq","name":"阿尔巴尼亚语"})"))
        << text.substr(0, 200);
    EXPECT_TRUE(
        text.ends_with(R"({"id":"Mai","gender":"female","lang":"vi"},{"id":"Huong","gender":"female","lang":"vi"}]})"));
    // Comparing as ordered_json ignores the blanks but still counts the order of members.
    EXPECT_EQ(nlohmann::ordered_json::parse(text), nlohmann::ordered_json::parse(built_in_catalog_document()));
    EXPECT_EQ(catalog_from_str(text), load_catalog());
}

TEST(Catalog, ReadingIsStrict) {
    const std::string good_language = R"({"code":"de","name":"德语"})";
    const std::string good_voice = R"({"id":"Lena","gender":"female","lang":"de"})";
    // The extra text lands between "ttsModel" and "languages", so it must bring its own trailing
    // comma.
    auto document = [&](std::string language, std::string voice, std::string extra = "") {
        return R"({"sttModel":"s","ttsModel":"t",)" + extra + R"("languages":[)" + language + R"(],"voices":[)" +
               voice + "]}";
    };
    // An unknown member is skipped, even with nested content; strictness applies to the known
    // ones.
    const auto good = catalog_from_str(document(good_language, good_voice, R"("note":{"any":[1]},)"));
    ASSERT_TRUE(good) << good.error().one_line();
    EXPECT_EQ(good->voices, (std::vector<Voice>{{"Lena", "female", "de"}}));

    // Each text breaks one rule: a missing member, a repeated key, a wrong type, text after the
    // end or a top level that is no object. The plain literals are wrapped in std::string because
    // the braced list needs a single element type.
    for (const std::string& bad : {
             document(R"({"code":"de"})", good_voice),
             document(good_language, R"({"id":"Lena","gender":"female"})"),
             document(R"({"code":"de","name":"a","name":"b"})", good_voice),
             document(R"({"code":"de","name":1})", good_voice),
             document(good_language, R"("Lena")"),
             document(good_language, good_voice) + " x",
             std::string(R"({"sttModel":"s","ttsModel":"t","languages":[],"voices":{}})"),
             std::string(R"({"ttsModel":"t","languages":[],"voices":[]})"),
             std::string(R"({"sttModel":"s","ttsModel":"t","voices":[]})"),
             std::string("[]"),
         }) {
        EXPECT_FALSE(catalog_from_str(bad)) << bad;
    }
}

TEST(LanguageName, GivesTheChineseNameOrTheCodeItself) {
    // Codes match whole and by case, so "ZH" and "zh-CN" miss "zh" and come back unchanged, as
    // does the empty code.
    for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>>{
             {"zh", "中文"},
             {"en", "英语"},
             {"tl", "他加禄语（菲律宾语）"},
             {"cy", "威尔士语"},
             {"ZH", "ZH"},
             {"zh-CN", "zh-CN"},
             {"", ""},
             {"xx", "xx"},
         }) {
        EXPECT_EQ(language_name(code), name) << code;
    }
}

TEST(SampleSentence, GivesTheLanguagesSentenceOrTheEnglishDefault) {
    const std::string_view fallback = "It's great to meet you today. Shall we review the timeline?";
    // A near miss such as "z" or "zh-CN" gets the English sentence, not the one for "zh".
    for (const auto& [code, sentence] : std::vector<std::pair<std::string, std::string_view>>{
             {"cy", "Braf cwrdd â chi heddiw. Gawn ni adolygu'r amserlen?"},
             {"zh", "很高兴今天见到你。我们来回顾一下时间安排吧？"},
             {"de", "Schön, Sie heute kennenzulernen. Sollen wir den Zeitplan durchgehen?"},
             {"fr", "Ravi de vous rencontrer aujourd'hui. On passe en revue le calendrier ?"},
             {"th", "ยินดีที่ได้พบคุณวันนี้ เรามาทบทวนกำหนดการกันไหม"},
             {"en", fallback},
             {"ZH", fallback},
             {"zh-CN", fallback},
             {"", fallback},
             {"z", fallback},
             {"xx", fallback},
         }) {
        EXPECT_EQ(sample_sentence(code), sentence) << code;
    }
    EXPECT_EQ(sample_sentence("bs"), sample_sentence("hr"));
    EXPECT_EQ(sample_sentence("bs"), "Drago mi je što smo se danas upoznali. Hoćemo li pregledati raspored?");
}

TEST(SampleSentence, EveryCatalogLanguageButEnglishHasItsOwn) {
    std::set<std::string_view> sentences;
    for (const auto& language : load_catalog().languages) {
        const auto sentence = sample_sentence(language.code);
        // English is the default itself, and "hr" shares its sentence with "bs". That leaves 60 -
        // 2 = 58 languages, so 58 distinct sentences mean that no two of them share one.
        if (language.code == "en" || language.code == "hr") continue;
        EXPECT_NE(sentence, sample_sentence("en")) << language.code;
        sentences.insert(sentence);
    }
    EXPECT_EQ(sentences.size(), 58u);
}

TEST(VoiceFor, TakesTheFirstMatchOfLanguageAndGenderThenOfLanguage) {
    struct Case {
        const char* language;
        const char* gender;
        const char* voice;
    };
    // "FEMALE" matches no gender, so "ja" falls to its first voice, Kenji. "fi" has no voices and
    // "en-US" is no catalog code, so both get the default Adrian, who is not the first English
    // voice: that is Daniel.
    for (const Case& c : std::vector<Case>{
             {"zh", "female", "Meilin"},
             {"zh", "male", "Wei"},
             {"en", "female", "Nina"},
             {"en", "male", "Daniel"},
             {"fr", "female", "Genevieve"},
             {"de", "female", "Annika"},
             {"pl", "female", "Emerson"},
             {"ru", "female", "Andrei"},
             {"vi", "male", "Linh"},
             {"pa", "female", "Gurpreet"},
             {"ja", "FEMALE", "Kenji"},
             {"fi", "female", "Adrian"},
             {"en-US", "male", "Adrian"},
             {"", "", "Adrian"},
         }) {
        EXPECT_EQ(voice_for(c.language, c.gender), c.voice) << c.language << " " << c.gender;
    }
}

}  // namespace
}  // namespace vx::desktop
