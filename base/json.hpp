#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vx::base {

// Parses one JSON value strictly: no byte-order mark, no duplicate key in any object, nothing but
// white space after the value, and at most `max_bytes` of input.
Result<nlohmann::json> parse_strict(std::string_view text,
                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// The same, keeping the order of keys as they stand in the text.
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text,
                                                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The shortest text that reads back as the same 32-bit float ("0.1", "1.15", "1e-7"), "null" when it
// is not finite. `point_zero` keeps ".0" on whole numbers ("0.0", "40.0").
std::string float_text(float value, bool point_zero = true);
// The same for a 64-bit float ("5.208333492279053").
std::string double_text(double value, bool point_zero = true);

}  // namespace vx::base
