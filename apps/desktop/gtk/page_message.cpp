#include "apps/desktop/gtk/page_message.hpp"

#include <limits>

#include "base/json.hpp"

namespace vx::desktop::gtk {

bool is_app_origin(std::string_view uri) { return uri.starts_with(page_origin); }

std::string app_page_uri(std::string_view page) { return std::string(page_origin) + std::string(page); }

base::Result<PageCall> parse_page_call(std::string_view text) {
    auto parsed = base::parse_strict(text, std::numeric_limits<std::size_t>::max(), page_message_depth);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    nlohmann::json& message = *parsed;
    if (!message.is_object()) return base::fail("the message is not a JSON object");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return base::fail("the message has no command name");
    PageCall call{cmd->get<std::string>(), nlohmann::json::object()};
    if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    return call;
}

}  // namespace vx::desktop::gtk
