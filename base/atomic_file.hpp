#pragma once
// Replacing a file so that a reader, or the disk after a crash, sees either the old file or the
// whole new one, never a part.

#include "base/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace vx::base {

struct FileOwner {
    uid_t user = 0;
    gid_t group = 0;
};

struct AtomicWriteOptions {
    // Set on the new file as given, whatever the umask; none: 0666 less the umask, as for any new file.
    std::optional<mode_t> mode;
    // Given to the new file; none: whoever writes it.
    std::optional<FileOwner> owner;
    // Runs once the new file is complete on disk, just before it replaces the target (for example to
    // keep the old file under another name); a failure here leaves the target as it was.
    std::function<Status()> before_replace;
    // Sync the folder after the rename so the new name survives a crash; without it the old file may
    // come back after one (still whole), which some callers prefer to the cost of the sync.
    bool sync_folder = true;
};

// `fill` writes the whole contents to the descriptor it gets. They go to a new file in the target's
// folder (so the rename stays on one file system), which is synced, renamed over `target`, and then
// (unless turned off) the folder is synced so the rename itself survives a crash. On any failure
// before the rename the new file is removed and `target` is untouched. Errors are the system's text
// (the caller says what was being written).
Status write_file_atomically(const std::filesystem::path& target, const std::function<Status(int fd)>& fill,
                             const AtomicWriteOptions& options = {});
Status write_file_atomically(const std::filesystem::path& target, std::string_view content,
                             const AtomicWriteOptions& options = {});

// The file a path names after following symbolic links (relative ones from the link's folder); a
// path that is no link is itself. A loop stops after 40 links, so the write then fails on it.
std::filesystem::path link_target(const std::filesystem::path& path);

// Removes the temporary files that writes of `target` left beside it in processes that have ended
// (killed half-way, for example); those of running processes stay. Returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// Writes all of `data` to `fd`, going on after short writes and interruptions.
Status write_all(int fd, std::string_view data);

}  // namespace vx::base
