#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vx::base {

// Holds a key, token or password. It has no stream output and no formatter, so passing one to a
// log line or an error text does not compile; `expose()` marks each place that really needs the value.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}

    const std::string& expose() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }

    friend bool operator==(const Secret&, const Secret&) = default;

private:
    std::string value_;
};

}  // namespace vx::base
