#include "apps/desktop/shell/assets.hpp"

#include "apps/desktop/shell/tests/shell_test_support.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <string>

namespace vx::desktop::test {
namespace {

// The page build's own output, which the program must serve byte for byte.
std::string built(std::string_view path) { return read_file(std::string(VX_WEB_DIST) + std::string(path)); }

struct LookupCase {
    const char* name;
    const char* request;
    const char* served;  // the stored file that answers
    const char* media_type;
};

const LookupCase lookup_cases[] = {
    {"root", "/", "/index.html", "text/html"},
    {"empty path", "", "/index.html", "text/html"},
    {"index page", "/index.html", "/index.html", "text/html"},
    {"index page without slash", "index.html", "/index.html", "text/html"},
    {"index page with trailing slash", "/index.html/", "/index.html", "text/html"},
    {"name without extension", "/index", "/index.html", "text/html"},
    {"style sheet", "/assets/index.css", "/assets/index.css", "text/css"},
    {"script", "/assets/index.js", "/assets/index.js", "text/javascript"},
    {"script with trailing slash", "/assets/index.js/", "/assets/index.js", "text/javascript"},
    {"escaped script name", "/assets/index%2Ejs", "/assets/index.js", "text/javascript"},
    {"escaped separator", "/assets%2Findex.css", "/assets/index.css", "text/css"},
    {"lower-case escapes", "/%61ssets/index.c%73s", "/assets/index.css", "text/css"},
    {"backslash separator", "/assets\\index.css", "/assets/index.css", "text/css"},
    {"escaped backslash separator", "/assets%5Cindex.css", "/assets/index.css", "text/css"},
    {"unknown file", "/nothing.png", "/index.html", "text/html"},
    {"unknown folder", "/settings/", "/index.html", "text/html"},
    {"unknown nested path", "/a/b/c", "/index.html", "text/html"},
    {"route-like path", "/floating", "/index.html", "text/html"},
    {"only the last slash is dropped", "/assets/index.css//", "/index.html", "text/html"},
    {"escape decoded after the slash is dropped", "/assets/index.css%2F", "/index.html", "text/html"},
    {"broken escape stays literal", "/assets/index.css%", "/index.html", "text/html"},
    {"escaped NUL", "/assets/index.css%00", "/index.html", "text/html"},
    {"parent folder", "/../index.html", "/index.html", "text/html"},
    {"escaped question mark", "/assets/index.js%3Fv=1", "/index.html", "text/html"},
    {"case differs", "/ASSETS/INDEX.JS", "/index.html", "text/html"},
};

TEST(Assets, EveryRequestServesTheRightFileWithItsMediaType) {
    for (const LookupCase& c : lookup_cases) {
        SCOPED_TRACE(c.name);
        auto asset = lookup_asset(c.request);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->media_type, c.media_type);
        EXPECT_TRUE(asset->bytes == built(c.served)) << "served " << asset->bytes.size() << " bytes";
    }
}

TEST(Assets, TheProgramStoresExactlyThePageFilesCompressed) {
    const auto stored = stored_assets();
    ASSERT_EQ(stored.size(), 3u);
    for (const StoredAsset& asset : stored) {
        SCOPED_TRACE(std::string(asset.path));
        const std::string original = built(asset.path);
        ASSERT_FALSE(original.empty());
        EXPECT_LT(asset.compressed.size(), original.size());
        std::string decoded(original.size(), '\0');
        std::size_t decoded_size = decoded.size();
        ASSERT_EQ(BrotliDecoderDecompress(asset.compressed.size(),
                                          reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &decoded_size,
                                          reinterpret_cast<std::uint8_t*>(decoded.data())),
                  BROTLI_DECODER_RESULT_SUCCESS);
        decoded.resize(decoded_size);
        EXPECT_TRUE(decoded == original);
    }
}

// The plain page text must not sit in the program next to the compressed copy.
TEST(Assets, TheProgramHoldsNoPlainCopyOfThePage) {
    const std::string program = read_file("/proc/self/exe");
    ASSERT_FALSE(program.empty());
    for (std::string_view path : {"/assets/index.js", "/assets/index.css"}) {
        const std::string original = built(path);
        ASSERT_GT(original.size(), 4096u);
        for (std::size_t at : {original.size() / 4, original.size() / 2, original.size() * 3 / 4}) {
            const std::string sample = original.substr(at, 64);
            EXPECT_EQ(program.find(sample), std::string::npos) << path << " at " << at;
        }
    }
}

TEST(Assets, EachRequestDecompressesAFreshCopy) {
    auto first = lookup_asset("/assets/index.js");
    auto second = lookup_asset("/assets/index.js");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->bytes.data(), second->bytes.data());
    EXPECT_TRUE(first->bytes == second->bytes);
}

// A stored file that does not decompress counts as missing, so the next candidate answers.
TEST(Assets, ABrokenFileFallsThroughToTheNextCandidate) {
    const auto real = stored_assets();
    std::string_view index_compressed;
    for (const auto& a : real)
        if (a.path == "/index.html") index_compressed = a.compressed;
    const std::string broken = "\xff\xfe not brotli";
    const StoredAsset table[] = {
        {"/page", broken},
        {"/page.html", broken},
        {"/index.html", index_compressed},
    };
    auto asset = lookup_asset(table, "/page");
    ASSERT_TRUE(asset);
    EXPECT_TRUE(asset->bytes == built("/index.html"));

    const StoredAsset only_broken[] = {{"/index.html", broken}};
    EXPECT_FALSE(lookup_asset(only_broken, "/"));
    // Trailing bytes after a complete stream make a file broken too.
    const std::string trailing = std::string(index_compressed) + "x";
    const StoredAsset with_trailing[] = {{"/index.html", trailing}};
    EXPECT_FALSE(lookup_asset(with_trailing, "/"));
}

TEST(Assets, NameAndFolderCandidatesComeBeforeTheIndexPage) {
    const auto real = stored_assets();
    std::string_view css;
    std::string_view index;
    for (const auto& a : real) {
        if (a.path == "/assets/index.css") css = a.compressed;
        if (a.path == "/index.html") index = a.compressed;
    }
    const StoredAsset table[] = {
        {"/docs.html", css},
        {"/guide/index.html", css},
        {"/index.html", index},
    };
    for (std::string_view request : {"/docs", "/docs/", "/guide", "/guide/"}) {
        SCOPED_TRACE(std::string(request));
        auto asset = lookup_asset(table, request);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->media_type, "text/html");
        EXPECT_TRUE(asset->bytes == built("/assets/index.css"));
    }
}

}  // namespace
}  // namespace vx::desktop::test
