#pragma once
// What "open_url" may hand to the desktop: web addresses and existing local folders, nothing that
// the desktop would run.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vx::desktop {

// An http(s) address is passed on unchanged; an absolute path of an existing folder becomes its
// file:// address. Everything else is refused with a text that says why.
base::Result<std::string> openable_uri(std::string_view url);

}  // namespace vx::desktop
