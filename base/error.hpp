#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vx::base {

// An error is a text plus the chain of causes that led to it, outermost first.
class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(std::string text, std::vector<std::string> causes) : text_(std::move(text)), causes_(std::move(causes)) {}

    const std::string& text() const noexcept { return text_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // Wraps this error under a new outer text; the old text becomes the first cause.
    Error context(std::string outer) const&;
    Error context(std::string outer) &&;

    // "text: cause: cause" for events, log lines and replies.
    std::string one_line() const;
    // The text, then a blank line, "Caused by:" and one line per cause.
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string text_;
    std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds an outer text to a failed result and passes a good one through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
    return result;
}

}  // namespace vx::base
