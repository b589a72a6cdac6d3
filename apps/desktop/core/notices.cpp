#include "apps/desktop/core/notices.hpp"

namespace vx::desktop {

// VX_PROGRAM_VERSION comes from the project's version in the build files.
std::string_view program_version() { return VX_PROGRAM_VERSION; }

}  // namespace vx::desktop
