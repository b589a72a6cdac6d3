#pragma once
// Transcript files. The page builds the name and the whole content; here they only reach the disk.
// Every file is written beside its final place under a temporary name, synced and then renamed, so
// a failed write never leaves a torn file where a good one was. Errors read as the system's text
// followed by " (os error N)".

#include <filesystem>
#include <string>
#include <string_view>

#include "apps/desktop/model/settings.hpp"
#include "base/error.hpp"

namespace vx::desktop {

// The name with each of \ / : * ? " < > | and every control character below 0x20 (NUL included)
// replaced by "-"; everything else kept. "", "." and ".." are refused: they name no file in the folder.
base::Result<std::string> sanitize_file_name(std::string_view name);

// recordsDir, or default_records_dir() when it is empty.
std::filesystem::path records_folder(const Settings& settings);

// Refused as the records folder: a relative path (it would follow the folder the program was
// started from). Empty, meaning the default, and absolute paths pass.
inline constexpr std::string_view relative_records_dir_text = "记录文件夹必须是以 / 开头的完整路径：";
base::Status check_records_dir(std::string_view records_dir);

// Creates the records folder with its missing parents, those made here 0700; an existing folder is
// fine. The error says which folder could not be made, or that a relative one is refused.
base::Status create_records_folder(const Settings& settings);

// Creates the records folder with its parents (those made here 0700) and writes a new file there
// (0600). An existing file is never replaced: a taken name gets " (2)", " (3)", … before its
// extension. Returns the path written.
base::Result<std::filesystem::path> save_transcript_file(const Settings& settings, std::string_view file_name,
                                                         std::string_view content);

// Writes `content` to `path`, replacing what is there (the user confirmed that in the save dialog).
// A link is written through; an existing file keeps its mode, owner and group (written in place
// where replacing it would change them or its folder may not be written); a new file is 0600.
base::Status write_transcript(const std::filesystem::path& path, std::string_view content);

// "name (n).ext" for a name "name.ext"; a leading dot does not start an extension.
std::string numbered_file_name(std::string_view name, unsigned number);

}  // namespace vx::desktop
