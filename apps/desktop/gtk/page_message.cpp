#include "apps/desktop/gtk/page_message.hpp"

namespace vx::desktop::gtk {

bool is_app_origin(std::string_view uri) { return uri.starts_with(page_origin); }

std::string app_page_uri(std::string_view page) { return std::string(page_origin) + std::string(page); }

std::optional<PageCall> parse_page_call(std::string_view text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return std::nullopt;
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
    PageCall call{cmd->get<std::string>(), nlohmann::json::object()};
    if (auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
    return call;
}

}  // namespace vx::desktop::gtk
