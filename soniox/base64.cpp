#include "soniox/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace vx::soniox {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = invalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto table = make_table();

base::Error symbol_error(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 33 && c < 127)
        return base::Error(fmt::format("invalid symbol '{}' at offset {}", static_cast<char>(c), at));
    return base::Error(fmt::format("invalid byte 0x{:02x} at offset {}", c, at));
}

}  // namespace

base::Result<void> decode_base64_into(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 4 != 0) {
        return std::unexpected(base::Error(fmt::format("invalid length {} (not a multiple of 4)", text.size())));
    }
    if (text.empty()) return {};
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t old_size = out.size();
    const std::size_t full_groups = text.size() / 4 - (padding ? 1 : 0);
    out.resize(old_size + text.size() / 4 * 3 - padding);
    std::uint8_t* dst = out.data() + old_size;
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t g = 0; g < full_groups; ++g, src += 4, dst += 3) {
        const std::uint8_t a = table[src[0]], b = table[src[1]], c = table[src[2]], d = table[src[3]];
        if ((a | b | c | d) & 0xC0) {  // only the invalid marker has the top bits set
            out.resize(old_size);
            for (std::size_t k = 0; k < 4; ++k) {
                if (table[src[k]] == invalid) return std::unexpected(symbol_error(text, g * 4 + k));
            }
        }
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        dst[1] = static_cast<std::uint8_t>(v >> 8);
        dst[2] = static_cast<std::uint8_t>(v);
    }
    if (padding) {
        const std::size_t at = text.size() - 4;
        const std::size_t symbols = 4 - padding;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < symbols; ++k) {
            const std::uint8_t s = table[src[k]];
            if (s == invalid) {
                out.resize(old_size);
                return std::unexpected(symbol_error(text, at + k));
            }
            v |= std::uint32_t{s} << (18 - 6 * k);
        }
        // Bits of the last symbol that no byte uses must be zero, else two texts would give the same bytes.
        const std::uint32_t unused = padding == 2 ? 0x00FFFF : 0x0000FF;
        if (v & unused) {
            out.resize(old_size);
            return std::unexpected(
                base::Error(fmt::format("invalid last symbol at offset {} (stray bits)", at + symbols - 1)));
        }
        dst[0] = static_cast<std::uint8_t>(v >> 16);
        if (padding == 1) dst[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return {};
}

base::Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    if (auto r = decode_base64_into(text, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace vx::soniox
