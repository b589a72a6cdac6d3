#pragma once
// Start at login through the freedesktop autostart folder: one desktop entry,
// $XDG_CONFIG_HOME/autostart/app.vexorandel.desktop.desktop, that starts the installed program with
// "--minimized". Enabled means the entry exists and says neither Hidden=true nor
// X-GNOME-Autostart-enabled=false (how desktops switch an entry off).

#include <filesystem>
#include <string>
#include <string_view>

#include "apps/desktop/core/shell_ports.hpp"
#include "base/error.hpp"

namespace vx::desktop {

class XdgAutostart final : public AutostartPort {
public:
    // `entry`: the desktop entry's path; `program`: what its Exec line starts.
    XdgAutostart(std::filesystem::path entry, std::filesystem::path program)
        : entry_(std::move(entry)), program_(std::move(program)) {}

    // False also when the entry or its folder cannot be read.
    bool is_enabled() override;
    // Writes the entry atomically, creating the folder.
    base::Status enable() override;
    // Removes the entry; a missing one is fine.
    base::Status disable() override;

    const std::filesystem::path& entry_path() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
};

// $XDG_CONFIG_HOME (an absolute one), else ~/.config, plus autostart/app.vexorandel.desktop.desktop.
std::filesystem::path default_autostart_entry();
// The running program's own file, as the kernel names it (a replaced file's " (deleted)" dropped).
std::filesystem::path running_program_path();

// The entry's text for `program`; fails for a path that is not UTF-8 or holds a control character.
base::Result<std::string> autostart_entry_text(const std::filesystem::path& program);
// One argument of an Exec line: always double-quoted, with the escapes of the Exec rules and of
// string values applied, and "%" doubled so it is never read as a field code.
std::string quote_exec_argument(std::string_view argument);

}  // namespace vx::desktop
