#pragma once
// What the about page shows: the program's version and the licence notices of the libraries it
// links, gathered from the system's package documentation when the program is built.

#include <string_view>

namespace vx::desktop {

std::string_view program_version();
std::string_view third_party_notices();

}  // namespace vx::desktop
