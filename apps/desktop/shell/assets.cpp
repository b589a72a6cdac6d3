#include "apps/desktop/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace vx::desktop {

namespace {

constexpr std::string_view index_path = "/index.html";
// No page file comes near this; a stored file claiming more is broken, not served.
constexpr std::size_t max_decompressed = 64u * 1024 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Keys are compared with a leading "/" and "/" separators.
std::string lookup_key(std::string_view name) {
    std::string key = "/";
    key.append(name);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

const StoredAsset* find_stored(std::span<const StoredAsset> table, std::string_view key) {
    for (const StoredAsset& asset : table)
        if (asset.path == key) return &asset;
    return nullptr;
}

std::optional<std::string> decompress(std::string_view compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    std::size_t available_in = compressed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        if (out.size() > max_decompressed) break;
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the end of the stream count as a broken file too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || out.size() > max_decompressed)
        return std::nullopt;
    return out;
}

}  // namespace

std::string_view asset_media_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
    return "application/octet-stream";
}

std::optional<Asset> lookup_asset(std::string_view request_path) { return lookup_asset(stored_assets(), request_path); }

std::optional<Asset> lookup_asset(std::span<const StoredAsset> table, std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    const std::array<std::string, 4> candidates = {lookup_key(path), lookup_key(path + ".html"),
                                                   lookup_key(path + "/index.html"), std::string(index_path)};
    for (const std::string& key : candidates) {
        const StoredAsset* stored = find_stored(table, key);
        if (stored == nullptr) continue;
        // A file that does not decompress counts as missing: the next candidate is tried.
        if (auto bytes = decompress(stored->compressed))
            return Asset{std::move(*bytes), asset_media_type(stored->path)};
    }
    return std::nullopt;
}

}  // namespace vx::desktop
