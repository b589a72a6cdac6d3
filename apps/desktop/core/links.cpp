#include "apps/desktop/core/links.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"

namespace vx::desktop {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool has_control_or_space(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
    });
}

// Every byte but the unreserved ones and '/' as %XX.
std::string file_uri(const std::string& path) {
    std::string uri = "file://";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            uri += fmt::format("%{:02X}", b);
        }
    }
    return uri;
}

constexpr const char* only_links_text = "只能打开 http(s) 网址或本机已有的文件夹";

}  // namespace

base::Result<std::string> openable_uri(std::string_view url) {
    for (const std::string_view scheme : {"https://", "http://"}) {
        if (!starts_with_nocase(url, scheme)) continue;
        const auto rest = url.substr(scheme.size());
        if (rest.empty() || rest.front() == '/' || has_control_or_space(url)) {
            return base::fail("网址不完整或含有空白字符，无法打开");
        }
        return std::string(url);
    }
    if (url.empty() || url.front() != '/') {
        // Other schemes (file:, javascript:, ...) and relative paths alike.
        return base::fail(only_links_text);
    }
    std::error_code error;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(url), error);
    if (error) return base::fail(fmt::format("文件夹不存在：{}", base::shown_value(url)));
    if (!std::filesystem::is_directory(canonical, error))
        return base::fail(fmt::format("这不是文件夹，无法打开：{}", base::shown_value(url)));
    return file_uri(canonical.string());
}

}  // namespace vx::desktop
