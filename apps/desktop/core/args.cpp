/*
 * Turns named members of a command's payload into typed C++ values without coercing between kinds,
 * so the string "5" is never read as a number. The typed reads start with one lookup, which
 * separates a bytes payload, a missing key and a found value. Each read then decides what absence
 * means and checks the JSON type before converting, because a mismatched conversion in the JSON
 * library throws. Refusals come back as values, and the lookup's own refusal is passed on
 * unchanged.
 */
#include "apps/desktop/core/args.hpp"

#include <cmath>
#include <fmt/format.h>

#include "base/json.hpp"

namespace vx::desktop {
namespace {

// How a found value is described in a type mismatch: a string by a short prefix only, so that a
// huge value never comes back whole in the refusal.
std::string describe(const nlohmann::json& value) {
    // Signed and unsigned integers are separate JSON types but read alike here: 3 and -3 both
    // become "integer". Arrays and objects give only their kind, so their contents stay out of the
    // text.
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::string:
            // get_ref borrows the stored string, so a long one is not copied just to take its
            // prefix.
            return fmt::format("string {}", base::quoted_prefix(value.get_ref<const std::string&>()));
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

Rejection Args::refuse(std::string_view key, const std::string& detail) const {
    return Rejection::text(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

// For the value true where a u32 is wanted, the detail reads "invalid type: boolean `true`,
// expected u32".
Rejection Args::wrong_type(std::string_view key, const nlohmann::json& found, std::string_view expected) const {
    return refuse(key, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// The pointer leads into payload_, so it is valid only while this Args lives. Null stored under
// the key still counts as found.
Args::Read<const nlohmann::json*> Args::find(std::string_view key) const {
    const auto* json = std::get_if<nlohmann::json>(&payload_);
    if (!json) {
        return std::unexpected(refuse(key, fmt::format("command {} expected a value for key {} but the IPC call "
                                                       "used a bytes payload",
                                                       command_, key)));
    }
    // JSON that is not an object holds no keys, so required reads report a missing key and
    // optional_text reports absence.
    if (!json->is_object()) return nullptr;
    const auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

Args::Read<std::string> Args::text(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    const nlohmann::json* value = *found;
    if (!value) return std::unexpected(refuse(key, fmt::format("command {} missing required key {}", command_, key)));
    // An explicit null ends here as a wrong type, not as a missing key.
    if (!value->is_string()) return std::unexpected(wrong_type(key, *value, "a string"));
    return value->get<std::string>();
}

Args::Read<bool> Args::boolean(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    const nlohmann::json* value = *found;
    if (!value) return std::unexpected(refuse(key, fmt::format("command {} missing required key {}", command_, key)));
    if (!value->is_boolean()) return std::unexpected(wrong_type(key, *value, "a boolean"));
    return value->get<bool>();
}

Args::Read<std::uint32_t> Args::u32(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    const nlohmann::json* value = *found;
    if (!value) return std::unexpected(refuse(key, fmt::format("command {} missing required key {}", command_, key)));
    // Tested first because is_number_integer is also true for unsigned values; reading a huge one
    // as int64 would put a wrong number in the refusal. 4294967295 passes, 4294967296 is refused.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n <= 0xFFFF'FFFFull) return static_cast<std::uint32_t>(n);
        return std::unexpected(refuse(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    if (value->is_number_integer()) {
        // A value built in code rather than parsed keeps a signed type even when it is not negative.
        const auto n = value->get<std::int64_t>();
        if (n >= 0 && n <= 0xFFFF'FFFFll) return static_cast<std::uint32_t>(n);
        return std::unexpected(refuse(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    // Fractions arrive here too: 1.5 is refused as a type mismatch, while -1 is refused above as
    // an invalid value.
    return std::unexpected(wrong_type(key, *value, "u32"));
}

Args::Read<float> Args::f32(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    const nlohmann::json* value = *found;
    if (!value) return std::unexpected(refuse(key, fmt::format("command {} missing required key {}", command_, key)));
    // Integers are accepted as well, so 1 reads as 1.0.
    if (!value->is_number()) return std::unexpected(wrong_type(key, *value, "f32"));
    return static_cast<float>(value->get<double>());
}

Args::Read<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    const nlohmann::json* value = *found;
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(wrong_type(key, *value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

Args::Read<Settings> Args::settings(std::string_view key) const {
    // Only the refusal of a bytes payload matters here; a missing key is left to settings_arg.
    auto found = find(key);
    if (!found) return std::unexpected(found.error());
    const auto* json = std::get_if<nlohmann::json>(&payload_);
    // settings_arg reads the "settings" member itself and words its own refusals. The payload is
    // passed by reference: a copy recurses once per nesting level of what the page sent.
    static const nlohmann::json no_keys = nlohmann::json::object();
    // Both arms are const lvalues of one type, so the conditional yields a reference and copies
    // nothing.
    const nlohmann::json& object = json && json->is_object() ? *json : no_keys;
    auto settings = settings_arg(object);
    if (!settings) return std::unexpected(Rejection::text(settings.error().one_line()));
    (void)key;
    return std::move(*settings);
}

}  // namespace vx::desktop
