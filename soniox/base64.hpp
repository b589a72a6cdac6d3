#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vx::soniox {

// Standard base64 (RFC 4648, "+" and "/"), strict: padding is required, "=" only at the end, and the
// unused bits of the last symbol must be zero, so every text has at most one meaning.
base::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// Appends the decoded bytes to `out` (which keeps its capacity); on failure `out` is unchanged.
base::Result<void> decode_base64_into(std::string_view text, std::vector<std::uint8_t>& out);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace vx::soniox
