#pragma once
// What crosses the page bridge, without any GTK or WebKit type: the program's own page origin and
// the command message a page posts. Kept apart so that its rules are tested without a display.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vx::desktop::gtk {

inline constexpr std::string_view page_scheme = "vexorandel";
inline constexpr std::string_view page_origin = "vexorandel://app/";

// Only pages served by the program itself (scheme and host exactly, any path) may reach the
// commands; every other address, "vexorandel://app.other/" included, is foreign.
bool is_app_origin(std::string_view uri);

// "index.html#/floating" -> "vexorandel://app/index.html#/floating".
std::string app_page_uri(std::string_view page);

struct PageCall {
    std::string cmd;
    nlohmann::json args;  // normally an object; a missing "args" is an empty object
};

// How deep a page's message may nest: the settings record, the deepest argument, is two levels.
inline constexpr std::size_t page_message_depth = 32;

// The page posts the JSON text {"cmd": name, "args": {...}}. Anything else is refused with the
// reason: not strict JSON, nested deeper than page_message_depth, a key given twice in any object
// (a second "cmd" must not decide which command runs), or no string "cmd".
base::Result<PageCall> parse_page_call(std::string_view text);

}  // namespace vx::desktop::gtk
