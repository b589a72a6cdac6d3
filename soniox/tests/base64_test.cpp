/*
 * Checks the base64 codec from four sides: known pairs, malformed texts that must be refused,
 * round trips, and the state of the output buffer after a failure.
 */
#include "soniox/base64.hpp"

#include <gtest/gtest.h>

namespace vx::soniox {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64, DecodesTheStandardAlphabetWithPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    // The last pair covers the two symbols that are neither letters nor digits; the first shows
    // that empty text decodes to no bytes, not to an error.
    for (const auto& [text, bytes] : cases) {
        auto decoded = decode_base64(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(text_of(*decoded), bytes) << text;
    }
}

TEST(Base64, RefusesEverythingThatIsNotCanonical) {
    const char* bad[] = {
        "Zg",         // padding missing
        "Zm9",        // length not a multiple of four
        "Zh==",       // stray bits after the last symbol
        "Zm9=",       // stray bits with one pad
        "Zg=A",       // pad inside
        "Z===",       // too much padding
        "====",       //
        "Zm9v\n",     // white space
        "Zm-v",       // URL-safe alphabet
        "Zm_v",       //
        "Zm9v Zg==",  //
        "Zg==Zg==",   // pad in the middle
    };
    for (const char* text : bad) {
        auto decoded = decode_base64(text);
        EXPECT_FALSE(decoded) << text;
    }
    EXPECT_NE(decode_base64("Zg").error().one_line().find("length"), std::string::npos);
    // The offset counts from zero: Z is 0, m is 1 and the star is 2.
    EXPECT_NE(decode_base64("Zm*v").error().one_line().find("'*' at offset 2"), std::string::npos);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::vector<std::uint8_t> bytes;
    // Lengths 0 to 299 cover all three padding cases. As 97 is odd, the first 256 bytes appended
    // are all different, so each byte value occurs.
    for (int n = 0; n < 300; ++n) {
        auto decoded = decode_base64(encode_base64(bytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        bytes.push_back(static_cast<std::uint8_t>(n * 97 + 13));
    }
}

TEST(Base64, FailedDecodeLeavesTheBufferAsItWas) {
    std::vector<std::uint8_t> out{1, 2, 3};
    // The first group is valid and decodes to "foo"; the stray bits come only in the second. Bytes
    // already decoded must therefore not remain in the buffer.
    EXPECT_FALSE(decode_base64_into("Zm9vZh==", out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace vx::soniox
