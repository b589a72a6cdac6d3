#include "soniox/replies.hpp"

#include <array>
#include <fmt/format.h>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace vx::soniox {
namespace {

using Json = nlohmann::json;

std::string_view kind_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a number with a fraction or exponent";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}

base::Error type_error(std::string_view field, std::string_view expected, const Json& v) {
    return base::Error(fmt::format("invalid type at `{}`: {}, expected {}", field, kind_of(v), expected));
}

base::Result<void> read_text(const Json& v, std::string_view f, std::string& out) {
    if (!v.is_string()) return std::unexpected(type_error(f, "a string", v));
    out = v.get_ref<const std::string&>();
    return {};
}

base::Result<void> read_opt_text(const Json& v, std::string_view f, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    out.emplace();
    return read_text(v, f, *out);
}

base::Result<void> read_opt_int(const Json& v, std::string_view f, std::optional<std::int64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return {};
    }
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(u);
            return {};
        }
        return std::unexpected(
            base::Error(fmt::format("invalid value at `{}`: integer {} out of the 64-bit range", f, u)));
    }
    return std::unexpected(type_error(f, "a 64-bit integer", v));
}

base::Result<void> read_bool(const Json& v, std::string_view f, bool& out) {
    if (!v.is_boolean()) return std::unexpected(type_error(f, "a boolean", v));
    out = v.get<bool>();
    return {};
}

// A record's fields in order: name and reader. Shared by the object and the positional array form.
template <class Record>
struct Field {
    std::string_view name;
    std::function<base::Result<void>(const Json&, Record&)> read;
};

template <class Record, std::size_t N>
base::Result<Record> read_record(const Json& v, const std::array<Field<Record>, N>& fields, std::string_view what,
                                 std::size_t required) {
    Record record{};
    std::array<bool, N> seen{};
    if (v.is_object()) {
        for (const auto& [key, value] : v.items()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (key != fields[i].name) continue;
                if (seen[i]) return std::unexpected(base::Error(fmt::format("duplicate field `{}`", key)));
                seen[i] = true;
                if (auto r = fields[i].read(value, record); !r) return std::unexpected(std::move(r.error()));
            }
        }
    } else if (v.is_array()) {
        if (v.size() > N) {
            return std::unexpected(
                base::Error(fmt::format("invalid length {}, expected {} with at most {} elements", v.size(), what, N)));
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            seen[i] = true;
            if (auto r = fields[i].read(v[i], record); !r) return std::unexpected(std::move(r.error()));
        }
    } else {
        return std::unexpected(type_error(what, fmt::format("{} (an object)", what), v));
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (!seen[i]) return std::unexpected(base::Error(fmt::format("missing field `{}`", fields[i].name)));
    }
    return record;
}

const std::array<Field<Token>, 6> token_fields{{
    {"text", [](const Json& v, Token& t) { return read_text(v, "text", t.text); }},
    {"start_ms", [](const Json& v, Token& t) { return read_opt_int(v, "start_ms", t.start_ms); }},
    {"end_ms", [](const Json& v, Token& t) { return read_opt_int(v, "end_ms", t.end_ms); }},
    {"is_final", [](const Json& v, Token& t) { return read_bool(v, "is_final", t.is_final); }},
    {"translation_status",
     [](const Json& v, Token& t) { return read_opt_text(v, "translation_status", t.translation_status); }},
    {"language", [](const Json& v, Token& t) { return read_opt_text(v, "language", t.language); }},
}};

base::Result<void> read_tokens(const Json& v, std::vector<Token>& out) {
    if (!v.is_array()) return std::unexpected(type_error("tokens", "an array of tokens", v));
    out.clear();
    out.reserve(v.size());
    for (const auto& element : v) {
        auto token = read_record(element, token_fields, "token", 1);
        if (!token) return std::unexpected(std::move(token.error()));
        out.push_back(std::move(*token));
    }
    return {};
}

const std::array<Field<SttResponse>, 6> stt_fields{{
    {"tokens", [](const Json& v, SttResponse& r) { return read_tokens(v, r.tokens); }},
    {"final_audio_proc_ms",
     [](const Json& v, SttResponse& r) { return read_opt_int(v, "final_audio_proc_ms", r.final_audio_proc_ms); }},
    {"total_audio_proc_ms",
     [](const Json& v, SttResponse& r) { return read_opt_int(v, "total_audio_proc_ms", r.total_audio_proc_ms); }},
    {"finished", [](const Json& v, SttResponse& r) { return read_bool(v, "finished", r.finished); }},
    {"error_code", [](const Json& v, SttResponse& r) { return read_opt_int(v, "error_code", r.error_code); }},
    {"error_message", [](const Json& v, SttResponse& r) { return read_opt_text(v, "error_message", r.error_message); }},
}};

const std::array<Field<ServerEvent>, 5> tts_fields{{
    {"stream_id", [](const Json& v, ServerEvent& e) { return read_opt_text(v, "stream_id", e.stream_id); }},
    {"audio", [](const Json& v, ServerEvent& e) { return read_opt_text(v, "audio", e.audio); }},
    {"terminated", [](const Json& v, ServerEvent& e) { return read_bool(v, "terminated", e.terminated); }},
    {"error_code", [](const Json& v, ServerEvent& e) { return read_opt_int(v, "error_code", e.error_code); }},
    {"error_message", [](const Json& v, ServerEvent& e) { return read_opt_text(v, "error_message", e.error_message); }},
}};

}  // namespace

base::Result<SttResponse> parse_stt_response(std::string_view frame) {
    auto doc = base::parse_strict(frame);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_record(*doc, stt_fields, "a recognition reply", 0);
}

base::Result<ServerEvent> parse_tts_response(std::string_view frame) {
    auto doc = base::parse_strict(frame);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_record(*doc, tts_fields, "a synthesis reply", 0);
}

}  // namespace vx::soniox
