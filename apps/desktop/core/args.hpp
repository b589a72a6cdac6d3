#pragma once
// Reading a command's arguments from the page's payload. Each read either gives the value or the
// whole rejection text: "invalid args `{key}` for command `{command}`: {detail}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/desktop/core/reply.hpp"
#include "apps/desktop/model/settings.hpp"

namespace vx::desktop {

// What the bridge delivers: a JSON value (normally an object), or raw bytes, which no page sends.
using Payload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

class Args {
public:
    Args(std::string command, Payload payload, std::string window)
        : command_(std::move(command)), payload_(std::move(payload)), window_(std::move(window)) {}

    const std::string& command() const { return command_; }
    // The label of the calling window.
    const std::string& window() const { return window_; }

    template <class T>
    using Read = std::expected<T, Rejection>;

    Read<std::string> text(std::string_view key) const;
    Read<bool> boolean(std::string_view key) const;
    Read<std::uint32_t> u32(std::string_view key) const;
    Read<float> f32(std::string_view key) const;
    // A missing key or null is absent.
    Read<std::optional<std::string>> optional_text(std::string_view key) const;
    Read<Settings> settings(std::string_view key) const;

private:
    // The value under `key`, nullptr when missing; a rejection for a bytes payload.
    Read<const nlohmann::json*> find(std::string_view key) const;
    Rejection refuse(std::string_view key, const std::string& detail) const;
    Rejection wrong_type(std::string_view key, const nlohmann::json& found, std::string_view expected) const;

    std::string command_;
    Payload payload_;
    std::string window_;
};

}  // namespace vx::desktop
