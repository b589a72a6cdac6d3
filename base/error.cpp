/*
 * Builds error chains and renders them as text. Wrapping moves the old text to the front of the
 * causes, so reading the text and then the causes runs from outermost to innermost.
 */
#include "base/error.hpp"

#include <cstdio>

namespace vx::base {

// Copies first and lets the rvalue overload do the moving, so this error stays unchanged.
Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

Error Error::context(std::string outer) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(std::move(text_));
    for (auto& c : causes_) causes.push_back(std::move(c));
    return Error(std::move(outer), std::move(causes));
}

std::string Error::one_line() const {
    std::string out = text_;
    for (const auto& c : causes_) {
        out += ": ";
        out += c;
    }
    return out;
}

std::string Error::report() const {
    std::string out = text_;
    if (causes_.empty()) return out;
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
        out += "\n    ";
        out += causes_.front();
        return out;
    }
    // Several causes are numbered from 0 in a five-wide column, as in "    0: ".
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "\n%5zu: ", i);
        out += number;
        out += causes_[i];
    }
    return out;
}

}  // namespace vx::base
