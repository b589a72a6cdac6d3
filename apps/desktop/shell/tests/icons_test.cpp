#include "apps/desktop/shell/icons.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vx::desktop::test {
namespace {

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Each entry is a PNG of its stated size in 8-bit RGBA (colour type 6), as windows and the tray expect.
TEST(ProgramIcons, EverySizeIsASquareRgbaPngOfThatSize) {
    const int expected_sizes[] = {16, 24, 32, 48, 64, 128, 256};
    const auto icons = program_icons();
    ASSERT_EQ(icons.size(), std::size(expected_sizes));
    for (std::size_t i = 0; i < icons.size(); ++i) {
        const ProgramIcon& icon = icons[i];
        SCOPED_TRACE(icon.size);
        EXPECT_EQ(icon.size, expected_sizes[i]);
        ASSERT_GT(icon.png.size(), 33u);
        EXPECT_EQ(icon.png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(icon.png.substr(12, 4), "IHDR");
        EXPECT_EQ(big_endian(icon.png, 16), static_cast<std::uint32_t>(icon.size));
        EXPECT_EQ(big_endian(icon.png, 20), static_cast<std::uint32_t>(icon.size));
        EXPECT_EQ(icon.png[24], 8);  // bit depth
        EXPECT_EQ(icon.png[25], 6);  // RGBA
    }
}

}  // namespace
}  // namespace vx::desktop::test
