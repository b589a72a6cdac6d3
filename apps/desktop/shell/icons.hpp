#pragma once

#include <span>
#include <string_view>

namespace vx::desktop {

// One size of the program's icon as a PNG file (8-bit RGBA), compiled into the program so that
// windows and the tray have it without an installed icon theme.
struct ProgramIcon {
    int size;  // width and height in pixels
    std::string_view png;
};

// Every size, smallest first: 16, 24, 32, 48, 64, 128, 256.
std::span<const ProgramIcon> program_icons();

}  // namespace vx::desktop
