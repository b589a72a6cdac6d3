/*
 * Turns a JSON document into a Catalog, writes one back as JSON, and answers lookups of language
 * names, sample sentences and voices. Parsing runs from catalog_from_str through read_list to one
 * reader per element, and the first error ends it, so a caller gets a whole record or an error.
 * load_catalog keeps the built-in document's record in a function-local static, which
 * language_name and voice_for search from front to back. The sample sentences are a separate
 * compile-time table and do not depend on the catalog.
 */
#include "apps/desktop/model/catalog.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vx::desktop {

namespace {

using nlohmann::json;

// Wraps a member name in backticks for error messages, so code becomes `code`; the two extra
// reserved bytes are for those marks.
std::string quoted(std::string_view key) {
    std::string out;
    out.reserve(key.size() + 2);
    out.append(1, '`').append(key).append(1, '`');
    return out;
}

// Each required member must be present and a string; members of other names are skipped.
base::Result<std::string> text_member(const json& object, std::string_view key, const std::string& where) {
    // The callers check beforehand that they hold an object: find() on any other JSON type gives
    // end(), which would report a missing field instead of the wrong type.
    const auto member = object.find(key);
    if (member == object.end()) return base::fail("missing field " + quoted(key) + where);
    if (!member->is_string()) return base::fail("invalid type: expected a string for " + quoted(key) + where);
    return member->get<std::string>();
}

// Hands back a pointer into the caller's JSON rather than a copy of the array, so it is valid only
// while that document lives and stays unmodified. The messages carry no position because lists are
// looked up only at the top level.
base::Result<const json*> list_member(const json& object, std::string_view key) {
    const auto member = object.find(key);
    if (member == object.end()) return base::fail("missing field " + quoted(key));
    if (!member->is_array()) return base::fail("invalid type: expected a sequence for " + quoted(key));
    return &*member;
}

// Reads the array under `key` into a vector in document order, with `read_one` turning each object
// into a T. The first bad element fails the whole list, and an empty array gives an empty vector.
// Order must be kept because voice_for picks the first match.
template <class T, class ReadOne>
base::Result<std::vector<T>> read_list(const json& catalog, std::string_view key, ReadOne read_one) {
    auto list = list_member(catalog, key);
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<T> out;
    out.reserve((*list)->size());
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        // The first star opens the Result and the second follows the pointer to the array itself.
        const json& element = (**list)[i];
        // Position suffix with a zero-based index: a third voice without a language is reported as
        // "missing field `lang` in voices[2]".
        const std::string where = " in " + std::string(key) + "[" + std::to_string(i) + "]";
        if (!element.is_object()) return base::fail("invalid type: expected a map" + where);
        auto item = read_one(element, where);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

base::Result<Language> read_language(const json& object, const std::string& where) {
    auto code = text_member(object, "code", where);
    if (!code) return std::unexpected(std::move(code.error()));
    auto name = text_member(object, "name", where);
    if (!name) return std::unexpected(std::move(name.error()));
    // Filled by position: both members are strings, so swapping them here or in the struct would
    // still compile and would exchange codes and names.
    return Language{std::move(*code), std::move(*name)};
}

// Members are read in the order id, gender, lang, so an object lacking several is reported by the
// first of these. The values are taken as they are: neither the gender nor the language code is
// checked against a list.
base::Result<Voice> read_voice(const json& object, const std::string& where) {
    auto id = text_member(object, "id", where);
    if (!id) return std::unexpected(std::move(id.error()));
    auto gender = text_member(object, "gender", where);
    if (!gender) return std::unexpected(std::move(gender.error()));
    auto lang = text_member(object, "lang", where);
    if (!lang) return std::unexpected(std::move(lang.error()));
    return Voice{std::move(*id), std::move(*gender), std::move(*lang)};
}

constexpr std::string_view default_sentence = "It's great to meet you today. Shall we review the timeline?";
// Shared by the "bs" and "hr" entries; "sr" has a sentence of its own in Cyrillic script.
constexpr std::string_view serbo_croatian = "Drago mi je što smo se danas upoznali. Hoćemo li pregledati raspored?";

// One short meeting sentence per language, used to test and preview voices. "en" takes the default.
constexpr std::array<std::pair<std::string_view, std::string_view>, 59> sample_sentences{{
    {"af", "Lekker om jou vandag te ontmoet. Sal ons die tydlyn deurgaan?"},
    {"sq", "Më vjen mirë që u njohëm sot. A ta shqyrtojmë afatin kohor?"},
    {"ar", "سعيد بلقائك اليوم. هل نراجع الجدول الزمني؟"},
    {"az", "Bu gün sizinlə tanış olmağıma şadam. Qrafikə baxaqmı?"},
    {"eu", "Pozten nau gaur zu ezagutzeak. Egutegia berrikusiko dugu?"},
    {"be", "Рады пазнаёміцца з вамі сёння. Давайце пераглядзім графік?"},
    {"bn", "আজ আপনার সাথে দেখা হয়ে ভালো লাগল। আমরা কি সময়সূচিটা দেখে নেব?"},
    {"bs", serbo_croatian},
    {"bg", "Радвам се да се запознаем днес. Да прегледаме ли графика?"},
    {"ca", "Encantat de conèixer-te avui. Revisem el calendari?"},
    {"zh", "很高兴今天见到你。我们来回顾一下时间安排吧？"},
    {"hr", serbo_croatian},
    {"cs", "Rád vás dnes poznávám. Projdeme si harmonogram?"},
    {"da", "Godt at møde dig i dag. Skal vi gennemgå tidsplanen?"},
    {"nl", "Leuk je vandaag te ontmoeten. Zullen we de planning doornemen?"},
    {"et", "Tore teiega täna kohtuda. Kas vaatame ajakava üle?"},
    {"fi", "Mukava tavata tänään. Käydäänkö aikataulu läpi?"},
    {"fr", "Ravi de vous rencontrer aujourd'hui. On passe en revue le calendrier ?"},
    {"gl", "Encantado de coñecerte hoxe. Revisamos o calendario?"},
    {"de", "Schön, Sie heute kennenzulernen. Sollen wir den Zeitplan durchgehen?"},
    {"el", "Χαίρομαι που σας γνωρίζω σήμερα. Να δούμε το χρονοδιάγραμμα;"},
    {"gu", "આજે તમને મળીને આનંદ થયો. શું આપણે સમયપત્રક જોઈ લઈએ?"},
    {"he", "נעים להכיר אותך היום. נעבור על לוח הזמנים?"},
    {"hi", "आज आपसे मिलकर अच्छा लगा। क्या हम समय-सारिणी देख लें?"},
    {"hu", "Örülök, hogy ma megismerhetem. Átnézzük az ütemtervet?"},
    {"id", "Senang bertemu Anda hari ini. Bagaimana kalau kita tinjau jadwalnya?"},
    {"it", "Piacere di conoscerti oggi. Rivediamo la tabella di marcia?"},
    {"ja", "今日はお会いできてうれしいです。スケジュールを確認しましょうか？"},
    {"kn", "ಇಂದು ನಿಮ್ಮನ್ನು ಭೇಟಿಯಾಗಿದ್ದು ಸಂತೋಷ. ನಾವು ವೇಳಾಪಟ್ಟಿಯನ್ನು ನೋಡೋಣವೇ?"},
    {"kk", "Бүгін сізбен танысқаныма қуаныштымын. Кестені қарап шығайық па?"},
    {"ko", "오늘 만나서 반갑습니다. 일정을 같이 검토해 볼까요?"},
    {"lv", "Prieks ar jums šodien iepazīties. Vai pārskatīsim grafiku?"},
    {"lt", "Malonu susipažinti šiandien. Gal peržiūrėkime tvarkaraštį?"},
    {"mk", "Мило ми е што се запознавме денес. Да го прегледаме ли распоредот?"},
    {"ms", "Gembira bertemu anda hari ini. Boleh kita semak jadualnya?"},
    {"ml", "ഇന്ന് നിങ്ങളെ കണ്ടതിൽ സന്തോഷം. നമുക്ക് സമയക്രമം ഒന്ന് നോക്കാമോ?"},
    {"mr", "आज तुम्हाला भेटून आनंद झाला. आपण वेळापत्रक पाहूया का?"},
    {"no", "Hyggelig å møte deg i dag. Skal vi gå gjennom tidsplanen?"},
    {"fa", "از آشنایی با شما خوشحالم. برنامه زمانی را مرور کنیم؟"},
    {"pl", "Miło cię dziś poznać. Przejrzymy harmonogram?"},
    {"pt", "Prazer em conhecê-lo hoje. Vamos revisar o cronograma?"},
    {"pa", "ਅੱਜ ਤੁਹਾਨੂੰ ਮਿਲ ਕੇ ਖੁਸ਼ੀ ਹੋਈ। ਕੀ ਅਸੀਂ ਸਮਾਂ-ਸਾਰਣੀ ਦੇਖ ਲਈਏ?"},
    {"ro", "Mă bucur să vă cunosc astăzi. Revizuim calendarul?"},
    {"ru", "Рад познакомиться с вами сегодня. Давайте посмотрим график?"},
    {"sr", "Драго ми је што смо се данас упознали. Да ли да прегледамо распоред?"},
    {"sk", "Rád vás dnes spoznávam. Prejdeme si harmonogram?"},
    {"sl", "Lepo, da sva se danes spoznala. Pregledava časovnico?"},
    {"es", "Encantado de conocerte hoy. ¿Revisamos el calendario?"},
    {"sw", "Nimefurahi kukutana nawe leo. Tupitie ratiba?"},
    {"sv", "Trevligt att träffas i dag. Ska vi gå igenom tidsplanen?"},
    {"tl", "Ikinagagalak kitang makilala ngayon. Suriin natin ang iskedyul?"},
    {"ta", "இன்று உங்களைச் சந்தித்ததில் மகிழ்ச்சி. நாம் கால அட்டவணையைப் பார்க்கலாமா?"},
    {"te", "ఈరోజు మిమ్మల్ని కలవడం సంతోషంగా ఉంది. మనం షెడ్యూల్ చూద్దామా?"},
    {"th", "ยินดีที่ได้พบคุณวันนี้ เรามาทบทวนกำหนดการกันไหม"},
    {"tr", "Bugün tanıştığımıza memnun oldum. Takvimi gözden geçirelim mi?"},
    {"uk", "Радий познайомитися з вами сьогодні. Переглянемо графік?"},
    {"ur", "آج آپ سے مل کر خوشی ہوئی۔ کیا ہم شیڈول دیکھ لیں؟"},
    {"vi", "Rất vui được gặp bạn hôm nay. Chúng ta cùng xem lại lịch trình nhé?"},
    {"cy", "Braf cwrdd â chi heddiw. Gawn ni adolygu'r amserlen?"},
}};

}  // namespace

const Catalog& load_catalog() {
    // A function-local static is initialized once, even when several threads make the first call
    // together, and the others wait for it. The initializer must not reach load_catalog again, for
    // example through language_name, since re-entering it is undefined.
    static const Catalog catalog = [] {
        auto parsed = catalog_from_str(built_in_catalog_document());
        // There is no error path to the caller: the cause goes to stderr and abort() ends the
        // process, so the lookups below can use the reference unchecked.
        if (!parsed) {
            std::fprintf(stderr, "valid soniox-catalog.json: %s\n", parsed.error().one_line().c_str());
            std::abort();
        }
        return std::move(*parsed);
    }();
    return catalog;
}

// Checks the top level first, then reads the two model names, the languages and the voices in that
// order; the first failure is returned unchanged. Voices are not matched against the languages, so
// one may name a code that the language list lacks.
base::Result<Catalog> catalog_from_str(std::string_view text) {
    auto parsed = base::parse_strict(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The readers work on references into `parsed`, which therefore has to outlive them; the
    // strings they return are copies.
    const json& document = *parsed;
    if (!document.is_object()) return base::fail("invalid type: expected a map for the catalog");

    Catalog catalog;
    auto stt_model = text_member(document, "sttModel", "");
    if (!stt_model) return std::unexpected(std::move(stt_model.error()));
    auto tts_model = text_member(document, "ttsModel", "");
    if (!tts_model) return std::unexpected(std::move(tts_model.error()));
    auto languages = read_list<Language>(document, "languages", read_language);
    if (!languages) return std::unexpected(std::move(languages.error()));
    auto voices = read_list<Voice>(document, "voices", read_voice);
    if (!voices) return std::unexpected(std::move(voices.error()));
    return Catalog{std::move(*stt_model), std::move(*tts_model), std::move(*languages), std::move(*voices)};
}

// Uses the member names that catalog_from_str looks for, so the two must change together. The
// ordered JSON type keeps members in the order written here, where the plain one would sort them
// by name.
std::string serialize_catalog(const Catalog& catalog) {
    // Starting from an explicit array makes an empty list come out as [] and not as null, which
    // list_member would reject.
    nlohmann::ordered_json languages = nlohmann::ordered_json::array();
    for (const auto& language : catalog.languages)
        languages.push_back({{"code", language.code}, {"name", language.name}});
    nlohmann::ordered_json voices = nlohmann::ordered_json::array();
    for (const auto& voice : catalog.voices)
        voices.push_back({{"id", voice.id}, {"gender", voice.gender}, {"lang", voice.lang}});
    nlohmann::ordered_json document = {
        {"sttModel", catalog.stt_model},
        {"ttsModel", catalog.tts_model},
        {"languages", std::move(languages)},
        {"voices", std::move(voices)},
    };
    return document.dump();
}

// Codes are compared exactly, so "FR" does not match an entry "fr" and comes back as "FR". The
// result is a copy, independent of the catalog and of the argument.
std::string language_name(std::string_view code) {
    for (const auto& language : load_catalog().languages)
        if (language.code == code) return language.name;
    return std::string(code);
}

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view sample_sentence(std::string_view code) {
    // All keys in the table have two letters, so a longer tag such as "pt-BR" gets the default
    // without a search; it is not shortened to "pt".
    if (code.size() != 2) return default_sentence;
    for (const auto& [key, sentence] : sample_sentences)
        if (key == code) return sentence;
    return default_sentence;
}

// Two passes, so that a match on both texts wins over an earlier voice of the same language. If a
// language lists a female voice and then a male one, "male" gives the second, while an unlisted
// gender falls through to the first.
std::string voice_for(std::string_view language, std::string_view gender) {
    const auto& voices = load_catalog().voices;
    for (const auto& voice : voices)
        if (voice.lang == language && voice.gender == gender) return voice.id;
    for (const auto& voice : voices)
        if (voice.lang == language) return voice.id;
    return "Adrian";
}

}  // namespace vx::desktop
