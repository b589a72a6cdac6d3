#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::desktop {

// The folder name under every per-user location.
inline constexpr std::string_view app_identifier = "app.vexorandel.desktop";

// Reads one environment variable; nothing when unset. Tests give their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_environment();

// The per-user locations, after the XDG base-directory rules: an XDG variable counts only when it
// holds an absolute path, otherwise the folder lies under an absolute $HOME; with neither the
// location does not resolve. Nothing is created here.
// $XDG_CONFIG_HOME/app.vexorandel.desktop (else ~/.config/...): holds settings.json.
base::Result<std::filesystem::path> config_folder(const EnvLookup& env = process_environment());
base::Result<std::filesystem::path> settings_file(const EnvLookup& env = process_environment());
// $XDG_STATE_HOME/app.vexorandel.desktop/logs (else ~/.local/state/...).
base::Result<std::filesystem::path> log_folder(const EnvLookup& env = process_environment());
// $XDG_CACHE_HOME/app.vexorandel.desktop (else ~/.cache/...).
base::Result<std::filesystem::path> cache_folder(const EnvLookup& env = process_environment());
// $XDG_RUNTIME_DIR/app.vexorandel.desktop; without a runtime folder the cache folder stands in
// (as GLib does), since it is private to the user as well.
base::Result<std::filesystem::path> runtime_folder(const EnvLookup& env = process_environment());

// Creates `folder` and every missing parent with mode 0700. Folders that exist are left as they are.
base::Status create_private_folders(const std::filesystem::path& folder);

// Makes sure `folder` exists as a directory of our own user, not a symbolic link, closed to
// everyone else (mode 0700, tightened when looser). For folders that hold sockets and locks.
base::Status ensure_private_folder(const std::filesystem::path& folder);

}  // namespace vx::desktop
