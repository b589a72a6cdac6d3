#pragma once

// The speech service's languages and voices, compiled into the program from
// "soniox-catalog.json" and parsed once on first use; read-only afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx::desktop {

struct Language {
    std::string code;  // ISO 639-1, lower case
    std::string name;  // display name in Simplified Chinese

    bool operator==(const Language&) const = default;
};

struct Voice {
    std::string id;      // what the text-to-speech service is given as the voice
    std::string gender;  // "male" or "female"
    std::string lang;    // a Language code

    bool operator==(const Voice&) const = default;
};

struct Catalog {
    std::string stt_model;
    std::string tts_model;
    std::vector<Language> languages;
    std::vector<Voice> voices;  // the order matters: voice_for takes the first match

    bool operator==(const Catalog&) const = default;
};

// The shared record. The first call parses the built-in document; a document that does not
// read ends the program, since it is part of the program itself.
const Catalog& load_catalog();

// The built-in document as compiled in.
std::string_view built_in_catalog_document();

base::Result<Catalog> catalog_from_str(std::string_view text);

// The whole record as compact JSON, the reply of the "catalog" command.
std::string serialize_catalog(const Catalog& catalog);

// The display name of a language, or the code itself when the catalog lacks it.
std::string language_name(std::string_view code);

// A short meeting sentence in a language; an English one for unknown codes and for "en".
std::string_view sample_sentence(std::string_view code);

// The first voice of the language with that gender, else its first voice, else "Adrian".
// Both texts are compared exactly.
std::string voice_for(std::string_view language, std::string_view gender);

}  // namespace vx::desktop
