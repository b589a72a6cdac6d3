/*
 * Parses JSON under stricter rules than nlohmann applies by itself, and renders text and
 * floating-point numbers for output. Both public parsers share one template, which checks the raw
 * text first and then watches nesting and keys through a parser callback. The callback stops a
 * parse by throwing, and the template turns that into a failed Result. Messages that quote input
 * go through quoted_prefix, which relies on utf8_prefix to cut between characters.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

namespace vx::base {

namespace {

// Thrown out of the parser callback and caught in parse(); it carries the key so that the message
// can name it.
struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

template <class Json>
Result<Json> parse(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    // Checked before any parsing, so oversized input costs nothing more than this comparison.
    if (text.size() > max_bytes) return fail("the JSON text is larger than " + std::to_string(max_bytes) + " bytes");
    // nlohmann skips a leading UTF-8 byte-order mark silently, so it has to be refused here.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return fail("the JSON text starts with a byte-order mark");
    }
    // nlohmann keeps the last of two equal keys without a word; the callback sees every key first.
    std::vector<std::set<std::string>> open_objects;
    // `depth` counts the containers around the one that starts.
    auto callback = [&](int depth, typename Json::parse_event_t event, Json& parsed) {
        using E = typename Json::parse_event_t;
        switch (event) {
            case E::array_start:
                // The outermost container starts at depth 0. With max_depth 2, "[[1]]" passes and
                // the third bracket of "[[[" arrives with depth 2 and throws. A bare scalar passes
                // even with max_depth 0.
                if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
                break;
            case E::object_start:
                if (static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
                // One key set per open object, innermost last, so the same key may appear again in
                // a nested or sibling object.
                open_objects.emplace_back();
                break;
            case E::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case E::key: {
                auto key = parsed.template get<std::string>();
                if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const DuplicateKey& d) {
        return fail("duplicate key " + quoted_prefix(d.key) + " in a JSON object");
    } catch (const TooDeep&) {
        return fail("the JSON text is nested deeper than " + std::to_string(max_depth) + " levels");
    } catch (const std::exception& e) {
        return fail(Error("invalid JSON", {e.what()}));
    }
}

// Writes the digits and exponent of the shortest round-trip form the way JSON writers commonly do:
// plain decimals for moderate magnitudes, "1e-7" / "1.5e20" beyond them.
template <class F>
std::string shortest_text(F value, bool point_zero) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that read back as the same
    // F, so a float must not be widened to double first.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    auto exp_text = sci.substr(e_pos + 1);
    // to_chars writes "e+01", but from_chars does not accept a leading plus sign.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    // 40 gives digits "4" and exponent 1, so point is 2 and one zero is padded: "40.0". 1.15 gives
    // "115" with point 1 and is split after the first digit. 0.00001 has point -4 and becomes "0."
    // plus four zeros and "1"; 1e-7 has point -6 and keeps its exponent.
    const int point = exponent + 1;  // digits before the decimal point
    // The sign was already written, so negative zero comes out as "-0.0" or "-0".
    if (digits == "0") {
        out += point_zero ? "0.0" : "0";
    } else if (point >= length && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        if (point_zero) out += ".0";
    } else if (point > 0 && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
    return out;
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
    return parse<nlohmann::json>(text, max_bytes, max_depth);
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text, std::size_t max_bytes,
                                                    std::size_t max_depth) {
    return parse<nlohmann::ordered_json>(text, max_bytes, max_depth);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte left out. For "aé" (61 C3 A9) and a limit of 2 it is the
    // continuation byte A9, so cut steps back to 1 and only "a" remains.
    std::size_t cut = max_bytes;
    // Back to the start of a UTF-8 character, so the prefix stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string quoted_prefix(std::string_view text, std::size_t max_bytes) {
    const std::string_view kept = utf8_prefix(text, max_bytes);
    const nlohmann::json prefix = std::string(kept);
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw while an error message is being built.
    std::string out = prefix.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (kept.size() < text.size()) {
        // Goes in before the closing quote. The limit counts raw bytes, so escapes can make the
        // quoted form longer than max_bytes.
        out.insert(out.size() - 1, "\u2026");
        out += " (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

std::string float_text(float value, bool point_zero) { return shortest_text(value, point_zero); }
std::string double_text(double value, bool point_zero) { return shortest_text(value, point_zero); }

}  // namespace vx::base
