#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace vx::usbip {

// Both write a temporary file beside `target`, sync it, rename it over `target` and sync the
// folder, so a reader (or the disk after a crash) sees the old file or the whole new one. Run as
// root, the file is made root's.
vx::base::Status write_file_atomically(const std::filesystem::path& target, std::string_view content, mode_t mode);

// Copies what `source` holds at the moment it is opened; later changes to `source` do not
// reach `target`. Only regular files of at most `max_bytes` are copied.
vx::base::Status copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target,
                                      mode_t mode, std::uint64_t max_bytes = std::uint64_t{1} << 30);

}  // namespace vx::usbip
