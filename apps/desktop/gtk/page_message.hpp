#pragma once
// What crosses the page bridge, without any GTK or WebKit type: the program's own page origin and
// the command message a page posts. Kept apart so that its rules are tested without a display.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The page posts the JSON text {"cmd": name, "args": {...}}. Anything else (not JSON, no string
// "cmd") is nullopt.
std::optional<PageCall> parse_page_call(std::string_view text);

}  // namespace vx::desktop::gtk
