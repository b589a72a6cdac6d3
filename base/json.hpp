#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vx::base {

// Arrays and objects nested deeper than this are refused: copying, writing or comparing a value
// recurses once per level, and a few kilobytes of brackets would otherwise overflow a thread's stack.
inline constexpr std::size_t default_max_json_depth = 256;

// Parses one JSON value strictly: no byte-order mark, no duplicate key in any object, nothing but
// white space after the value, at most `max_bytes` of input and at most `max_depth` nested levels.
Result<nlohmann::json> parse_strict(std::string_view text,
                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                    std::size_t max_depth = default_max_json_depth);
// The same, keeping the order of keys as they stand in the text.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text,
                                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                                    std::size_t max_depth = default_max_json_depth);

// The first at most `max_bytes` of a UTF-8 text, cut before a character that would not fit whole.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// A text as a JSON string for an error message, cut after `max_bytes` (at a character boundary)
// with "…" and the full size: a refusal never echoes a whole hostile value.
std::string quoted_prefix(std::string_view text, std::size_t max_bytes = 40);

// How a value that came from outside (a device, a file or a folder named by the page or the
// settings) appears in an error or a log line: quoted, its control characters escaped, and at most
// `shown_value_bytes` of it, so that a real name shows whole and a hostile one neither fills the
// message nor forges a line.
inline constexpr std::size_t shown_value_bytes = 160;
inline std::string shown_value(std::string_view text) { return quoted_prefix(text, shown_value_bytes); }

// The shortest text that reads back as the same 32-bit float ("0.1", "1.15", "1e-7"), "null" when it
// is not finite. `point_zero` keeps ".0" on whole numbers ("0.0", "40.0").
std::string float_text(float value, bool point_zero = true);
// The same for a 64-bit float ("5.208333492279053").
std::string double_text(double value, bool point_zero = true);

}  // namespace vx::base
