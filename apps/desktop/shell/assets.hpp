#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx::desktop {

// One page file as the page server hands it to a window: the decompressed bytes and their media type.
struct Asset {
    std::string bytes;
    std::string_view media_type;  // "text/html", "text/css" or "text/javascript"
};

// A page file as the program stores it: brotli-compressed, keyed by its URL path ("/index.html").
struct StoredAsset {
    std::string_view path;
    std::string_view compressed;
};

// The page files compiled into the program, fixed at build time.
std::span<const StoredAsset> stored_assets();

// Serves one request of the page origin. The path is the URL path ("/", "/assets/index.js",
// "/settings/" ...): one trailing "/" is dropped, percent escapes are decoded, then the first of
// the path itself, the path + ".html", the path + "/index.html" and "/index.html" that exists and
// decompresses is the answer, so every unknown path gets the index page. Each call decompresses
// afresh: the program keeps no decompressed copy. Nothing only when the index page itself is
// unusable. Any thread.
std::optional<Asset> lookup_asset(std::string_view request_path);
// The same lookup over another table (tests give it broken files).
std::optional<Asset> lookup_asset(std::span<const StoredAsset> table, std::string_view request_path);

// The media type served for a stored path, by its extension.
std::string_view asset_media_type(std::string_view path);

}  // namespace vx::desktop
