#include "apps/desktop/shell/icons.hpp"

namespace vx::desktop {

// Compiled in from apps/desktop/icons/ by the build.
std::string_view program_icon_16();
std::string_view program_icon_24();
std::string_view program_icon_32();
std::string_view program_icon_48();
std::string_view program_icon_64();
std::string_view program_icon_128();
std::string_view program_icon_256();

std::span<const ProgramIcon> program_icons() {
    static const ProgramIcon icons[] = {
        {16, program_icon_16()}, {24, program_icon_24()},   {32, program_icon_32()},   {48, program_icon_48()},
        {64, program_icon_64()}, {128, program_icon_128()}, {256, program_icon_256()},
    };
    return icons;
}

}  // namespace vx::desktop
