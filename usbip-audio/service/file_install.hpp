#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The same from a descriptor opened for reading; `name` stands for it in errors.
vx::base::Status copy_fd_atomically(int source, std::string_view name, const std::filesystem::path& target, mode_t mode,
                                    std::uint64_t max_bytes = std::uint64_t{1} << 30);

// The SHA-256 digest of what `fd` holds from its offset to its end, as 64 lower-case hexadecimal
// characters; read in steps of 64 KiB, so any size costs the same memory.
vx::base::Result<std::string> sha256_hex(int fd);

// Whose rights a path given by a user is opened with.
struct FileUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The account `uid` with its primary group and supplementary groups; fails for an unknown uid.
vx::base::Result<FileUser> file_user(uid_t uid);

// Opens a regular file for reading with `user`'s rights (this process's own when none), so that root
// never reads for a user what that user could not. The path must be absolute. It is first reached
// with O_PATH and looked at: a folder, FIFO or device node is refused without ever being opened.
vx::base::Result<vx::base::UniqueFd> open_user_file(const std::filesystem::path& path,
                                                    const std::optional<FileUser>& user);

}  // namespace vx::usbip
